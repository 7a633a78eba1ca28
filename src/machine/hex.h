// Numbers, far pointers and bytes written in hexadecimal, as every room shows them: the
// kernel's record of events, the faults' texts, the command's reports, the escapes of bytes
// from outside, the graph, the chart and the differences of an expected run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "machine/types.h"

namespace quillor::platform {

// Upper-case hexadecimal with at least `digits` digits (up to 15): Hex(0x2A, 4) is "002A".
[[nodiscard]] inline std::string Hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

// A number as C writes it in hexadecimal: HexNumber(0x2A, 4) is "0x002A".
[[nodiscard]] inline std::string HexNumber(uint32_t v, int digits) {
  return "0x" + Hex(v, digits);
}

// A far pointer as selector:offset, four digits each: "0017:01A0".
[[nodiscard]] inline std::string HexFar(FarPtr p) {
  return Hex(p.selector, 4) + ":" + Hex(p.offset, 4);
}

// Bytes as two lower-case digits each and nothing between them, as the JSON reports carry a
// configuration image: "00ff1a".
[[nodiscard]] inline std::string HexBytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace quillor::platform
