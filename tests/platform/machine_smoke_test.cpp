/*
 * Sets record fields through a far pointer, then checks the raw physical bytes for field placement
 * and little-endian order.
 */
#include <gtest/gtest.h>

#include "platform/record.h"

namespace quillor::platform {
namespace {

struct Demo {
  static constexpr Field<uint16_t> a{0};
  static constexpr Field<FarPtr> p{2};
  static constexpr Field<Bytes<3>> b{6};
  static constexpr uint16_t kSize = 9;
};
static_assert(Tiles(Demo::kSize, Demo::a, Demo::p, Demo::b));

TEST(MachineSmoke, RecordRoundTrip) {
  Machine m;
  auto phys = m.AllocPhys(64, false);
  ASSERT_TRUE(phys);
  // The limit is the last valid offset, so 64 bytes give 63.
  Selector s = m.AllocGdt(*phys, 63, SegmentType::DataReadWrite);
  Rec<Demo> r{FarPtr{4, s.raw}};
  r.Set(m, Demo::a, 0x1234);
  r.Set(m, Demo::p, FarPtr{0x5678, 0x9ABC});
  uint8_t raw[6];
  m.PhysRead(*phys + 4, raw, 6);
  EXPECT_EQ(raw[0], 0x34);
  // The offset word precedes the selector: bytes 2 to 5 hold 78 56 BC 9A.
  EXPECT_EQ(raw[2], 0x78);
  EXPECT_EQ(raw[5], 0x9A);
}

}  // namespace
}  // namespace quillor::platform
