// The warnings of `quillor check`: which texts give which warning where; texts that give
// none; the scan's sections and keywords agreeing with the image the parser built, over the
// shipped examples, the benchmark text and generated texts; silencing rules and making
// them fail a check; the output forms.
#include "checker/check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "checker/check_json.h"
#include "config/parsed_in_arena.h"
#include "config/values.h"
#include "inspect/image_view.h"
#include "inspect/parse_position.h"
#include "support/config_texts.h"

namespace quillor {
namespace {

using namespace std::string_view_literals;
using checker::CheckText;
using checker::Rule;
using checker::RuleSet;
using checker::TextPlace;
using checker::Warning;

// A text parsed on the machine: its error, the text the parser read (all of it after a
// successful parse) and the image.
struct Parsed {
  // Zero is success; any other value is the parser's error number, such as 4 or 11 in the cases
  // below.
  uint16_t error = 0;
  // After a failed parse this is only the first Consumed() bytes, so the checker is never handed
  // text that the parser did not reach. It is an owned copy and does not depend on the caller's
  // view.
  std::string read;
  inspect::ImageView image;
};

// gtest builds a new fixture for each TEST_F, so no parser state passes from test to test. Within
// one test, all calls of Parse and Check work on the same cm_.
class CheckTest : public ::testing::Test {
 protected:
  // Consumed, ImageSize and ArenaBytes describe what is in cm_ now, so they are asked only after
  // cm_.Parse has run on this text. Anything still needed from one parse belongs in the returned
  // Parsed, not in cm_.
  Parsed Parse(std::string_view text) {
    Parsed p;
    p.error = cm_.Parse(text);
    p.read = std::string(p.error == 0 ? text : text.substr(0, cm_.Consumed()));
    // The image is read after a failed parse too: the checker and the outline test both need the
    // modules that were built before the error.
    p.image = inspect::ReadImage(cm_.ArenaBytes(cm_.ImageSize()), cm_.HasModule());
    return p;
  }
  // The parse error is dropped here. A test that cares about it calls Parse and then CheckText,
  // which also saves a second parse of the same text.
  std::vector<Warning> Check(std::string_view text, RuleSet enabled = RuleSet::All()) {
    const Parsed p = Parse(text);
    return CheckText(p.read, p.image, enabled);
  }

