// The character classes of PROTOCOL.INI, as the parser and the values read them: one
// description of the grammar's characters, used by the driver's parser and by host tools
// that look at the same text (the warnings of `quillor check`), so that the two cannot
// disagree on what a character is. Standard library only.
#pragma once

#include <cstdint>

namespace quillor::config::grammar {

// A character as ReadChar delivers it: a byte 0 to 255, or the end marker.
constexpr int16_t kEnd = -1;
constexpr uint8_t kCtrlZ = 0x1A;      // ends the text wherever it stands
constexpr uint16_t kNameLength = 15;  // characters a section or keyword name keeps

constexpr int16_t kCommentStart = ';';
constexpr int16_t kSectionStart = '[';
constexpr int16_t kSectionEnd = ']';
constexpr int16_t kValueStart = '=';

// The character delivered for one byte of text: LF for a CR (so CR LF is two line ends),
// the end marker for ^Z, else the byte itself.
constexpr int16_t Delivered(uint8_t byte) {
  if (byte == kCtrlZ) return kEnd;
  return byte == '\r' ? int16_t{'\n'} : int16_t{byte};
}

// The main loop's classes, on delivered characters.
constexpr bool IsBlank(int16_t c) { return c == 0x00 || c == '\t' || c == ' '; }
constexpr bool IsLetter(int16_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool IsLineEndOrEnd(int16_t c) { return c == '\n' || c == kEnd; }
// The bytes whose delivered character ends a line or the text: LF, CR and ^Z.
constexpr bool IsLineEndByte(uint8_t byte) {
  return byte == '\n' || byte == '\r' || byte == kCtrlZ;
}
constexpr bool LineEndBytesAgree() {
  for (int b = 0; b < 256; ++b)
    if (IsLineEndByte(static_cast<uint8_t>(b)) != IsLineEndOrEnd(Delivered(static_cast<uint8_t>(b))))
      return false;
  return true;
}
static_assert(LineEndBytesAgree(), "a line-end byte is one whose character ends a line");
constexpr bool IsKeywordDelimiter(int16_t c) {
  return c == ' ' || c == '\t' || c == kValueStart || c == kCommentStart || IsLineEndOrEnd(c);
}
// Only a to z change: names are taken as single bytes with no code page.
constexpr uint8_t Upper(int16_t c) {
  return static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
}

// The values' classes, on the bytes of a value text (a NUL ends it).
constexpr bool IsSeparator(uint8_t c) { return c == ',' || c == ' ' || c == ';' || c == '\t'; }
constexpr bool IsNumberTerminator(uint8_t c) { return c == 0 || IsSeparator(c); }
constexpr bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexMark(uint8_t c) { return c == 'x' || c == 'X'; }

}  // namespace quillor::config::grammar
