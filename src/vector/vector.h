// The "VECTOR" multiplexers (interface::kVectorCount): their start-up fill, their per-record entry points and
// shared handlers, their interposition in front of a MAC, and their Bind.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "machine/machine.h"
#include "machine/record.h"
#include "vector/vector_records.h"

namespace quillor::vector {

// The vector state and record v (0 to 15) in the manager's data segment (DS).
[[nodiscard]] platform::Rec<VectorState> State(platform::Machine& m);
[[nodiscard]] platform::Rec<VectorRecord> Record(platform::Machine& m, uint16_t v);
// Client entry k (0 to 3) of a record.
[[nodiscard]] inline platform::Rec<VectorClient> Client(platform::Rec<VectorRecord> record,
                                                        uint16_t k) {
  return record.Elem(VectorRecord::clients, k);
}
// The far pointer to record v's characteristics that the vector hands out as its identity:
// the manager's data selector from the device header and the record's offset.
[[nodiscard]] platform::FarPtr CharacteristicsOf(platform::Machine& m, uint16_t v);

// Fills every vector record with its start-up contents, record 0 first: the
// vector's own characteristics and dispatch tables, whose entries are the record's own entry
// points as the stub offset table gives them, with the manager's code and data selectors
// from the device header. Initialization only.
void InitVectorRecords(platform::Machine& m);

// What an interposition gives back: the number of the record put in front of the MAC, and
// the MAC's answer to the vector's Bind.
struct Interposition {
  uint16_t vector = 0;
  uint16_t macAnswer = 0;
};

// Puts vector record `vectorCount`, the first one not given out, in front of a MAC: takes over
// the MAC's identity, sends Bind to the MAC and keeps its answer in macBindStatus. The MAC's
// characteristics table is the far pointer kept at `macTable` (the registry slot's), read
// once the routine has taken its record. The caller keeps the vector's number where it keeps
// the MAC and counts the record as given out (vectorCount), whatever the MAC answered, and
// makes sure that fewer than kVectorCount are in use.
[[nodiscard]] Interposition InterposeVector(platform::Machine& m, platform::FarPtr macTable);

// A module binds to vector `record`: `caller` is its characteristics table, `answer` the
// 32-bit location that receives the vector's table. Success, the MAC's refusal kept in
// macBindStatus, or GeneralFailure for a caller without a LowerDispatch or with
// InterfaceFlags 0 and for a vector with four clients; nothing changes on a refusal. The new
// client is placed among the others by InterfaceFlags (after those with equal values) and
// starts with packet filter 0 and both flags clear; the clients are moved and the new one
// written with interrupts disabled.
uint16_t VectorBind(platform::Machine& m, platform::FarPtr caller,
                    platform::Rec<VectorRecord> record, platform::FarPtr answer);

// The routines the manager's code segment binds for the vectors: the shared handlers, one for
// each entry kind (driver::HandlerOffset), and the per-record entry points, one for each kind
// of each record (driver::StubOffset).
// An entry point names its record in AX and continues in its kind's shared handler with the
// caller's frame as it was pushed.
[[nodiscard]] std::vector<std::pair<uint16_t, platform::Routine>> Entries();

}  // namespace quillor::vector
