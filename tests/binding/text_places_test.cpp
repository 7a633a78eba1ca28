// Places in a PROTOCOL.INI's text: lines ended as the check counts them, and the values of a
// keyword line taken apart as the parser takes them, each at the bytes that write it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/text_places.h"

namespace quillor::binding {
namespace {

TEST(TextLines, EveryKindOfLineEndEndsOneLine) {
  const std::string text = "a\r\nbb\rc\n\nd";
  const TextLines lines(text);
  ASSERT_EQ(lines.Count(), 5u);
  EXPECT_EQ(lines.Start(1), 3u);
  EXPECT_EQ(lines.End(1), 5u);
  EXPECT_EQ(lines.Place(6).line, 3u);  // c
  EXPECT_EQ(lines.Place(9).column, 1u);  // d
  EXPECT_EQ(lines.LineOf(5), 1u);  // the CR that ends line 2 is on it
}

TEST(ValuePlaces, EachValueAtTheBytesThatWriteIt) {
  const struct {
    std::string line;
    std::vector<std::string> values;
  } cases[] = {
      {"BINDINGS = KESTREL, OSPREY", {"KESTREL", "OSPREY"}},
      {"B=abc ,def", {"abc", "", "def"}},
      {"B = \"two words\";next", {"\"two words\"", "next"}},
      {"B = 1 , 0x10,-5", {"1", "0x10", "-5"}},
      {"B = ,abc", {"", "abc"}},
      {"B = abc,;def", {"abc", "def"}},
      {"B = \"open", {}},
      {"B", {}},
      {std::string("B = x\0y", 7), {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = "[S]\n" + c.line + "\nNEXT = 1\n";
    const TextLines lines(text);
    std::vector<std::string> got;
    for (const TextPlace& p : ValuePlaces(text, 4, lines)) {
      got.push_back(text.substr(p.offset, p.length));
      EXPECT_EQ(p.line, 2u);
    }
    EXPECT_EQ(got, c.values);
  }
}

}  // namespace
}  // namespace quillor::binding
