// The configuration image: the record layout built byte for byte, the allocator's limit,
// the export to callers (mapping, selector rewrite once, the same pointer), the release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/image.h"
#include "config/values.h"
#include "modules/manager_client.h"
#include "parsed_in_arena.h"

namespace quillor {
namespace {

using config::ImageState;
using platform::FarPtr;
using platform::ProtectionFault;
using platform::ScopedContext;
using platform::Service;
using testing::ParsedInArena;
using testing::ImageModel;

constexpr uint16_t kSuccess = 0;
constexpr uint16_t kGeneralFailure = 0xFF;

// The sections cover different record shapes: CARD1 has a keyword with two numbers and one with a
// string, SPARE has no keyword at all, and PEERS has a string without quotes. Changing this text
// shifts the offsets written out in ExampleImage.
constexpr std::string_view kExample =
    "[CARD1]\n"
    "PORT = 0x300, 5\n"
    "LABEL = \"ab\"\n"
    "[SPARE]\n"
    "[PROTO]\n"
    "PEERS = CARD1\n";

// The example's image as its table gives it, each link written out with its offset.
std::vector<uint8_t> ExampleImage(uint16_t sel) {
  // Bytes are appended in image order, so the number at the end of each line below is the offset
  // at which its record starts. A link to a record has to use that same number.
  std::vector<uint8_t> b;
  // Low byte first: 0x0300 becomes 00 03.
  auto w16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  // The offset is written before the selector. Offset 0 is a real target, the first module, so
  // null needs the separate value -1, which clears both halves.
  auto link = [&](int target) {  // -1: null
    w16(target < 0 ? 0 : static_cast<uint16_t>(target));
    w16(target < 0 ? 0 : sel);
  };
  auto name = [&](std::string_view n) {
    std::string f(n);
    f.resize(16, '\0');
    b.insert(b.end(), f.begin(), f.end());
  };
  auto bytes = [&](std::initializer_list<uint8_t> v) { b.insert(b.end(), v); };
  // A module record takes 24 bytes: a link to the next module, a link to the previous one and a
  // name padded to 16. The first keyword therefore starts at 24.
  link(99), link(-1), name("CARD1");                       // 0
  // A keyword record is two links, a name and a count of values, 26 bytes in all, so PORT's first
  // value is at 50. Each number then takes 8 bytes: type, length 4 and the four bytes of the
  // value.
  link(66), link(-1), name("PORT"), w16(2);                // 24
  w16(0), w16(4), bytes({0x00, 0x03, 0x00, 0x00});         // 50
  w16(0), w16(4), bytes({0x05, 0x00, 0x00, 0x00});         // 58
  link(-1), link(24), name("LABEL"), w16(1);               // 66
  // The length of a string includes its closing zero: 3 for "ab", and 6 for "CARD1" further down.
  w16(1), w16(3), bytes({0x61, 0x62, 0x00});               // 92
  link(149), link(0), name("SPARE");                       // 99
  // A module without keywords still occupies one blank keyword record of 26 zero bytes, which puts
  // the next module at 149 rather than 123.
  b.resize(b.size() + 26, 0);                              // 123
  link(-1), link(99), name("PROTO");                       // 149
  link(-1), link(-1), name("PEERS"), w16(1);               // 173
  w16(1), w16(6), bytes({0x43, 0x41, 0x52, 0x44, 0x31, 0x00});  // 199
  EXPECT_EQ(b.size(), 209u);
  return b;
}

struct ImageTest : ::testing::Test {
  // Must stay the first member: the context and the client below are initialized from it, and
  // members are built in the order of declaration.
  ParsedInArena cm;
  platform::Context& program = cm.mm.m.CreateContext("program", 3);
  modules::ManagerClient client{cm.mm.k, program, true};

