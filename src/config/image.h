// The configuration image: the arena allocator, the export to callers and the release.
#pragma once

#include <cstdint>

#include "platform/machine.h"
#include "platform/record.h"
#include "shell/manager_request.h"

namespace quillor::config {

// Opcode 1: the image as the calling process addresses it.
uint16_t GetManagerInfo(platform::Machine& m, platform::Rec<shell::ManagerRequest> req);
// Opcode 5: gives the arena back, once.
uint16_t ReleaseConfigImage(platform::Machine& m, platform::Rec<shell::ManagerRequest> req);

}  // namespace quillor::config
