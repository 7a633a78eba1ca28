// The values of a keyword line: numbers with their range rules, quoted and bare strings
// with their separator rules, and the value errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "parsed_in_arena.h"

namespace quillor {
namespace {

using testing::ParsedInArena;
using testing::ImageModel;

// The count is given apart from the parameters because the model takes it when the keyword is
// added, before any value.
struct ValueCase {
  const char* name;
  std::string_view valueText;  // what follows "K=" on the line
  uint16_t count;
  void (*params)(ImageModel&);
};

// Between numbers any run of separators is skipped. After a bare string one separator ends it, and
// a further comma stands for an empty string: "abc, def" gives two values because the blank after
// the comma is skipped, but "abc ,def" gives three because the blank already ended abc. A ; behind
// the comma adds no empty string.
const ValueCase kValueCases[] = {
    // Numbers.
    {"largest decimal", "2147483647", 1, [](ImageModel& i) { i.Number(2147483647); }},
    {"most negative decimal", "-2147483648", 1, [](ImageModel& i) { i.Number(-2147483648LL); }},
    {"minus one", "-1", 1, [](ImageModel& i) { i.Number(-1); }},
    {"plus sign", "+5", 1, [](ImageModel& i) { i.Number(5); }},
    {"lone plus is zero", "+", 1, [](ImageModel& i) { i.Number(0); }},
    {"lone minus is zero", "-", 1, [](ImageModel& i) { i.Number(0); }},
    {"minus zero", "-0", 1, [](ImageModel& i) { i.Number(0); }},
    {"leading zeros are not octal", "007", 1, [](ImageModel& i) { i.Number(7); }},
    {"largest hexadecimal", "0x7FFFFFFF", 1, [](ImageModel& i) { i.Number(0x7FFFFFFF); }},
    {"most negative hexadecimal", "-0x80000000", 1,
     [](ImageModel& i) { i.Number(-2147483648LL); }},
    {"hexadecimal digits of either case", "0X1f, 0xAb", 2,
     [](ImageModel& i) { i.Number(31).Number(0xAB); }},
    {"signed hexadecimal", "+0x10, -0x10", 2, [](ImageModel& i) { i.Number(16).Number(-16); }},
    {"0x alone is zero", "0x, -0x", 2, [](ImageModel& i) { i.Number(0).Number(0); }},
    {"numbers skip every separator", "1,,2 , ;\t3", 3,
     [](ImageModel& i) { i.Number(1).Number(2).Number(3); }},
    {"blanks between numbers", "1 2", 2, [](ImageModel& i) { i.Number(1).Number(2); }},
    // Strings.
    {"bare strings", "abc,def", 2, [](ImageModel& i) { i.String("abc").String("def"); }},
    {"comma and blank", "abc, def", 2, [](ImageModel& i) { i.String("abc").String("def"); }},
    {"two commas", "abc,,def", 3,
     [](ImageModel& i) { i.String("abc").String("").String("def"); }},
    {"blank then comma", "abc ,def", 3,
     [](ImageModel& i) { i.String("abc").String("").String("def"); }},
    {"blank comma blank", "abc , def", 3,
     [](ImageModel& i) { i.String("abc").String("").String("def"); }},
    {"comma then semicolon", "abc,;def", 2, [](ImageModel& i) { i.String("abc").String("def"); }},
    {"leading comma", ",abc", 2, [](ImageModel& i) { i.String("").String("abc"); }},
    {"leading semicolon", ";abc", 2, [](ImageModel& i) { i.String("").String("abc"); }},
    {"trailing separator", "abc;", 1, [](ImageModel& i) { i.String("abc"); }},
    {"case is kept", "MixedCase", 1, [](ImageModel& i) { i.String("MixedCase"); }},
    {"quoted text keeps blanks, commas and semicolons", "\"a;b, c\"", 1,
     [](ImageModel& i) { i.String("a;b, c"); }},
    {"two quotes are the empty string", "\"\"", 1, [](ImageModel& i) { i.String(""); }},
    {"no separator needed after a closing quote", "\"ab\"cd", 2,
     [](ImageModel& i) { i.String("ab").String("cd"); }},
    {"a closing quote, a blank and a comma", "\"ab\" , x", 3,
     [](ImageModel& i) { i.String("ab").String("").String("x"); }},
    {"a bare string may hold a quote after its first character", "a\"b", 1,
     [](ImageModel& i) { i.String("a\"b"); }},
    {"bytes from 0x80 begin a string", "\xE9t\xE9", 1,
     [](ImageModel& i) { i.String("\xE9t\xE9"); }},
    // Mixed.
    {"a number, a word and a hexadecimal number", "12, word, 0x1F", 3,
     [](ImageModel& i) { i.Number(12).String("word").Number(31); }},
    {"a word with digits after its first letter", "x12", 1,
     [](ImageModel& i) { i.String("x12"); }},
};

TEST(Values, ValueTextGivesTheseParameters) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.name);
    ParsedInArena cm;
    ASSERT_EQ(cm.Parse("[S]\nK=" + std::string(c.valueText) + "\n"), 0);
    ImageModel expected(cm.build.selector);
    expected.Module("S").Keyword("K", c.count);
    c.params(expected);
    EXPECT_EQ(cm.ArenaBytes(cm.ImageSize()), expected.Bytes());
  }
}

