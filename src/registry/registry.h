// The module registry: RegisterModule, GetNextMac and NamesEqual, and the access that the
// engine has to the slots.
#pragma once

#include <cstdint>

#include "interface/request.h"
#include "machine/machine.h"
#include "machine/record.h"
#include "registry/registry_state.h"

namespace quillor::registry {

// Opcode 2: registers pointer1's characteristics table with pointer2's binding list (or
// none). Success, GeneralFailure when all 128 slots are taken, InvalidParameter when a
// table is missing, lies in a local descriptor table, or the caller cannot use all of it;
// on every refusal nothing changes, in the registry or in the module's table.
uint16_t RegisterModule(platform::Machine& m, platform::Rec<interface::ManagerRequest> req);

// Opcode 0x101: the next MAC after slot word1 (0 to begin; 0xFFFF leaves the block as it is).
// Always Success; pointer1 null and word1 0 at the end of the walk. A slot whose table is no
// longer there is passed over.
uint16_t GetNextMac(platform::Machine& m, platform::Rec<interface::ManagerRequest> req);

// Two module names (16-byte fields) compared without regard to the case of a to z. No byte
// behind either 16-byte field is read.
[[nodiscard]] bool NamesEqual(platform::Machine& m, platform::FarPtr a, platform::FarPtr b);

// The registry in the manager's data segment (DS).
[[nodiscard]] platform::Rec<ModuleRegistry> Registry(platform::Machine& m);
// Slot n, 1 to 128.
[[nodiscard]] platform::Rec<ModuleSlot> Slot(platform::Machine& m, uint16_t n);

// Whether what slot n keeps is still there to be followed (driver/kept_table.h): its
// characteristics table, all 64 bytes of it, and for SlotThere also its binding list, when it
// has one, from its count to its last name; and the table still holds this slot's module
// ID. A module that registered and was then discarded by the loader fails both, also when a
// module loaded after it has registered in a segment with one of its old selectors.
[[nodiscard]] bool TableThere(platform::Machine& m, uint16_t n);
[[nodiscard]] bool SlotThere(platform::Machine& m, uint16_t n);

}  // namespace quillor::registry
