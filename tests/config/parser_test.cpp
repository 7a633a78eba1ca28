// The PROTOCOL.INI parser: lines, sections, keywords, the end of the text, the errors it
// stops with, running out of room in the image, and where a parse stopped.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/parser.h"
#include "parsed_in_arena.h"
#include "support/code_segment.h"

namespace quillor {
namespace {

using namespace std::string_view_literals;
using inspect::TextPosition;
using testing::ParsedInArena;
using testing::ImageModel;

// The expected image is a recipe and not a byte table, because its links hold the selector of the
// build mapping, which is known only once a ParsedInArena has mapped its arena.
struct ImageCase {
  const char* name;
  std::string_view text;
  // A plain function pointer, so the lambdas in the table cannot capture. They must add records in
  // file order: ImageModel takes each record's offset from the bytes written so far.
  void (*expected)(ImageModel&);
};

// Sizes for working out the offsets below: a module takes 24 bytes, a keyword 26, a number 8, a
// string its length plus 5. Texts with a NUL inside carry the sv suffix, since a string_view made
// from a plain literal would end at the NUL. The literal with a ^Z before "2" is split because the
// 2 would otherwise count as a digit of the hexadecimal escape.
const ImageCase kImageCases[] = {
    {"empty text", "", [](ImageModel&) {}},
    {"only comments, blank lines and lines without letters",
     "; [S] K=1\n\n  \t\n123 456\n=,]\n", [](ImageModel&) {}},
    {"section names are upper-cased and keep their blanks", "[card1]\n[Card 1 ]\n",
     [](ImageModel& i) { i.Module("CARD1").Empty().Module("CARD 1 ").Empty(); }},
    {"a long header keeps 15 characters; keyword text after ] is ignored",
     "[ABCDEFGHIJKLMNOPQRS] KEY=1\n[B] X=2\nK=3\n",
     [](ImageModel& i) {
       // A keeps its 26 zero bytes because the KEY=1 behind its ] defines nothing. That puts the
       // second module at 50 (24 + 26), its keyword at 74, the number at 100 and the end at 108.
       i.Module("ABCDEFGHIJKLMNO").Empty().Module("B").Keyword("K", 1).Number(3);
     }},
    {"a header of exactly 15 characters", "[ABCDEFGHIJKLMNO]\nK\n",
     [](ImageModel& i) { i.Module("ABCDEFGHIJKLMNO").Keyword("K", 0); }},
    {"without ] the name takes in the line end and what follows",
     "[AB\nCDEFGHIJKLMNOPQ\nK=1\n",
     [](ImageModel& i) { i.Module("AB\nCDEFGHIJKLMN").Keyword("K", 1).Number(1); }},
    {"a line end that does not fit makes the skip take the next line",
     "[ABCDEFGHIJKLMNO\nK=1\nL=2\n",
     [](ImageModel& i) { i.Module("ABCDEFGHIJKLMNO").Keyword("L", 1).Number(2); }},
    {"keywords with no values", "[S]\nA\nB   \nC=\nD =  \t\nE=",
     [](ImageModel& i) {
       // An equal sign makes no difference to a keyword without values: all five get a count of 0
       // and no parameter record, so the image is 24 + 5 * 26 = 154 bytes.
       i.Module("S").Keyword("A", 0).Keyword("B", 0).Keyword("C", 0).Keyword("D", 0).Keyword(
           "E", 0);
     }},
    {"a keyword of 19 letters keeps 15", "[S]\nABCDEFGHIJKLMNOPQRS=1\n",
     [](ImageModel& i) { i.Module("S").Keyword("ABCDEFGHIJKLMNO", 1).Number(1); }},
    {"keywords are upper-cased and a NUL is stored", "[S]\nmy\0key=1\n"sv,
     [](ImageModel& i) { i.Module("S").Keyword("MY\0KEY"sv, 1).Number(1); }},
    {"a line led by a sign or digits defines a keyword of its letters",
     "[S]\n#KEY=1\n9ab = 2\n",
     [](ImageModel& i) { i.Module("S").Keyword("KEY", 1).Number(1).Keyword("AB", 1).Number(2); }},
    {"characters the main loop does not know are dropped", "[S]\n= ] \xE9K=1\n",
     [](ImageModel& i) { i.Module("S").Keyword("K", 1).Number(1); }},
    {"in a value line ; separates values", "[S]\nK = 1; 2 ;x\n",
     [](ImageModel& i) { i.Module("S").Keyword("K", 3).Number(1).Number(2).String("x"); }},
    {"the last line needs no line end", "[S]\nK=abc",
     [](ImageModel& i) { i.Module("S").Keyword("K", 1).String("abc"); }},
    {"^Z ends the text inside a comment", "[S]\nA=1\n; note \x1A\nB=2\n",
     [](ImageModel& i) { i.Module("S").Keyword("A", 1).Number(1); }},
    {"^Z ends the text inside a value", "[S]\nA=1\x1A" "2\nB=3\n",
     [](ImageModel& i) { i.Module("S").Keyword("A", 1).Number(1); }},
    {"sections without keywords first, in the middle and last",
     "[A]\n[B]\nK\n[C]\n[D]\nL\n[E]",
     [](ImageModel& i) {
       // The empty record stands directly behind its module, ahead of the next one: modules lie at
       // 0, 50, 100, 150 and 200, and the last empty record ends the image at 250.
       i.Module("A").Empty().Module("B").Keyword("K", 0).Module("C").Empty().Module("D").Keyword(
           "L", 0).Module("E").Empty();
     }},
    {"each module's keywords form a chain of their own", "[A]\nK1\nK2\n[B]\nK3\nK4\n",
     [](ImageModel& i) {
       // K3 at 102 has a null prev link although K2 lies before it at 50: a new module starts a
       // new chain, while the modules at 0 and 76 stay linked to each other.
       i.Module("A").Keyword("K1", 0).Keyword("K2", 0).Module("B").Keyword("K3", 0).Keyword(
           "K4", 0);
     }},
    {"CR LF and a lone CR end lines", "[S]\r\nA=1\r\nB=2\rC=3\r",
     [](ImageModel& i) {
       // One line end of each kind. A CR LF counted as two line ends would give the same image
       // here; the position tests below tell them apart.
       i.Module("S").Keyword("A", 1).Number(1).Keyword("B", 1).Number(2).Keyword("C", 1).Number(
           3);
     }},
    {"a NUL ends the value text; the rest of the line is ignored", "[S]\nK=1,2\0 3,4\nL=5\n"sv,
     [](ImageModel& i) {
       // The count of 2 shows that the values 3 and 4 behind the NUL are dropped, and L at offset
       // 66 shows that the parser picks up again at the next line.
       i.Module("S").Keyword("K", 2).Number(1).Number(2).Keyword("L", 1).Number(5);
     }},
    {"blanks before a section and a keyword", " \t[S]\n\0 K=1\n"sv,
     [](ImageModel& i) { i.Module("S").Keyword("K", 1).Number(1); }},
};

// Each case gets an arena of its own, so neither parser state nor image bytes of one case can help
// the next. A failed ASSERT leaves the whole test, and the cases after it do not run.
TEST(ParserImages, TextGivesTheseImageBytes) {
  for (const ImageCase& c : kImageCases) {
    SCOPED_TRACE(c.name);
    ParsedInArena cm;
    ASSERT_EQ(cm.Parse(c.text), 0);
    ImageModel expected(cm.build.selector);
    c.expected(expected);
    // The image starts at offset 0 of the mapping, so its size is also the offset where allocNext
    // must stand after the parse.
    const uint16_t size = static_cast<uint16_t>(expected.Bytes().size());
    EXPECT_EQ(cm.ImageSize(), size);
    // One byte more than the image: the byte behind it is untouched.
    std::vector<uint8_t> seen = cm.ArenaBytes(static_cast<uint16_t>(size + 1));
    EXPECT_EQ(seen.back(), ParsedInArena::kUntouched);
    seen.pop_back();
    EXPECT_EQ(seen, expected.Bytes());
    const platform::FarPtr head =
        cm.Image().Get(cm.mm.m, config::ImageState::imageHead);
    // The first module is the first record given out, so the head is the start of the mapping
    // itself; without a module it stays null.
    EXPECT_EQ(head, size == 0 ? platform::FarPtr{} : cm.build);
  }
}

// The longest value text accepted; 150 characters give error 5 in the table below. With its NUL
// the string fills 150 bytes behind a 4-byte head, so the image ends at 24 + 26 + 4 + 150 = 204.
TEST(ParserImages, ValueTextOf149CharactersIsTakenWhole) {
  ParsedInArena cm;
  const std::string value(149, 'v');
  ASSERT_EQ(cm.Parse("[S]\nK=" + value + "\n"), 0);
  ImageModel expected(cm.build.selector);
  expected.Module("S").Keyword("K", 1).String(value);
  EXPECT_EQ(cm.ArenaBytes(cm.ImageSize()), expected.Bytes());
}

// The text is a std::string here, not a view, because one case builds its text at run time and a
// view of that temporary would dangle.
struct ErrorCase {
  const char* name;
  std::string text;
  uint16_t error;
  // The name as stored, "" when the parse stopped before it had made a keyword.
  const char* lastKeyword;
};

// A keyword is recorded before what follows it is checked, so a missing equal sign already names
// its own keyword: "B x" reports B, not the A of the line above.
const ErrorCase kErrorCases[] = {
    {"a keyword before the first section", "K=1\n[S]\n", 4, ""},
    {"comments and digits before the keyword are fine", "; c\n123\n\nK=1\n[S]\n", 4, ""},
    {"a value without an equal sign", "[S]\nKEY x\n", 11, "KEY"},
    {"a keyword followed by ;", "[S]\nKEY;\n", 11, "KEY"},
    {"a keyword followed by blanks and ;", "[S]\nKEY \t;\n", 11, "KEY"},
    {"the error names the most recent keyword", "[S]\nA=1\nB x\n", 11, "B"},
    {"an error in the values stops the parse", "[S]\nA=1\nB=0x1G\nC=2\n", 7, "B"},
    {"a quote closed only on the next line", "[S]\nK=\"abc\nL=\"x\"\n", 9, "K"},
    {"a value text of 150 characters", "[S]\nK=" + std::string(150, 'v') + "\n", 5, "K"},
};

TEST(ParserErrors, TextStopsWithThisErrorAndKeyword) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    ParsedInArena cm;
    EXPECT_EQ(cm.Parse(c.text), c.error);
    EXPECT_EQ(cm.LastKeywordName(), c.lastKeyword);
  }
}

