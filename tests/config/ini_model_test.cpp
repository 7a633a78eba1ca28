// The second reading of PROTOCOL.INI that the parser fuzzer holds the parser against
// (support/ini_model.h), held against the parser here on the shipped examples, the benchmark
// text and a table of texts that end in each error, so that a fault of the model shows in the
// tests and not first as a fuzzer finding. And the reads of the parser's loops made as
// stretches: an interrupt at any step of a parse with long lines, names, strings and numbers
// still arrives before exactly that step.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/parsed_in_arena.h"
#include "support/config_texts.h"
#include "support/ini_model.h"

namespace quillor::testing {
namespace {

// Comment lines of 2 to 25 characters before each kind of line end, each followed by a
// keyword line: a skipped line's end at every place of an eight-byte word.
std::string CommentLineEnds() {
  std::string text = "[S]\r\n";
  int n = 0;
  for (const char* end : {"\n", "\r\n", "\r"}) {
    for (std::size_t length = 0; length < 24; ++length)
      text += "; " + std::string(length, 'x') + end + "K" + std::to_string(n++) + " = 1\n";
  }
  return text;
}

std::string Example(const char* name) {
  std::ifstream in(std::string(QUILLOR_SOURCE_DIR) + "/examples/" + name + "/NETCFG/PROTOCOL.INI",
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(IniModel, ReadsEveryTextAsTheParserDoes) {
  struct Case {
    const char* name;
    std::string text;
    uint16_t error;
  };
  const std::vector<Case> cases = {
      {"example basic", Example("basic"), 0},
      {"example parse-error", Example("parse-error"), 11},
      {"the benchmark text", ProtocolIni(), 0},
      {"comments only", CommentsOnly(), 0},
      {"values of every kind", "[S]\r\nK = 0x1F, -0x80000000 \"q, r\" bare;-7,,\t+3\r\nE =\r\n", 0},
      {"names past 15 characters", "[ABCDEFGHIJKLMNOPQ]rest\nabcdefghijklmnopq = 1\n[a\nb]\n", 0},
      {"a ^Z ends the text", "[S]\nK = 1\x1a[T]\n", 0},
      {"a ^Z in a comment ends the text", "[S]\n; note\x1a\nK = 1\n", 0},
      {"comment line ends at every place", CommentLineEnds(), 0},
      {"keyword before a section", "K = 1\n", 4},
      {"value text of 150 characters", "[S]\nK = " + std::string(150, 'v') + "\n", 5},
      {"number beyond the range", "[S]\nK = 2147483648\n", 6},
      {"bad hexadecimal digit", "[S]\nK = 0x1G\n", 7},
      {"bad decimal digit", "[S]\nK = 12a\n", 8},
      {"missing end quote", "[S]\nK = 1, \"open\n", 9},
      {"missing equal sign", "[S]\nK ; note\n", 11},
  };
  ParsedInArena cm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t error = cm.Parse(c.text);
    const IniOutcome model = ModelParse(c.text, cm.build.selector);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(model.error, error);
    EXPECT_EQ(model.consumed, cm.Consumed());
    EXPECT_EQ(model.image, cm.ArenaBytes(cm.ImageSize()));
  }
}

TEST(IniModel, RunsOutOfRoomWhereTheParserDoes) {
  // Keyword lines with a string each until the image is full: the last record that fits, and
  // the first that does not, in every kind of record.
  ParsedInArena cm;
  for (const char* value : {"1", "\"s\"", "0x2", "abcdefgh", ""}) {
    SCOPED_TRACE(value);
    std::string text = "[ROOM]\r\n";
    for (int i = 0; text.size() < 30000; ++i) text += "K" + std::to_string(i) + " = " + value + "\r\n";
    const uint16_t error = cm.Parse(text);
    const IniOutcome model = ModelParse(text, cm.build.selector);
    EXPECT_NE(error, 0);
    EXPECT_EQ(model.error, error);
    EXPECT_EQ(model.consumed, cm.Consumed());
    EXPECT_EQ(model.image, cm.ArenaBytes(cm.ImageSize()));
  }
}

TEST(ParserStretches, InterruptArrivesBeforeEveryStepOfALongParse) {
  ParsedInArena cm;
  platform::Machine& m = cm.mm.m;
  uint64_t seen = 0;
  const auto codePhys = m.AllocPhys(16, false);
  const platform::Selector cs = m.AllocGdt(*codePhys, 15, platform::SegmentType::CodeExecuteRead);
  m.BindEntries(cs, {{0, [&seen](platform::Machine& mm) {
                        seen = mm.Steps();
                        mm.Return(0, 0);
                      }}});
  const std::string text =
      "; " + std::string(60, '-') + "\r\n[A_SECTION_NAME_LONGER]\r\n"
      "  A_KEYWORD_LONGER_THAN_FIFTEEN = 0x7FFFFFFF, -2147483648, \"quoted, text; here\" bare\r\n"
      "B =\r\nC\r\n";
  const uint64_t before = m.Steps();
  ASSERT_EQ(cm.Parse(text), 0);
  const uint64_t steps = m.Steps() - before;
  const auto image = cm.ArenaBytes(cm.ImageSize());
  for (uint64_t k = 1; k <= steps; ++k) {
    SCOPED_TRACE(k);
    const uint64_t base = m.Steps();
    m.ArmInterrupt(base + k, platform::FarPtr{0, cs.raw});
    ASSERT_EQ(cm.Parse(text), 0);
    EXPECT_EQ(seen, base + k + 4);
    EXPECT_EQ(m.Steps() - base, steps + 9);
    EXPECT_EQ(cm.ArenaBytes(cm.ImageSize()), image);
  }
}

}  // namespace
}  // namespace quillor::testing
