// Reading an image as a consuming driver walks it: modules, keywords, parameters in file
// order; a section without keywords; a walk that would leave the bytes or go in a circle.
#include "inspect/image_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_machine.h"

namespace quillor {
namespace {

using inspect::ReadImage;

TEST(ImageView, ReadsModulesKeywordsAndParametersInFileOrder) {
  testing::ConfigMachine cm;
  ASSERT_EQ(cm.Parse("[CARD1]\nPORT = 0x300, -5\nLABEL = \"ab\"\n[SPARE]\n[PROTO]\nPEERS = CARD1\n"),
            0);
  const inspect::ImageView v = ReadImage(cm.ArenaBytes(cm.ImageSize()), true);
  EXPECT_FALSE(v.truncated);
  ASSERT_EQ(v.modules.size(), 3u);
  EXPECT_EQ(v.modules[0].name, "CARD1");
  EXPECT_EQ(v.modules[0].offset, 0);
  ASSERT_EQ(v.modules[0].keywords.size(), 2u);
  const auto& port = v.modules[0].keywords[0];
  EXPECT_EQ(port.name, "PORT");
  EXPECT_EQ(port.offset, 24);
  ASSERT_EQ(port.params.size(), 2u);
  EXPECT_EQ(std::get<int32_t>(port.params[0].value), 0x300);
  EXPECT_EQ(std::get<int32_t>(port.params[1].value), -5);
  EXPECT_EQ(std::get<std::string>(v.modules[0].keywords[1].params[0].value), "ab");
  EXPECT_EQ(v.modules[1].name, "SPARE");
  EXPECT_TRUE(v.modules[1].keywords.empty());
  EXPECT_EQ(v.modules[2].name, "PROTO");
  EXPECT_EQ(std::get<std::string>(v.modules[2].keywords[0].params[0].value), "CARD1");
}

TEST(ImageView, NoModuleAndBrokenImagesStopTheWalk) {
  EXPECT_TRUE(ReadImage({}, false).modules.empty());
  // A keyword whose next link points back to itself, and one whose parameter count runs
  // past the bytes: both are read as far as they go.
  std::vector<uint8_t> cyclic = testing::ImageModel(0x10).Module("A").Keyword("K", 0).Bytes();
  cyclic[24] = 24, cyclic[25] = 0, cyclic[26] = 0x10, cyclic[27] = 0;  // next -> itself
  const auto c = ReadImage(cyclic, true);
  EXPECT_TRUE(c.truncated);
  ASSERT_EQ(c.modules.size(), 1u);
  EXPECT_EQ(c.modules[0].keywords.size(), 1u);
  std::vector<uint8_t> shortImage = testing::ImageModel(0x10).Module("A").Keyword("K", 3).Bytes();
  const auto v = ReadImage(shortImage, true);
  EXPECT_TRUE(v.truncated);
  ASSERT_EQ(v.modules.size(), 1u);
  EXPECT_EQ(v.modules[0].keywords[0].name, "K");
  EXPECT_TRUE(ReadImage({1, 2, 3}, true).truncated);
}

}  // namespace
}  // namespace quillor