// A value text too long for ValueLine is refused as soon as its 150th character is read:
// nothing is written behind ValueLine.
TEST(ParserErrors, LongValueTextNeverWritesPastValueLine) {
  ParsedInArena cm;
  const std::string value(400, 'v');
  // Copies the loader's state out of the data segment through initDs, the selector that maps the
  // whole segment.
  const auto loaderBytes = [&] {
    return cm.mm.DuringInit([&] {
      std::vector<uint8_t> b(config::LoaderState::kSize);
      cm.mm.m.ReadBlock(platform::FarPtr{driver::ManagerData::loader.offset, cm.mm.initDs.raw},
                        b.data(), static_cast<uint16_t>(b.size()));
      return b;
    });
  };
  const auto before = loaderBytes();
  EXPECT_EQ(cm.Parse("[S]\nK=" + value + "\n"), 5);
  EXPECT_EQ(loaderBytes(), before);
  // "K=" takes columns 1 and 2, so the 150th v is in column 152; the other 250 are not read.
  EXPECT_EQ(cm.StopPosition(), (TextPosition{2, 152}));  // the 150th character of the value
}

// Text of one module whose records end `room` bytes below the limit: keyword lines named
// A, each with one string value.
std::string FillLeaving(uint16_t room) {
  // The header accounts for the 24 module bytes subtracted from rest below; from here on rest is
  // the number of image bytes still to fill.
  std::string text = "[M]\n";
  int rest = config::kImageLimit - room - config::ConfigModule::kSize;
  const auto line = [&](int length) {
    text += "A=" + std::string(static_cast<std::size_t>(length), 'x') + "\n";
    // A line costs 26 + 4 + length + 1 bytes, that is length + 31, so line(120) takes 151.
    rest -= config::ConfigKeyword::kSize + config::ConfigParam::kSize + length + 1;
  };
  while (rest > 211) line(120);
  // The loop leaves 61 to 211 bytes. The last line can take at most 180, as its value may not pass
  // 149 characters; above that, a line of 81 bytes brings the rest down to 100 to 130.
  if (rest > 180) line(50);
  // Uses up exactly what is left, with a value of 30 to 149 characters. For example, a rest of 200
  // becomes 119 after line(50), and then a value of 88.
  line(rest - 31);
  EXPECT_EQ(rest, 0);
  return text;
}

