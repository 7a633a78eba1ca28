// The device frame: the strategy routine, ManagerEntry, DispatchRequest, the caller check
// and the resident boundaries after loading.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "modules/manager_client.h"
#include "platform/packets.h"
#include "support/manager_fixture.h"
#include "driver/caller.h"

namespace quillor {
namespace {

using platform::FarPtr;
using platform::Machine;
using platform::ProtectionFault;
using platform::Rec;
using platform::ScopedContext;
using driver::ManagerRequest;

constexpr uint16_t kInvalidFunction = 8;

struct ShellTest : ::testing::Test {
  testing::ManagerMachine mm;
  platform::Context& program = mm.m.CreateContext("program", 3);
  modules::ManagerClient client{mm.k, program, true};

  void SetUp() override {
    ASSERT_TRUE(mm.driver.installed);
    ASSERT_EQ(client.Open(), 0);
  }

  std::array<uint8_t, ManagerRequest::kSize> BlockBytes() {
    ScopedContext in(mm.m, program);
    std::array<uint8_t, ManagerRequest::kSize> out{};
    mm.m.ReadBlock(client.Block(), out.data(), ManagerRequest::kSize);
    return out;
  }
};

TEST_F(ShellTest, OpcodesOutsideTheTableAreInvalidFunctionOnBothPaths) {
  ASSERT_TRUE(client.Link());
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
    const auto direct = client.SendDirect(op, p1, p2, 0x5555);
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
  const auto r = client.Send(driver::opcode::kGetManagerLinkage, {}, p2, 0);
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
    client.FillBlock(driver::opcode::kGetManagerLinkage, {}, {}, 0, 0xBEEF);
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
  ScopedContext in(mm.m, program);
  for (unsigned cmd = 1; cmd < 0x20; ++cmd) {
    if (cmd == platform::command::kGenericIoctl) continue;
    SCOPED_TRACE(cmd);
    EXPECT_EQ(mm.k.SendPacket(*dev, static_cast<uint8_t>(cmd), platform::kLargestPacket),
              platform::packet_status::kUnknownCommand);
  }
}

// A sequence of requests sent once through the I/O control and once through ManagerEntry,
// each on a machine of its own, gives the same bytes in the block after every request.
TEST(ShellPaths, SameSequenceGivesSameBytesOnBothPaths) {
  struct Step {
    uint16_t opcode;
    FarPtr p1, p2;
    uint16_t word1;
  };
  const std::vector<Step> steps = {
      {driver::opcode::kGetManagerLinkage, {1, 2}, {3, 4}, 5},
      {0x0000, {}, {}, 0},
      {0x0102, {7, 8}, {}, 9},
      {driver::opcode::kGetNextMac, {}, {}, 0},
      {driver::opcode::kGetNextMac, {}, {}, 0xFFFF},
      {driver::opcode::kBindAndStart, {}, {}, 0},
      {driver::opcode::kGetManagerLinkage, {}, {}, 0},
  };
  auto run = [&](bool direct) {
    testing::ManagerMachine mm;
    platform::Context& prog = mm.m.CreateContext("program", 3);
    modules::ManagerClient c(mm.k, prog, true);
    EXPECT_EQ(c.Open(), 0);
    EXPECT_TRUE(c.Link());
    std::vector<std::array<uint8_t, ManagerRequest::kSize>> blocks;
    for (const Step& s : steps) {
      const auto r = direct ? c.SendDirect(s.opcode, s.p1, s.p2, s.word1)
                            : c.Send(s.opcode, s.p1, s.p2, s.word1);
      EXPECT_EQ(r.ioctlResult, 0);
      std::array<uint8_t, ManagerRequest::kSize> bytes{};
      ScopedContext in(mm.m, prog);
      mm.m.ReadBlock(c.Block(), bytes.data(), ManagerRequest::kSize);
      blocks.push_back(bytes);
    }
    return blocks;
  };
  EXPECT_EQ(run(false), run(true));
}

// Both entries leave the stack where the caller expects it (the machine checks every far
// call) and restore the caller's general registers.
TEST_F(ShellTest, EntriesBalanceTheStackAndRestoreRegisters) {
  ASSERT_TRUE(client.Link());
  Machine& m = mm.m;
  ScopedContext in(m, program);
  platform::Cpu& c = m.cpu();
  auto setRegisters = [&] {
    c.ax = 0x1111, c.bx = 0x2222, c.cx = 0x3333, c.dx = 0x4444, c.si = 0x5555, c.di = 0x6666;
    c.es = 0x7777, c.ds = 0x8888;
  };
  auto expectRegisters = [&](bool axToo) {
    if (axToo) {
      EXPECT_EQ(c.ax, 0x1111);
    }
    EXPECT_EQ(c.bx, 0x2222);
    EXPECT_EQ(c.cx, 0x3333);
    EXPECT_EQ(c.dx, 0x4444);
    EXPECT_EQ(c.si, 0x5555);
    EXPECT_EQ(c.di, 0x6666);
    EXPECT_EQ(c.es, 0x7777);
    EXPECT_EQ(c.ds, 0x8888);
  };

  client.FillBlock(0x0102, {}, {}, 0);
  setRegisters();
  const uint16_t sp = c.sp;
  EXPECT_EQ(m.Call(client.Entry(), client.Block(), client.DataSelector()), 0);
  EXPECT_EQ(c.sp, sp);
  expectRegisters(false);

  // The strategy routine, called as the platform calls it: ES:BX = packet, DS = its data.
  const FarPtr packet = mm.k.NewSegment(program, platform::kLargestPacket, true);
  Rec<platform::IoctlPacket> p{packet};
  p.Set(m, platform::IoctlPacket::category, 0x81);
  p.Set(m, platform::IoctlPacket::function, 0x58);
  p.Set(m, platform::IoctlPacket::parameters, client.Block());
  m.Write8(packet + platform::RequestHeader::command.offset, platform::command::kGenericIoctl);
  setRegisters();
  c.es = packet.selector;
  c.bx = packet.offset;
  c.ds = mm.driver.ds.raw;
  const uint16_t esBefore = c.es, bxBefore = c.bx, dsBefore = c.ds;
  m.CallFar(FarPtr{driver::OffsetOf(driver::RoutineId::Strategy), mm.driver.cs.raw}, c.sp);
  EXPECT_EQ(c.sp, sp);
  EXPECT_EQ(c.ax, 0x1111);
  EXPECT_EQ(c.cx, 0x3333);
  EXPECT_EQ(c.dx, 0x4444);
  EXPECT_EQ(c.si, 0x5555);
  EXPECT_EQ(c.di, 0x6666);
  EXPECT_EQ(c.es, esBefore);
  EXPECT_EQ(c.bx, bxBefore);
  EXPECT_EQ(c.ds, dsBefore);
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
  platform::Cpu& cpu = m.cpu();
  const uint16_t savedCs = cpu.cs;
  cpu.cs = cs;
  EXPECT_THROW(driver::Enter(m, driver::RoutineId::ParseConfigText), ProtectionFault);
  EXPECT_NO_THROW(driver::Enter(m, driver::RoutineId::ShowMessage));
  cpu.cs = savedCs;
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

// A block the caller cannot access is never read or written and never faults the driver.
TEST_F(ShellTest, BadBlockPointersGetTheDocumentedOutcome) {
  ASSERT_TRUE(client.Link());
  Machine& m = mm.m;
  platform::Context& other = m.CreateContext("other program", 3);
  const FarPtr otherMemory = mm.k.NewSegment(other, 64, true);
  const FarPtr readOnly = mm.k.NewSegment(program, 64, true, false);
  const FarPtr small = mm.k.NewSegment(program, 20, true);
  struct Case {
    const char* name;
    FarPtr block;
  };
  const std::vector<Case> cases = {
      {"null", FarPtr{}},
      {"beyond the limit", small + 7},  // 14 bytes from 7 end one byte past the limit
      {"another process's selector", otherMemory},
      {"read-only", readOnly},
      {"the manager's own data", FarPtr{0, mm.driver.ds.raw}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.SendRaw(c.block), 31);  // packet status 0x810C
    EXPECT_EQ(client.CallEntryRaw(c.block, client.DataSelector()),
              driver::kInaccessibleBlockResult);
  }
  // The last byte inside the limit is fine.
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

// A driver may address the manager's data segment, but no request names a record of the
// manager's own: a block or table there is refused and the manager's data stays as it was.
TEST(ShellOwnData, BlocksAndTablesInTheManagersDataAreRefused) {
  testing::ManagerMachine mm;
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
  const FarPtr inside{driver::ManagerData::shell.offset, mm.driver.ds.raw};
  EXPECT_EQ(driver.SendRaw(inside), 31);
  EXPECT_EQ(driver.CallEntryRaw(inside, driver.DataSelector()), driver::kInaccessibleBlockResult);
  const auto r = driver.Send(driver::opcode::kRegisterModule,
                             FarPtr{driver::ManagerData::registry.offset, mm.driver.ds.raw}, {}, 0);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(residentData(), before);
}

}  // namespace
}  // namespace quillor
