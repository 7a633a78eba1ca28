// The initialization request (command 0).
#pragma once

#include <cstdint>

#include "platform/machine.h"

namespace quillor::startup {

// Runs the initialization with the packet at `packet`; returns the packet status.
uint16_t Initialize(platform::Machine& m, platform::FarPtr packet);

}  // namespace quillor::startup
