// The device frame: the strategy routine, ManagerEntry, DispatchRequest, the caller check
// and the resident boundaries after loading.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "driver/caller.h"
#include "kernel/packets.h"
#include "modules/manager_client.h"
#include "modules/network_module.h"
#include "support/both_paths.h"
#include "support/faults.h"
#include "support/loaded_manager.h"
#include "support/privilege.h"
#include "support/registers.h"

namespace quillor {
namespace {

using interface::ManagerRequest;
using platform::FarPtr;
using platform::Machine;
using platform::ProtectionFault;
using platform::Rec;
using platform::ScopedContext;

constexpr uint16_t kInvalidFunction = 8;

// A program, which reaches the manager through DosDevIOCtl only, and a network driver in a
// process of its own at privilege 0, which may call ManagerEntry too.
struct ShellTest : ::testing::Test {
  testing::LoadedManager mm;
  platform::Context& program = mm.m.CreateContext("program", 3);
  modules::ManagerClient client{mm.k, program, true};
  platform::Context& drv = mm.m.CreateContext("network driver", 0);
  modules::ManagerClient driverClient{mm.k, drv, false};

  void SetUp() override {
    ASSERT_TRUE(mm.driver.installed);
    ASSERT_EQ(client.Open(), 0);
    ASSERT_EQ(driverClient.Open(), 0);
  }

