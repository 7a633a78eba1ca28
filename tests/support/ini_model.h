// A second reading of PROTOCOL.INI, plain host code written from the grammar's rules and not
// from the parser: it walks the text as a stream of characters, decides what each line makes,
// and writes the image it expects through ImageModel, with the records that an error leaves
// half written as they stand then. The parser fuzzer and the model's own test hold the
// manager's parse against it byte for byte.
//
// The rules it follows:
// - The text ends at its last byte or at its first ^Z (which is read). A CR is read as a line
//   end of its own, as LF is.
// - Blanks are NUL, tab and space. A line's first non-blank character decides: ";" a comment
//   (the rest of the line is skipped), "[" a section header, a letter a keyword line, anything
//   else is dropped by itself and the character after it decides afresh.
// - A section name is every character up to "]" or the end, line ends included, at most 15 of
//   them (the character that does not fit ends the name and is dropped); a to z become A to Z.
//   The rest of the header's line is skipped. A section without a keyword line gets a record
//   of 26 zero bytes behind it before the next section (or at the end).
// - A keyword before the first section is error 4. A keyword name runs up to a blank (space or
//   tab), "=", ";" or the line end; 15 characters are kept, upper-cased like section names.
//   Blanks may follow; then "=" starts the values, a line end or the end means no values, and
//   anything else is error 11.
// - The value text starts at the first non-blank character after "=" and runs to the line end;
//   a 150th character is error 5. A NUL in it ends it for the values.
// - Values: "0x"/"0X" after an optional sign is a hexadecimal number, a digit or sign a
//   decimal one, anything else a string: quoted ("..." to the next quote, error 9 without it)
//   or bare (up to a separator: "," blank tab ";"). A number's magnitude may be at most
//   2^31 - 1, or 2^31 when negative (error 6 beyond); a wrong digit is error 7 (hexadecimal)
//   or 8 (decimal). After a number every separator is skipped; after a string one at a time,
//   stopping at a "," that follows a skipped one.
// - The image takes 24 bytes a module, 26 a keyword, 4 a value's head and then 4 for a number
//   or the string and its NUL; it may not pass 32000 bytes. No room is error 255, except for a
//   string's bytes and a decimal number's bytes, which are error 5.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/parsed_in_arena.h"

namespace quillor::testing {

struct IniOutcome {
  uint16_t error = 0;
  uint16_t consumed = 0;        // bytes of text read
  std::vector<uint8_t> image;   // offsets 0 to where allocation stopped
};

class IniModel {
 public:
  static constexpr uint16_t kRoom = 32000;

  IniModel(std::string_view text, uint16_t selector, uint8_t untouched)
      : text_(text), image_(selector) {
    image_.SetUntouched(untouched);
  }

  IniOutcome Run() {
    const uint16_t error = Text();
    return IniOutcome{error, consumed_, image_.Bytes()};
  }

 private:
  static constexpr int kEnd = -1;

  static bool Blank(int c) { return c == 0 || c == ' ' || c == '\t'; }
  static bool LineEnd(int c) { return c == '\n' || c == kEnd; }
  static bool Letter(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
  static char Cap(int c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }
  static bool Separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == ';'; }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // The next character, or the end for good.
  int Next() {
    if (ended_ || pos_ >= text_.size()) {
      ended_ = true;
      return kEnd;
    }
    const auto b = static_cast<uint8_t>(text_[pos_++]);
    consumed_ = static_cast<uint16_t>(pos_);
    if (b == 0x1A) {
      ended_ = true;
      return kEnd;
    }
    return b == '\r' ? '\n' : b;
  }
  int SkipBlanks(int c) {
    while (Blank(c)) c = Next();
    return c;
  }
  // From c to the line end, and the character after it.
  int NextLine(int c) {
    while (!LineEnd(c)) c = Next();
    return Next();
  }
  bool Take(uint32_t size) {
    if (used_ + size > kRoom) return false;
    used_ += size;
    return true;
  }

  uint16_t Text() {
    bool inSection = false;
    int c = Next();
    while (c != kEnd) {
      c = SkipBlanks(c);
      if (c == ';') {
        c = NextLine(c);
      } else if (c == '[') {
        inSection = true;
        if (const uint16_t e = Section()) return e;
        c = NextLine(Next());
      } else if (Letter(c)) {
        if (!inSection) return 4;
        uint16_t e = 0;
        c = KeywordLine(c, &e);
        if (e) return e;
      } else {
        c = Next();
      }
    }
    return CloseModule() ? 0 : 255;
  }