  // A fatal failure here makes GoogleTest skip the test's body, so the tests can count on an
  // installed driver and an open client.
  void SetUp() override {
    ASSERT_TRUE(cm.mm.driver.installed);
    ASSERT_EQ(client.Open(), 0);
  }
  void ParseExample() {
    ASSERT_EQ(cm.Parse(kExample), 0);
    cm.EndBuildMapping();  // the links keep the ended mapping's selector until the export
  }
  FarPtr Exported() { return cm.Image().Get(cm.mm.m, ImageState::exportedImage); }
};

TEST_F(ImageTest, ExampleIsBuiltByteForByteWithTheBuildSelector) {
  // Parses directly instead of through ParseExample, so the build mapping is still in place while
  // its selector is compared.
  ASSERT_EQ(cm.Parse(kExample), 0);
  EXPECT_EQ(cm.ArenaBytes(209), ExampleImage(cm.build.selector));
  EXPECT_EQ(cm.ArenaBytes(210)[209], ParsedInArena::kUntouched);  // nothing behind the image
  EXPECT_EQ(cm.ImageSize(), 209);
  EXPECT_EQ(cm.Image().Get(cm.mm.m, ImageState::imageHead), (FarPtr{0, cm.build.selector}));
  EXPECT_EQ(cm.Image().Get(cm.mm.m, ImageState::allocLimit), config::kImageLimit);
  EXPECT_EQ(cm.LastKeywordName(), "PEERS");
}

TEST_F(ImageTest, ExportMapsTheArenaForTheCallerAndRewritesEveryLink) {
  ParseExample();
  const auto r = client.Send(interface::opcode::kGetManagerInfo);
  EXPECT_EQ(r.ioctlResult, 0);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.word1, 1);
  EXPECT_EQ(r.pointer1.offset, 0);
  const platform::Selector sel{r.pointer1.selector};
  // The caller gets a local selector at its own privilege level, 3. That it differs from the build
  // selector matters for the next check, which could otherwise pass with no link rewritten.
  EXPECT_TRUE(sel.IsLocal());
  EXPECT_EQ(sel.Rpl(), 3);
  EXPECT_NE(sel.raw, cm.build.selector);
  EXPECT_EQ(cm.ArenaBytes(209), ExampleImage(sel.raw));
  // The caller reads its image through the pointer, links and all.
  ScopedContext in(cm.mm.m, program);
  const FarPtr first = r.pointer1;
  const FarPtr second = cm.mm.m.ReadFar(first + config::ConfigModule::next.offset);
  EXPECT_EQ(second, (FarPtr{99, sel.raw}));
  std::vector<uint8_t> seen(209);
  // Reads the same 209 bytes again, this time through the exported selector in the program's
  // context, which shows that the mapping covers the image and not just that the arena holds it.
  cm.mm.m.ReadBlock(first, seen.data(), 209);
  EXPECT_EQ(seen, ExampleImage(sel.raw));
}

TEST_F(ImageTest, LaterCallsFromAnyCallerGetTheSamePointerAndNothingIsRewrittenAgain) {
  ParseExample();
  const auto first = client.Send(interface::opcode::kGetManagerInfo);
  ASSERT_EQ(first.status, kSuccess);
  // Keeps everything up to the image limit, not just the 209 bytes in use, so a stray write behind
  // the image would show as well.
  const std::vector<uint8_t> exported = cm.ArenaBytes(config::kImageLimit);
  platform::Context& other = cm.mm.m.CreateContext("other program", 3);
  modules::ManagerClient second{cm.mm.k, other, true};
  ASSERT_EQ(second.Open(), 0);
  // The first caller asks again after the second one, so a pointer kept for the latest caller
  // alone would be noticed.
  for (modules::ManagerClient* c : {&client, &second, &client}) {
    const auto r = c->Send(interface::opcode::kGetManagerInfo);
    EXPECT_EQ(r.status, kSuccess);
    EXPECT_EQ(r.word1, 1);
    EXPECT_EQ(r.pointer1, first.pointer1);
  }
  EXPECT_EQ(cm.mm.k.Calls(Service::PhysToUVirt), 1u);
  EXPECT_EQ(cm.ArenaBytes(config::kImageLimit), exported);
  EXPECT_EQ(Exported(), first.pointer1);
}

// At system start every driver initializes in the one system-initialization process, so
// the mapping made for the first driver that asks serves every driver that asks after it.
TEST_F(ImageTest, DriversInitializingTogetherShareTheFirstMapping) {
  ParseExample();
  platform::Context& sysInit = cm.mm.k.SysInitContext();
  modules::ManagerClient mac{cm.mm.k, sysInit, false};
  modules::ManagerClient protocol{cm.mm.k, sysInit, false};
  ASSERT_EQ(mac.Open(), 0);
  ASSERT_EQ(protocol.Open(), 0);
  const auto a = mac.Send(interface::opcode::kGetManagerInfo);
  const auto b = protocol.Send(interface::opcode::kGetManagerInfo);
  ASSERT_EQ(a.status, kSuccess);
  EXPECT_EQ(b.pointer1, a.pointer1);
  ScopedContext in(cm.mm.m, sysInit);
  EXPECT_EQ(cm.mm.m.ReadFar(b.pointer1 + config::ConfigModule::next.offset),
            (FarPtr{99, a.pointer1.selector}));
}

// A driver, which may call ManagerEntry (a program may not), gets the same image on both
// paths.
TEST_F(ImageTest, DirectPathExportsTheSameWay) {
  ParseExample();
  modules::ManagerClient driverClient{cm.mm.k, cm.mm.k.SysInitContext(), false};
  ASSERT_EQ(driverClient.Open(), 0);
  ASSERT_TRUE(driverClient.Link());
  // The direct call comes first and so makes the mapping; the call through the ioctl must then
  // find it. The check for null at the end is needed because two null pointers would also compare
  // equal.
  const auto direct = driverClient.SendDirect(interface::opcode::kGetManagerInfo);
  const auto viaIoctl = driverClient.Send(interface::opcode::kGetManagerInfo);
  EXPECT_EQ(direct.status, kSuccess);
  EXPECT_EQ(direct.pointer1, viaIoctl.pointer1);
  EXPECT_FALSE(direct.pointer1.IsNull());
}

TEST_F(ImageTest, FileWithoutModuleGivesNullOnEveryCallAndMapsNothing) {
  ASSERT_EQ(cm.Parse("; only a comment\n\n  123 = 4\n"), 0);
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    // Goes in with a pointer and a 9 already in the block, so null and 1 coming back prove that
    // the call wrote both fields.
    const auto r = client.Send(interface::opcode::kGetManagerInfo, FarPtr{0x1234, 0x5678}, {}, 9);
    EXPECT_EQ(r.status, kSuccess);
    EXPECT_EQ(r.word1, 1);
    EXPECT_TRUE(r.pointer1.IsNull());
    // Releasing after the second call lets the third one show that an empty image still answers
    // success with null, unlike a released image that had modules, which answers general failure.
    if (call == 1) {
      EXPECT_EQ(client.Send(interface::opcode::kReleaseConfigImage).status, kSuccess);
    }
  }
  EXPECT_EQ(cm.mm.k.Calls(Service::PhysToUVirt), 0u);
  EXPECT_TRUE(Exported().IsNull());
}