  std::array<uint8_t, ManagerRequest::kSize> BlockBytes() {
    ScopedContext in(mm.m, program);
    std::array<uint8_t, ManagerRequest::kSize> out{};
    mm.m.ReadBlock(client.Block(), out.data(), ManagerRequest::kSize);
    return out;
  }
};

TEST_F(ShellTest, OpcodesOutsideTheTableAreInvalidFunctionOnBothPaths) {
  ASSERT_TRUE(driverClient.Link());
  for (uint16_t op : {uint16_t{0x0000}, uint16_t{0x0006}, uint16_t{0x0100}, uint16_t{0x0102},
                      uint16_t{0xFFFF}}) {
    SCOPED_TRACE(op);
    const FarPtr p1{0x1111, 0x2222}, p2{0x3333, 0x4444};
    const auto viaIoctl = client.Send(op, p1, p2, 0x5555);
    EXPECT_EQ(viaIoctl.ioctlResult, 0);  // packet status 0x0100
    EXPECT_EQ(viaIoctl.status, kInvalidFunction);
    EXPECT_EQ(viaIoctl.pointer1, p1);
    EXPECT_EQ(viaIoctl.pointer2, p2);
    EXPECT_EQ(viaIoctl.word1, 0x5555);
    const auto direct = driverClient.SendDirect(op, p1, p2, 0x5555);
    EXPECT_EQ(direct.ioctlResult, 0);
    EXPECT_EQ(direct.status, kInvalidFunction);
    EXPECT_EQ(direct.pointer1, p1);
    EXPECT_EQ(direct.word1, 0x5555);
  }
  const auto packets = mm.k.recorder().Of(platform::Event::Kind::DeviceRequest);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.back().result, platform::packet_status::kDone);
}

TEST_F(ShellTest, LinkageGivesEntryAndDataSelectorAndKeepsPointer2) {
  const FarPtr p2{0xABCD, 0x1234};
  const auto r = client.Send(interface::opcode::kGetManagerLinkage, {}, p2, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.pointer1, (FarPtr{driver::OffsetOf(driver::RoutineId::ManagerEntry),
                                mm.driver.cs.raw}));
  EXPECT_EQ(r.word1, mm.driver.ds.raw);
  EXPECT_EQ(r.pointer2, p2);
}

TEST_F(ShellTest, OtherCategoriesAndFunctionsAreRefusedWithoutTouchingTheBlock) {
  struct Case {
    uint8_t category, function;
  };
  for (const Case c : {Case{0x81, 0x57}, Case{0x80, 0x58}, Case{0x90, 0x01}, Case{0x81, 0x59}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << int{c.category} << "/" << int{c.function});
    client.FillBlock(interface::opcode::kGetManagerLinkage, {}, {}, 0, 0xBEEF);
    const auto before = BlockBytes();
    const uint16_t calls = static_cast<uint16_t>(mm.k.Calls(platform::Service::VerifyAccess));
    EXPECT_EQ(client.SendRaw(client.Block(), c.category, c.function), 22);  // 0x8103
    EXPECT_EQ(BlockBytes(), before);
    EXPECT_EQ(mm.k.Calls(platform::Service::VerifyAccess), calls);  // the block was not looked at
  }
}

TEST_F(ShellTest, EveryCommandButInitAndIoctlIsNotRecognized) {
  const platform::DeviceInfo* dev = mm.k.FindDevice("QUILLOR$");
  ASSERT_NE(dev, nullptr);
  for (unsigned cmd = 1; cmd < 0x20; ++cmd) {
    if (cmd == platform::command::kGenericIoctl) continue;
    SCOPED_TRACE(cmd);
    EXPECT_EQ(mm.k.SendPacket(*dev, static_cast<uint8_t>(cmd), platform::kLargestPacket),
              platform::packet_status::kUnknownCommand);
  }
}

// A sequence of requests sent once through the I/O control and once through ManagerEntry,
// each on a machine of its own, gives the same bytes in the block after every request,
// whatever the memory that AllocPhys handed out held (two fill seeds).
TEST(ShellPaths, SameSequenceGivesSameBytesOnBothPaths) {
  const std::vector<testing::RequestStep> steps = {
      {interface::opcode::kGetManagerLinkage, {1, 2}, {3, 4}, 5},
      {0x0000, {}, {}, 0},
      {0x0102, {7, 8}, {}, 9},
      {interface::opcode::kGetNextMac, {}, {}, 0},
      {interface::opcode::kGetNextMac, {}, {}, 0xFFFF},
      {interface::opcode::kBindAndStart, {}, {}, 0},
      {interface::opcode::kGetManagerLinkage, {}, {}, 0},
  };
  auto run = [&](testing::Path path, uint32_t seed) {
    testing::LoadedManager mm("QUILLOR.SYS", "", seed);
    platform::Context& prog = mm.m.CreateContext("network driver", 0);
    modules::ManagerClient c(mm.k, prog, false);
    EXPECT_EQ(c.Open(), 0);
    EXPECT_TRUE(c.Link());
    const testing::PathRun r = testing::SendAll(mm.m, c, path, steps);
    EXPECT_TRUE(r.allServed);
    return r.blocks;
  };
  const auto expected = run(testing::Path::Ioctl, platform::kDefaultFillSeed);
  for (const uint32_t seed : {platform::kDefaultFillSeed, uint32_t{0x0BADCAFE}})
    for (const testing::Path path : testing::kBothPaths) {
      SCOPED_TRACE(testing::PathName(path));
      EXPECT_EQ(run(path, seed), expected);
    }
}

// Both entries leave the stack where the caller expects it (the machine checks every far
// call) and restore the caller's general registers. The caller is a driver: the direct
// entry is a far call at privilege 0.
TEST(ShellEntries, BalanceTheStackAndRestoreRegisters) {
  testing::LoadedManager mm;
  Machine& m = mm.m;
  platform::Context& drv = m.CreateContext("driver", 0);
  modules::ManagerClient client(mm.k, drv, false);
  ASSERT_EQ(client.Open(), 0);
  ASSERT_TRUE(client.Link());
  ScopedContext in(m, drv);
  const uint16_t ownEs = mm.k.NewSegment(drv, 16, false).selector;
  const uint16_t ownDs = mm.k.NewSegment(drv, 16, false).selector;
  platform::Cpu& c = m.cpu();
  const auto caller = testing::RegisterSet::Distinct(0x1111, ownEs, ownDs);

  client.FillBlock(0x0102, {}, {}, 0);
  caller.LoadInto(m);
  const uint16_t sp = c.sp;
  EXPECT_EQ(m.Call(client.Entry(), client.Block(), client.DataSelector()), 0);
  EXPECT_EQ(c.sp, sp);
  EXPECT_TRUE(testing::SameRegisters(c, caller, false));

  // The strategy routine, called as the platform calls it: ES:BX = packet, DS = its data.
  const FarPtr packet = mm.k.NewSegment(drv, platform::kLargestPacket, false);
  Rec<platform::IoctlPacket> p{packet};
  p.Set(m, platform::IoctlPacket::category, 0x81);
  p.Set(m, platform::IoctlPacket::function, 0x58);
  p.Set(m, platform::IoctlPacket::parameters, client.Block());
  m.Write8(packet + platform::RequestHeader::command.offset, platform::command::kGenericIoctl);
  testing::RegisterSet asThePlatformCalls = caller;
  asThePlatformCalls.es = packet.selector;
  asThePlatformCalls.bx = packet.offset;
  asThePlatformCalls.ds = mm.driver.ds.raw;
  asThePlatformCalls.LoadInto(m);
  m.CallFar(FarPtr{driver::OffsetOf(driver::RoutineId::Strategy), mm.driver.cs.raw}, c.sp);
  EXPECT_EQ(c.sp, sp);
  EXPECT_TRUE(testing::SameRegisters(c, asThePlatformCalls));
  EXPECT_EQ(m.Read16(packet + platform::RequestHeader::status.offset),
            platform::packet_status::kDone);
}

TEST_F(ShellTest, InitializationCodeAndDataAreGoneAfterLoading) {
  Machine& m = mm.m;
  EXPECT_EQ(mm.driver.codeEnd, driver::kCodeEnd);
  EXPECT_EQ(mm.driver.dataEnd, driver::kDataEnd);
  ScopedContext in(m, mm.k.SysInitContext());
  const uint16_t cs = mm.driver.cs.raw, ds = mm.driver.ds.raw;
  // The last resident bytes stay; the first given-back byte of each segment faults.
  EXPECT_NO_THROW((void)m.Read8(FarPtr{static_cast<uint16_t>(driver::kDataEnd - 1), ds}));
  EXPECT_NO_THROW((void)m.Read8(FarPtr{static_cast<uint16_t>(driver::kCodeEnd - 1), cs}));
  try {
    (void)m.Read8(FarPtr{driver::kDataEnd, ds});
    ADD_FAILURE() << "read of initialization-only data did not fault";
  } catch (const ProtectionFault& f) {
    EXPECT_EQ(f.kind, platform::FaultKind::BeyondLimit);
    EXPECT_EQ(f.offset, driver::kDataEnd);
  }
  try {
    m.Call(FarPtr{driver::OffsetOf(driver::RoutineId::Initialize), cs});
    ADD_FAILURE() << "far call into the initialization code did not fault";
  } catch (const ProtectionFault& f) {
    EXPECT_EQ(f.kind, platform::FaultKind::BeyondLimit);
    EXPECT_EQ(f.access, platform::AccessKind::Execute);
  }
  // The routines behind the code end cannot be entered either.
  const platform::ScopedSegments keep(m);
  m.JumpFar(FarPtr{0, cs});
  EXPECT_THROW(driver::Enter(m, driver::RoutineId::ParseConfigText), ProtectionFault);
  EXPECT_NO_THROW(driver::Enter(m, driver::RoutineId::ShowMessage));
}

TEST(ShellLoad, FailedInitializationLeavesNothingReachable) {
  platform::Machine m;
  platform::Kernel k(m);
  platform::ModuleImage image = shell::ManagerImage();
  // The manager's own initialization, reporting failure as a failed sequence does.
  for (auto& [offset, routine] : image.entries) {
    if (offset != driver::OffsetOf(driver::RoutineId::Strategy)) continue;
    routine = [inner = routine](Machine& mm) {
      const FarPtr packet{mm.cpu().bx, mm.cpu().es};
      inner(mm);
      mm.Write16(packet + platform::RequestHeader::status.offset,
                 platform::packet_status::kGeneralFailure);
    };
  }
  platform::LoadedDriver d;
  {
    ScopedContext in(m, k.SysInitContext());
    d = k.LoadDriver(image, "QUILLOR.SYS");
  }
  EXPECT_FALSE(d.installed);
  EXPECT_EQ(k.FindDevice("QUILLOR$"), nullptr);
  EXPECT_THROW((void)m.Read8(FarPtr{0, d.ds.raw}), ProtectionFault);
  EXPECT_THROW(m.Call(FarPtr{driver::OffsetOf(driver::RoutineId::ManagerEntry), d.cs.raw}),
               ProtectionFault);
  platform::Context& prog = m.CreateContext("program", 3);
  modules::ManagerClient c(k, prog, true);
  EXPECT_NE(c.Open(), 0);
}

// A block the caller cannot access is never read or written and never faults the driver:
// a program's through the I/O control, a driver's through ManagerEntry too.
TEST_F(ShellTest, BadBlockPointersGetTheDocumentedOutcome) {
  ASSERT_TRUE(driverClient.Link());
  Machine& m = mm.m;
  platform::Context& other = m.CreateContext("other program", 3);
  struct Case {
    const char* name;
    std::function<FarPtr(platform::Context& caller, bool local)> block;
  };
  const std::vector<Case> cases = {
      {"null", [](platform::Context&, bool) { return FarPtr{}; }},
      {"beyond the limit",  // 14 bytes from 7 end one byte past the limit
       [&](platform::Context& caller, bool local) {
         return mm.k.NewSegment(caller, 20, local) + 7;
       }},
      {"another process's selector, which names nothing in the caller",
       [&](platform::Context& caller, bool) {
         return testing::LocalSegmentUnknownTo(mm.k, other, caller, 64);
       }},
      {"read-only",
       [&](platform::Context& caller, bool local) {
         return mm.k.NewSegment(caller, 64, local, false);
       }},
      {"the manager's own data",
       [&](platform::Context&, bool) { return FarPtr{0, mm.driver.ds.raw}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.SendRaw(c.block(program, true)), 31);  // packet status 0x810C
    const FarPtr driverBlock = c.block(drv, false);
    EXPECT_EQ(driverClient.SendRaw(driverBlock), 31);
    EXPECT_EQ(driverClient.CallEntryRaw(driverBlock, driverClient.DataSelector()),
              driver::kInaccessibleBlockResult);
  }
  // The last byte inside the limit is fine.
  const FarPtr small = mm.k.NewSegment(program, 20, true);
  {
    ScopedContext in(m, program);
    m.Write16(small + 6, 0x0102);
  }
  EXPECT_EQ(client.SendRaw(small + 6), 0);
  {
    ScopedContext in(m, program);
    EXPECT_EQ(m.Read16(small + 8), kInvalidFunction);
  }
  // The manager's data is untouched by the refused requests.
  EXPECT_EQ(mm.Data().Sub(driver::ManagerData::header).Get(m, platform::DeviceHeader::attribute),
            0x80C0);
}

// Every process numbers its own local table: a program that passes a selector another
// process made may name a segment of its own, and the manager, which checks the block in
// the calling process, serves that one. The other process's memory is not touched.
TEST_F(ShellTest, AnotherProcesssSelectorNamesTheCallersOwnSegment) {
  Machine& m = mm.m;
  platform::Context& other = m.CreateContext("other program", 3);
  modules::ManagerClient otherClient{mm.k, other, true};
  ASSERT_EQ(otherClient.Block().selector, client.Block().selector);
  otherClient.FillBlock(0x0102, {}, {}, 0, 0xBEEF);
  client.FillBlock(0x0102, {}, {}, 0, 0xBEEF);
  // The program sends the other process's pointer: it reaches the program's own block.
  EXPECT_EQ(client.SendRaw(otherClient.Block()), 0);
  EXPECT_EQ(client.ReadBlock().status, kInvalidFunction);
  EXPECT_EQ(otherClient.ReadBlock().status, 0xBEEF);
}

// The direct entry takes only the manager's own data selector, which the loader stored in
// its code segment; with any other it answers InvalidParameter and touches nothing: no DS
// load, no caller check, not the block.
TEST_F(ShellTest, ManagerEntryRefusesAnyOtherDataSelector) {
  ASSERT_TRUE(driverClient.Link());
  Machine& m = mm.m;
  const uint16_t own = driverClient.DataSelector();
  ASSERT_EQ(own, mm.driver.ds.raw);
  modules::NetworkModule mac(modules::Mac("MAC"));
  mac.Load(mm.k);
  struct Case {
    const char* name;
    uint16_t selector;
  };
  const Case cases[] = {
      {"null", 0},
      {"the manager's data selector at privilege 3", static_cast<uint16_t>(own | 3)},
      {"another driver's data selector", mac.DataSelector()},
      {"the manager's code selector", mm.driver.cs.raw},
      {"the caller's own block selector", driverClient.Block().selector},
      {"a selector that names nothing", 0xFFF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driverClient.FillBlock(interface::opcode::kGetManagerLinkage, {}, {}, 0, 0xBEEF);
    const auto blockBefore = driverClient.ReadBlock();
    const uint32_t checks = mm.k.Calls(platform::Service::VerifyAccess);
    const uint64_t macSteps = m.Steps();
    EXPECT_EQ(driverClient.CallEntryRaw(driverClient.Block(), c.selector),
              driver::kInaccessibleBlockResult);
    EXPECT_LT(m.Steps() - macSteps, 64u);  // the entry gave up early
    EXPECT_EQ(mm.k.Calls(platform::Service::VerifyAccess), checks);
    const auto blockAfter = driverClient.ReadBlock();
    EXPECT_EQ(blockAfter.status, 0xBEEF);
    EXPECT_EQ(blockAfter.pointer1, blockBefore.pointer1);
    EXPECT_EQ(blockAfter.word1, blockBefore.word1);
  }
  // The manager's own selector serves the block.
  const auto served = driverClient.SendDirect(interface::opcode::kGetManagerLinkage);
  EXPECT_EQ(served.ioctlResult, 0);
  EXPECT_EQ(served.status, 0);
  EXPECT_EQ(served.word1, own);
}

// The direct entry is a far call into privilege-0 code: from a program it is a protection
// fault naming the entry and the rule, and the program's stack is as before the call. The
// program reaches the manager through DosDevIOCtl.
TEST_F(ShellTest, AProgramCannotCallTheDirectEntry) {
  ASSERT_TRUE(driverClient.Link());
  Machine& m = mm.m;
  client.FillBlock(interface::opcode::kGetManagerLinkage, {}, {}, 0, 0xBEEF);
  ScopedContext in(m, program);
  const uint16_t sp = m.cpu().sp;
  const auto f = quillor::testing::FaultOf([&] {
    (void)m.Call(driverClient.Entry(), client.Block(), driverClient.DataSelector());
  });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, platform::FaultKind::CallPrivilege);
  EXPECT_EQ(f->selector, driverClient.Entry().selector);
  EXPECT_EQ(f->cpl, 3);
  EXPECT_EQ(m.cpu().sp, sp);
}

// A driver may address the manager's data segment, but no request names a record of the
// manager's own: a block or table there is refused and the manager's data stays as it was.
TEST(ShellOwnData, BlocksAndTablesInTheManagersDataAreRefused) {
  testing::LoadedManager mm;
  Machine& m = mm.m;
  modules::ManagerClient driver(mm.k, mm.k.SysInitContext(), false);
  ASSERT_EQ(driver.Open(), 0);
  ASSERT_TRUE(driver.Link());
  auto residentData = [&] {
    std::vector<uint8_t> bytes(driver::kDataEnd);
    m.PhysRead(mm.driver.dataPhys, bytes.data(), driver::kDataEnd);
    return bytes;
  };
  const auto before = residentData();
  // A block laid over the DevHlp entry, and a characteristics table over the registry.
  const FarPtr inside{driver::ManagerData::linkage.offset, mm.driver.ds.raw};
  EXPECT_EQ(driver.SendRaw(inside), 31);
  EXPECT_EQ(driver.CallEntryRaw(inside, driver.DataSelector()), driver::kInaccessibleBlockResult);
  const auto r = driver.Send(interface::opcode::kRegisterModule,
                             FarPtr{driver::ManagerData::registry.offset, mm.driver.ds.raw}, {}, 0);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(residentData(), before);
}

}  // namespace
}  // namespace quillor
