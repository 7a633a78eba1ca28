#include "checker/check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

#include "config/grammar.h"
#include "config/parser_state.h"
#include "machine/hex.h"

namespace quillor::checker {

using inspect::ImageView;
using inspect::KeywordView;
using inspect::ModuleView;

namespace {

namespace g = config::grammar;
using Kind = TextPlace::Kind;

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::size_t kValueTextLength = config::kValueLineSize - 1;

constexpr std::array<RuleInfo, kRuleCount> kRules{{
    {Rule::HeaderUnclosed, "header-unclosed",
     "a section header without \"]\" on its line: its name runs on into the next line, or "
     "the next line is skipped",
     "[CARD1\\nPORT = 0x300"},
    {Rule::HeaderLong, "header-long", "a section name longer than 15 characters is cut",
     "[ADAPTER_IN_SLOT_3]\\nPORT = 0x300"},
    {Rule::HeaderBlank, "header-blank", "blanks inside the brackets are part of the section name",
     "[ CARD1 ]\\nPORT = 0x300"},
    {Rule::HeaderTrailing, "header-trailing",
     "text after \"]\" on a header's line is ignored, keyword text included",
     "[CARD1] PORT = 0x300"},
    {Rule::DroppedPrefix, "dropped-prefix",
     "a line begins with characters that are dropped, such as \"#\" or digits, and the "
     "letters after them are read as a keyword",
     "[CARD1]\\n#PORT = 0x300"},
    {Rule::KeywordLong, "keyword-long",
     "a keyword longer than 15 characters is cut; two keywords may get one name",
     "[CARD1]\\nRECEIVEBUFFERSIZE = 4"},
    {Rule::HighByte, "high-byte", "bytes from 0x80 up where a line begins are dropped one by one",
     "[CARD1]\\n\\xE9\\nPORT = 0x300"},
    {Rule::ByteOrderMark, "byte-order-mark",
     "a byte-order mark at the start of the text is dropped byte by byte; the text is read "
     "as single bytes",
     "\\xEF\\xBB\\xBF[CARD1]\\nPORT = 0x300"},
    {Rule::CtrlZ, "ctrl-z", "a ^Z ends the text: what follows it is never read",
     "[CARD1]\\nPORT = 0x300\\x1A\\nSLOT = 2"},
    {Rule::ValueComment, "value-comment",
     "a \";\" after a blank in a value line, followed by words, begins no comment: the words "
     "become values",
     "[CARD1]\\nPORT = 0x300 ; the first port"},
    {Rule::ValueNul, "value-nul",
     "a NUL byte ends a value line's values: the rest of the line is ignored",
     "[CARD1]\\nSLOTS = 1\\0, 2"},
    {Rule::SectionTwice, "section-twice",
     "a section is given a second time: the image has two modules of that name",
     "[CARD1]\\nPORT = 0x300\\n[CARD1]\\nPORT = 0x310"},
    {Rule::KeywordTwice, "keyword-twice", "a keyword is given a second time within one section",
     "[CARD1]\\nPORT = 0x300\\nPORT = 0x310"},
    {Rule::SectionEmpty, "section-empty", "a section has no keyword",
     "[CARD1]\\n[CARD2]\\nPORT = 0x300"},
}};

// The bytes that end a line as the parser reads them are CR and LF, and ^Z ends the text:
// what the scan's search for a line end relies on.
constexpr bool OnlyCrAndLfEndLines() {
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    const bool ends = g::IsLineEndOrEnd(g::Delivered(byte));
    if (ends != (byte == '\r' || byte == '\n' || byte == g::kCtrlZ)) return false;
  }
  return true;
}
static_assert(OnlyCrAndLfEndLines());

constexpr bool TableInRuleOrder() {
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    if (static_cast<std::size_t>(kRules[i].rule) != i) return false;
  }
  return true;
}
static_assert(TableInRuleOrder());