// The links may be rewritten only once a mapping exists. After the failure they still carry the
// build selector and no exported pointer is stored, so the second call can start afresh and
// succeed.
TEST_F(ImageTest, FailedMappingHandsOutNoPointerWalksNothingAndCanBeRetried) {
  ParseExample();
  const std::vector<uint8_t> built = cm.ArenaBytes(config::kImageLimit);
  cm.mm.k.FailAt(Service::PhysToUVirt, 1);
  const auto failed = client.Send(interface::opcode::kGetManagerInfo, FarPtr{0x1234, 0x5678});
  EXPECT_EQ(failed.status, kGeneralFailure);
  EXPECT_TRUE(failed.pointer1.IsNull());
  EXPECT_EQ(failed.word1, 1);
  EXPECT_EQ(cm.ArenaBytes(config::kImageLimit), built);  // still the build selector
  EXPECT_TRUE(Exported().IsNull());
  const auto retried = client.Send(interface::opcode::kGetManagerInfo);
  EXPECT_EQ(retried.status, kSuccess);
  EXPECT_EQ(cm.ArenaBytes(209), ExampleImage(retried.pointer1.selector));
}

// The second release reports success without calling FreePhys again, which the count of 1 proves.
// The odd values in the block must come back unchanged from both calls.
TEST_F(ImageTest, ReleaseFreesOnceAndLeavesTheBlockAlone) {
  ParseExample();
  const FarPtr p1{0x1111, 0x2222}, p2{0x3333, 0x4444};
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const auto r = client.Send(interface::opcode::kReleaseConfigImage, p1, p2, 0x5555);
    EXPECT_EQ(r.status, kSuccess);
    EXPECT_EQ(r.pointer1, p1);
    EXPECT_EQ(r.pointer2, p2);
    EXPECT_EQ(r.word1, 0x5555);
  }
  EXPECT_EQ(cm.mm.k.Calls(Service::FreePhys), 1u);
  EXPECT_FALSE(cm.mm.m.IsAllocated(cm.arena));
  EXPECT_EQ(cm.Image().Get(cm.mm.m, ImageState::imageReleased), 1);
}

