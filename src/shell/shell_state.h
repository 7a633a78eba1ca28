// The shell's own state in the data segment.
#pragma once

#include <cstdint>

#include "platform/layout.h"

namespace quillor::shell {

// Resident: the DevHlp entry kept from the initialization packet; every DevHlp service the
// driver calls goes through it.
struct ShellState {
  static constexpr platform::Field<platform::FarPtr> devHlp{0x00};
  static constexpr uint16_t kSize = 4;
};
static_assert(platform::Tiles(ShellState::kSize, ShellState::devHlp));

}  // namespace quillor::shell
