// Reading an image as a consuming driver walks it: modules, keywords, parameters in file
// order; a section without keywords; a walk that would leave the bytes or go in a circle.
#include "inspect/image_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/parsed_in_arena.h"
#include "driver/data_segment.h"
#include "interface/request.h"
#include "modules/network_module.h"
#include "support/mapped_drive.h"

namespace quillor {
namespace {

using inspect::ReadImage;

TEST(ImageView, ReadsModulesKeywordsAndParametersInFileOrder) {
  testing::ParsedInArena cm;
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

// A module reads the image it got from GetManagerInfo through the machine, each field a
// step: the same image as the host reads from the arena, its own section and a keyword's
// values found by name, letters in either case.
TEST(ImageView, AModuleReadsItsSectionThroughTheMachine) {
  platform::Machine m;
  platform::Kernel k{m};
  const testing::MappedDrive tree{k, "[CARD1]\nPORT = 0x300, -5\nLABEL = \"ab\"\n[SPARE]\n[proto]\nPEERS = CARD1\n"};
  auto stack = modules::LoadStack(k, {modules::Mac("CARD1")});
  ASSERT_TRUE(stack.manager.installed);
  const platform::ScopedContext in(m, k.SysInitContext());
  const modules::RequestReply info =
      stack[0].SendRequest(m, interface::opcode::kGetManagerInfo);
  ASSERT_EQ(info.status, 0);
  ASSERT_FALSE(info.pointer1.IsNull());

  const uint64_t before = m.Steps();
  const inspect::ImageView v = ReadImage(m, info.pointer1);
  EXPECT_GT(m.Steps(), before);
  const auto image = platform::Rec<driver::ManagerData>{platform::FarPtr{0, stack.manager.ds.raw}}
                         .Sub(driver::ManagerData::image);
  std::vector<uint8_t> arena(config::kImageLimit);
  m.PhysRead(image.Get(m, config::ImageState::arenaAddress), arena.data(), config::kImageLimit);
  const inspect::ImageView host = ReadImage(arena, true);
  EXPECT_FALSE(v.truncated);
  ASSERT_EQ(v.modules.size(), host.modules.size());
  for (std::size_t i = 0; i < v.modules.size(); ++i) {
    EXPECT_EQ(v.modules[i].name, host.modules[i].name);
    ASSERT_EQ(v.modules[i].keywords.size(), host.modules[i].keywords.size());
    for (std::size_t j = 0; j < v.modules[i].keywords.size(); ++j) {
      EXPECT_EQ(v.modules[i].keywords[j].name, host.modules[i].keywords[j].name);
      ASSERT_EQ(v.modules[i].keywords[j].params.size(), host.modules[i].keywords[j].params.size());
      for (std::size_t n = 0; n < v.modules[i].keywords[j].params.size(); ++n)
        EXPECT_EQ(v.modules[i].keywords[j].params[n].value, host.modules[i].keywords[j].params[n].value);
    }
  }

  const inspect::ModuleView* card = v.Section("card1");
  ASSERT_NE(card, nullptr);
  ASSERT_NE(card->Keyword("Port"), nullptr);
  EXPECT_EQ(card->Keyword("PORT")->Number(0), 0x300);
  EXPECT_EQ(card->Keyword("PORT")->Number(1), -5);
  EXPECT_EQ(card->Keyword("PORT")->Number(2), std::nullopt);
  EXPECT_EQ(card->Keyword("PORT")->Text(0), std::nullopt);
  EXPECT_EQ(card->Keyword("label")->Text(), "ab");
  EXPECT_EQ(card->Keyword("label")->Number(), std::nullopt);
  EXPECT_EQ(card->Keyword("NONE"), nullptr);
  EXPECT_EQ(v.Section("CARD2"), nullptr);
  const auto proto = inspect::ReadSection(m, info.pointer1, "PROTO");
  ASSERT_TRUE(proto.has_value());
  EXPECT_EQ(proto->Keyword("peers")->Text(), "CARD1");
  EXPECT_FALSE(inspect::ReadSection(m, info.pointer1, "NONE").has_value());
  EXPECT_TRUE(ReadImage(m, platform::FarPtr{}).modules.empty());
}

}  // namespace
}  // namespace quillor