struct RoomCase {
  const char* name;
  uint16_t room;  // bytes left below the limit before the tail is parsed
  std::string_view tail;
  uint16_t error;
  const char* lastKeyword;
};

// The rooms follow from the record sizes: "B=abc" needs 26 + 4 + 4 = 34 bytes, "B=1" also 26 + 4 +
// 4, and "[N]" at the end 24 + 26 = 50. The error depends on what did not fit: 255 for a module,
// keyword, empty record, value head or hexadecimal number, 5 for the bytes of a string or decimal
// number. The last keyword is still A when B's own record found no room.
const RoomCase kRoomCases[] = {
    {"the image ends exactly at the limit", 0, "", 0, "A"},
    {"a string value ends exactly at the limit", 34, "B=abc", 0, "B"},
    {"a string value one byte over", 33, "B=abc", 5, "B"},
    {"a decimal value ends exactly at the limit", 34, "B=1", 0, "B"},
    {"a decimal value one byte over", 33, "B=1", 5, "B"},
    {"a hexadecimal value one byte over", 33, "B=0x1", 255, "B"},
    {"no room for a value's head", 29, "B=1", 255, "B"},
    {"a keyword ends exactly at the limit", 26, "B", 0, "B"},
    {"no room for a keyword", 25, "B", 255, "A"},
    {"a module and its empty record end at the limit", 50, "[N]", 0, "A"},
    {"no room for the empty record at the end", 49, "[N]", 255, "A"},
    {"no room for the empty record before the next module", 49, "[N]\n[O]", 255, "A"},
    {"no room for a module", 23, "[N]", 255, "A"},
};