  testing::ParsedInArena cm_;
};

// A warning reduced to its rule and place. Lines and columns count from 1; the wording is left to
// Case::mentions, so a changed message does not disturb the places.
struct Expected {
  Rule rule;
  uint32_t line;
  uint32_t column;
  // Equality lets EXPECT_EQ compare whole vectors, which makes the number and the order of the
  // warnings part of what each case demands.
  friend bool operator==(const Expected&, const Expected&) = default;
};

// gtest finds this operator through the type's namespace and uses it to print a mismatch as a rule
// name with line:column; without it a failure would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Expected& e) {
  return os << checker::RuleName(e.rule) << " at " << e.line << ":" << e.column;
}

// Keeps the order in which CheckText gave the warnings, so a long header with text after it must
// report column 17 before column 21.
std::vector<Expected> Where(const std::vector<Warning>& warnings) {
  std::vector<Expected> out;
  for (const Warning& w : warnings) out.push_back({w.rule, w.line, w.column});
  return out;
}

// Each warning adds at least its line end, so an empty result means that there were no warnings at
// all. The shipped-example test relies on this, and its failure output then shows the unexpected
// texts.
std::string Texts(const std::vector<Warning>& warnings) {
  std::string out;
  for (const Warning& w : warnings) out += w.text + "\n";
  return out;
}

struct Case {
  const char* name;
  // A view, because some cases hold NUL bytes. Those literals need the sv suffix: a plain literal
  // would be measured up to its first NUL and lose the rest.
  std::string_view text;
  uint16_t error;  // what the parse ends with
  // An empty list is a demand too: the text must give no warning of any rule.
  std::vector<Expected> expected;
  // Left empty, the wording is not looked at.
  std::string_view mentions = {};  // a piece of the warnings' texts
};

// Several tests walk this table, so a new row is also checked for its line and column, for its
// outline against the image, and for silence when no rule is enabled. Columns can be worked out by
// hand: in "[ADAPTER_IN_SLOT_3]" the bracket is column 1 and the name starts at 2, so its 16th
// character, the first one cut, is at 17. A keyword has no bracket before it, so its 16th
// character is at column 16.
const Case kCases[] = {
    // Section headers.
    {"without ] the name takes in the line end and the next line's characters",
     "[CARD1\nPORT = 0x300\n",
     0,
     {{Rule::HeaderUnclosed, 1, 1}, {Rule::SectionEmpty, 1, 1}},
     R"(the name runs on past the line end, "CARD1\nPORT = 0X")"},
    {"without ] a line end that does not fit makes the next line ignored",
     "[ABCDEFGHIJKLMNO\nPORT = 1\nSLOT = 2\n",
     0,
     {{Rule::HeaderUnclosed, 1, 1}},
     "and the next line is ignored"},
    {"without ] before CR LF the next line is read",
     "[ABCDEFGHIJKLMNO\r\nPORT = 1\r\n",
     0,
     {{Rule::HeaderUnclosed, 1, 1}},
     R"(named "ABCDEFGHIJKLMNO")"},
    {"without ] at the end of the text",
     "[CARD1]\nPORT = 1\n[CARD2",
     0,
     {{Rule::HeaderUnclosed, 3, 1}, {Rule::SectionEmpty, 3, 1}}},
    {"a ] on a later line closes a header that takes in the line end",
     "[CARD\n1]\nPORT = 1\n",
     0,
     {{Rule::HeaderUnclosed, 1, 1}},
     R"("CARD\n1")"},
    {"a header longer than 15 characters is cut at its 16th",
     "[ADAPTER_IN_SLOT_3]\nPORT = 0x300\n",
     0,
     {{Rule::HeaderLong, 1, 17}},
     R"(cut to "ADAPTER_IN_SLOT")"},
    {"a header of exactly 15 characters is not cut", "[ADAPTER_IN_SLOT]\nPORT = 0x300\n", 0, {}},
    {"blanks inside the brackets are part of the name",
     "[ CARD1 ]\nPORT = 1\n",
     0,
     {{Rule::HeaderBlank, 1, 2}},
     R"(" CARD1 ")"},
    {"text after ] is ignored, keyword text included",
     "[CARD1] PORT = 0x300\nSLOT = 2\n",
     0,
     {{Rule::HeaderTrailing, 1, 9}}},
    {"a comment after ] is no mistake", "[CARD1]  ; the first card\nPORT = 1\n", 0, {}},
    {"a long header with text after ]",
     "[ADAPTER_IN_SLOT_3] PORT = 1\nSLOT = 2\n",
     0,
     {{Rule::HeaderLong, 1, 17}, {Rule::HeaderTrailing, 1, 21}}},

    // Lines that begin with dropped characters.
    {"# begins no comment: a keyword named by the letters",
     "[CARD1]\n#PORT = 0x300\n",
     0,
     {{Rule::DroppedPrefix, 2, 1}},
     R"(the line defines keyword "PORT")"},
    {"# and a blank: still a keyword",
     "[CARD1]\nPORT = 1\n  # SLOT = 2\n",
     0,
     {{Rule::DroppedPrefix, 3, 3}},
     R"("#" does not begin a comment)"},
    {"digits before letters",
     "[CARD1]\n2nd = 5\n",
     0,
     {{Rule::DroppedPrefix, 2, 1}},
     R"("2" at the start of the line is dropped: the line defines keyword "ND")"},
    {"a header commented out with # is still a header",
     "[CARD1]\nPORT = 1\n#[OLD]\nPORT = 2\n",
     0,
     {{Rule::DroppedPrefix, 3, 1}},
     "the section header after it is read"},
    {"a # comment before the first section stops the parse, and the warning says why",
     "# adapters\n[CARD1]\nPORT = 1\n",
     4,
     {{Rule::DroppedPrefix, 1, 1}}},
    {"a # comment of several words stops the parse with error 11",
     "[CARD1]\n# the first card\n",
     11,
     {{Rule::DroppedPrefix, 2, 1}}},
    {"a line of digits or signs alone defines nothing", "[CARD1]\nPORT = 1\n1234\n----\n", 0, {}},

    // Keywords.
    {"a keyword longer than 15 characters is cut at its 16th",
     "[CARD1]\nRECEIVEBUFFERSIZE = 4\n",
     0,
     {{Rule::KeywordLong, 2, 16}},
     R"(cut to "RECEIVEBUFFERSI")"},
    {"two long keywords cut to one name",
     "[CARD1]\nRECEIVEBUFFERSIZE = 4\nRECEIVEBUFFERSIZES = 8\n",
     0,
     {{Rule::KeywordLong, 2, 16}, {Rule::KeywordTwice, 3, 1}, {Rule::KeywordLong, 3, 16}}},
    {"a keyword given twice in one section, case aside",
     "[CARD1]\nPORT = 0x300\nport = 0x310\n",
     0,
     {{Rule::KeywordTwice, 3, 1}},
     R"(keyword "PORT" is given again in section "CARD1" (first at line 2))"},
    {"one keyword in two sections is no mistake", "[CARD1]\nPORT = 1\n[CARD2]\nPORT = 2\n", 0, {}},

    // Sections.
    {"a section given twice, case aside",
     "[CARD1]\nPORT = 0x300\n[card1]\nPORT = 0x310\n",
     0,
     {{Rule::SectionTwice, 3, 1}},
     R"(section "CARD1" is given again (first at line 1))"},
    {"a section with no keyword, first and last",
     "[CARD1]\n[CARD2]\nPORT = 1\n[SPARE]",
     0,
     {{Rule::SectionEmpty, 1, 1}, {Rule::SectionEmpty, 4, 1}}},
    {"the image of four records and an empty section",
     "[CARD1]\nPORT = 0x300, 5\nLABEL = \"ab\"\n[SPARE]\n[PROTO]\nPEERS = CARD1\n",
     0,
     {{Rule::SectionEmpty, 4, 1}}},

    // Bytes.
    {"a byte from 0x80 up where a line begins is dropped, told once with the keyword after it",
     "[CARD1]\n\xE9PORT = 0x300\n",
     0,
     {{Rule::DroppedPrefix, 2, 1}},
     "\"\\xE9\" at the start of the line is dropped: the line defines keyword \"PORT\""},
    {"bytes from 0x80 up on a line of their own",
     "[CARD1]\n\xE9\xE8\nPORT = 0x300\n",
     0,
     {{Rule::HighByte, 2, 1}},
     "2 bytes from 0x80 up are dropped (E9 E8)"},
    {"each run of such bytes is one warning",
     "[CARD1]\nPORT = 1\n\xC3\x84 \xC3\x84\xC3\x84\n",
     0,
     {{Rule::HighByte, 3, 1}, {Rule::HighByte, 3, 4}},
     "4 bytes from 0x80 up are dropped"},
    {"bytes from 0x80 up in names, values and comments are kept or ignored alike",
     "[C\xC3\x84RD]\nN\xC3\x84ME = \"\xC3\x84\"\n; \xC3\x84\n",
     0,
     {}},
    {"a UTF-8 byte-order mark",
     "\xEF\xBB\xBF[CARD1]\nPORT = 0x300\n",
     0,
     {{Rule::ByteOrderMark, 1, 1}},
     "UTF-8 byte-order mark"},
    {"a UTF-16 byte-order mark", "\xFF\xFE; comment\n", 0, {{Rule::ByteOrderMark, 1, 1}}, "UTF-16"},
    {"^Z before the end: the rest is never read",
     "[CARD1]\nPORT = 0x300\x1A\nSLOT = 2\n",
     0,
     {{Rule::CtrlZ, 2, 13}},
     "the 10 bytes after it are never read"},
    {"^Z with only line ends after it is the old end-of-file mark",
     "[CARD1]\nPORT = 1\r\n\x1A\r\n\x1A",
     0,
     {}},
    {"a ; after a blank with words after it, written as a comment",
     "[CARD1]\nPORT = 0x300 ; the first port\n",
     0,
     {{Rule::ValueComment, 2, 14}},
     R"(the words after it are values of "PORT")"},
    {"a ; that begins the value text after a blank",
     "[CARD1]\nPORT = ; none yet\n",
     0,
     {{Rule::ValueComment, 2, 8}}},
    {"; between values, or inside a quoted string, is no comment",
     "[CARD1]\nSLOTS = 1 ; 2\nNAMES = a;b\nEMPTY =;none\nLABEL = \"a ; b\" ; c\n",
     0,
     {}},
    {"a NUL in a value line with values after it",
     "[CARD1]\nSLOTS = 1\0, 2\n"sv,
     0,
     {{Rule::ValueNul, 2, 10}}},
    {"NULs at the end of a value line lose nothing", "[CARD1]\nSLOTS = 1\0\0 \n"sv, 0, {}},

    // Lines and columns.
    {"CR LF, a lone CR and LF each end one line",
     "[A]\r\nK=1\r[B]\r\n\n  #X\n",
     0,
     {{Rule::DroppedPrefix, 5, 3}}},
};

TEST_F(CheckTest, TextGivesTheseWarnings) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Parsed p = Parse(c.text);
    EXPECT_EQ(p.error, c.error);
    const std::vector<Warning> w = CheckText(p.read, p.image, RuleSet::All());
    EXPECT_EQ(Where(w), c.expected) << Texts(w);
    if (!c.mentions.empty()) {
      // The piece is sought in all the texts joined, so it may come from any of the warnings. In
      // the case with two runs of high bytes, "4 bytes" is the wording of the second one.
      EXPECT_NE(Texts(w).find(c.mentions), std::string::npos) << Texts(w);
    }
  }
}

