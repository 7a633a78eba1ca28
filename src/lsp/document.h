// A PROTOCOL.INI open in an editor, as the language server sees it: its text, what the
// manager made of it (the reading: the parse's error, the check's warnings, the image, the
// stand-ins and their bind), and what the editor asks of it: diagnostics, the hover at a
// place, the document's symbols (its sections) and the module names that complete a
// BINDINGS line. Positions are the protocol's: a line from 0 and a character counted in
// UTF-16 code units, or in bytes where the client takes UTF-8 positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/outcome.h"
#include "binding/stand_ins.h"
#include "binding/text_places.h"
#include "checker/check.h"
#include "inspect/image_view.h"

namespace quillor::lsp {

// What the manager made of a text, as `quillor check` and `quillor bind` read it.
struct Reading {
  struct Error {
    uint16_t number = 0;  // the message's number
    std::string text;     // the message, "KVD0011E: ..."
    std::string keyword;  // the keyword the manager named, empty when none
    std::optional<binding::TextPlace> at;  // where the parse stopped
  };
  std::optional<Error> error;  // the configuration does not load
  std::vector<checker::Warning> warnings;
  std::optional<inspect::ImageView> image;  // as far as the parse got
  std::optional<binding::BindPlan> plan;    // when it loads
  std::optional<binding::BindOutcome> outcome;  // when the plan was played
  std::string failure;  // the reading itself failed (a trap, a fault of the host): why
};

// Reads a text; the levels given for sections are the bind's.
using Reader = std::function<Reading(std::string_view text, const binding::BindInputs& inputs)>;

enum class Encoding : uint8_t { Utf16, Utf8 };

struct Position {
  std::size_t line = 0;
  std::size_t character = 0;
};

class Document {
 public:
  Document(std::string text, Encoding encoding);

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const binding::TextLines& lines() const { return lines_; }

  // The protocol's position of a byte offset, and the offset of a position (clamped to its
  // line's end, and to the text's end past the last line).
  [[nodiscard]] Position PositionOf(std::size_t offset) const;
  [[nodiscard]] std::size_t OffsetOf(Position p) const;
  // {"start": ..., "end": ...} of `length` bytes at `offset`.
  [[nodiscard]] nlohmann::json Range(std::size_t offset, std::size_t length) const;
  // The range's offsets, for a change; none for a range that is not an object of positions.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> Offsets(const nlohmann::json& range) const;

 private:
  std::string text_;
  binding::TextLines lines_;
  Encoding encoding_;
};

// The diagnostics of a reading: the parse's error (its message number as the code), each
// warning of the check (its rule), and each finding of the bind (a fault, a cycle, a
// failure with the manager's status), each where it stands.
[[nodiscard]] nlohmann::json Diagnostics(const Document& d, const Reading& r);

// The hover at `offset`: on a keyword, its values as the image holds them; on a module's
// name in BINDINGS or in a section's header, what the bind made of that module. Null where
// there is nothing to say.
[[nodiscard]] nlohmann::json Hover(const Document& d, const Reading& r, std::size_t offset);

// The sections, each with its keywords as children, as the parser finds them.
[[nodiscard]] nlohmann::json Symbols(const Document& d);

// The module names that may follow in a BINDINGS line at `offset`: every section that names
// a driver but the one the line is in (from `plan`, the last one that loaded); an empty list
// elsewhere.
[[nodiscard]] nlohmann::json Completion(const Document& d, const binding::BindPlan* plan, std::size_t offset);

}  // namespace quillor::lsp
