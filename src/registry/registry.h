// The module registry: RegisterModule, GetNextMac and NamesEqual.
#pragma once

#include <cstdint>

#include "platform/machine.h"
#include "platform/record.h"
#include "shell/manager_request.h"

namespace quillor::registry {

// Opcode 2: registers pointer1's characteristics table with pointer2's binding list.
uint16_t RegisterModule(platform::Machine& m, platform::Rec<shell::ManagerRequest> req);
// Opcode 0x101: the next MAC after slot word1.
uint16_t GetNextMac(platform::Machine& m, platform::Rec<shell::ManagerRequest> req);
// Module names compared without regard to the case of a to z.
bool NamesEqual(platform::Machine& m, platform::FarPtr a, platform::FarPtr b);

}  // namespace quillor::registry