// Recomputes each place by a second route, from the byte offset alone, so that the checker's own
// counting of lines cannot drift from the one used for parse errors.
TEST_F(CheckTest, LineAndColumnAreThoseOfPositionInText) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const Warning& w : Check(c.text)) {
      const inspect::TextPosition at =
          inspect::PositionInText(c.text, static_cast<uint16_t>(w.offset + 1));
      EXPECT_EQ(w.line, at.line);
      EXPECT_EQ(w.column, at.column);
    }
  }
}

// Every .INI file under examples/, read whole.
std::vector<std::pair<std::string, std::string>> ShippedTexts() {
  std::vector<std::pair<std::string, std::string>> out;
  const std::filesystem::path root = std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string ext = entry.path().extension().string();
    // Upper-casing lets .ini and .INI both match. The cast to unsigned char is needed because
    // toupper is undefined for negative values, which a plain char can hold.
    for (char& ch : ext) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!entry.is_regular_file() || ext != ".INI") continue;
    // Binary mode keeps CR LF and ^Z as they are in the file on any platform; the rules under test
    // depend on those bytes.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.emplace_back(entry.path().string(), text.str());
  }
  return out;
}

TEST_F(CheckTest, ShippedExamplesAndTheBenchmarkTextGiveNoWarning) {
  int parsed = 0;
  for (const auto& [path, text] : ShippedTexts()) {
    SCOPED_TRACE(path);
    const Parsed p = Parse(text);
    // Such a file is skipped, not failed, because the examples include a tree whose PROTOCOL.INI
    // is meant not to parse.
    if (p.error != 0) continue;  // an example of a parse error
    ++parsed;
    EXPECT_EQ(Texts(CheckText(p.read, p.image, RuleSet::All())), "");
  }
  // Guards the loop itself: with no file found, or none that parses, the checks above would pass
  // without having looked at anything.
  EXPECT_GT(parsed, 0);
  EXPECT_EQ(Texts(Check(testing::ProtocolIni())), "");
  EXPECT_EQ(Texts(Check(testing::CommentsOnly())), "");
  // Gathers forms that resemble mistakes and are none: values parted by semicolons, a semicolon
  // inside quotes, a comment after a header, a keyword with nothing after its equal sign, one with
  // no equal sign, and a closing ^Z.
  EXPECT_EQ(Texts(Check("; PROTOCOL.INI\r\n\r\n[card1]\r\n  DriverName = CARD1$\r\n"
                        "  IOBASE=0x300 ;1;2\r\n\tLabel = \"a; b\"\r\n"
                        "[PROTO] ; bound to the card\r\nBINDINGS = CARD1\r\nEMPTY =\r\n"
                        "ALONE\r\n\x1A")),
            "");
}