TEST(ParserRoom, RecordsUpToTheLimitFitAndOneByteMoreIsAnError) {
  for (const RoomCase& c : kRoomCases) {
    SCOPED_TRACE(c.name);
    ParsedInArena cm;
    const std::string text = FillLeaving(c.room) + std::string(c.tail);
    // The text half is as large as the image half; a longer text would not fit behind offset 32000
    // of the arena.
    ASSERT_LE(text.size(), config::kImageLimit);
    EXPECT_EQ(cm.Parse(text), c.error);
    EXPECT_EQ(cm.LastKeywordName(), c.lastKeyword);
    // Holds after an error too: a record that is refused must not move allocNext past the limit.
    EXPECT_LE(cm.ImageSize(), config::kImageLimit);
    if (c.error == 0) {
      EXPECT_EQ(cm.ImageSize(), config::kImageLimit);
    }
    // Nothing reaches into the text half.
    std::vector<uint8_t> text0(text.size());
    // The text starts right at the limit, so a record running over it would overwrite text,
    // possibly before the parser has read it.
    cm.mm.m.PhysRead(cm.arena + config::kImageLimit, text0.data(),
                     static_cast<uint32_t>(text0.size()));
    EXPECT_EQ(std::string(text0.begin(), text0.end()), text);
  }
}

