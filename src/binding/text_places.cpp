/*
 * Turns byte offsets into lines and columns, and finds the span of each value on a keyword line.
 * The TextLines constructor fills two parallel tables, line starts and line ends, which the
 * lookups then read. ValuePlaces bounds the value text first, then splits it and passes each span
 * to Place.
 */
#include "binding/text_places.h"

#include <algorithm>

#include "config/grammar.h"

namespace quillor::binding {

namespace g = config::grammar;

TextLines::TextLines(std::string_view text) : text_(text) {
  starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    ends_.push_back(i);
    // Steps over the LF of a pair, so "A\r\nB" gives starts 0, 3 and ends 1, 4 rather than an
    // extra empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    starts_.push_back(i + 1);
  }
  // The last line has no line end to close it; this keeps both tables equally long, even for an
  // empty text.
  ends_.push_back(text.size());
}

std::size_t TextLines::Start(std::size_t line) const {
  return line < starts_.size() ? starts_[line] : text_.size();
}

std::size_t TextLines::End(std::size_t line) const {
  return line < ends_.size() ? ends_[line] : text_.size();
}

std::size_t TextLines::LineOf(std::size_t offset) const {
  // The first start is 0, so the result is past begin() and the subtraction cannot wrap.
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
  return static_cast<std::size_t>(after - starts_.begin()) - 1;
}

TextPlace TextLines::Place(std::size_t offset, std::size_t length) const {
  const std::size_t line = LineOf(offset);
  return TextPlace{offset, length, static_cast<uint32_t>(line + 1),
                   static_cast<uint32_t>(offset - starts_[line] + 1)};
}

std::size_t KeywordLength(std::string_view text, std::size_t keyword) {
  std::size_t at = keyword;
  while (at < text.size() && !g::IsKeywordDelimiter(g::Delivered(static_cast<uint8_t>(text[at])))) ++at;
  return at - keyword;
}

namespace {

bool Sign(uint8_t c) { return c == '+' || c == '-'; }

}  // namespace

std::vector<TextPlace> ValuePlaces(std::string_view text, std::size_t keyword, const TextLines& lines) {
  std::vector<TextPlace> places;
  auto delivered = [&](std::size_t at) {
    return at < text.size() ? g::Delivered(static_cast<uint8_t>(text[at])) : g::kEnd;
  };
  std::size_t at = keyword + KeywordLength(text, keyword);
  while (g::IsBlank(delivered(at))) ++at;
  if (delivered(at) != g::kValueStart) return places;
  ++at;
  while (g::IsBlank(delivered(at))) ++at;
  // The value text: up to the line end, or to a NUL, which ends the values.
  std::size_t end = at;
  while (!g::IsLineEndOrEnd(delivered(end)) && text[end] != '\0') ++end;
  const std::string_view value = text.substr(at, end - at);
  // Reads past the value give 0, which lets the look-ahead below run without bounds checks.
  auto byte = [&](std::size_t i) { return i < value.size() ? static_cast<uint8_t>(value[i]) : uint8_t{0}; };

  std::size_t pos = 0;
  while (byte(pos) != 0) {
    const std::size_t from = pos;
    const bool hex = (Sign(byte(pos)) && byte(pos + 1) == '0' && g::IsHexMark(byte(pos + 2))) ||
                     (byte(pos) == '0' && g::IsHexMark(byte(pos + 1)));
    if (hex || Sign(byte(pos)) || g::IsDigit(byte(pos))) {
      if (hex) pos += Sign(byte(pos)) ? 3 : 2;
      else if (Sign(byte(pos))) ++pos;
      while (!g::IsNumberTerminator(byte(pos))) ++pos;
      // `pos` counts from the value text, `at` from the whole text: in "PORT = 5 0x300", 0x300 has
      // pos 2 and offset 9.
      places.push_back(lines.Place(at + from, pos - from));
      while (g::IsSeparator(byte(pos))) ++pos;
      continue;
    }
    if (byte(pos) == '"') {
      const std::size_t close = value.find('"', pos + 1);
      // Places already found are kept.
      if (close == std::string_view::npos) break;  // no end quote: the parser refuses it
      pos = close + 1;
    } else {
      while (byte(pos) != 0 && !g::IsSeparator(byte(pos))) ++pos;
    }
    places.push_back(lines.Place(at + from, pos - from));
    // Unlike after a number, a comma following another separator stops the skip, and the next
    // round starts on it.
    while (g::IsSeparator(byte(pos))) {
      ++pos;
      if (byte(pos) == ',') break;
    }
  }
  return places;
}

}  // namespace quillor::binding
