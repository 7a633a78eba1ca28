// Kernel services: DevHlp, the driver loader, devices and DosDevIOCtl, failure injection.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "machine/record.h"
#include "support/faults.h"
#include "support/privilege.h"

namespace quillor::platform {
namespace {

using quillor::testing::FaultOf;

// Every test gets its own machine and a kernel built on it, so blocks, selectors and call counts
// left by one test do not reach the next.
class KernelTest : public ::testing::Test {
 protected:
  [[nodiscard]] FarPtr DevHlp() const { return k.DevHlpEntry(); }
  // An empty result stands for a refused allocation, so tests check the optional before using the
  // address.
  [[nodiscard]] std::optional<uint32_t> AllocPhys(uint32_t size, bool below = false) {
    return devhlp_call::AllocPhys(m, DevHlp(), size, below);
  }
  // The text ends at the first zero byte, which is read but not copied, so an empty string gives
  // an empty result. The caller must pass a pointer that is readable in the current context and
  // has a zero byte within its segment.
  std::string ReadText(FarPtr p) {
    std::string out;
    for (uint8_t b; (b = m.Read8(p)) != 0; p = p + 1) out.push_back(static_cast<char>(b));
    return out;
  }

  Machine m;
  // The kernel is constructed from `m`, so `m` must stay declared above it: members are
  // constructed in the order of declaration and destroyed in the reverse order.
  Kernel k{m};
};

// ---- DevHlp memory functions ---------------------------------------------------------------

TEST_F(KernelTest, AllocPhysAboveAndBelowTheFirstMegabyte) {
  const auto above = AllocPhys(64000, false);
  const auto below = AllocPhys(64000, true);
  ASSERT_TRUE(above && below);
  EXPECT_GE(*above, kFirstMegabyte);
  // The sum is the address just past the block, so a block that ends exactly at the boundary still
  // counts as below it.
  EXPECT_LE(*below + 64000, kFirstMegabyte);
  EXPECT_FALSE(AllocPhys(0xFFFFFFFF));  // carry, not a block
  EXPECT_FALSE(AllocPhys(kPhysSize));
}

TEST_F(KernelTest, FreePhysRefusesAnAddressNeverGiven) {
  const auto block = AllocPhys(64);
  ASSERT_TRUE(block);
  // A block is freed by its start address alone. An address 16 bytes into a live block is refused
  // and leaves the block allocated, which the successful free two lines down relies on.
  EXPECT_FALSE(devhlp_call::FreePhys(m, DevHlp(), *block + 16));
  EXPECT_FALSE(devhlp_call::FreePhys(m, DevHlp(), 0x00345670));
  EXPECT_TRUE(devhlp_call::FreePhys(m, DevHlp(), *block));
  // The same address is refused the second time, because the first free ended the block.
  EXPECT_FALSE(devhlp_call::FreePhys(m, DevHlp(), *block));
}

// The block is mapped twice, once with PhysToVirt and once in the local table of the SysInit
// process, and one FreePhys must end both mappings. The inner scope ends before the free, so the
// local mapping has to go even though it was made under a separate context switch.
TEST_F(KernelTest, FreePhysEndsTheMappingsOfTheBlock) {
  const uint32_t block = *AllocPhys(64000);
  const FarPtr virt = *devhlp_call::PhysToVirt(m, DevHlp(), block, 64000);
  std::optional<FarPtr> user;
  {
    const ScopedContext in(m, k.SysInitContext());
    user = devhlp_call::PhysToUVirt(m, DevHlp(), block, 64000);
    ASSERT_TRUE(user);
  }
  ASSERT_TRUE(devhlp_call::FreePhys(m, DevHlp(), block));
  // ES still holds the mapping as PhysToVirt loaded it, as the CPU keeps a register's
  // hidden part; loaded again, the selector faults at the load, and nothing reaches it.
  EXPECT_EQ(m.cpu().es, virt.selector);
  EXPECT_FALSE(FaultOf([&] { (void)m.Read8(virt); }));
  const auto load = FaultOf([&] { m.LoadEs(virt.selector); });
  ASSERT_TRUE(load);
  EXPECT_EQ(load->kind, FaultKind::InvalidSelector);
  EXPECT_EQ(load->access, AccessKind::Load);
  // Loading the null selector drops the mapping ES still held. Without this step the next read
  // would go through, just as the one above did; with it, the selector has to be loaded again and
  // faults.
  m.LoadEs(0);
  EXPECT_TRUE(FaultOf([&] { (void)m.Read8(virt); }));
  // The user pointer is local to the SysInit process, so it is tried there. In another context the
  // read could fault merely because the selector names nothing, which would prove nothing about
  // FreePhys.
  const ScopedContext in(m, k.SysInitContext());
  EXPECT_TRUE(FaultOf([&] { (void)m.Read8(*user); }));
}

TEST_F(KernelTest, PhysToVirtMappingsEndAtUnPhysToVirt) {
  const uint32_t block = *AllocPhys(64000);
  const auto p = devhlp_call::PhysToVirt(m, DevHlp(), block, 64000);
  ASSERT_TRUE(p);
  EXPECT_EQ(m.cpu().es, p->selector);
  // The block has 64000 bytes, offsets 0 to 63999, so a word at 63998 fills the last two. It is
  // stored low byte first: 0xFE at 63998 and 0xCA at 63999.
  m.Write16(*p + 63998, 0xCAFE);
  uint8_t raw[2];
  // Reading by physical address goes around the selector, so this shows that the mapping covers
  // the allocated block itself and not merely some writable memory.
  m.PhysRead(block + 63998, raw, 2);
  EXPECT_EQ(raw[0], 0xFE);
  EXPECT_EQ(raw[1], 0xCA);
  EXPECT_EQ(FaultOf([&] { (void)m.Read8(*p + 64000); })->kind, FaultKind::BeyondLimit);

  EXPECT_TRUE(devhlp_call::UnPhysToVirt(m, DevHlp()));
  m.LoadEs(0);  // ES held the mapping until it is loaded again
  const auto f = FaultOf([&] { (void)m.Read16(*p); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FaultKind::InvalidSelector);
}

// A mapping already ended by FreePhys whose selector was given to a new segment: ending the
// mappings leaves the new segment alone.
TEST_F(KernelTest, UnPhysToVirtSparesASelectorGivenAgain) {
  const uint32_t block = *AllocPhys(256);
  const FarPtr mapped = *devhlp_call::PhysToVirt(m, DevHlp(), block, 256);
  ASSERT_TRUE(devhlp_call::FreePhys(m, DevHlp(), block));
  const FarPtr fresh = k.NewSegment(m.KernelContext(), 16, false);
  // The test rests on the new segment getting the table slot of the ended mapping; with another
  // slot the checks below would pass without showing anything. Only the index is compared, since
  // the remaining bits of a selector do not choose the slot.
  ASSERT_EQ(Selector{fresh.selector}.Index(), Selector{mapped.selector}.Index());
  m.Write16(fresh, 0x5A5A);
  // The call succeeds although the one mapping made here is already gone. It must not treat the
  // remembered selector as still its own, or it would end `fresh`.
  EXPECT_TRUE(devhlp_call::UnPhysToVirt(m, DevHlp()));
  // The value check sits inside FaultOf, so one line shows both that the segment is still
  // reachable and that its contents are unchanged.
  EXPECT_FALSE(FaultOf([&] { EXPECT_EQ(m.Read16(fresh), 0x5A5A); }));
}

// A selector of the calling process's local table. Each process numbers its own table, so
// in another process the same selector names that process's segment at that index (here
// the program's stack), or nothing (the kernel's table is empty).
TEST_F(KernelTest, PhysToUVirtIsTheCallingProcesssOwn) {
  Context& program = m.CreateContext("program", 3);
  const uint32_t block = *AllocPhys(64000);
  std::optional<FarPtr> p;
  {
    const ScopedContext in(m, k.SysInitContext());
    p = devhlp_call::PhysToUVirt(m, DevHlp(), block, 64000);
    ASSERT_TRUE(p);
    EXPECT_TRUE(Selector{p->selector}.IsLocal());
    m.Write16(*p + 100, 0x1357);
    EXPECT_EQ(m.Read16(*p + 100), 0x1357);
  }
  // This looks the selector up in the program's table without switching to that process. The
  // lookup succeeds but gives the program's stack, so the same number leads to different memory
  // there.
  const auto there = m.DescriptorOf(Selector{p->selector}, &program);
  ASSERT_TRUE(there);
  EXPECT_EQ(there->base, program.stackPhys);
  EXPECT_NE(there->base, block);
  const ScopedContext in(m, m.KernelContext());
  const auto f = FaultOf([&] { (void)m.Read16(*p + 100); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FaultKind::InvalidSelector);
}

// VerifyAccess: AX selector, DI offset, CX size, DH 0 read or 1 read-write; carry refuses.
TEST_F(KernelTest, VerifyAccess) {
  Context& program = m.CreateContext("program", 3);
  Context& other = m.CreateContext("other program", 3);
  const FarPtr own = k.NewSegment(program, 100, true);
  const FarPtr readOnly = k.NewSegment(program, 100, true, false);
  // The other program's first segment has the selector of the program's own; a later one
  // names nothing in the program.
  const FarPtr sameNumber = k.NewSegment(other, 100, true);
  ASSERT_EQ(sameNumber.selector, own.selector);
  // Unlike `sameNumber`, this selector must name nothing in `program`. Otherwise the check would
  // find one of the program's own segments and the refusal expected below would not come.
  const FarPtr foreign = quillor::testing::LocalSegmentUnknownTo(k, other, program, 100);
  const FarPtr kernelData = k.NewSegment(m.KernelContext(), 100, false);
  // `from` is the process in whose context the check runs, and `ok` is the expected answer, true
  // when access is granted.
  struct Case {
    const char* name;
    Context* from;
    FarPtr ptr;
    uint16_t size;
    bool write;
    bool ok;
  };
  Context* const sys = &k.SysInitContext();
  // The segments are 100 bytes long, so the last valid offset is 99: one byte from there fits,
  // while two bytes would reach offset 100 and are refused. The last two rows use the same kernel
  // segment and differ in the calling process, which decides the answer.
  const Case cases[] = {
      {"own segment, whole", &program, own, 100, true, true},
      {"own segment, last byte", &program, own + 99, 1, false, true},
      {"own segment, one byte past", &program, own + 99, 2, false, false},
      {"null selector", &program, FarPtr{0, 0}, 1, false, false},
      {"other process's local selector", &program, foreign, 1, false, false},
      {"other process's selector that names the caller's own segment", &program, sameNumber,
       100, true, true},
      {"read-only segment for reading", &program, readOnly, 100, false, true},
      {"read-only segment for writing", &program, readOnly, 1, true, false},
      {"privilege 0 segment from a program", &program, kernelData, 1, false, false},
      {"privilege 0 segment from a driver", sys, kernelData, 100, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As a driver calls it, at privilege 0, in the process whose request it serves.
    quillor::testing::AtPrivilege0(m, *c.from, [&] {
      EXPECT_EQ(devhlp_call::VerifyAccess(m, DevHlp(), c.ptr, c.size, c.write), c.ok);
    });
  }
}

// Every DevHlp helper returns what the service returned: the value it gives, or the
// failure when the service sets carry, so a caller can see it.
TEST_F(KernelTest, EveryDevHlpHelperReturnsTheServicesResult) {
  const uint32_t block = *AllocPhys(256);
  struct Case {
    const char* name;
    Service service;
    // Each call is run three times, so it must be repeatable. The FreePhys case allocates a new
    // block every time because a block can be freed just once; the failure is set for FreePhys
    // alone, so that inner AllocPhys still succeeds.
    std::function<bool()> call;  // true when the helper reports success
  };
  const Case cases[] = {
      {"AllocPhys", Service::AllocPhys,
       [&] { return devhlp_call::AllocPhys(m, DevHlp(), 64, true).has_value(); }},
      {"FreePhys", Service::FreePhys,
       [&] { return devhlp_call::FreePhys(m, DevHlp(), *AllocPhys(16)); }},
      {"PhysToVirt", Service::PhysToVirt,
       [&] { return devhlp_call::PhysToVirt(m, DevHlp(), block, 256).has_value(); }},
      {"UnPhysToVirt", Service::UnPhysToVirt, [&] { return devhlp_call::UnPhysToVirt(m, DevHlp()); }},
      {"PhysToUVirt", Service::PhysToUVirt,
       [&] { return devhlp_call::PhysToUVirt(m, DevHlp(), block, 256).has_value(); }},
      {"VerifyAccess", Service::VerifyAccess,
       [&] {
         return devhlp_call::VerifyAccess(m, DevHlp(), k.NewSegment(m.KernelContext(), 8, false),
                                          8, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PhysToUVirt puts its mapping in the table of the current process, so the cases run inside a
    // process context.
    const ScopedContext in(m, k.SysInitContext());
    EXPECT_TRUE(c.call());
    // The count starts from here, so 1 means the very next call of this service. The failure is
    // used up by that call, which is why the last call in the loop succeeds again.
    k.FailAt(c.service, 1);
    EXPECT_FALSE(c.call());
    // The carry flag is checked straight after the failed call, since a later service call would
    // replace it.
    EXPECT_TRUE(m.cpu().carry);
    EXPECT_EQ(k.recorder().CallsOf(c.service).back().result, 1);  // recorded as failed
    EXPECT_TRUE(c.call());
  }
}

TEST_F(KernelTest, FailAtMakesExactlyTheNthCallFail) {
  ASSERT_TRUE(AllocPhys(16));  // calls before FailAt are not counted against it
  // The second call counted from here is the third of the test, so the calls after it go through
  // again.
  k.FailAt(Service::AllocPhys, 2);
  EXPECT_TRUE(AllocPhys(16));
  EXPECT_FALSE(AllocPhys(16));
  EXPECT_TRUE(AllocPhys(16));
  EXPECT_TRUE(AllocPhys(16));
  // The failed call is counted too: one call before FailAt and four after it make five.
  EXPECT_EQ(k.Calls(Service::AllocPhys), 5u);
}

// ---- the loader and devices ----------------------------------------------------------------

constexpr uint16_t kStrategy = 0x40;
// The sizes of the image before initialization. A driver's init answer may cut its segments
// shorter, but the code must keep the strategy routine at 0x40 inside its limit.
constexpr uint16_t kCodeSize = 0x200;
constexpr uint16_t kDataSize = 0x100;

// A tiny driver: a device header naming it and a strategy routine that hands each packet to
// `strategy` and leaves its packet status as the routine returns it.
ModuleImage TinyDriver(const std::string& name,
                       std::function<uint16_t(Machine&, FarPtr packet)> strategy) {
  ModuleImage image;
  image.name = name;
  image.code.assign(kCodeSize, 0xCC);
  image.data.assign(kDataSize, 0);
  // Stores a word low byte first, as the machine reads it: 0x0040 at offset `at` becomes 0x40
  // there and 0x00 at `at + 1`.
  auto put16 = [&](uint16_t at, uint16_t v) {
    image.data[at] = static_cast<uint8_t>(v);
    image.data[at + 1u] = static_cast<uint8_t>(v >> 8);
  };
  // Offset and selector are both 0xFFFF, the usual mark in a device header that no further header
  // follows.
  put16(DeviceHeader::next.offset, 0xFFFF);
  put16(DeviceHeader::next.offset + 2, 0xFFFF);
  put16(DeviceHeader::attribute.offset, device_attribute::kCharacter);
  put16(DeviceHeader::strategy.offset, kStrategy);
  std::string padded = name;
  // The name field is eight bytes, filled up with spaces: "BADDEV$" gets one, while "TESTDEV$"
  // fills it exactly. A longer name would be cut to eight, so the copy cannot run past the field.
  padded.resize(8, ' ');
  std::copy(padded.begin(), padded.end(), image.data.begin() + DeviceHeader::name.offset);
  // Binds a host function to offset 0x40 of the code segment, so a far call to that address runs
  // it in place of machine code. The closure takes over `strategy`, because it outlives this
  // function.
  image.entries.emplace_back(kStrategy, [fn = std::move(strategy)](Machine& m) {
    // The packet's address arrives in ES:BX, the calling convention of strategy routines.
    const FarPtr packet{m.cpu().bx, m.cpu().es};
    // `fn` runs before its result is stored, so a status that it writes into the packet itself is
    // replaced by the value it returns.
    Rec<RequestHeader>{packet}.Set(m, RequestHeader::status, fn(m, packet));
    m.Return(m.cpu().ax, 0);
  });
  return image;
}

TEST_F(KernelTest, LoaderInitializesAndShrinksTheSegments) {
  // `command` and `context` start at values that differ from the expected ones, so a strategy
  // routine that did not run cannot pass for one that saw the right packet.
  struct Seen {
    FarPtr packet{};
    uint8_t command = 0xFF;
    uint8_t length = 0;
    FarPtr devHlp{};
    std::string loadLine;
    uint16_t context = 0xFFFF;
    uint16_t ds = 0;
  } seen;
  const LoadedDriver d = k.LoadDriver(
      TinyDriver("TESTDEV$",
                 [&](Machine& mm, FarPtr p) -> uint16_t {
                   const Rec<InitPacket> init{p};
                   seen.packet = p;
                   seen.command = init.Sub(InitPacket::header).Get(mm, RequestHeader::command);
                   seen.length = init.Sub(InitPacket::header).Get(mm, RequestHeader::length);
                   seen.devHlp = init.Get(mm, InitPacket::devHlp);
                   // The text is copied while the routine runs, so the checks after loading do not
                   // depend on the packet or the load line still being there.
                   seen.loadLine = ReadText(init.Get(mm, InitPacket::loadLine));
                   seen.context = mm.CurrentContext().id;
                   seen.ds = mm.cpu().ds;
                   // The routine answers with the ends of the parts it wants to keep: code shrinks
                   // from 0x200 to 0x80 bytes and data from 0x100 to 0x60. The strategy routine at
                   // 0x40 stays inside the code that is left.
                   init.Set(mm, InitPacket::codeEnd, 0x80);
                   init.Set(mm, InitPacket::dataEnd, 0x60);
                   return packet_status::kDone;
                 }),
      "TESTDEV.SYS /I:C:\\NET");

  ASSERT_TRUE(d.installed);
  EXPECT_EQ(d.status, packet_status::kDone);
  EXPECT_EQ(seen.command, command::kInit);
  EXPECT_EQ(seen.length, InitPacket::kSize);
  EXPECT_EQ(seen.devHlp, k.DevHlpEntry());
  EXPECT_EQ(seen.loadLine, "TESTDEV.SYS /I:C:\\NET");
  EXPECT_EQ(seen.context, k.SysInitContext().id);
  // TinyDriver does not load DS itself, so the loader must have set it to the driver's data
  // segment before the call.
  EXPECT_EQ(seen.ds, d.ds.raw);

  // The device header lies at offset 0 of the data segment. TinyDriver does not fill in the two
  // selector fields, so the values found there come from the loader.
  const Rec<DeviceHeader> header{FarPtr{0, d.ds.raw}};
  EXPECT_EQ(header.Get(m, DeviceHeader::protCodeSelector), d.cs.raw);
  EXPECT_EQ(header.Get(m, DeviceHeader::protDataSelector), d.ds.raw);
  const DeviceInfo* dev = k.FindDevice("TESTDEV$");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->cs.raw, d.cs.raw);

  // The first byte past each end faults; the last one before it does not.
  EXPECT_FALSE(FaultOf([&] { (void)m.Read8(FarPtr{0x7F, d.cs.raw}); }));
  EXPECT_EQ(FaultOf([&] { (void)m.Read8(FarPtr{0x80, d.cs.raw}); })->kind,
            FaultKind::BeyondLimit);
  EXPECT_FALSE(FaultOf([&] { (void)m.Read8(FarPtr{0x5F, d.ds.raw}); }));
  EXPECT_EQ(FaultOf([&] { (void)m.Read8(FarPtr{0x60, d.ds.raw}); })->kind,
            FaultKind::BeyondLimit);
}

TEST_F(KernelTest, FailedInitDiscardsTheDriver) {
  const LoadedDriver d = k.LoadDriver(
      TinyDriver("BADDEV$", [](Machine&, FarPtr) { return packet_status::kGeneralFailure; }),
      "BADDEV.SYS");
  EXPECT_FALSE(d.installed);
  EXPECT_EQ(d.status, packet_status::kGeneralFailure);
  EXPECT_EQ(k.FindDevice("BADDEV$"), nullptr);
  // The fault must be an invalid selector and not a limit fault: after a failed init both segments
  // are gone altogether, not merely shrunk.
  EXPECT_EQ(FaultOf([&] { (void)m.Read8(FarPtr{0, d.ds.raw}); })->kind,
            FaultKind::InvalidSelector);
  EXPECT_EQ(FaultOf([&] { m.Call(FarPtr{kStrategy, d.cs.raw}); })->kind,
            FaultKind::InvalidSelector);
}

// DosDevIOCtl from a program: the packet reaches the strategy routine with the fields at
// their offsets, and its status becomes the result.
TEST_F(KernelTest, DevIOCtlReachesTheStrategyRoutine) {
  struct Seen {
    FarPtr packet{};
    uint8_t command = 0;
    uint8_t category = 0, function = 0;
    FarPtr parameters{}, data{};
    uint16_t firstParameterWord = 0;
  } seen;
  // The strategy routine holds this variable by reference, so the loop below can choose the answer
  // to each request without loading the driver again.
  uint16_t status = 0;
  ASSERT_TRUE(k.LoadDriver(TinyDriver("TESTDEV$",
                                      [&](Machine& mm, FarPtr p) -> uint16_t {
                                        // The header is common to all packets, so the command can
                                        // be read through this view before the kind of packet is
                                        // known. The remaining fields are read only once init has
                                        // been ruled out.
                                        const Rec<IoctlPacket> r{p};
                                        seen.command = r.Sub(IoctlPacket::header)
                                                           .Get(mm, RequestHeader::command);
                                        if (seen.command == command::kInit) {
                                          const Rec<InitPacket> init{p};
                                          // Init answers with the full sizes, so both segments
                                          // keep their length.
                                          init.Set(mm, InitPacket::codeEnd, kCodeSize);
                                          init.Set(mm, InitPacket::dataEnd, kDataSize);
                                          return packet_status::kDone;
                                        }
                                        seen.packet = p;
                                        seen.category = r.Get(mm, IoctlPacket::category);
                                        seen.function = r.Get(mm, IoctlPacket::function);
                                        seen.parameters = r.Get(mm, IoctlPacket::parameters);
                                        seen.data = r.Get(mm, IoctlPacket::data);
                                        seen.firstParameterWord = mm.Read16(seen.parameters);
                                        return status;
                                      }),
                           "TESTDEV.SYS")
                  .installed);

  Context& program = m.CreateContext("program", 3);
  // The program stays the current process to the end of the test. The buffers are segments of its
  // own, so their selectors must be resolved in its table, both here and in the strategy routine.
  const ScopedContext in(m, program);
  const FarPtr name = k.NewString(program, "TESTDEV$", true);
  const FarPtr outs = k.NewSegment(program, 4, true);
  const FarPtr params = k.NewSegment(program, 14, true);
  const FarPtr data = k.NewSegment(program, 8, true);
  m.Write16(params, 0x0102);
  // `outs` has room for two words: Open puts the handle in the first and its second result in the
  // one at offset 2.
  ASSERT_EQ(dos::Open(m, k.Imports(), name, outs, outs + 2, 0, 0, open_flags::kOpenExisting,
                      open_mode::kReadWrite | open_mode::kDenyNone),
            0);
  const uint16_t handle = m.Read16(outs);

  struct Case {
    uint16_t status;
    uint16_t result;
  };
  // A plain error code is added to kWriteProtect, so the unknown command, code 3, gives
  // kWriteProtect + 3. With the device bit set, the low byte is kept under a high byte of 0xFF, so
  // 0x21 becomes 0xFF21.
  const Case cases[] = {
      {packet_status::kDone, 0},
      {packet_status::kUnknownCommand, error::kWriteProtect + 3},
      {packet_status::kGeneralFailure, error::kGeneralFailure},
      {packet_status::kError | packet_status::kDeviceError | packet_status::kDone | 0x21, 0xFF21},
  };
  for (const Case c : cases) {
    SCOPED_TRACE("packet status " + std::to_string(c.status));
    status = c.status;
    // Cleared before each request, so the checks below cannot pass on values left by the one
    // before.
    seen = Seen{};
    // The data buffer comes before the parameters and the function before the category here, while
    // the packet holds category before function and parameters before data. Distinct values make
    // any swap show up.
    EXPECT_EQ(dos::DevIOCtl(m, k.Imports(), data, params, 0x58, 0x81, handle), c.result);
    EXPECT_EQ(seen.command, command::kGenericIoctl);
    EXPECT_EQ(seen.category, 0x81);
    EXPECT_EQ(seen.function, 0x58);
    EXPECT_EQ(seen.parameters, params);
    EXPECT_EQ(seen.data, data);
    EXPECT_EQ(seen.firstParameterWord, 0x0102);  // readable in the calling process
  }
  // The packet the strategy routine got, byte for byte at the documented offsets.
  const auto requests = k.recorder().Of(Event::Kind::DeviceRequest);
  ASSERT_FALSE(requests.empty());
  // The driver also received earlier requests, such as init, so the last one recorded is taken:
  // the IOCtl of the final case.
  const std::vector<uint8_t>& bytes = requests.back().data;
  ASSERT_EQ(bytes.size(), IoctlPacket::kSize);
  EXPECT_EQ(bytes[0x02], command::kGenericIoctl);
  EXPECT_EQ(bytes[0x0D], 0x81);
  EXPECT_EQ(bytes[0x0E], 0x58);
  // Far pointers lie in the packet as offset, then selector, each low byte first: parameters fill
  // 0x0F to 0x12 and data 0x13 to 0x16.
  EXPECT_EQ(bytes[0x0F] | (bytes[0x10] << 8), params.offset);
  EXPECT_EQ(bytes[0x11] | (bytes[0x12] << 8), params.selector);
  EXPECT_EQ(bytes[0x13] | (bytes[0x14] << 8), data.offset);
  EXPECT_EQ(bytes[0x15] | (bytes[0x16] << 8), data.selector);
}

// A packet's answers are read while the packet still holds its slot: a request sent in
// the meantime gets another slot and leaves the answers alone.
TEST_F(KernelTest, PacketAnswersAreReadBeforeTheSlotIsGivenAgain) {
  uint16_t served = 0;
  k.AddHostDevice("ANSWER$", device_attribute::kCharacter, [&](Machine& mm, FarPtr p) {
    const Rec<ReadWritePacket> r{p};
    // The counter is raised before it is stored, so the first request answers 1 and the second 2.
    r.Set(mm, ReadWritePacket::count, ++served);  // each request its own answer
    r.Sub(ReadWritePacket::header).Set(mm, RequestHeader::status, packet_status::kDone);
  });
  const DeviceInfo* dev = k.FindDevice("ANSWER$");
  ASSERT_NE(dev, nullptr);
  FarPtr outer{}, inner{};
  uint16_t outerAnswer = 0, innerAnswer = 0, outerStatus = 0;
  const uint16_t status =
      k.SendPacket(*dev, command::kRead, ReadWritePacket::kSize, {}, [&](FarPtr p, uint16_t st) {
        outer = p;
        outerStatus = st;
        (void)k.SendPacket(*dev, command::kRead, ReadWritePacket::kSize, {},
                           [&](FarPtr q, uint16_t) {
                             inner = q;
                             innerAnswer = Rec<ReadWritePacket>{q}.Get(m, ReadWritePacket::count);
                           });
        // Read after the nested request on purpose: read any earlier, it would not show that the
        // outer answer survived.
        outerAnswer = Rec<ReadWritePacket>{p}.Get(m, ReadWritePacket::count);
      });
  EXPECT_EQ(status, packet_status::kDone);
  EXPECT_EQ(outerStatus, packet_status::kDone);
  EXPECT_NE(inner, outer);
  EXPECT_EQ(outerAnswer, 1);
  EXPECT_EQ(innerAnswer, 2);
}

// One mapping from packet status to error number serves every service that sends packets.
TEST(PacketStatus, GivesTheErrorNumberOfTheService) {
  struct Case {
    const char* name;
    uint16_t status;
    uint16_t error;
  };
  constexpr uint16_t kError = packet_status::kError;
  constexpr uint16_t kDeviceError = packet_status::kDeviceError;
  constexpr uint16_t kDone = packet_status::kDone;
  // Without the error bit the result is 0, whatever the other bits say. With it, the device bit
  // gives 0xFF00 plus the whole low byte; otherwise the low byte, capped at 15, is added to
  // kWriteProtect. So code 0x13, which is 19, counts as 15 in the plain case but gives 0xFF13 when
  // device-defined.
  const Case cases[] = {
      {"done", kDone, 0},
      {"not even done", 0x0000, 0},
      {"a code without the error bit", kDone | 0x0C, 0},
      {"the device bit without the error bit", kDeviceError | kDone | 0x05, 0},
      {"code 0", kError | kDone, error::kWriteProtect},
      {"unknown command", packet_status::kUnknownCommand, error::kWriteProtect + 3},
      {"general failure", packet_status::kGeneralFailure, error::kGeneralFailure},
      {"without the done bit", kError | 0x0C, error::kGeneralFailure},
      {"bits 9 to 13 are no part of the code", kError | 0x3E00 | kDone | 0x0C,
       error::kGeneralFailure},
      {"code 15, the last of its own", kError | kDone | 0x0F, error::kWriteProtect + 15},
      {"codes above 15 count as 15", kError | kDone | 0x13, error::kWriteProtect + 15},
      {"code 0xFF", kError | kDone | 0xFF, error::kWriteProtect + 15},
      {"device-defined", kError | kDeviceError | kDone | 0x05, 0xFF05},
      {"device-defined codes are not cut to 15", kError | kDeviceError | 0x13, 0xFF13},
      {"device-defined 0xFF", kError | kDeviceError | kDone | 0xFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOfPacketStatus(c.status), c.error);
  }
}

}  // namespace
}  // namespace quillor::platform