// A text in double quotes, escaped as in C where it is not printable ASCII.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto byte = static_cast<uint8_t>(ch);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          out.push_back(ch);
        } else {
          out += "\\x" + platform::Hex(byte, 2);
        }
    }
  }
  return out + "\"";
}

// A name as ImageView reads it from its field: up to the first NUL.
std::string_view UpToNul(std::string_view name) { return name.substr(0, name.find('\0')); }

struct Found {
  Rule rule;
  std::size_t offset;
  std::string text;
  std::size_t first = kNone;  // where the same name was first given, for the "twice" rules
};

// Line starts of a text, for the line and column of an offset.
class Lines {
 public:
  explicit Lines(std::string_view text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
        starts_.push_back(i + 1);
      }
    }
  }
  [[nodiscard]] std::pair<uint32_t, uint32_t> At(std::size_t offset) const {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const auto line = static_cast<std::size_t>(after - starts_.begin());
    return {static_cast<uint32_t>(line), static_cast<uint32_t>(offset - *(after - 1) + 1)};
  }

 private:
  std::vector<std::size_t> starts_;
};

// Walks the text as the parser's main loop does, character by character with the
// grammar's classes, and notes the places of sections and keywords and what the textual
// rules find. It reads bytes, not the image: what it makes of a header or keyword name is
// only used to pair it with the image's record.
class Scan {
 public:
  Scan(std::string_view text, const RuleSet& enabled)
      : t_(text),
        end_(std::min(text.find(static_cast<char>(g::kCtrlZ)), text.size())),
        enabled_(enabled) {
    outline_.reserve(text.size() / 32 + 8);  // a place every 40 bytes or so in usual texts
  }

  void Run() {
    ByteOrderMark();
    int16_t c = Read();
    while (c != g::kEnd) {
      c = SkipBlanks(c);
      if (c == g::kCommentStart) {
        c = SkipLine(c);
        NewLine();
      } else if (c == g::kSectionStart) {
        const std::size_t at = Last();
        Prefix(at, nullptr);
        beforeFirstSection_ = false;
        c = Section(at);
        NewLine();
      } else if (g::IsLetter(c)) {
        const std::size_t at = Last();
        const KeywordRead keyword = ReadKeyword(c);
        Prefix(at, &keyword.name);
        if (beforeFirstSection_) return;  // error 4: the parser makes no keyword
        if (keyword.cut != kNone && On(Rule::KeywordLong)) {
          Add(Rule::KeywordLong, keyword.cut,
              "keyword longer than 15 characters is cut to " +
                  Quoted(UpToNul(keyword.name.View())));
        }
        outline_.push_back({Kind::Keyword, at, std::string(keyword.name.View())});
        const int16_t delimiter = SkipBlanks(keyword.delimiter);
        if (delimiter == g::kValueStart) {
          c = ValueList(SkipBlanks(Read()), keyword.name);
          if (stopped_) return;
        } else if (g::IsLineEndOrEnd(delimiter)) {
          c = delimiter;
        } else {
          return;  // error 11
        }
      } else {
        if (c != g::kEnd) Dropped(c, Last());
        c = Read();
      }
    }
  }

  // After Run: the rules that need the whole text, then those of the image.
  void Finish(const ImageView* image) {
    for (const ByteRun& run : highRuns_) {
      // A line that begins with them has its dropped-prefix warning, which names them.
      if (toldPrefix_.contains(run.from)) continue;
      std::string bytes;
      for (std::size_t i = run.from; i < run.to && i < run.from + 8; ++i) {
        if (!bytes.empty()) bytes += ' ';
        bytes += platform::Hex(static_cast<uint8_t>(t_[i]), 2);
      }
      if (run.to - run.from > 8) bytes += " ...";
      const std::size_t n = run.to - run.from;
      Add(Rule::HighByte, run.from,
          (n == 1 ? std::string("a byte from 0x80 up is dropped (")
                  : std::to_string(n) + " bytes from 0x80 up are dropped (") +
              bytes + ")");
    }
    if (end_ < t_.size() && On(Rule::CtrlZ)) {
      const std::string_view after = t_.substr(end_ + 1);
      const bool text = std::any_of(after.begin(), after.end(), [](char ch) {
        const auto byte = static_cast<uint8_t>(ch);
        return !g::IsBlank(byte) && byte != '\r' && byte != '\n' && byte != g::kCtrlZ;
      });
      if (text) {
        Add(Rule::CtrlZ, end_,
            "^Z ends the text: the " + std::to_string(after.size()) +
                (after.size() == 1 ? " byte after it is" : " bytes after it are") + " never read");
      }
    }
    if (image != nullptr) ImageRules(*image);
  }

