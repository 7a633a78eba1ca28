// Places in the text of a PROTOCOL.INI: its lines, so that an offset becomes a line and a
// column and back at once however long the text is, and where each value of a keyword line
// stands, so that a binding can be shown at the name that asks for it. Host side, read with
// the parser's own character classes (config/grammar.h); nothing here changes the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillor::binding {

// A place in the text: its line and column from 1 (the column in bytes), and the bytes it
// covers from `offset`.
struct TextPlace {
  std::size_t offset = 0;
  std::size_t length = 0;
  uint32_t line = 1;
  uint32_t column = 1;
  friend bool operator==(const TextPlace&, const TextPlace&) = default;
};

// The lines of a text: CR LF, a lone CR and LF each end one line, as the errors and warnings
// of `quillor check` count them.
class TextLines {
 public:
  explicit TextLines(std::string_view text);

  [[nodiscard]] std::size_t Count() const { return starts_.size(); }
  // The offset of the first byte of line `line` (from 0); the text's size past the last.
  [[nodiscard]] std::size_t Start(std::size_t line) const;
  // The offset just past the line's last byte, before its line end.
  [[nodiscard]] std::size_t End(std::size_t line) const;
  // The line (from 0) that holds offset `offset`; an offset at a line end is on that line.
  [[nodiscard]] std::size_t LineOf(std::size_t offset) const;
  // The place of `length` bytes at `offset`, with its line and column from 1.
  [[nodiscard]] TextPlace Place(std::size_t offset, std::size_t length = 1) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;  // of each line
  std::vector<std::size_t> ends_;    // of each line's text, before its line end
};

// Where the values of the keyword whose first letter stands at `keyword` lie: one place per
// value, in order, each covering the value as written (a quoted string with its quotes).
// The text after "=" is taken apart as the parser takes it (a bare string runs to a
// separator, a number to its terminator, a quoted string to its closing quote), so that the
// places pair with the keyword's parameters in the image. A keyword without "=", or a value
// text the parser would refuse, gives the places found before the fault.
[[nodiscard]] std::vector<TextPlace> ValuePlaces(std::string_view text, std::size_t keyword,
                                                 const TextLines& lines);

// The bytes from `keyword` up to the first keyword delimiter: the keyword as written.
[[nodiscard]] std::size_t KeywordLength(std::string_view text, std::size_t keyword);

}  // namespace quillor::binding
