// The hexadecimal that every room writes: numbers to a least number of digits, with C's
// prefix, far pointers and the bytes of an image.
#include "machine/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillor::platform {
namespace {

TEST(Hex, NumbersTakeAtLeastTheirDigitsInUpperCase) {
  struct Case {
    uint32_t value;
    int digits;
    std::string hex;
  };
  const Case cases[] = {
      {0, 0, "0"},
      {0, 2, "00"},
      {0x2A, 4, "002A"},
      {0xBEEF, 4, "BEEF"},
      {0x12345, 4, "12345"},  // never cut
      {0x1A2B3C, 6, "1A2B3C"},
      {0xFFFFFFFF, 2, "FFFFFFFF"},
      {0x7, 12, "000000000007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Hex(c.value, c.digits), c.hex);
    EXPECT_EQ(HexNumber(c.value, c.digits), "0x" + c.hex);
  }
}

TEST(Hex, FarPointersAndImageBytes) {
  EXPECT_EQ(HexFar(FarPtr{0x01A0, 0x0017}), "0017:01A0");
  EXPECT_EQ(HexFar(FarPtr{0xFFFF, 0xFFFB}), "FFFB:FFFF");
  EXPECT_EQ(HexFar(FarPtr{}), "0000:0000");

  EXPECT_EQ(HexBytes({}), "");
  const std::vector<uint8_t> bytes = {0x00, 0x0F, 0x10, 0xA5, 0xFF};
  EXPECT_EQ(HexBytes(bytes), "000f10a5ff");  // lower case, nothing between the bytes
}

}  // namespace
}  // namespace quillor::platform