  [[nodiscard]] std::vector<TextPlace> TakeOutline() { return std::move(outline_); }

  [[nodiscard]] std::vector<Warning> TakeWarnings() {
    std::vector<Warning> out;
    if (found_.empty()) return out;
    std::stable_sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) {
      return a.offset != b.offset ? a.offset < b.offset : a.rule < b.rule;
    });
    const Lines lines(t_);
    out.reserve(found_.size());
    for (Found& f : found_) {
      const auto [line, column] = lines.At(f.offset);
      if (f.first != kNone)
        f.text += " (first at line " + std::to_string(lines.At(f.first).first) + ")";
      out.push_back({f.rule, f.offset, line, column, std::move(f.text)});
    }
    return out;
  }

 private:
  // A name as the parser puts it together, at most 15 characters.
  struct Name {
    std::array<char, g::kNameLength> bytes{};
    std::size_t size = 0;
    [[nodiscard]] bool Full() const { return size == g::kNameLength; }
    void Put(int16_t c) { bytes[size++] = static_cast<char>(g::Upper(c)); }
    [[nodiscard]] std::string_view View() const { return {bytes.data(), size}; }
  };
  struct KeywordRead {
    Name name;
    int16_t delimiter;
    std::size_t cut;  // the first character not stored, or kNone
  };
  struct ByteRun {
    std::size_t from;
    std::size_t to;
  };

  [[nodiscard]] bool On(Rule rule) const { return enabled_.Has(rule); }
  void Add(Rule rule, std::size_t offset, std::string text, std::size_t first = kNone) {
    if (On(rule)) found_.push_back({rule, offset, std::move(text), first});
  }

  // ReadChar: the bytes up to the first ^Z, a CR delivered as LF; once at the end, the end
  // marker again and again.
  int16_t Read() {
    if (next_ >= end_) return g::kEnd;
    return g::Delivered(static_cast<uint8_t>(t_[next_++]));
  }
  // The offset of the character most recently read (not the end marker).
  [[nodiscard]] std::size_t Last() const { return next_ - 1; }

  int16_t SkipBlanks(int16_t c) {
    while (g::IsBlank(c)) c = Read();
    return c;
  }
  // The offset of the first line end from `at` on, or the end of the text: where reading
  // on from `at` until a line end or the end marker stops, without the reads of each
  // character.
  [[nodiscard]] std::size_t LineEndFrom(std::size_t at) const {
    // A CR or an LF: the only bytes before end_ that read as a line end.
    const char* from = t_.data() + at;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - at));
    const std::size_t upTo = lf == nullptr ? end_ - at : static_cast<std::size_t>(lf - from);
    const char* cr = static_cast<const char*>(std::memchr(from, '\r', upTo));
    return at + (cr == nullptr ? upTo : static_cast<std::size_t>(cr - from));
  }

  // Returns the character after the line end; lineEnd_ = the offset of that line end, or
  // the end of the text.
  int16_t SkipLine(int16_t c) {
    if (!g::IsLineEndOrEnd(c)) {
      next_ = LineEndFrom(next_);
      c = Read();
    }
    lineEnd_ = c == g::kEnd ? end_ : Last();
    return Read();
  }
  void NewLine() { lineDropped_ = kNone; }

  void ByteOrderMark() {
    const auto starts = [&](std::string_view mark) { return t_.substr(0, mark.size()) == mark; };
    if (starts("\xEF\xBB\xBF")) {
      bom_ = 3;
      Add(Rule::ByteOrderMark, 0,
          "UTF-8 byte-order mark: its 3 bytes are dropped one by one and the text is read as "
          "single bytes");
    } else if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
      bom_ = 2;
      Add(Rule::ByteOrderMark, 0,
          "UTF-16 byte-order mark: the text is read as single bytes, its NUL bytes as blanks");
    }
  }

  // A character the main loop drops.
  void Dropped(int16_t c, std::size_t at) {
    if (g::IsLineEndOrEnd(c)) return NewLine();
    if (at < bom_) return;  // the byte-order mark has a rule of its own
    if (lineDropped_ == kNone) lineDropped_ = at;
    if (c >= 0x80 && On(Rule::HighByte)) {
      if (!highRuns_.empty() && highRuns_.back().to == at) {
        highRuns_.back().to = at + 1;
      } else {
        highRuns_.push_back({at, at + 1});
      }
    }
  }

  // A header (keyword null) or keyword at `at` on a line that began with dropped characters.
  void Prefix(std::size_t at, const Name* keyword) {
    if (lineDropped_ == kNone) return;
    const std::size_t from = lineDropped_;
    lineDropped_ = kNone;
    if (!On(Rule::DroppedPrefix)) return;
    std::string_view dropped = t_.substr(from, at - from);
    while (!dropped.empty() && g::IsBlank(static_cast<uint8_t>(dropped.back()))) {
      dropped.remove_suffix(1);
    }
    if (dropped.size() > 16) dropped = dropped.substr(0, 16);
    // Before the first section the parser stops at the keyword's first letter (error 4), so
    // its name may not be in the text it read.
    const std::string what = keyword == nullptr ? "the section header after it is read"
                             : beforeFirstSection_
                                 ? "the letters after it begin a keyword"
                                 : "the line defines keyword " + Quoted(UpToNul(keyword->View()));
    toldPrefix_.insert(from);
    Add(Rule::DroppedPrefix, from,
        dropped.front() == '#' ? "\"#\" does not begin a comment (only \";\" does): " + what
                               : Quoted(dropped) + " at the start of the line is dropped: " + what);
  }

  // ParseSection and the skip of the rest of the header's line; entered after the "[" at
  // `at`, returns the character after the line end.
  int16_t Section(std::size_t at) {
    Name n;
    std::size_t blank = kNone;    // the first blank stored
    std::size_t lineEnd = kNone;  // the first line end stored
    int16_t c = Read();
    while (c != g::kSectionEnd && c != g::kEnd && !n.Full()) {
      if (g::IsBlank(c) && blank == kNone) blank = Last();
      if (c == '\n' && lineEnd == kNone) lineEnd = Last();
      n.Put(c);
      c = Read();
    }
    const std::string_view name = n.View();
    const bool cut = c != g::kSectionEnd && c != g::kEnd;
    const std::size_t stop = c == g::kEnd ? end_ : Last();
    const std::size_t restFrom = next_;
    const int16_t after = SkipLine(Read());
    outline_.push_back({Kind::Section, at, std::string(name)});

    // "]" on the header's own line: between the "[" and the first CR or LF.
    std::size_t close = kNone;
    for (std::size_t i = at + 1; i < end_ && t_[i] != '\r' && t_[i] != '\n'; ++i) {
      if (t_[i] == ']') {
        close = i;
        break;
      }
    }
    if (close == kNone) {
      if (!On(Rule::HeaderUnclosed)) return after;
      std::string text = "section header has no \"]\" on its line: ";
      if (lineEnd != kNone) {
        text += "the name runs on past the line end, " + Quoted(UpToNul(name));
      } else {
        text += "the section is named " + Quoted(UpToNul(name));
        // A line end that did not fit into the name: the skip takes the line after it.
        const std::string_view skipped = t_.substr(restFrom, lineEnd_ - restFrom);
        if (cut && (t_[stop] == '\n' || t_[stop] == '\r') &&
            std::any_of(skipped.begin(), skipped.end(),
                        [](char ch) { return !g::IsBlank(static_cast<uint8_t>(ch)); })) {
          text += " and the next line is ignored";
        }
      }
      Add(Rule::HeaderUnclosed, at, std::move(text));
      return after;
    }
    if (cut) {
      Add(Rule::HeaderLong, stop,
          "section name longer than 15 characters is cut to " + Quoted(UpToNul(name)));
    }
    if (blank != kNone) {
      Add(Rule::HeaderBlank, blank,
          "blanks inside the brackets are part of the section name " + Quoted(name));
    }
    // What follows the "]" that ends the header: the first "]" from where the name stopped.
    std::size_t i = stop;
    while (t_[i] != ']') ++i;
    for (++i; i < end_ && t_[i] != '\r' && t_[i] != '\n'; ++i) {
      const auto byte = static_cast<uint8_t>(t_[i]);
      if (g::IsBlank(byte)) continue;
      if (byte != g::kCommentStart) {
        Add(Rule::HeaderTrailing, i, "text after \"]\" on a section header's line is ignored");
      }
      break;
    }
    return after;
  }

  // ParseKeyword: entered with the letter that starts it.
  KeywordRead ReadKeyword(int16_t letter) {
    KeywordRead k{{}, g::kEnd, kNone};
    k.name.Put(letter);
    for (int16_t c = Read();; c = Read()) {
      if (g::IsKeywordDelimiter(c)) {
        k.delimiter = c;
        return k;
      }
      if (!k.name.Full()) {
        k.name.Put(c);
      } else if (k.cut == kNone) {
        k.cut = Last();
      }
    }
  }

  // ParseValueList: entered with the first non-blank character after "="; returns the line
  // end or end marker that ends the value text.
  int16_t ValueList(int16_t c, const Name& keyword) {
    if (g::IsLineEndOrEnd(c)) return c;
    const std::size_t from = Last();
    next_ = LineEndFrom(next_);
    c = Read();
    const std::size_t to = c == g::kEnd ? end_ : Last();
    if (to - from > kValueTextLength) {
      stopped_ = true;  // error 5: the parse stops
      return g::kEnd;
    }
    const std::string_view value = t_.substr(from, to - from);
    const std::size_t nul = value.find('\0');
    if (On(Rule::ValueComment)) ValueComment(value.substr(0, nul), from, keyword);
    if (nul != kNone) {
      const std::string_view rest = value.substr(nul);
      if (std::any_of(rest.begin(), rest.end(),
                      [](char ch) { return !g::IsBlank(static_cast<uint8_t>(ch)); })) {
        Add(Rule::ValueNul, from + nul,
            "a NUL byte ends the values: the rest of the line is ignored");
      }
    }
    return c;
  }

  // A ";" after a blank with words after it, as a comment at the end of a line is written
  // in other INI files; in a value text it separates values. Only in a value text without
  // a double quote, where no ";" can stand inside a quoted string.
  void ValueComment(std::string_view value, std::size_t from, const Name& keyword) {
    if (value.find('"') != kNone) return;
    for (std::size_t i = value.find(static_cast<char>(g::kCommentStart)); i != kNone;
         i = value.find(static_cast<char>(g::kCommentStart), i + 1)) {
      // The byte before it in the text: a blank before the value text counts too, as in
      // "PORT = ; none".
      if (!g::IsBlank(static_cast<uint8_t>(t_[from + i - 1]))) continue;
      std::size_t word = i + 1;
      while (word < value.size() && g::IsBlank(static_cast<uint8_t>(value[word]))) ++word;
      if (word == value.size() || !g::IsLetter(static_cast<uint8_t>(value[word]))) continue;
      Add(Rule::ValueComment, from + i,
          "\";\" separates values and begins no comment: the words after it are values of " +
              Quoted(UpToNul(keyword.View())));
      return;
    }
  }

  // The image's sections and keywords, paired in file order with the places the scan found
  // for them, as long as kind and name agree.
  void ImageRules(const ImageView& image) {
    std::unordered_map<std::string, std::size_t> sections;  // name -> first header
    std::unordered_map<std::string_view, std::size_t> keywords;  // of the section: name -> first
    std::size_t i = 0;
    const auto pairs = [&](Kind kind, const std::string& name) {
      return i < outline_.size() && outline_[i].kind == kind && UpToNul(outline_[i].name) == name;
    };
    for (const ModuleView& module : image.modules) {
      if (!pairs(Kind::Section, module.name)) return;
      const TextPlace& section = outline_[i++];
      const auto [first, fresh] = sections.try_emplace(module.name, section.offset);
      if (!fresh) {
        Add(Rule::SectionTwice, section.offset,
            "section " + Quoted(module.name) + " is given again", first->second);
      }
      keywords.clear();
      for (const KeywordView& keyword : module.keywords) {
        if (!pairs(Kind::Keyword, keyword.name)) return;
        const TextPlace& place = outline_[i++];
        const auto [same, newName] = keywords.try_emplace(keyword.name, place.offset);
        if (!newName) {
          Add(Rule::KeywordTwice, place.offset,
              "keyword " + Quoted(keyword.name) + " is given again in section " +
                  Quoted(module.name),
              same->second);
        }
      }
      // No keyword in the image, and none in the text before the next header.
      if (module.keywords.empty() && (i == outline_.size() || outline_[i].kind == Kind::Section)) {
        Add(Rule::SectionEmpty, section.offset,
            "section " + Quoted(module.name) + " has no keyword");
      }
    }
  }

  std::string_view t_;
  std::size_t end_;  // the first ^Z, or the end of the text
  RuleSet enabled_;
  std::size_t next_ = 0;
  std::size_t bom_ = 0;
  std::size_t lineEnd_ = 0;
  std::size_t lineDropped_ = kNone;  // the first character dropped on the current line
  bool beforeFirstSection_ = true;
  bool stopped_ = false;
  std::vector<TextPlace> outline_;
  std::vector<Found> found_;
  std::vector<ByteRun> highRuns_;
  std::set<std::size_t> toldPrefix_;  // where a dropped-prefix warning begins
};

}  // namespace