// The image's sections and keywords in file order, as the scan lists them.
std::vector<TextPlace> Flattened(const inspect::ImageView& image) {
  // Each module is followed by its own keywords, which gives the order of the text. Offsets are
  // all 0, so only kind, name and order are compared; Named brings the scan's list to the same
  // form.
  std::vector<TextPlace> out;
  for (const auto& m : image.modules) {
    out.push_back({TextPlace::Kind::Section, 0, m.name});
    for (const auto& k : m.keywords) out.push_back({TextPlace::Kind::Keyword, 0, k.name});
  }
  return out;
}
// Takes the list by value, so the caller's places keep their offsets. A name is cut at its first
// NUL to compare with the image's; without a NUL, find gives npos and substr keeps the whole name.
std::vector<TextPlace> Named(std::vector<TextPlace> places) {
  for (TextPlace& p : places) {
    p.offset = 0;
    p.name = p.name.substr(0, p.name.find('\0'));
  }
  return places;
}

// Texts from pieces that the grammar treats each in its own way.
std::vector<std::string> GeneratedTexts(int count) {
  // The NUL piece needs sv, or it would be an empty view. The 19-letter piece is longer than the
  // 15 characters a name can keep, so cut names turn up as well.
  static const std::string_view kPieces[] = {"[",
                                             "]",
                                             "\n",
                                             "\r\n",
                                             "\r",
                                             " ",
                                             "\t",
                                             "\0"sv,
                                             "=",
                                             ";",
                                             ",",
                                             "\"",
                                             "#",
                                             "1",
                                             "0x1F",
                                             "-",
                                             "ab",
                                             "KEY",
                                             "Port",
                                             "ABCDEFGHIJKLMNOPQRS",
                                             "\xE9",
                                             "\xEF\xBB\xBF",
                                             "\x1A",
                                             "[S]\n",
                                             "[card]",
                                             "K=1\n",
                                             "V = a, \"b;c\"\n",
                                             "x"};
  // The fixed seed makes a failure repeatable with the same standard library. Adding a piece or
  // changing the order of the draws changes the texts, and with them the counts that the outline
  // test expects of parsed and failed ones.
  std::mt19937 random(16);
  // Both ends of the range are included, hence the size less one.
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(1, 40);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // Most texts start with a section, so that many of them parse.
    std::string text = i % 4 == 0 ? "" : "[S]\n";
    // The length is drawn once, as the loop starts, and then one piece for each round: 1 to 40
    // pieces in a text.
    for (int n = length(random); n > 0; --n) text += kPieces[piece(random)];
    out.push_back(std::move(text));
  }
  return out;
}