// The parser's state after a parse: where reading stopped and what was set up.
TEST(ParserState, StateLivesInTheInitializationData) {
  ParsedInArena cm;
  ASSERT_EQ(cm.Parse("[S]\nK=1\n\x1Atrailing"), 0);
  cm.mm.DuringInit([&] {
    const auto state = cm.Parser();
    platform::Machine& m = cm.mm.m;
    EXPECT_EQ(state.Get(m, config::ParserState::textNext),
              cm.build + (config::kImageLimit + 9));  // just past the ^Z
    // The ^Z sets the count to -1 although the 8 characters of "trailing" are still unread. The
    // field is read as unsigned, hence the cast.
    EXPECT_EQ(static_cast<int16_t>(state.Get(m, config::ParserState::textRemaining)), -1);
    EXPECT_EQ(state.Get(m, config::ParserState::lastModule), cm.build);
    // The module at offset 0 takes 24 bytes, and its first keyword follows directly.
    EXPECT_EQ(state.Get(m, config::ParserState::lastKeyword), cm.build + 24);
    EXPECT_EQ(state.Get(m, config::ParserState::beforeFirstSection), 0);
    EXPECT_EQ(state.Get(m, config::ParserState::moduleHasNoKeyword), 0);
    EXPECT_EQ(state.Get(m, config::ParserState::parseError), 0);
  });
  EXPECT_TRUE(driver::ManagerData::parser.offset >= driver::kDataEnd);
}

// A second parse starts afresh: no state of the first one is carried over.
TEST(ParserState, EveryParseStartsAfresh) {
  // One arena for all three parses, on purpose. If the first section were remembered, "K=1" would
  // be accepted instead of giving error 4, and the last keyword would still be KEY.
  ParsedInArena cm;
  ASSERT_EQ(cm.Parse("[S]\nKEY x\n"), 11);
  ASSERT_EQ(cm.Parse("K=1\n"), 4);
  EXPECT_EQ(cm.LastKeywordName(), "");
  ASSERT_EQ(cm.Parse("; nothing\n"), 0);
  EXPECT_TRUE(cm.Image().Get(cm.mm.m, config::ImageState::imageHead).IsNull());
}

struct PositionCase {
  const char* name;
  std::string_view text;
  uint16_t error;
  // Line and column, both counted from 1.
  TextPosition at;
};

// A value error is found after the whole line has been read, so "K=0x1G" stops at column 7, the
// line end, and not at the G in column 6. A missing equal sign stops at the offending character
// itself.
const PositionCase kPositionCases[] = {
    {"nothing read", "", 0, {1, 1}},
    {"the character after a keyword's blanks", "[S]\r\nK = 1\r\nL x\r\n", 11, {3, 3}},
    {"a lone CR ends a line", "[S]\rK x", 11, {2, 3}},
    {"the first letter before any section", "\n\nK=1", 4, {3, 1}},
    {"values are parsed once their line is read", "[S]\nK=0x1G\nL=1\n", 7, {2, 7}},
    {"a quote left open at the end of the text", "[S]\nK=\"ab", 9, {2, 5}},
    {"a complete parse stops at the last character", "[S]\nK=1\n", 0, {2, 4}},
};

TEST(ParserStop, PositionIsTheLastCharacterRead) {
  for (const PositionCase& c : kPositionCases) {
    SCOPED_TRACE(c.name);
    ParsedInArena cm;
    EXPECT_EQ(cm.Parse(c.text), c.error);
    EXPECT_EQ(cm.StopPosition(), c.at);
  }
}

