// The far call of a module's SystemRequest entry, as the manager and the vectors make it
// and as the module kit makes it for the modules it simulates.
#pragma once

#include <cstdint>

#include "machine/machine.h"

namespace quillor::driver {

// Calls a module's SystemRequest entry: param1, param2, param3, opcode and targetDS pushed in
// this order (far pointers selector first); the entry removes its 14 bytes
// (interface::SystemRequestFrame) and returns the status.
inline uint16_t CallSystemRequest(platform::Machine& m, platform::FarPtr entry,
                                  platform::FarPtr param1, platform::FarPtr param2,
                                  uint16_t param3, uint16_t opcode, uint16_t targetDS) {
  return m.Call(entry, param1, param2, param3, opcode, targetDS);
}

}  // namespace quillor::driver
