// The test the manager makes before it follows a pointer it was given earlier and kept.
//
// The registry keeps the tables that modules register and follows them later (GetNextMac,
// bind-and-start, interposition). A module that registers while it initializes and then
// fails its own initialization is discarded by the loader: its segments are given back and
// its selectors become invalid. Following such a pointer would fault inside the manager, so
// the manager first asks the processor, with VERR and LSL, which set a flag and never fault.
#pragma once

#include <cstdint>

#include "machine/machine.h"

namespace quillor::driver {

// True when `size` bytes at p can be read now: the selector names a readable segment at the
// current privilege and its limit covers every byte.
[[nodiscard]] inline bool KeptTableThere(platform::Machine& m, platform::FarPtr p,
                                         uint32_t size) {
  if (!m.Verr(p.selector)) return false;
  const auto limit = m.Lsl(p.selector);
  return limit && (size == 0 || uint32_t{p.offset} + size - 1 <= *limit);
}

}  // namespace quillor::driver
