// Bytes from outside (PROTOCOL.INI, CONFIG.SYS, a load line, a scenario, the console) as text
// a terminal shows as it stands: printable ASCII as itself, every other byte as an escape, so
// that no byte of a file can move the cursor, clear the screen or change the terminal's
// state, and every byte can be read back from what is shown.
//
// The escapes: "\0" (NUL), "\t", "\n", "\r", "\xNN" for every other byte below 0x20 and from
// 0x7F up (two upper-case hexadecimal digits, never more), "\"" for the quote when the text is
// shown between quotes. A backslash is written "\\" only where it would otherwise be read as
// the start of an escape: before "0", "t", "n", "r", "x" or anything written as an escape
// itself, and at the end of a quoted text; so a platform name such as C:\NETCFG\PROTOCOL.INI
// reads as it stands. The JSON output keeps every byte as JSON's own escapes instead
// (json_text.h).
#pragma once

#include <string>
#include <string_view>

#include "machine/hex.h"

namespace quillor::show {

struct EscapeOptions {
  bool keepLineEnds = false;  // LF, and CR directly before LF, as themselves
  char quote = 0;             // the text is shown between these quotes: escape them
};

[[nodiscard]] inline std::string EscapedText(std::string_view bytes, EscapeOptions options = {}) {
  const auto lineEndKept = [&](std::size_t i) {
    return options.keepLineEnds &&
           (bytes[i] == '\n' || (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'));
  };
  // Whether what byte i is written as begins with a backslash.
  const auto writtenWithBackslash = [&](std::size_t i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (lineEndKept(i)) return false;
    return b == '\\' || (options.quote != 0 && bytes[i] == options.quote) || b < 0x20 || b >= 0x7F;
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    const auto b = static_cast<unsigned char>(c);
    if (lineEndKept(i)) {
      out.push_back(c);
    } else if (c == '\\') {
      const bool last = i + 1 == bytes.size();
      const char next = last ? '\0' : bytes[i + 1];
      const bool readAsEscape =
          last ? options.quote != 0  // before the closing quote
               : next == '0' || next == 't' || next == 'n' || next == 'r' || next == 'x' ||
                     writtenWithBackslash(i + 1);
      out += readAsEscape ? "\\\\" : "\\";
    } else if (options.quote != 0 && c == options.quote) {
      out.push_back('\\');
      out.push_back(c);
    } else if (b >= 0x20 && b < 0x7F) {
      out.push_back(c);
    } else if (c == '\0') {
      out += "\\0";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x" + platform::Hex(b, 2);
    }
  }
  return out;
}

// The console as the machine wrote it, its line ends kept (CR LF, and LF alone), every other
// control character escaped.
[[nodiscard]] inline std::string EscapedLines(std::string_view bytes) {
  return EscapedText(bytes, {.keepLineEnds = true});
}

// A text between double quotes, escaped.
[[nodiscard]] inline std::string QuotedText(std::string_view bytes) {
  return "\"" + EscapedText(bytes, {.quote = '"'}) + "\"";
}

}  // namespace quillor::show