// The image is marked as released even when the free is refused. That is why the second call
// succeeds without another attempt, although the arena is still allocated.
TEST_F(ImageTest, RefusedReleaseIsGeneralFailureAndIsNotTriedAgain) {
  ParseExample();
  cm.mm.k.FailAt(Service::FreePhys, 1);
  EXPECT_EQ(client.Send(interface::opcode::kReleaseConfigImage).status, kGeneralFailure);
  EXPECT_EQ(client.Send(interface::opcode::kReleaseConfigImage).status, kSuccess);
  EXPECT_EQ(cm.mm.k.Calls(Service::FreePhys), 1u);
  EXPECT_TRUE(cm.mm.m.IsAllocated(cm.arena));
  EXPECT_EQ(cm.Image().Get(cm.mm.m, ImageState::imageReleased), 1);
}

TEST_F(ImageTest, ExportedPointerFaultsAfterReleaseAndNoneIsHandedOutAgain) {
  ParseExample();
  const auto exported = client.Send(interface::opcode::kGetManagerInfo);
  ASSERT_EQ(exported.status, kSuccess);
  ASSERT_EQ(client.Send(interface::opcode::kReleaseConfigImage).status, kSuccess);
  {
    // The read has to happen in the program's context, since the selector is local to it. The
    // inner block ends that context before the next call is sent.
    ScopedContext in(cm.mm.m, program);
    try {
      (void)cm.mm.m.Read8(exported.pointer1);
      // Reached only when the read did not fault, so a missing exception fails the test too.
      ADD_FAILURE() << "read through the released image";
    } catch (const ProtectionFault& f) {
      EXPECT_EQ(f.kind, platform::FaultKind::InvalidSelector);
    }
  }
  const auto after = client.Send(interface::opcode::kGetManagerInfo);
  EXPECT_EQ(after.status, kGeneralFailure);
  EXPECT_TRUE(after.pointer1.IsNull());
  EXPECT_EQ(after.word1, 1);
  // Still the one call from the first export: after a release the request is refused before
  // anything is mapped.
  EXPECT_EQ(cm.mm.k.Calls(Service::PhysToUVirt), 1u);
}

