// The initialization sequence as the platform runs it at system start: the start-up
// messages, the kept DevHlp entry, the arena, the "/I:" option of the load line, the loader,
// the vector records, and the two boundaries; what each failure shows and leaves.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/image_records.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "kernel/packets.h"
#include "report/message_state.h"
#include "support/faults.h"
#include "support/initialized_manager.h"

namespace quillor {
namespace {

using driver::ManagerData;
using driver::RoutineId;
using platform::FarPtr;
using platform::ProtectionFault;
using platform::Service;
using testing::FaultOf;
using testing::InitializedManager;
using testing::NumberArg;

constexpr uint16_t kDone = platform::packet_status::kDone;
constexpr uint16_t kFailed = platform::packet_status::kGeneralFailure;
const std::string kIni = "[KESTREL]\nDRIVERNAME = KESTREL$\n";

// ---- the failure table ---------------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::string loadLine;
  bool withFile;  // C:\NET\PROTOCOL.INI exists
  std::optional<Service> failing;  // the first call of this service fails
  std::vector<uint16_t> messages;
  bool loaderCalled;
};

// Every row: the messages shown, the packet's answer, and what stays of the driver.
TEST(InitializeFailures, EachRowShowsItsMessagesAndLeavesNothingOfTheDriver) {
  const std::vector<FailureCase> cases = {
      {"AllocPhys fails", "QUILLOR.SYS /I:C:\\NET", true, Service::AllocPhys, {49, 1, 49, 12},
       false},
      {"a bad option", "QUILLOR.SYS -I:C:\\NET", true, std::nullopt, {49, 1, 49, 10}, false},
      {"the loader fails", "QUILLOR.SYS /I:C:\\NET", false, std::nullopt, {49, 1, 49, 3}, true},
      {"none of these", "QUILLOR.SYS /I:C:\\NET", true, std::nullopt, {49, 1, 49}, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    InitializedManager b;
    if (c.withFile) b.Put("NET/PROTOCOL.INI", kIni);
    if (c.failing) b.k.FailAt(*c.failing, 1);
    const auto& d = b.Load(c.loadLine);
    const bool ok = c.messages.size() == 3;

    EXPECT_EQ(b.Messages(), c.messages);
    // The messages of the sequence itself carry no insertions.
    for (const auto& r : b.device.Requests()) {
      EXPECT_TRUE(r.insertionTable.IsNull());
      EXPECT_EQ(r.insertionCount, 0);
    }
    EXPECT_EQ(d.status, ok ? kDone : kFailed);
    EXPECT_EQ(d.installed, ok);
    EXPECT_EQ(d.unitCount, 0);
    EXPECT_EQ(d.codeEnd, ok ? driver::kCodeEnd : 0);
    EXPECT_EQ(d.dataEnd, ok ? driver::kDataEnd : 0);
    EXPECT_EQ(b.LoaderOpens().size(), c.loaderCalled ? 1u : 0u);

    // The arena was asked for once: 64000 bytes above the first megabyte.
    const auto alloc = b.CallsOf(Service::AllocPhys);
    ASSERT_EQ(alloc.size(), 1u);
    EXPECT_EQ(NumberArg(alloc[0], "size"), config::kArenaSize);
    EXPECT_EQ(NumberArg(alloc[0], "below"), 0);

    // The vector records are set up only after the configuration was read.
    if (!ok) {
      const uint16_t vectors = ManagerData::vectors.offset;
      EXPECT_EQ(b.Answered(vectors, vector::VectorState::records),
                b.InFile(vectors, vector::VectorState::records));
    }

    if (!ok) {
      // Nothing of the driver stays: no device, no memory, no selector.
      EXPECT_EQ(b.k.FindDevice("QUILLOR$"), nullptr);
      EXPECT_FALSE(b.m.IsAllocated(d.codePhys));
      EXPECT_FALSE(b.m.IsAllocated(d.dataPhys));
      EXPECT_TRUE(FaultOf([&] { (void)b.m.Read8(FarPtr{0, d.ds.raw}); }));
      EXPECT_TRUE(FaultOf([&] { b.m.Call(FarPtr{driver::OffsetOf(RoutineId::Strategy), d.cs.raw}); }));
    } else {
      EXPECT_NE(b.k.FindDevice("QUILLOR$"), nullptr);
    }
  }
}

// Message 12 is the allocation's own: a loader that fails to read shows it, the sequence
// adds nothing after the loader's messages.
TEST(InitializeFailures, LoaderFailureAddsNoMessageOfItsOwn) {
  InitializedManager b;
  b.Put("NET/PROTOCOL.INI", kIni);
  b.k.FailAt(Service::DosRead, 1);
  EXPECT_EQ(b.Load("QUILLOR.SYS /I:C:\\NET").status, kFailed);
  EXPECT_EQ(b.Messages(), (std::vector<uint16_t>{49, 1, 49, 12}));
}

// After success the kept DevHlp entry and the arena are in the resident data.
TEST(InitializeSuccess, KeepsTheDevHlpEntryAndTheArena) {
  InitializedManager b;
  b.Put("NET/PROTOCOL.INI", kIni);
  const auto& d = b.Load("QUILLOR.SYS /I:C:\\NET");
  ASSERT_TRUE(d.installed);
  const platform::Rec<ManagerData> data{FarPtr{0, d.ds.raw}};
  platform::ScopedContext in(b.m, b.k.SysInitContext());
  EXPECT_EQ(data.Sub(ManagerData::linkage).Get(b.m, driver::KernelLinkage::devHlp), b.k.DevHlpEntry());
  const uint32_t arena = data.Sub(ManagerData::image).Get(b.m, config::ImageState::arenaAddress);
  EXPECT_GE(arena, platform::kFirstMegabyte);
  EXPECT_EQ(b.m.BlockSize(arena), config::kArenaSize);
  EXPECT_FALSE(data.Sub(ManagerData::image).Get(b.m, config::ImageState::imageHead).IsNull());
}

// ---- the "/I:" option ----------------------------------------------------------------------

struct ScanCase {
  const char* name;
  std::string loadLine;
  std::optional<std::string> configPath;  // none: a bad option
};

// ConfigPath as the scan leaves it, byte for byte: the text taken, then zeros.
TEST(InitializeLoadLine, OptionGivesConfigPath) {
  const std::string path300(300, 'p');
  const std::string path260(260, 'q');
  const std::vector<ScanCase> cases = {
      {"the file name alone", "QUILLOR.SYS", ""},
      {"blanks after the file name", "QUILLOR.SYS   ", ""},
      {"the file name and LF", "QUILLOR.SYS\n", ""},
      {"blanks and LF", "QUILLOR.SYS  \n", ""},
      {"a directory before the file name", "C:\\NETCFG\\QUILLOR.SYS /I:C:\\NETCFG", "C:\\NETCFG"},
      {"/i: in lower case", "QUILLOR.SYS /i:D:\\NET", "D:\\NET"},
      {"/I: in upper case", "QUILLOR.SYS /I:D:\\NET", "D:\\NET"},
      {"several blanks before the option", "QUILLOR.SYS     /I:D:\\NET", "D:\\NET"},
      {"a TAB is no separator", "QUILLOR.SYS\t/I:D:\\NET", ""},
      {"a further option is taken too", "QUILLOR.SYS /I:D:\\NET /Q", "D:\\NET /Q"},
      {"a leading blank is kept", "QUILLOR.SYS /I: D:\\NET", " D:\\NET"},
      {"/I: at the end of the line", "QUILLOR.SYS /I:", ""},
      {"an LF ends the path and stays", "QUILLOR.SYS /I:D:\\NET\nX", "D:\\NET\n"},
      {"a CR is copied, the LF ends", "QUILLOR.SYS /I:D:\\NET\r\nX", "D:\\NET\r\n"},
      {"300 characters keep 260", "QUILLOR.SYS /I:" + path300, path300.substr(0, 260)},
      {"exactly 260 characters", "QUILLOR.SYS /I:" + path260, path260},
      {"/X:", "QUILLOR.SYS /X:D:\\NET", std::nullopt},
      {"-I:", "QUILLOR.SYS -I:D:\\NET", std::nullopt},
      {"/I without a colon", "QUILLOR.SYS /I D:\\NET", std::nullopt},
      {"I: without a slash", "QUILLOR.SYS I:D:\\NET", std::nullopt},
      {"a lone slash", "QUILLOR.SYS /", std::nullopt},
      {"a blank, then CR LF", "QUILLOR.SYS \r\n", std::nullopt},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    InitializedManager b;
    const auto& d = b.Load(c.loadLine);
    const auto path = b.Answered(ManagerData::init.offset, config::InitState::configPath);
    if (!c.configPath) {
      EXPECT_EQ(b.Messages(), (std::vector<uint16_t>{49, 1, 49, 10}));
      EXPECT_TRUE(b.LoaderOpens().empty());
      EXPECT_EQ(path[0], 0);
      EXPECT_EQ(d.status, kFailed);
      continue;
    }
    std::vector<uint8_t> expected(c.configPath->begin(), c.configPath->end());
    expected.resize(config::kConfigPathSize, 0);
    EXPECT_EQ(path, expected);
    // The loader ran: it opened a file, or refused a name too long to compose (message 3).
    EXPECT_TRUE(b.LoaderOpens().size() == 1 || b.Messages() == (std::vector<uint16_t>{49, 1, 49, 3}));
    EXPECT_NE(b.Messages().back(), 10);
  }
}

// An empty ConfigPath makes the loader read the default location.
TEST(InitializeLoadLine, NoDirectoryReadsTheDefaultLocation) {
  for (const char* line : {"QUILLOR.SYS", "QUILLOR.SYS   ", "QUILLOR.SYS\t/I:C:\\NET", "QUILLOR.SYS /I:"}) {
    SCOPED_TRACE(line);
    InitializedManager b;
    b.Put("TARVIK/PROTOCOL.INI", kIni);
    EXPECT_TRUE(b.Load(line).installed);
    ASSERT_EQ(b.LoaderOpens().size(), 1u);
    EXPECT_EQ(testing::TextArg(b.LoaderOpens()[0], "fileName"), "\\TARVIK\\PROTOCOL.INI");
  }
}

// ---- the boundaries --------------------------------------------------------------------------

// After success everything behind the two ends is gone: the initialization-only routines
// cannot be entered, the version text and the initialization data cannot be read. The
// last resident byte of each stays.
TEST(InitializeBoundaries, AccessBehindTheEndsFaultsAfterSuccess) {
  InitializedManager b;
  b.Put("TARVIK/PROTOCOL.INI", kIni);
  const auto& d = b.Load("QUILLOR.SYS");
  ASSERT_TRUE(d.installed);
  EXPECT_EQ(d.codeEnd, driver::OffsetOf(RoutineId::Initialize));
  EXPECT_EQ(d.dataEnd, ManagerData::stubTable.offset);

  platform::ScopedContext in(b.m, b.k.SysInitContext());
  {
  const platform::ScopedSegments restore(b.m);
  b.m.JumpFar(FarPtr{0, d.cs.raw});
  for (RoutineId r : {RoutineId::Initialize, RoutineId::AllocateArena, RoutineId::ScanLoadLine,
                      RoutineId::InitVectorRecords, RoutineId::LoadConfigFile,
                      RoutineId::ParseConfigText, RoutineId::ParseValues, RoutineId::ImageAlloc,
                      RoutineId::Texts}) {
    SCOPED_TRACE(static_cast<int>(r));
    const auto fault = FaultOf([&] { driver::Enter(b.m, r); });
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, platform::FaultKind::BeyondLimit);
  }
  for (RoutineId r : {RoutineId::Strategy, RoutineId::ManagerEntry, RoutineId::GetManagerInfo,
                      RoutineId::ReleaseConfigImage, RoutineId::ShowMessage,
                      RoutineId::VectorStubs}) {
    SCOPED_TRACE(static_cast<int>(r));
    EXPECT_FALSE(FaultOf([&] { driver::Enter(b.m, r); }));
  }
  }

  struct Place {
    const char* name;
    uint16_t offset;
  };
  for (const Place p : {Place{"the stub table", ManagerData::stubTable.offset},
                        Place{"ConfigPath", ManagerData::init.offset},
                        Place{"the parser's state", ManagerData::parser.offset},
                        Place{"the loader's state", ManagerData::loader.offset},
                        Place{"\"VECTOR\"", ManagerData::vectorName.offset},
                        Place{"the default path", ManagerData::defaultPath.offset},
                        Place{"\"PROTOCOL.INI\"", ManagerData::iniName.offset}}) {
    SCOPED_TRACE(p.name);
    const auto fault = FaultOf([&] { (void)b.m.Read8(FarPtr{p.offset, d.ds.raw}); });
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, platform::FaultKind::BeyondLimit);
  }
  EXPECT_FALSE(FaultOf([&] { (void)b.m.Read8(FarPtr{static_cast<uint16_t>(driver::kDataEnd - 1), d.ds.raw}); }));
  EXPECT_FALSE(FaultOf([&] { (void)b.m.Read8(FarPtr{static_cast<uint16_t>(driver::kCodeEnd - 1), d.cs.raw}); }));
}

// A failed initialization keeps nothing of the driver but leaves the arena it allocated:
// no failure path frees it, and the platform reclaims only the driver's own segments.
TEST(InitializeBoundaries, FailureAfterTheAllocationLeavesTheArena) {
  InitializedManager b;
  const auto& d = b.Load("QUILLOR.SYS /I:C:\\NOWHERE");
  ASSERT_FALSE(d.installed);
  const auto alloc = b.CallsOf(Service::AllocPhys);
  ASSERT_EQ(alloc.size(), 1u);
  const auto arena = static_cast<uint32_t>(NumberArg(alloc[0], "address").value());
  EXPECT_TRUE(b.m.IsAllocated(arena));
  EXPECT_TRUE(b.CallsOf(Service::FreePhys).empty());
}

}  // namespace
}  // namespace quillor