std::span<const RuleInfo, kRuleCount> Rules() { return kRules; }

const RuleInfo& InfoOf(Rule rule) { return kRules[static_cast<std::size_t>(rule)]; }

std::string_view RuleName(Rule rule) { return InfoOf(rule).name; }

std::optional<Rule> FindRule(std::string_view name) {
  for (const RuleInfo& info : kRules) {
    if (info.name == name) return info.rule;
  }
  return std::nullopt;
}

RuleList ParseRuleList(std::string_view list) { return inspect::ParseRuleNames<RuleSet>(list, kRules); }

std::vector<Warning> CheckText(std::string_view text, const ImageView& image,
                               const RuleSet& enabled) {
  Scan scan(text, enabled);
  scan.Run();
  scan.Finish(&image);
  return scan.TakeWarnings();
}

std::string FormatWarning(std::string_view file, const Warning& warning) {
  return std::string(file) + ":" + std::to_string(warning.line) + ":" +
         std::to_string(warning.column) + ": warning: " + warning.text + " [" +
         std::string(RuleName(warning.rule)) + "]";
}

bool WarningsFail(std::span<const Warning> warnings, const RuleSet& fatal) {
  return std::any_of(warnings.begin(), warnings.end(),
                     [&](const Warning& w) { return fatal.Has(w.rule); });
}

std::vector<TextPlace> TextOutline(std::string_view text) {
  Scan scan(text, RuleSet::None());
  scan.Run();
  return scan.TakeOutline();
}

}  // namespace quillor::checker
