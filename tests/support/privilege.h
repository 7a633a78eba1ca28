// Code at privilege 0 in the context of a process, as a driver runs while it serves that
// process's request, and local segments that another process's table does not know.
#pragma once

#include <functional>
#include <stdexcept>

#include "kernel/kernel.h"
#include "support/code_segment.h"

namespace quillor::testing {

// Runs fn at privilege 0 in ctx: a program reaches such code through a call gate (as it
// reaches the platform's services), a privilege-0 process directly.
inline void AtPrivilege0(platform::Machine& m, platform::Context& ctx,
                         const std::function<void()>& fn) {
  const platform::ScopedContext in(m, ctx);
  if (m.Cpl() == 0) {
    fn();
    return;
  }
  const platform::Selector cs = CodeSegment(m,
                                            {{0, [&fn](platform::Machine& mm) {
                                                fn();
                                                mm.Return(mm.cpu().ax, 0);
                                              }}},
                                            0, 16);
  const platform::Selector gate = m.AllocGate(platform::FarPtr{0, cs.raw}, 0, 3);
  m.Call(platform::FarPtr{0, gate.raw});
}

// A segment of `owner`'s local table at an index that names nothing in `elsewhere`'s
// table. Every process numbers its local segments from 1, so the first segments of two
// processes share selectors; this one lies well past the ones that `elsewhere` has, so
// that the segments `elsewhere` makes later do not reach it either.
inline platform::FarPtr LocalSegmentUnknownTo(platform::Kernel& k, platform::Context& owner,
                                              const platform::Context& elsewhere,
                                              uint16_t size, bool writable = true) {
  constexpr uint16_t kHeadroom = 64;
  uint16_t highest = 0;
  for (uint16_t i = 1; i < platform::kLdtEntries; ++i)
    if (k.machine().DescriptorOf(platform::Selector::Make(i, true, 3), &elsewhere)) highest = i;
  for (;;) {
    const platform::FarPtr p = k.NewSegment(owner, size, true, writable);
    if (platform::Selector{p.selector}.Index() > highest + kHeadroom) return p;
  }
}

}  // namespace quillor::testing