// The checker scans the text by itself, apart from the parser. This test holds the two together:
// for each text, the scan must list the same sections and keywords, in the same order, as the
// image the parser built.
TEST_F(CheckTest, ScanFindsTheImagesSectionsAndKeywordsInItsOrder) {
  std::vector<std::string> texts = GeneratedTexts(3000);
  texts.push_back(testing::ProtocolIni());
  for (const auto& [path, text] : ShippedTexts()) texts.push_back(text);
  for (const Case& c : kCases) texts.emplace_back(c.text);
  // Texts that fill the image exactly, and that run out of room in it for a module and for
  // a keyword.
  std::string sections;
  std::string keywords = "[S]\n";
  while (sections.size() < 32000) sections += "[A]\n";
  while (keywords.size() < 32000) keywords += "K\n";
  // 8000 headers of 4 bytes, 32000 bytes in all. The keyword text below reaches the same size: 4
  // bytes of header and 15998 lines of 2 bytes.
  texts.push_back(sections);
  texts.push_back(sections.substr(0, 640 * 4));  // 640 modules and their empty records
  texts.push_back(keywords);
  int parsed = 0;
  int failed = 0;
  for (const std::string& text : texts) {
    const Parsed p = Parse(text);
    // An image may be cut short only by a failed parse. The assertion ends the test, because
    // comparing against a cut image would say nothing.
    ASSERT_FALSE(p.image.truncated && p.error == 0);
    (p.error == 0 ? parsed : failed) += 1;
    // After a failed parse, as far as the parser read; the record that found no room is in
    // the text but not in the image.
    std::vector<TextPlace> places = Named(checker::TextOutline(p.read));
    const std::vector<TextPlace> image = Flattened(p.image);
    // Only the error for lack of room excuses places beyond the image's; after any other error the
    // lists must match in full. The size test also keeps resize from growing the list with blank
    // entries.
    if (p.error == config::parse_error::kNoRoom && places.size() > image.size()) {
      places.resize(image.size());
    }
    EXPECT_EQ(places, image) << "text: " << ::testing::PrintToString(text) << " error " << p.error;
    // No warning's place lies outside the text, and its line and column are its own.
    for (const Warning& w : CheckText(p.read, p.image, RuleSet::All())) {
      // Checked before the position is computed, since an offset past the end has no line or
      // column. The texts built here are at most 32000 bytes, so offset + 1 fits the 16-bit
      // argument.
      ASSERT_LT(w.offset, p.read.size());
      const inspect::TextPosition at =
          inspect::PositionInText(p.read, static_cast<uint16_t>(w.offset + 1));
      EXPECT_EQ(w.line, at.line);
      EXPECT_EQ(w.column, at.column);
    }
  }
  // These three confirm that the big texts sit where they are meant to: 640 modules still fit,
  // while 8000 modules and 15998 keywords do not. If the capacity changed, the loop alone could
  // pass without reaching the limit.
  EXPECT_EQ(Parse(sections).error, config::parse_error::kNoRoom);
  EXPECT_EQ(Parse(sections.substr(0, 640 * 4)).error, 0);
  EXPECT_EQ(Parse(keywords).error, config::parse_error::kNoRoom);
  // Both kinds were seen in numbers.
  EXPECT_GT(parsed, 1000);
  // A floor for failures as well as successes, so that a change to the generator cannot quietly
  // leave one kind almost untested.
  EXPECT_GT(failed, 300);
}

