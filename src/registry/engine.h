// The bind-and-start engine.
#pragma once

#include <cstdint>

#include "platform/machine.h"
#include "platform/record.h"
#include "driver/request.h"

namespace quillor::registry {

// Opcode 3: binds every registered module as its binding list asks, once.
uint16_t BindAndStart(platform::Machine& m, platform::Rec<driver::ManagerRequest> req);

}  // namespace quillor::registry
