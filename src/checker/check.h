// The warnings of `quillor check`: places where the parser accepts, without a word, text
// that a person most likely wrote by mistake (a header without "]", a "#" taken for a
// comment, a name cut at 15 characters, a section given twice, ...). Host side, for tools
// and tests; the driver never runs this, and nothing here changes the text, the parse or
// the image.
//
// The warnings come from two sources. The text is scanned with the parser's own character
// classes (config/grammar.h), as the parser's main loop walks it, for what only the text
// shows: the places of headers and keywords, cut names, dropped characters. The image tells
// which sections and keywords the parse made; its records are paired with their places in
// the text in file order, as long as the two agree on kind and name, and the rules about
// sections and keywords (given twice, no keyword) look at the paired records only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/image_view.h"
#include "inspect/kind_set.h"

namespace quillor::checker {

// The rules, in the order of the table that Rules() gives.
enum class Rule : uint8_t {
  HeaderUnclosed,  // a section header without "]" on its line
  HeaderLong,      // a section name of more than 15 characters, cut
  HeaderBlank,     // blanks inside the brackets, part of the name
  HeaderTrailing,  // text after "]" on the header's line, ignored
  DroppedPrefix,   // a line that begins with dropped characters and goes on to a keyword or header
  KeywordLong,     // a keyword of more than 15 characters, cut
  HighByte,        // bytes from 0x80 up dropped by the main loop
  ByteOrderMark,   // a byte-order mark at the start of the text
  CtrlZ,           // a ^Z with text after it, which is never read
  ValueComment,    // a ";" after a blank in a value line, with words after it: more values
  ValueNul,        // a NUL in a value line with values after it, which are ignored
  SectionTwice,    // a section name given a second time
  KeywordTwice,    // a keyword given a second time within one section
  SectionEmpty,    // a section with no keyword
};
constexpr std::size_t kRuleCount = 14;

struct RuleInfo {
  Rule rule;
  std::string_view name;         // stable identifier: "[name]" in the output, --no-warn=name
  std::string_view description;  // one line, for --help
  std::string_view example;      // a whole text that gives the warning, escaped as in C
};

// The rule table, in Rule order.
[[nodiscard]] std::span<const RuleInfo, kRuleCount> Rules();
[[nodiscard]] const RuleInfo& InfoOf(Rule rule);
[[nodiscard]] std::string_view RuleName(Rule rule);
[[nodiscard]] std::optional<Rule> FindRule(std::string_view name);

// A set of rules: those reported, or those whose warnings fail a check.
using RuleSet = inspect::KindSet<Rule, kRuleCount>;

// The rules named in a comma-separated list such as "header-long,ctrl-z"; "all" names every
// rule. An unknown or empty name leaves `error` set to a one-line message naming it and
// listing the known names; `rules` is then empty.
using RuleList = inspect::NamedRules<RuleSet>;
[[nodiscard]] RuleList ParseRuleList(std::string_view list);

struct Warning {
  Rule rule = Rule::HeaderUnclosed;
  std::size_t offset = 0;  // of the byte the warning points at, in the text given
  // From 1, in bytes; CR LF, a lone CR and LF each end one line (as PositionInText counts).
  uint32_t line = 1;
  uint32_t column = 1;
  std::string text;
  friend bool operator==(const Warning&, const Warning&) = default;
};

// The warnings of the rules in `enabled` for `text` and the image its parse built, in file
// order (by offset; at one offset in Rule order).
//
// After a failed parse, give the text as far as the parser read it (its first
// ParseConsumed bytes) and the image as far as it got: the warnings then cover what the
// parser accepted before it stopped, which may explain the error.
[[nodiscard]] std::vector<Warning> CheckText(std::string_view text, const inspect::ImageView& image,
                                             const RuleSet& enabled);

// "FILE:LINE:COLUMN: warning: text [name]", the form of the errors
// ("FILE:LINE:COLUMN: KVDnnnnE: text") with "warning" in place of the message number.
[[nodiscard]] std::string FormatWarning(std::string_view file, const Warning& warning);

// Whether the warnings fail a check that would otherwise pass (exit status 1): true when
// one of them is of a rule in `fatal`. --werror makes every rule fatal; a rule silenced
// with --no-warn gives no warning, so it never fails a check.
[[nodiscard]] bool WarningsFail(std::span<const Warning> warnings, const RuleSet& fatal);

// The sections and keywords of a text, where the parser makes them, as the scan for the
// warnings finds them: each with the offset of its "[" or first letter and its name as the
// parser stores it in the record's name field (upper-cased, at most 15 characters; an
// ImageView reads it up to its first NUL). The scan stops where the parser
// stops with error 4, 5 (a value text too long) or 11; a keyword that error 4 refuses is
// not listed. For a text that parses, the names are those of the image, in its order.
struct TextPlace {
  enum class Kind : uint8_t { Section, Keyword };
  Kind kind = Kind::Section;
  std::size_t offset = 0;
  std::string name;
  friend bool operator==(const TextPlace&, const TextPlace&) = default;
};
[[nodiscard]] std::vector<TextPlace> TextOutline(std::string_view text);

}  // namespace quillor::checker