// Traced by bytes: "[A]" and its CR LF take 0 to 4, two blanks put "key" at 7, and that line ends
// at 15. The # is at 16 but the keyword's place is its first letter, 17; the next header's place
// is its bracket, 19. Names come out in upper case.
TEST_F(CheckTest, PlacesAreTheHeadersAndFirstLetters) {
  const std::string_view text = "[A]\r\n  key = 1\r\n#x\n[b] c\n";
  const std::vector<TextPlace> expected = {{TextPlace::Kind::Section, 0, "A"},
                                           {TextPlace::Kind::Keyword, 7, "KEY"},
                                           {TextPlace::Kind::Keyword, 17, "X"},
                                           {TextPlace::Kind::Section, 19, "B"}};
  EXPECT_EQ(checker::TextOutline(text), expected);
}

// The C escapes of the rule table's examples.
std::string Unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // Advancing i here consumes the character after the backslash, so the loop's own step goes on
    // behind the escape.
    const char e = text[++i];
    if (e == 'n') {
      out.push_back('\n');
    } else if (e == '0') {
      out.push_back('\0');
    } else if (e == 'x') {
      // Takes exactly two hex digits, where C would take as many as follow: \x1AB gives the byte
      // 1A and then the letter B. Adding 2 to i leaves it on the second digit.
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      // Any other escaped character stands for itself, as in \" and \\.
      out.push_back(e);
    }
  }
  return out;
}

