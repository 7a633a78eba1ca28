// The 32000-byte PROTOCOL.INI texts that the parse benchmarks read, shared with the tests
// that must hold for the same texts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace quillor::testing {

inline constexpr std::size_t kTextSize = 32000;

// A PROTOCOL.INI of many adapter and protocol sections, with comments, hexadecimal and
// decimal numbers, number lists, quoted and bare strings; CR LF line ends; exactly `size`
// bytes (kTextSize unless given). Lines start in column 0 and stay far below inih's line limit.
inline std::string ProtocolIni(std::size_t size = kTextSize) {
  std::string text;
  std::string section;
  for (int n = 0;; ++n) {
    const std::string id = std::to_string(n);
    section =
        "; ------------------------------------------------------------------\r\n"
        "; Adapter " +
        id + ": settings for the network adapter in slot " + id +
        "\r\n"
        "; Change IOBASE and INTERRUPT to match the jumpers on the card.\r\n"
        "[ADAPTER_" +
        id +
        "]\r\n"
        "DRIVERNAME = WREN" +
        id +
        "$\r\n"
        "IOBASE = 0x" +
        std::to_string(300 + n) +
        "\r\n"
        "INTERRUPT = " +
        std::to_string(2 + n % 13) +
        "\r\n"
        "SLOTS = 1, 2, 3, " +
        id +
        "\r\n"
        "NETADDRESS = \"02AB5C00" +
        std::to_string(1000 + n) +
        "\"\r\n"
        "MAXTRANSMITS = 16\r\n"
        "RECEIVEBUFFERS = 0x20, 0x40, -1\r\n"
        "\r\n"
        "; Protocol " +
        id +
        " bound to the adapter above\r\n"
        "[PROTOCOL_" +
        id +
        "]\r\n"
        "DRIVERNAME = BITTERN$\r\n"
        "BINDINGS = ADAPTER_" +
        id + ", ADAPTER_" + std::to_string(n + 1) +
        "\r\n"
        "SESSIONS = 32\r\n"
        "COMMENT = \"primary, backup; and spare\"\r\n"
        "\r\n";
    if (text.size() + section.size() > size) break;
    text += section;
  }
  // Comment lines fill the rest, so both parsers see exactly `size` bytes.
  while (text.size() < size) {
    const std::size_t left = size - text.size();
    const std::size_t line = left > 80 ? 80 : left;
    if (line < 3) {
      text.append(line, ' ');
      break;
    }
    text += ";" + std::string(line - 3, '-') + "\r\n";
  }
  return text;
}

// Only comment lines: what reading the text costs, one checked read per character.
inline std::string CommentsOnly() {
  std::string text;
  while (text.size() < kTextSize) {
    const std::size_t line = std::min<std::size_t>(80, kTextSize - text.size());
    text += line < 3 ? std::string(line, ' ') : ";" + std::string(line - 3, '-') + "\r\n";
  }
  return text;
}

}  // namespace quillor::testing