  // The zero record behind a module that got no keyword line; false when there is no room.
  bool CloseModule() {
    if (!moduleOpen_ || !moduleBare_) return true;
    if (!Take(26)) return false;
    image_.Empty();
    moduleBare_ = false;
    return true;
  }

  uint16_t Section() {
    if (!CloseModule()) return 255;
    if (!Take(24)) return 255;
    std::string name;
    for (int c = Next(); c != ']' && c != kEnd && name.size() < 15; c = Next()) name += Cap(c);
    image_.Module(name);
    moduleOpen_ = true;
    moduleBare_ = true;
    return 0;
  }

  int KeywordLine(int first, uint16_t* error) {
    if (!Take(26)) {
      *error = 255;
      return kEnd;
    }
    std::string name(1, Cap(first));
    int c = Next();
    for (; c != ' ' && c != '\t' && c != '=' && c != ';' && !LineEnd(c); c = Next())
      if (name.size() < 15) name += Cap(c);
    image_.Keyword(name);
    moduleBare_ = false;
    c = SkipBlanks(c);
    if (LineEnd(c)) {
      image_.Count(0);
      return c;
    }
    if (c != '=') {
      *error = 11;
      return c;
    }
    c = SkipBlanks(Next());
    if (LineEnd(c)) {
      image_.Count(0);
      return c;
    }
    std::string line(1, static_cast<char>(c));
    for (c = Next(); !LineEnd(c); c = Next()) {
      if (line.size() == 149) {
        *error = 5;
        return kEnd;
      }
      line += static_cast<char>(c);
    }
    *error = Values(line.substr(0, line.find('\0')));
    return c;
  }

  // The values of a text without NULs.
  uint16_t Values(const std::string& line) {
    const auto at = [&](std::size_t i) { return i < line.size() ? line[i] : '\0'; };
    std::size_t i = 0;
    uint16_t count = 0;
    while (i < line.size()) {
      if (!Take(4)) return 255;
      const char c = at(i);
      const bool sign = c == '+' || c == '-';
      const std::size_t digits = sign ? i + 1 : i;
      uint16_t error = 0;
      if (at(digits) == '0' && (at(digits + 1) == 'x' || at(digits + 1) == 'X') &&
          (sign || c == '0')) {
        error = Number(line, digits + 2, 16, c == '-', &i);
      } else if (sign || Digit(c)) {
        error = Number(line, digits, 10, c == '-', &i);
      } else {
        error = Text(line, &i);
      }
      if (error) {
        image_.Untouched(4);
        return error;
      }
      ++count;
    }
    image_.Count(count);
    return 0;
  }

  uint16_t Number(const std::string& line, std::size_t from, unsigned base, bool minus,
                  std::size_t* next) {
    const uint64_t most = minus ? 0x80000000u : 0x7FFFFFFFu;
    uint64_t magnitude = 0;
    std::size_t i = from;
    for (; i < line.size() && !Separator(line[i]); ++i) {
      const char d = line[i];
      unsigned v = 99;
      if (Digit(d)) v = static_cast<unsigned>(d - '0');
      if (base == 16 && d >= 'a' && d <= 'f') v = static_cast<unsigned>(d - 'a' + 10);
      if (base == 16 && d >= 'A' && d <= 'F') v = static_cast<unsigned>(d - 'A' + 10);
      if (v >= base) return base == 16 ? 7 : 8;
      magnitude = magnitude * base + v;
      if (magnitude > most) return 6;
    }
    if (!Take(4)) return base == 16 ? 255 : 5;
    image_.Number(minus ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
    while (i < line.size() && Separator(line[i])) ++i;
    *next = i;
    return 0;
  }

  uint16_t Text(const std::string& line, std::size_t* next) {
    std::size_t i = *next;
    std::string value;
    if (line[i] == '"') {
      const std::size_t close = line.find('"', i + 1);
      if (close == std::string::npos) return 9;
      value = line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      while (i < line.size() && !Separator(line[i])) value += line[i++];
    }
    if (!Take(static_cast<uint32_t>(value.size() + 1))) return 5;
    image_.String(value);
    while (i < line.size() && Separator(line[i])) {
      ++i;
      if (i < line.size() && line[i] == ',') break;
    }
    *next = i;
    return 0;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  uint16_t consumed_ = 0;
  uint32_t used_ = 0;
  bool moduleOpen_ = false;
  bool moduleBare_ = false;
  ImageModel image_;
};

// The outcome of parsing `text` into an image half that held `untouched`, its links through
// `selector`.
[[nodiscard]] inline IniOutcome ModelParse(std::string_view text, uint16_t selector,
                                           uint8_t untouched = ParsedInArena::kUntouched) {
  return IniModel(text, selector, untouched).Run();
}

}  // namespace quillor::testing
