// How the kernel's record writes numbers into the details of its events.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quillor::platform {

// Upper-case hexadecimal with at least `digits` digits.
[[nodiscard]] inline std::string Hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

}  // namespace quillor::platform