TEST_F(CheckTest, EachRulesExampleGivesItsWarningAndItAloneWhenTheOthersAreSilenced) {
  // Ties the table to the number of rules, so a rule added without its row is caught before the
  // loop, which could not notice it.
  ASSERT_EQ(checker::Rules().size(), checker::kRuleCount);
  for (const checker::RuleInfo& info : checker::Rules()) {
    SCOPED_TRACE(std::string(info.name));
    // The table, InfoOf and FindRule must agree in both directions: from rule to name and from
    // name back to rule.
    EXPECT_EQ(checker::InfoOf(info.rule).name, info.name);
    EXPECT_EQ(checker::FindRule(info.name), info.rule);
    const std::string text = Unescaped(info.example);
    EXPECT_EQ(Parse(text).error, 0);
    // With only this rule enabled, its example must give exactly one warning. Other rules may have
    // something to say about the same text, which the next step allows for.
    const std::vector<Warning> alone = Check(text, RuleSet::Of(info.rule));
    ASSERT_EQ(alone.size(), 1u) << Texts(alone);
    EXPECT_EQ(alone[0].rule, info.rule);
    // Silenced, it gives nothing, and the other rules give what they gave.
    std::vector<Warning> all = Check(text);
    // Builds the expected result from the full list and then compares whole warnings, so silencing
    // one rule may not add, move or reword a warning of another.
    std::erase_if(all, [&](const Warning& w) { return w.rule == info.rule; });
    EXPECT_EQ(Check(text, RuleSet::All().Without(RuleSet::Of(info.rule))), all);
  }
  EXPECT_EQ(checker::FindRule("no-such-rule"), std::nullopt);
}

TEST_F(CheckTest, NoRuleGivesNothing) {
  for (const Case& c : kCases) EXPECT_TRUE(Check(c.text, RuleSet::None()).empty()) << c.name;
}

TEST_F(CheckTest, NoWarnListsNameRulesOrRefuseUnknownNames) {
  const checker::RuleList two = checker::ParseRuleList("header-long,ctrl-z");
  ASSERT_TRUE(two.Ok()) << two.error;
  EXPECT_EQ(two.rules, RuleSet::Of(Rule::HeaderLong) | RuleSet::Of(Rule::CtrlZ));
  EXPECT_EQ(checker::ParseRuleList("all").rules, RuleSet::All());
  // Naming a rule twice is no error; the set holds it once.
  EXPECT_EQ(checker::ParseRuleList("ctrl-z,ctrl-z").rules, RuleSet::Of(Rule::CtrlZ));

  struct Refused {
    std::string_view list;
    std::string_view message;
  };
  // An empty list counts as one empty name, and so does the end of a list after a trailing comma.
  // Names are matched with their case, so "Ctrl-Z" is unknown.
  for (const Refused& r :
       {Refused{"header-lng", "unknown warning \"header-lng\""},
        Refused{"ctrl-z,,header-long", "empty warning name"}, Refused{"", "empty warning name"},
        Refused{"ctrl-z,", "empty warning name"},
        Refused{"Ctrl-Z", "unknown warning \"Ctrl-Z\""}}) {
    const checker::RuleList l = checker::ParseRuleList(r.list);
    EXPECT_FALSE(l.Ok()) << r.list;
    // A refused list yields no rules, even when good names stand before the bad one, as in
    // "ctrl-z,,header-long".
    EXPECT_TRUE(l.rules.Empty());
    EXPECT_NE(l.error.find(r.message), std::string::npos) << l.error;
    EXPECT_NE(l.error.find("known: all, header-unclosed,"), std::string::npos) << l.error;
    // The message has to stay on one line although it lists the known names.
    EXPECT_EQ(l.error.find('\n'), std::string::npos);
  }
}

