// How deep each kind of request reaches into its caller's stack, on both paths: what the
// entries save, what the routines keep across their calls of the platform, the far calls
// and their arguments. A caller with just that much stack left is served; one with two
// bytes less gets a stack fault. docs/architecture.md lists the same figures.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "config/parsed_in_arena.h"
#include "interface/request.h"
#include "modules/manager_client.h"
#include "modules/network_module.h"
#include "support/faults.h"
#include "support/loaded_manager.h"
#include "support/scripted_modules.h"

namespace quillor {
namespace {

using platform::FarPtr;
using platform::ScopedContext;

// A network driver in a process of its own at privilege 0, linked to the manager; with
// `image`, the manager holds a configuration image that no one has mapped yet.
struct Caller {
  testing::ParsedInArena cm;
  testing::LoadedManager& mm = cm.mm;
  platform::Context& ctx = mm.m.CreateContext("network driver", 0);
  modules::ManagerClient client{mm.k, ctx, false};
  explicit Caller(bool image = false) {
    if (image) {
      EXPECT_EQ(cm.Parse("[CARD]\r\nPORT = 0x300\r\n"), 0);
      cm.EndBuildMapping();
    }
    EXPECT_EQ(client.Open(), 0);
    EXPECT_TRUE(client.Link());
  }
  // The stack segment's bytes from offset 0 up to SP get a pattern that no push is likely
  // to repeat at the same place.
  void Paint() {
    std::vector<uint8_t> bytes(ctx.sp);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 0x5B);
    mm.m.PhysWrite(ctx.stackPhys, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // How far below SP the stack was written since Paint.
  uint16_t Depth() {
    std::vector<uint8_t> bytes(ctx.sp);
    mm.m.PhysRead(ctx.stackPhys, bytes.data(), static_cast<uint32_t>(bytes.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] != static_cast<uint8_t>(i * 7 + 0x5B))
        return static_cast<uint16_t>(bytes.size() - i);
    return 0;
  }
  // Runs fn with only `room` bytes of stack below SP, the rest taken by words pushed first.
  void WithRoom(uint16_t room, const std::function<void()>& fn) {
    uint16_t pushed = 0;
    {
      const ScopedContext in(mm.m, ctx);
      while (mm.m.cpu().sp > room) {
        mm.m.Push16(0);
        ++pushed;
      }
    }
    fn();
    const ScopedContext in(mm.m, ctx);
    for (; pushed > 0; --pushed) (void)mm.m.Pop16();
  }
};

struct Kind {
  const char* name;
  uint16_t opcode;
  bool direct;
  uint16_t depth;  // bytes of the caller's stack, from SP before the call
  bool image = false;
};

// Each request as the caller sends it; the status of the block, or nullopt when the block
// was refused.
std::optional<uint16_t> Send(Caller& c, const Kind& k) {
  FarPtr p1{};
  if (k.opcode == interface::opcode::kRegisterModule) {
    // A characteristics table in the caller's memory (64 bytes, level 1).
    const FarPtr table = c.client.Scratch(0x100);
    const ScopedContext in(c.mm.m, c.ctx);
    c.mm.m.FillBlock(table, 0, 64);
    c.mm.m.Write8(table + 0x2A, 1);
    p1 = table;
  }
  const FarPtr block = k.opcode == 0xFFFF ? FarPtr{} : c.client.Block();
  if (k.opcode != 0xFFFF) c.client.FillBlock(k.opcode, p1, {}, 0);
  const uint16_t result = k.direct ? c.client.CallEntryRaw(block, c.client.DataSelector())
                                   : c.client.SendRaw(block);
  if (result != 0) return std::nullopt;
  return c.client.ReadBlock().status;
}

// The figures of docs/architecture.md.
constexpr Kind kKinds[] = {
    {"GetManagerInfo, first mapping, I/O control", interface::opcode::kGetManagerInfo, false, 60,
     true},
    {"GetManagerInfo, first mapping, direct", interface::opcode::kGetManagerInfo, true, 42, true},
    {"GetManagerInfo, no image, I/O control", interface::opcode::kGetManagerInfo, false, 56},
    {"GetManagerInfo, no image, direct", interface::opcode::kGetManagerInfo, true, 38},
    {"RegisterModule, I/O control", interface::opcode::kRegisterModule, false, 66},
    {"RegisterModule, direct", interface::opcode::kRegisterModule, true, 48},
    {"BindAndStart, I/O control", interface::opcode::kBindAndStart, false, 56},
    {"BindAndStart, direct", interface::opcode::kBindAndStart, true, 38},
    {"GetManagerLinkage, I/O control", interface::opcode::kGetManagerLinkage, false, 56},
    {"GetManagerLinkage, direct", interface::opcode::kGetManagerLinkage, true, 38},
    {"ReleaseConfigImage, I/O control", interface::opcode::kReleaseConfigImage, false, 56},
    {"ReleaseConfigImage, direct", interface::opcode::kReleaseConfigImage, true, 38},
    {"GetNextMac, I/O control", interface::opcode::kGetNextMac, false, 56},
    {"GetNextMac, direct", interface::opcode::kGetNextMac, true, 38},
    {"an unknown opcode, I/O control", 0x0102, false, 56},
    {"an unknown opcode, direct", 0x0102, true, 38},
    {"a null block, I/O control", 0xFFFF, false, 52},
    {"a null block, direct", 0xFFFF, true, 34},
};

TEST(StackUse, EachRequestKindUsesWhatTheTableSays) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Caller measured(k.image);
    measured.Paint();
    const auto status = Send(measured, k);
    EXPECT_EQ(measured.Depth(), k.depth);
    EXPECT_EQ(status.has_value(), k.opcode != 0xFFFF);

