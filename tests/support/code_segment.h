// A small code segment of a test's own, with host routines bound to its entry offsets: an
// interrupt handler, a probe a far call reaches, a routine that stands in for a service.
#pragma once

#include <stdexcept>
#include <utility>
#include <vector>

#include "machine/machine.h"

namespace quillor::testing {

// A global code segment of `size` bytes at privilege `dpl` over a block of its own, below or
// above the first megabyte, with `entries` bound.
inline platform::Selector CodeSegment(platform::Machine& m,
                                      std::vector<std::pair<uint16_t, platform::Routine>> entries,
                                      uint8_t dpl = 0, uint16_t size = 0x100,
                                      bool belowFirstMegabyte = true) {
  const auto phys = m.AllocPhys(size, belowFirstMegabyte);
  if (!phys) throw std::runtime_error("no memory for a test's code segment");
  const platform::Selector cs = m.AllocGdt(*phys, static_cast<uint16_t>(size - 1),
                                           platform::SegmentType::CodeExecuteRead, dpl);
  m.BindEntries(cs, std::move(entries));
  return cs;
}

// A code segment whose entry 0 runs `fn` and returns, removing no arguments: an interrupt
// handler or a probe.
template <typename F>
platform::FarPtr OneRoutine(platform::Machine& m, F fn, uint8_t dpl = 0) {
  const platform::Selector cs = CodeSegment(m,
                                            {{0, [fn](platform::Machine& mm) mutable {
                                                fn(mm);
                                                mm.Return(mm.cpu().ax, 0);
                                              }}},
                                            dpl, 16);
  return platform::FarPtr{0, cs.raw};
}

}  // namespace quillor::testing
