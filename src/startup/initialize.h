// The initialization request (command 0): the start-up messages, the kept DevHlp entry,
// the arena, the "/I:" option of the load line, the configuration file, the vector records,
// and the ends of the resident code and data. Initialization only.
#pragma once

#include <cstdint>

#include "machine/machine.h"

namespace quillor::startup {

// Runs the initialization with the packet at `packet`; returns the packet status, 0x0100
// with the code end and data end in the packet, or 0x810C with the unit count and both
// ends 0, after which the platform keeps nothing of the driver.
uint16_t Initialize(platform::Machine& m, platform::FarPtr packet);

}  // namespace quillor::startup