TEST(Values, ExtremesAndTheEmptyStringAsBytes) {
  ParsedInArena cm;
  ASSERT_EQ(cm.Parse("[S]\nK=-2147483648,-1,\"\"\n"), 0);
  const std::vector<uint8_t> params = cm.ArenaBytes(cm.ImageSize());
  const std::vector<uint8_t> tail(params.begin() + 50, params.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 4, 0, 0x00, 0x00, 0x00, 0x80,  //
                                        0, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,  //
                                        1, 0, 1, 0, 0x00}));
}

struct ValueErrorCase {
  const char* name;
  std::string_view valueText;
  uint16_t error;
};

// The range is checked while the digits are read, so 2147483648x gives 6 before the x could give
// 8. A check made on the finished 32-bit result would not do: 10000000000 wraps to 1410065408,
// which looks valid, and 4294967296 wraps to 0. Hexadecimal follows the same range, so 0x80000000
// needs a minus. A wrong character gives 7 after 0x and 8 in a decimal number.
const ValueErrorCase kValueErrorCases[] = {
    {"one past the largest", "2147483648", 6},
    {"one past the most negative", "-2147483649", 6},
    {"eleven digits that a 32-bit product would wrap to a valid value", "10000000000", 6},
    {"a 32-bit product that wraps to zero", "4294967296", 6},
    {"twenty digits", "99999999999999999999", 6},
    {"out of range before a wrong character is seen", "2147483648x", 6},
    {"hexadecimal with the top bit set and no minus", "0x80000000", 6},
    {"eight hexadecimal F", "0xFFFFFFFF", 6},
    {"hexadecimal one past the most negative", "-0x80000001", 6},
    {"nine hexadecimal digits that would wrap to zero", "0x100000000", 6},
    {"G in a hexadecimal number", "0x12G", 7},
    {"a full stop in a hexadecimal number", "0x1.5", 7},
    {"signed hexadecimal with a wrong digit", "+0x1g", 7},
    {"a letter in a decimal number", "12a", 8},
    {"a full stop in a decimal number", "1.5", 8},
    {"a second sign", "-12-", 8},
    {"a sign then a letter", "-x", 8},
    {"a digit then a letter", "0y", 8},
    {"a quote in a decimal number", "1\"", 8},
    {"an open quote", "\"abc", 9},
    {"an open quote after other values", "x, 1, \"abc, def", 9},
};

TEST(Values, ValueTextStopsWithThisError) {
  for (const ValueErrorCase& c : kValueErrorCases) {
    SCOPED_TRACE(c.name);
    ParsedInArena cm;
    EXPECT_EQ(cm.Parse("[S]\nK=" + std::string(c.valueText) + "\nL=1\n"), c.error);
    EXPECT_EQ(cm.LastKeywordName(), "K");
  }
}

// The records of the values before an error stay in the image, with the head of the value
// that failed; nothing is given back.
TEST(Values, RecordsBeforeAnErrorStay) {
  ParsedInArena cm;
  ASSERT_EQ(cm.Parse("[S]\nK=1, ab, 0xG\n"), 7);
  ImageModel expected(cm.build.selector);
  expected.Module("S").Keyword("K", 0).Number(1).String("ab");
  std::vector<uint8_t> want = expected.Bytes();
  // paramCount is not written, and the failed value has only its head, unwritten.
  want[24 + config::ConfigKeyword::paramCount.offset] = ParsedInArena::kUntouched;
  want[24 + config::ConfigKeyword::paramCount.offset + 1] = ParsedInArena::kUntouched;
  want.insert(want.end(), config::ConfigParam::kSize, ParsedInArena::kUntouched);
  EXPECT_EQ(cm.ArenaBytes(cm.ImageSize()), want);
}

}  // namespace
}  // namespace quillor