// The # line draws dropped-prefix but still defines PORT, so CARD1 is not empty; CARD2 has no
// keyword and draws section-empty. The check fails only when a warning that was given belongs to
// the set of rules made fatal.
TEST_F(CheckTest, WerrorFailsACheckOnlyForWarningsGiven) {
  const std::string_view text = "[CARD1]\n#PORT = 1\n[CARD2]\n";
  const std::vector<Warning> all = Check(text);
  ASSERT_EQ(Where(all),
            (std::vector<Expected>{{Rule::DroppedPrefix, 2, 1}, {Rule::SectionEmpty, 3, 1}}));
  EXPECT_FALSE(checker::WarningsFail(all, RuleSet::None()));  // without --werror
  EXPECT_TRUE(checker::WarningsFail(all, RuleSet::All()));    // --werror
  EXPECT_TRUE(checker::WarningsFail(all, RuleSet::Of(Rule::SectionEmpty)));
  EXPECT_FALSE(checker::WarningsFail(all, RuleSet::Of(Rule::CtrlZ)));
  // --werror --no-warn=dropped-prefix,section-empty: nothing given, nothing fails.
  const RuleSet silenced = checker::ParseRuleList("dropped-prefix,section-empty").rules;
  // Silencing acts before failing: a warning that is not given cannot fail the check, even with
  // all rules fatal.
  const std::vector<Warning> none = Check(text, RuleSet::All().Without(silenced));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(checker::WarningsFail(none, RuleSet::All()));
  EXPECT_FALSE(checker::WarningsFail(Check("[CARD1]\nPORT = 1\n"), RuleSet::All()));
}

TEST_F(CheckTest, WarningsPrintInTheFormOfTheErrorsAndAsJson) {
  // Columns count bytes. The two bytes C3 84 take columns 3 and 4, so the closing bracket is at 8
  // and SLOT at 10. SLOT is ignored there, which leaves the section empty; that warning comes
  // first, and the one wanted is at index 1.
  const std::vector<Warning> w = Check("[CARD1]\nPORT = 1\n[C\xC3\x84RD2] SLOT\n");
  ASSERT_EQ(w.size(), 2u);  // and the section has no keyword
  EXPECT_EQ(checker::FormatWarning("C:\\TARVIK\\PROTOCOL.INI", w[1]),
            "C:\\TARVIK\\PROTOCOL.INI:3:10: warning: text after \"]\" on a section header's "
            "line is ignored [header-trailing]");
  const std::vector<Warning> named = Check("[CARD1]\nPORT = 1\n[C\xC3\x84RD 2]\nSLOT = 2\n");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].text,
            R"(blanks inside the brackets are part of the section name "C\xC3\x84RD 2")");
  const nlohmann::json json = checker::WarningsJson(named);
  // The blank is at column 7, again counting C3 84 as two. In the JSON the high bytes are spelled
  // out as backslash, x and two digits, not carried as raw bytes.
  EXPECT_EQ(json, nlohmann::json::parse(R"([{"line": 3, "column": 7, "rule": "header-blank",
      "text": "blanks inside the brackets are part of the section name \"C\\xC3\\x84RD 2\""}])"));
  // The library's dump throws by default on a string that is not valid UTF-8; spelling the high
  // bytes out keeps the texts plain ASCII.
  EXPECT_NO_THROW((void)json.dump());
  // No warnings must give an empty array and not null, so a reader can always iterate.
  EXPECT_EQ(checker::WarningsJson({}), nlohmann::json::array());
}

TEST(CheckDocs, EveryRuleIsDocumentedWithItsExample) {
  // If the document cannot be opened the text stays empty, and the search for the heading below
  // fails the test.
  std::ifstream in(std::filesystem::path(QUILLOR_SOURCE_DIR) / "docs" / "cli.md");
  std::ostringstream doc;
  doc << in.rdbuf();
  const std::string text = doc.str();
  // The searches start from this heading, so a rule name that appears earlier in the document does
  // not count.
  const std::size_t heading = text.find("quillor check warnings");
  ASSERT_NE(heading, std::string::npos);
  for (const checker::RuleInfo& info : checker::Rules()) {
    EXPECT_NE(text.find("`" + std::string(info.name) + "`", heading), std::string::npos)
        << info.name;
    // The example is sought with its escapes as the table writes them, not run through Unescaped.
    // The backquotes make the match cover the whole code span.
    EXPECT_NE(text.find("`" + std::string(info.example) + "`", heading), std::string::npos)
        << info.name;
  }
}

}  // namespace
}  // namespace quillor
