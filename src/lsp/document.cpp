/*
 * Answers an editor's requests about one configuration text: diagnostics, hover, outline and
 * completion, each built as language server protocol JSON. Document holds the text and converts
 * between byte offsets, which all the analysis uses, and the line and character positions the
 * client uses, in the encoding it was built with. The free functions take that Document and, where
 * they need analysis results, a Reading or its bind plan, whose parts may be absent; each answers
 * with what is there. The offsets in a Reading must belong to the same text as the Document, or
 * the ranges will point at the wrong places.
 */
#include "lsp/document.h"

#include <algorithm>
#include <variant>

#include "binding/bind_report.h"
#include "show/graph.h"
#include "show/escape.h"
#include "machine/hex.h"

namespace quillor::lsp {

using binding::TextPlace;
using show::EscapedText;
using nlohmann::json;

namespace {

// These numbers are fixed by the protocol and belong to separate enumerations: severity, symbol
// kind and completion item kind. That is why a module is 2 as a symbol but 9 as a completion item.
constexpr int kError = 1;
constexpr int kWarning = 2;
constexpr int kSymbolModule = 2;
constexpr int kSymbolProperty = 7;
constexpr int kCompletionModule = 9;
constexpr std::string_view kSource = "quillor";

// The UTF-16 code units a byte of UTF-8 text adds: a lead byte one (two for a character
// beyond the first plane), a continuation byte none. A byte that begins no character counts
// as one, as the client counts the character it shows for it.
std::size_t Utf16Units(unsigned char b) {
  // A four-byte character such as F0 9F 98 80 counts 2 + 0 + 0 + 0, its surrogate pair; the two
  // bytes C3 A9 count 1 + 0.
  if (b >= 0xF0 && b <= 0xF4) return 2;
  if (b >= 0x80 && b < 0xC0) return 0;
  return 1;
}

// Offset and length are in bytes of the document's text; d.Range turns them into client positions.
json Diagnostic(const Document& d, std::size_t offset, std::size_t length, int severity, json code,
                const std::string& message) {
  return {{"range", d.Range(offset, length)},
          {"severity", severity},
          {"code", std::move(code)},
          {"source", kSource},
          {"message", message}};
}

std::string ErrorCode(uint16_t number) {
  // Pads to at least four digits, so 7 becomes "KVD0007E"; a five-digit number keeps all its
  // digits.
  std::string digits = std::to_string(number);
  while (digits.size() < 4) digits.insert(digits.begin(), '0');
  return "KVD" + digits + "E";
}

// The end is included, so a cursor just behind the last letter still counts: a place at 10 of
// length 4 matches offsets 10 to 14.
bool Within(const TextPlace& p, std::size_t offset) {
  return offset >= p.offset && offset <= p.offset + p.length;
}

// The value is either an int32_t or a string; std::get throws if a third alternative is ever added
// and held. The hex form shows the number's 32-bit pattern, so a negative number appears in two's
// complement.
std::string ValueText(const inspect::ParamView& p) {
  if (const auto* n = std::get_if<int32_t>(&p.value))
    return "number `" + std::to_string(*n) + "` (`" + platform::HexNumber(static_cast<uint32_t>(*n), 8) + "`)";
  const std::string& s = std::get<std::string>(p.value);
  return "string `" + show::QuotedText(s) + "` (" + std::to_string(p.length) + " bytes with its NUL)";
}

json Markdown(std::string text) { return {{"kind", "markdown"}, {"value", std::move(text)}}; }

// The hover of a module's name: what the bind made of it, or that no section gives it.
json ModuleHover(const Reading& r, const std::string& name, const binding::BindingName* binding,
                 std::size_t standIn) {
  // The plan is dereferenced without a test, so callers must have checked r.plan; the outcome may
  // be absent.
  const binding::BindPlan& plan = *r.plan;
  const binding::BindOutcome* outcome = r.outcome ? &*r.outcome : nullptr;
  std::string text;
  const std::optional<std::size_t> target = binding ? binding->target : std::optional<std::size_t>(standIn);
  if (target) {
    text = binding::StandInText(plan, outcome, *target);
  } else {
    text = "No section that names a driver is " + EscapedText(name) + ": its module never registers.";
  }
  if (binding && outcome)
    for (const binding::Failure& f : outcome->failures)
      if (f.standIn == standIn && f.entry && &(*plan.standIns[standIn].bindings)[*f.entry] == binding)
        text += "\n\n" + f.text + (f.reported ? " (the failure bind-and-start reports)" : "") + ".";
  return Markdown(text);
}

}  // namespace

// The line table is built from the member, as the parameter has been moved from. This relies on
// text_ being declared before lines_ in the class, since members are initialised in declaration
// order.
Document::Document(std::string text, Encoding encoding)
    : text_(std::move(text)), lines_(text_), encoding_(encoding) {}

// An offset past the end is treated as the end of the text. For a line "aé=", the "=" at byte 3 is
// character 3 in UTF-8 but 2 in UTF-16.
Position Document::PositionOf(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  const std::size_t line = lines_.LineOf(offset);
  const std::size_t start = lines_.Start(line);
  std::size_t character = offset - start;
  if (encoding_ == Encoding::Utf16) {
    character = 0;
    for (std::size_t i = start; i < offset; ++i) character += Utf16Units(static_cast<unsigned char>(text_[i]));
  }
  return {line, character};
}

// A line past the last gives the end of the text, and the result never passes the end of the line,
// so a client position that is too large still yields a usable offset.
std::size_t Document::OffsetOf(Position p) const {
  if (p.line >= lines_.Count()) return text_.size();
  const std::size_t start = lines_.Start(p.line), end = lines_.End(p.line);
  if (encoding_ == Encoding::Utf8) return std::min(start + p.character, end);
  std::size_t units = 0, at = start;
  while (at < end) {
    const std::size_t next = Utf16Units(static_cast<unsigned char>(text_[at]));
    // Stops before a character that would pass the wanted column, so a position between the halves
    // of a surrogate pair goes back to the character's start. Continuation bytes add nothing and
    // never stop the loop, which carries it over the rest of a character already counted.
    if (units + next > p.character && next != 0) break;
    units += next;
    ++at;
  }
  // Not inside a character: past its continuation bytes.
  while (at < end && at > start && Utf16Units(static_cast<unsigned char>(text_[at])) == 0) ++at;
  return at;
}

json Document::Range(std::size_t offset, std::size_t length) const {
  const Position a = PositionOf(offset), b = PositionOf(offset + length);
  return {{"start", {{"line", a.line}, {"character", a.character}}},
          {"end", {{"line", b.line}, {"character", b.character}}}};
}

// Gives nothing for a malformed range or one whose start lies after its end; an empty range is
// accepted.
std::optional<std::pair<std::size_t, std::size_t>> Document::Offsets(const json& range) const {
  auto position = [&](const json& p) -> std::optional<std::size_t> {
    // The keys must be tested before they are read: indexing a const json object with a missing
    // key is undefined. Negative numbers are refused too, as they are not stored as unsigned.
    if (!p.is_object() || !p.contains("line") || !p.contains("character") || !p["line"].is_number_unsigned() ||
        !p["character"].is_number_unsigned())
      return std::nullopt;
    return OffsetOf({p["line"].get<std::size_t>(), p["character"].get<std::size_t>()});
  };
  if (!range.is_object() || !range.contains("start") || !range.contains("end")) return std::nullopt;
  const auto a = position(range["start"]), b = position(range["end"]);
  if (!a || !b || *a > *b) return std::nullopt;
  return std::pair{*a, *b};
}

// The sources are independent and may all contribute. An empty array is still an answer.
json Diagnostics(const Document& d, const Reading& r) {
  json out = json::array();
  if (!r.failure.empty()) out.push_back(Diagnostic(d, 0, 0, kError, "quillor", r.failure));
  if (r.error) {
    std::size_t offset = 0, length = 0;
    if (r.error->at) {
      offset = r.error->at->offset;
      // Marks one byte, or nothing when the error is at the end of its line, so that the range
      // does not run into the next line.
      length = offset < d.lines().End(d.lines().LineOf(offset)) ? 1 : 0;
    }
    std::string message = r.error->text.empty() ? "the configuration was not loaded" : EscapedText(r.error->text);
    // The keyword is added only when the message does not already mention it.
    if (!r.error->keyword.empty() && r.error->text.find(r.error->keyword) == std::string::npos)
      message += " (keyword " + EscapedText(r.error->keyword) + ")";
    out.push_back(Diagnostic(d, offset, length, kError, ErrorCode(r.error->number), message));
  }
  // The inner min keeps the unsigned subtraction from wrapping: in a text of 10 bytes, a warning
  // at 9 gets length 1, and one at 10 or beyond gets 0.
  for (const checker::Warning& w : r.warnings)
    out.push_back(Diagnostic(d, w.offset, std::min<std::size_t>(1, d.text().size() - std::min(w.offset, d.text().size())),
                             kWarning, std::string(checker::RuleName(w.rule)), w.text));
  if (r.plan)
    for (const binding::Finding& f : binding::Findings(*r.plan, r.outcome ? &*r.outcome : nullptr))
      out.push_back(Diagnostic(d, f.place.offset, f.place.length, kError, f.code,
                               f.text + (f.reported ? " (the failure bind-and-start reports)" : "")));
  return out;
}

// Module names known to the plan are tried first, then the keywords of the image. A null result
// tells the client there is nothing to show.
json Hover(const Document& d, const Reading& r, std::size_t offset) {
  if (r.plan) {
    const binding::BindPlan& plan = *r.plan;
    for (std::size_t s = 0; s < plan.standIns.size(); ++s) {
      const binding::StandIn& in = plan.standIns[s];
      if (in.bindings)
        for (const binding::BindingName& b : *in.bindings)
          if (Within(b.place, offset))
            return {{"contents", ModuleHover(r, b.name, &b, s)}, {"range", d.Range(b.place.offset, b.place.length)}};
      if (Within(in.header, offset))
        return {{"contents", ModuleHover(r, in.name, nullptr, s)}, {"range", d.Range(in.header.offset, in.header.length)}};
    }
  }
  if (!r.image) return nullptr;
  const std::vector<binding::SectionPlaces> places = binding::PlacesOf(d.text(), *r.image);
  for (std::size_t s = 0; s < places.size(); ++s) {
    // places runs parallel to the image's modules, and its keywords to the module's keywords, so
    // the same indexes serve both.
    const inspect::ModuleView& m = r.image->modules[s];
    for (std::size_t k = 0; k < places[s].keywords.size(); ++k) {
      const auto at = places[s].keywords[k];
      // A keyword without a place in the text is skipped. The hover answers anywhere from the
      // keyword to the end of its line, values included, while the range returned below covers the
      // keyword alone.
      if (!at || offset < *at || offset > d.lines().End(d.lines().LineOf(*at))) continue;
      const inspect::KeywordView& kw = m.keywords[k];
      std::string text = "**" + EscapedText(kw.name) + "** of section `" + EscapedText(m.name) + "`: " +
                         std::to_string(kw.params.size()) + (kw.params.size() == 1 ? " value" : " values") +
                         ", as the image holds them";
      for (std::size_t i = 0; i < kw.params.size(); ++i)
        text += "\n" + std::to_string(i + 1) + ". " + ValueText(kw.params[i]);
      return {{"contents", Markdown(text)}, {"range", d.Range(*at, binding::KeywordLength(d.text(), *at))}};
    }
  }
  return nullptr;
}

json Symbols(const Document& d) {
  json out = json::array();
  const std::vector<checker::TextPlace> outline = checker::TextOutline(d.text());
  auto lineEnd = [&](std::size_t at) { return d.lines().End(d.lines().LineOf(at)); };
  for (std::size_t i = 0; i < outline.size(); ++i) {
    // Entries before the first section have no parent and are left out of the outline.
    if (outline[i].kind != checker::TextPlace::Kind::Section) continue;
    std::size_t next = i + 1;
    while (next < outline.size() && outline[next].kind != checker::TextPlace::Kind::Section) ++next;
    const std::size_t from = outline[i].offset;
    // The section ends with the text of the line before the next section's, or of the last.
    const std::size_t first = d.lines().LineOf(from);
    const std::size_t nextLine = next < outline.size() ? d.lines().LineOf(outline[next].offset) : d.lines().Count();
    const std::size_t last = nextLine > first ? nextLine - 1 : first;
    // Keeps the end from falling before the start, which would wrap the unsigned to - from below.
    const std::size_t to = std::max(from, d.lines().End(last));
    json children = json::array();
    for (std::size_t k = i + 1; k < next; ++k) {
      const std::size_t at = outline[k].offset;
      // The protocol does not allow an empty symbol name, so a nameless entry is shown as "?" and
      // a nameless section as "[]".
      children.push_back({{"name", outline[k].name.empty() ? std::string("?") : outline[k].name},
                          {"kind", kSymbolProperty},
                          {"range", d.Range(at, lineEnd(at) - at)},
                          {"selectionRange", d.Range(at, binding::KeywordLength(d.text(), at))}});
    }
    // Length of the header through its "]": for "[COM1]" that is 6. If no "]" follows, find
    // returns npos and the line's end is used. The selection is clipped to the section below
    // because the protocol wants it inside the full range.
    const std::size_t header = std::min(lineEnd(from), d.text().find(']', from)) + 1 - from;
    out.push_back({{"name", outline[i].name.empty() ? std::string("[]") : outline[i].name},
                   {"kind", kSymbolModule},
                   {"range", d.Range(from, to - from)},
                   {"selectionRange", d.Range(from, std::min(header, to - from))},
                   {"children", children}});
  }
  return out;
}

// Offers module names only when the cursor is behind the "=" of a BINDINGS line; elsewhere, or
// without a plan, the list is empty.
json Completion(const Document& d, const binding::BindPlan* plan, std::size_t offset) {
  json items = json::array();
  const std::size_t line = d.lines().LineOf(offset);
  std::string section;
  bool inBindings = false;
  for (const checker::TextPlace& p : checker::TextOutline(d.text())) {
    // Relies on the outline being in text order: the last section seen before the cursor is the
    // one it is in.
    if (p.offset > offset) break;
    if (p.kind == checker::TextPlace::Kind::Section) {
      section = p.name;
      continue;
    }
    if (d.lines().LineOf(p.offset) != line || p.name != "BINDINGS") continue;
    const std::size_t eq = d.text().find('=', p.offset);
    // With "=" at offset 29, a cursor at 29 gets no names and one at 30 does. The search may run
    // on to a later line, but such an "=" lies behind the cursor's position and fails the
    // comparison.
    inBindings = eq != std::string::npos && eq < offset;
  }
  if (inBindings && plan)
    for (const binding::StandIn& s : plan->standIns) {
      // A module is not offered as a binding of its own section.
      if (binding::SameModuleName(s.name, section)) continue;
      items.push_back({{"label", s.name}, {"kind", kCompletionModule}, {"detail", binding::LevelText(*plan, s)}});
    }
  // Marked complete, so the client can narrow the list itself as the user types.
  return {{"isIncomplete", false}, {"items", items}};
}

}  // namespace quillor::lsp