// The position is read back from the arena, so it is still there once the build mapping
// has ended, as it has when the loader returns.
TEST(ParserStop, PositionOutlivesTheBuildMapping) {
  ParsedInArena cm;
  ASSERT_EQ(cm.Parse("[S]\nA=1\nB=2\nC ;\n"), 11);
  cm.EndBuildMapping();
  // The semicolon in "C ;" on the fourth line.
  EXPECT_EQ(cm.StopPosition(), (TextPosition{4, 3}));
}

// The second argument is the number of characters read, and the answer is the place of the last of
// them; 0 gives the start of the text.
TEST(ParserStop, PositionInTextCountsEachKindOfLineEndOnce) {
  EXPECT_EQ(inspect::PositionInText("", 0), (TextPosition{1, 1}));
  EXPECT_EQ(inspect::PositionInText("abc", 3), (TextPosition{1, 3}));
  EXPECT_EQ(inspect::PositionInText("a\r\nb", 4), (TextPosition{2, 1}));
  EXPECT_EQ(inspect::PositionInText("a\r\nb", 3), (TextPosition{1, 3}));  // the LF of the pair
  EXPECT_EQ(inspect::PositionInText("a\rb", 3), (TextPosition{2, 1}));
  EXPECT_EQ(inspect::PositionInText("a\n\nb", 4), (TextPosition{3, 1}));
  EXPECT_EQ(inspect::PositionInText("ab", 9), (TextPosition{1, 2}));  // never past the text
}

}  // namespace
}  // namespace quillor

namespace quillor::testing {
namespace {

// The parser's loops read the text in runs; an interrupt armed at any step of a parse still
// arrives before exactly that step, and the image is the same as without it.
TEST(ParserSteps, InterruptArrivesBeforeEveryStepOfAParse) {
  ParsedInArena cm;
  platform::Machine& m = cm.mm.m;
  uint64_t seen = 0;
  // The handler notes the step count at which it runs, which the loop compares with the step the
  // interrupt was armed for.
  const platform::FarPtr handler =
      testing::OneRoutine(m, [&seen](platform::Machine& mm) { seen = mm.Steps(); });
  const std::string text = "[Sect]\r\n; note\r\n  KEY = 0x1F, \"a b\";-7\r\nOTHER\r\n";
  const uint64_t before = m.Steps();
  ASSERT_EQ(cm.Parse(text), 0);
  // This undisturbed parse sets the measure: its step count bounds the loop, and its image is what
  // each interrupted parse must reproduce.
  const uint64_t steps = m.Steps() - before;
  const auto image = cm.ArenaBytes(cm.ImageSize());
  // Guards the loop against proving too little: with fewer steps than characters, some characters
  // would have no step of their own to interrupt.
  ASSERT_GT(steps, text.size());
  for (uint64_t k = 1; k <= steps; ++k) {
    SCOPED_TRACE(k);
    const uint32_t delivered = m.InterruptsDelivered();
    // Taken anew each time, as the machine's step count runs on from parse to parse.
    const uint64_t base = m.Steps();
    m.ArmInterrupt(base + k, handler);
    ASSERT_EQ(cm.Parse(text), 0);
    EXPECT_EQ(m.InterruptsDelivered(), delivered + 1);
    // The interrupt manager's PUSHA, PUSH ES, PUSH DS and far call come before the handler;
    // its return, POP DS, POP ES, POPA and IRET after it; the parse's steps as always.
    EXPECT_EQ(seen, base + k + 4);
    EXPECT_EQ(m.Steps() - base, steps + 9);
    // Parse refills the image half with kUntouched first, so equal bytes mean that this parse
    // wrote them and they are not left from the one before.
    EXPECT_EQ(cm.ArenaBytes(cm.ImageSize()), image);
  }
}

}  // namespace
}  // namespace quillor::testing
