// The bind-and-start engine: once, it counts for every MAC the binding-list entries that name
// it, interposes a vector in front of every MAC named more than once, and then tells every
// module of level 2 and up, lowest level first, to bind to each module its list names.
#pragma once

#include <cstdint>

#include "interface/request.h"
#include "machine/machine.h"
#include "machine/record.h"

namespace quillor::registry {

// Opcode 3: binds every registered module as its binding list asks, once. pointer1 is the
// caller's FailingModules buffer or null; on failure it receives the names of the first
// failed binding. InvalidParameter, with nothing done, when the caller cannot write the
// whole buffer. Slots whose tables are no longer there take no part.
uint16_t BindAndStart(platform::Machine& m, platform::Rec<interface::ManagerRequest> req);

// Tells the module of slot u to bind to the module whose characteristics are `lower`
// (InitiateBind with `last`); returns its answer. noBindIssued is cleared first, so a
// refused InitiateBind counts as issued.
uint16_t IssueInitiateBind(platform::Machine& m, uint16_t u, platform::FarPtr lower,
                           uint16_t last);

// Puts the next vector record in front of the MAC of slot n (vector::InterposeVector), keeps
// the vector's number in the slot's vectorIndex and counts the record as given out, whatever
// the MAC answered. Returns the MAC's answer. The caller makes sure that fewer than
// interface::kVectorCount are in use.
uint16_t InterposeVectorBefore(platform::Machine& m, uint16_t n);

// Writes binderCount of every MAC: the number of binding-list entries of the other modules
// that name it, counted up to 255 and held there.
void CountBinders(platform::Machine& m);

}  // namespace quillor::registry