// With no earlier export there is no stored pointer to fall back on, so the release alone has to
// stop the mapping.
TEST_F(ImageTest, ReleaseBeforeAnyExportMapsNothingAfterwards) {
  ParseExample();
  ASSERT_EQ(client.Send(interface::opcode::kReleaseConfigImage).status, kSuccess);
  const auto r = client.Send(interface::opcode::kGetManagerInfo);
  EXPECT_EQ(r.status, kGeneralFailure);
  EXPECT_TRUE(r.pointer1.IsNull());
  EXPECT_EQ(cm.mm.k.Calls(Service::PhysToUVirt), 0u);
}

// ImageAlloc: an allocation that ends exactly at the limit succeeds, one byte more fails and
// changes nothing.
TEST_F(ImageTest, AllocationEndsExactlyAtTheLimit) {
  cm.mm.DuringInit([&] {
    platform::Machine& m = cm.mm.m;
    // Sets the allocator's state by hand instead of parsing, 10 bytes short of the limit of 32000.
    // Asking for 11 would end at 32001 and gives null with the position unmoved; asking for 10
    // ends exactly at 32000.
    cm.Image().Set(m, ImageState::allocLimit, config::kImageLimit);
    cm.Image().Set(m, ImageState::allocNext, cm.build + 31990);
    EXPECT_TRUE(config::ImageAlloc(m, 11).IsNull());
    EXPECT_EQ(cm.Image().Get(m, ImageState::allocNext), cm.build + 31990);
    EXPECT_EQ(config::ImageAlloc(m, 10), cm.build + 31990);
    EXPECT_EQ(cm.Image().Get(m, ImageState::allocNext), cm.build + config::kImageLimit);
    EXPECT_TRUE(config::ImageAlloc(m, 1).IsNull());
    // A request for 0 bytes still fits when the image is full: it returns the current position,
    // not null, and moves nothing.
    EXPECT_EQ(config::ImageAlloc(m, 0), cm.build + config::kImageLimit);
    EXPECT_EQ(cm.Image().Get(m, ImageState::allocNext), cm.build + config::kImageLimit);
  });
}

// The parser lies behind the code end: once the driver keeps only its resident code, it
// cannot run, and it is the way into ImageAlloc and the values.
TEST_F(ImageTest, ParserIsGivenBackWithTheInitializationCode) {
  cm.mm.AsDriver([&] {
    EXPECT_THROW((void)config::ParseConfigText(cm.mm.m, 0), ProtectionFault);
    EXPECT_THROW((void)config::ParseValues(cm.mm.m), ProtectionFault);
  });
}

// The walk follows offsets alone and leaves null links null: a model image of modules with
// and without keywords, rewritten to a new selector.
TEST_F(ImageTest, SelectorRewriteLeavesNullLinksAndOffsetsAlone) {
  // Places modules without keywords first and last, and gives B three keywords, so null links
  // occur at both ends of each kind of chain.
  ASSERT_EQ(cm.Parse("[A]\n[B]\nK1\nK2=1\nK3\n[C]\nK4\n[D]\n"), 0);
  // A global selector over the arena, as any mapping of it would be.
  const platform::Selector other =
      cm.mm.m.AllocGdt(cm.arena, config::kArenaSize - 1, platform::SegmentType::DataReadWrite);
  // Calls the rewrite directly, without an export, so the result depends on the walk alone.
  cm.mm.AsDriver([&] { config::SetImageSelector(cm.mm.m, other.raw); });
  // The model is built with the new selector from the start; equal bytes therefore mean that each
  // link was changed and that names, counts, values and null links were not.
  const ImageModel expected = ImageModel(other.raw)
                                  .Module("A").Empty()
                                  .Module("B").Keyword("K1", 0).Keyword("K2", 1).Number(1)
                                  .Keyword("K3", 0)
                                  .Module("C").Keyword("K4", 0)
                                  .Module("D").Empty();
  EXPECT_EQ(cm.ArenaBytes(cm.ImageSize()), expected.Bytes());
}

}  // namespace
}  // namespace quillor
