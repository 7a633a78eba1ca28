// The host routine that the far-call benchmarks call, from host code (platform_bench.cpp) and
// from machine code (cpu_bench.cpp).
#pragma once

#include <cstdint>

#include "machine/machine.h"

namespace quillor::platform {

// A code segment of its own with one routine at offset 0x10: it reads its two word arguments
// from the stack and returns their sum, removing the 4 argument bytes. Returns the entry.
inline FarPtr SumOfTwoArgs(Machine& m) {
  const uint32_t codePhys = *m.AllocPhys(64, true);
  const Selector cs = m.AllocGdt(codePhys, 63, SegmentType::CodeExecuteRead);
  m.BindEntries(cs, {{0x10, [](Machine& mm) {
                        const uint16_t second = mm.Arg16(0);
                        const uint16_t first = mm.Arg16(2);
                        mm.Return(static_cast<uint16_t>(first + second), 4);
                      }}});
  return FarPtr{0x10, cs.raw};
}

}  // namespace quillor::platform