    Caller fits(k.image);
    std::optional<uint16_t> fitStatus;
    fits.WithRoom(k.depth, [&] {
      EXPECT_FALSE(quillor::testing::FaultOf([&] { fitStatus = Send(fits, k); }));
    });
    EXPECT_EQ(fitStatus, status);

    Caller tooSmall(k.image);
    tooSmall.WithRoom(static_cast<uint16_t>(k.depth - 2), [&] {
      const auto f = quillor::testing::FaultOf([&] { (void)Send(tooSmall, k); });
      ASSERT_TRUE(f);
      EXPECT_EQ(f->kind, platform::FaultKind::StackFault) << f->what();
      EXPECT_EQ(f->selector, tooSmall.ctx.ss);
    });
  }
}

// The initialization request, sent by the platform's loader in the system-initialization
// process.
TEST(StackUse, InitializationUsesWhatTheTableSays) {
  constexpr uint16_t kInitDepth = 86;
  platform::Machine m;
  platform::Kernel k(m);
  const quillor::testing::MappedDrive boot(k, "[KESTREL]\nIRQ = 5\n");
  platform::Context& sysInit = k.SysInitContext();
  std::vector<uint8_t> paint(sysInit.sp);
  for (std::size_t i = 0; i < paint.size(); ++i) paint[i] = static_cast<uint8_t>(i * 7 + 0x5B);
  m.PhysWrite(sysInit.stackPhys, paint.data(), static_cast<uint32_t>(paint.size()));
  platform::LoadedDriver d;
  {
    const ScopedContext in(m, sysInit);
    d = k.LoadDriver(shell::ManagerImage(), "QUILLOR.SYS");
  }
  ASSERT_TRUE(d.installed);
  std::vector<uint8_t> after(paint.size());
  m.PhysRead(sysInit.stackPhys, after.data(), static_cast<uint32_t>(after.size()));
  uint16_t depth = 0;
  for (std::size_t i = 0; i < after.size() && depth == 0; ++i)
    if (after[i] != paint[i]) depth = static_cast<uint16_t>(after.size() - i);
  EXPECT_EQ(depth, kInitDepth);
}

// BindAndStart with modules to bind goes deeper than any other request: on the caller's stack
// the manager far-calls each protocol's InitiateBind, which far-calls the vector's Bind,
// which binds the MAC. Measured with a MAC that two protocols name (so a vector stands
// between), on both paths.
TEST(StackUse, BindAndStartWithModulesGoesAsDeepAsItsFarCalls) {
  struct Case {
    const char* name;
    bool direct;
    uint16_t depth;
  };
  for (const Case& c : {Case{"I/O control", false, 92}, Case{"direct", true, 74}}) {
    SCOPED_TRACE(c.name);
    testing::ScriptedModules bench({modules::Mac("KESTREL"), modules::Protocol("TALLOW", 2, {"KESTREL"}),
                                modules::Protocol("WREN", 2, {"KESTREL"})});
    modules::ManagerClient& client = bench.client;
    if (c.direct) {
      ASSERT_TRUE(client.Link());
    }
    platform::Context& ctx = bench.mm.k.SysInitContext();
    std::vector<uint8_t> bytes(ctx.sp);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 0x5B);
    bench.m.PhysWrite(ctx.stackPhys, bytes.data(), static_cast<uint32_t>(bytes.size()));
    client.FillBlock(interface::opcode::kBindAndStart, {}, {}, 0);
    const uint16_t result = c.direct ? client.CallEntryRaw(client.Block(), client.DataSelector())
                                     : client.SendRaw(client.Block());
    ASSERT_EQ(result, 0);
    EXPECT_EQ(client.ReadBlock().status, 0);
    bench.m.PhysRead(ctx.stackPhys, bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint16_t depth = 0;
    for (std::size_t i = 0; i < bytes.size() && depth == 0; ++i) {
      if (bytes[i] != static_cast<uint8_t>(i * 7 + 0x5B)) depth = static_cast<uint16_t>(bytes.size() - i);
    }
    EXPECT_EQ(depth, c.depth);
  }
}

}  // namespace
}  // namespace quillor
