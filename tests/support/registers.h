// A register set that tests put into the CPU before a call and compare afterwards: the
// general registers and the segment registers a routine must give back to its caller.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "machine/machine.h"

namespace quillor::testing {

struct RegisterSet {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0;
  uint16_t es = 0, ds = 0;  // loaded as code loads them: they must name usable segments

  // Distinct values from `seed` on for the general registers, and the two segments given.
  [[nodiscard]] static RegisterSet Distinct(uint16_t seed, uint16_t es, uint16_t ds) {
    RegisterSet r;
    uint16_t v = seed;
    for (uint16_t* g : {&r.ax, &r.bx, &r.cx, &r.dx, &r.si, &r.di, &r.bp}) {
      *g = v;
      v = static_cast<uint16_t>(v + 0x1111);
    }
    r.es = es;
    r.ds = ds;
    return r;
  }

  void LoadInto(platform::Machine& m) const {
    platform::Cpu& c = m.cpu();
    c.ax = ax, c.bx = bx, c.cx = cx, c.dx = dx, c.si = si, c.di = di, c.bp = bp;
    m.LoadEs(es);
    m.LoadDs(ds);
  }

  // The registers the CPU holds now.
  [[nodiscard]] static RegisterSet Of(const platform::Cpu& c) {
    RegisterSet r;
    r.ax = c.ax, r.bx = c.bx, r.cx = c.cx, r.dx = c.dx, r.si = c.si, r.di = c.di, r.bp = c.bp;
    r.es = c.es, r.ds = c.ds;
    return r;
  }
  friend bool operator==(const RegisterSet&, const RegisterSet&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const RegisterSet& r) {
  std::ostringstream s;
  s << std::hex << "ax " << r.ax << " bx " << r.bx << " cx " << r.cx << " dx " << r.dx << " si "
    << r.si << " di " << r.di << " bp " << r.bp << " es " << r.es << " ds " << r.ds;
  return out << s.str();
}

// The CPU's registers against `expected`; AX is left out when the routine returns its
// result there.
inline ::testing::AssertionResult SameRegisters(const platform::Cpu& c, RegisterSet expected,
                                                bool compareAx = true) {
  RegisterSet now = RegisterSet::Of(c);
  if (!compareAx) now.ax = expected.ax;
  if (now == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "registers " << now << "\n expected " << expected;
}

}  // namespace quillor::testing
