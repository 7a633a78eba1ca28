#include "scenario/json_lines.h"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace quillor::bench {

JsonShapeError::JsonShapeError(std::string where, std::string what, std::size_t at)
    : std::runtime_error(where.empty() ? what : where + ": " + what),
      place(std::move(where)),
      message(std::move(what)),
      line(at) {}

namespace {

// Where the parser is in the text: the line of the last byte it read. The parser reads one
// byte at a time, and when it sends an event it has read the token's last byte (a number's,
// the byte after it, which ends no line before it: a line end belongs to the line it ends).
struct Reading {
  const char* begin = nullptr;
  const char* end = nullptr;
  std::size_t lastAt = 0;    // the offset of the byte read last
  std::size_t line = 1;      // of the next byte
  std::size_t lastLine = 1;  // of the byte read last
};

// The text's bytes as the parser reads them, each read counted into the Reading.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, Reading* r) : at_(at), r_(r) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    r_->lastLine = r_->line;
    r_->lastAt = static_cast<std::size_t>(at_ - r_->begin);
    if (*at_ == '\n' || (*at_ == '\r' && (at_ + 1 == r_->end || at_[1] != '\n'))) ++r_->line;
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_;
  Reading* r_;
};

// The handler of the parser's events: the open lists and objects, with the keys each open
// object has given and the path to each.
class Shape {
 public:
  Shape(const Reading& r, std::size_t maxDepth) : r_(r), maxDepth_(maxDepth) {}

  bool null() { return Value(); }
  bool boolean(bool) { return Value(); }
  bool number_integer(nlohmann::json::number_integer_t) { return Value(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return Value(); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return Value(); }
  bool string(std::string&) { return Value(); }
  bool binary(nlohmann::json::binary_t&) { return Value(); }

  bool start_object(std::size_t) { return Open(false); }
  bool start_array(std::size_t) { return Open(true); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& k) {
    Frame& f = open_.back();
    const auto [at, fresh] = f.keys.try_emplace(k, r_.lastLine);
    if (!fresh) {
      Fail(Path(open_.size() - 1), "\"" + k + "\" given twice (lines " + std::to_string(at->second) +
                                   " and " + std::to_string(r_.lastLine) + ")");
      return false;
    }
    f.key = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    // A syntax error, or a number too large for any type (out_of_range).
    error_.emplace("", std::string("not a JSON document: ") + e.what(), 0);
    return false;
  }

  [[nodiscard]] const std::optional<JsonShapeError>& error() const { return error_; }
  [[nodiscard]] ElementLines& lines() { return lines_; }
  [[nodiscard]] DocumentSpans& spans() { return spans_; }

 private:
  struct Frame {
    bool list = false;
    std::size_t count = 0;  // a list: its elements so far
    std::string key;        // an object: the member being read
    std::unordered_map<std::string, std::size_t> keys;  // an object: its members, by line
  };

  // A value begins, in the innermost open list or object: it is counted, and an element of
  // a top-level member's list has its line kept.
  void Begin() {
    if (open_.empty()) return;
    Frame& f = open_.back();
    if (open_.size() == 1 && !f.list) spans_.kinds[f.key] = 's';  // a top-level member's value
    if (!f.list) return;
    ++f.count;
    if (open_.size() == 2 && topList_) {
      topList_->push_back(r_.lastLine);
      if (topSpans_) topSpans_->push_back(ElementSpan{r_.lastAt, r_.lastAt, r_.lastLine});
    }
  }
  bool Value() {
    Begin();
    return true;
  }

  bool Open(bool list) {
    Begin();
    if (open_.size() >= maxDepth_) {
      Fail(Path(open_.size()), "nested deeper than " + std::to_string(maxDepth_) +
                                   " lists and objects (line " + std::to_string(r_.lastLine) + ")");
      return false;
    }
    if (open_.size() == 1 && !open_.front().list) {
      const std::string& key = open_.front().key;
      spans_.kinds[key] = list ? 'l' : 'o';
      if (list) {
        topList_ = &lines_[key];
        topSpans_ = &spans_.lists[key];
      } else {
        spans_.members[key] = ElementSpan{r_.lastAt, r_.lastAt, r_.lastLine};
      }
    }
    open_.emplace_back();
    open_.back().list = list;
    return true;
  }
  bool Close() {
    // The end of a top-level member's object, or of an element of a top-level member's list.
    if (open_.size() == 2 && !open_.front().list && !open_.back().list)
      spans_.members[open_.front().key].end = r_.lastAt + 1;
    if (open_.size() == 3 && topSpans_ && !topSpans_->empty()) topSpans_->back().end = r_.lastAt + 1;
    if (open_.size() == 2) {
      topList_ = nullptr;
      topSpans_ = nullptr;
    }
    if (open_.size() == 1) spans_.object = !open_.front().list;
    open_.pop_back();
    return true;
  }

  // The path to the value being read in the `depth`-th open list or object (0: the document
  // itself): each open list before it contributes its element's index, each open object the
  // member being read.
  [[nodiscard]] std::string Path(std::size_t depth) const {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& f = open_[i];
      if (f.list) {
        out += "[" + std::to_string(f.count - 1) + "]";
      } else {
        out += (out.empty() ? "" : ".") + f.key;
      }
    }
    return out;
  }

  void Fail(std::string place, std::string message) {
    error_.emplace(std::move(place), std::move(message), r_.lastLine);
  }

  const Reading& r_;
  std::size_t maxDepth_;
  std::vector<Frame> open_;
  ElementLines lines_;
  std::vector<std::size_t>* topList_ = nullptr;  // the top-level member's list being read
  DocumentSpans spans_;
  std::vector<ElementSpan>* topSpans_ = nullptr;
  std::optional<JsonShapeError> error_;
};

}  // namespace

namespace {

Shape Pass(std::string_view text, std::size_t maxDepth, Reading& r) {
  r.begin = text.data();
  r.end = text.data() + text.size();
  Shape shape(r, maxDepth);
  const bool ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &r),
                                            CountingIterator(r.end, &r), &shape);
  if (shape.error()) throw *shape.error();
  if (!ok) throw JsonShapeError("", "not a JSON document", 0);
  return shape;
}

}  // namespace

ElementLines ListElementLines(std::string_view text, std::size_t maxDepth) {
  Reading r;
  return std::move(Pass(text, maxDepth, r).lines());
}

DocumentSpans ListElementSpans(std::string_view text, std::size_t maxDepth) {
  Reading r;
  return std::move(Pass(text, maxDepth, r).spans());
}

std::size_t LineOfPlace(const ElementLines& lines, std::string_view place) {
  const std::size_t open = place.find('[');
  if (open == std::string_view::npos || open == 0) return 0;
  const auto list = lines.find(std::string(place.substr(0, open)));
  if (list == lines.end()) return 0;
  std::size_t index = 0;
  const char* first = place.data() + open + 1;
  const char* last = place.data() + place.size();
  const auto [end, ec] = std::from_chars(first, last, index);
  if (ec != std::errc() || end == last || *end != ']' || index >= list->second.size()) return 0;
  return list->second[index];
}

}  // namespace quillor::bench
