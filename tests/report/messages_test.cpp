// Message reporting: what reaches the logging device, the console and "morvane.log" for
// every combination of sinks, the service calls made on the way, and the texts of the
// shipped message file.
#include "report/messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/logging_device.h"
#include "machine/record.h"
#include "report/message_state.h"
#include "support/code_segment.h"
#include "support/file_size_limit.h"
#include "support/loaded_manager.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using platform::FarPtr;
using platform::Machine;
using platform::Rec;
using platform::Service;
using report::LogRequest;
using report::MessageState;

constexpr std::string_view kEarlierText = "KVD0003E: an earlier boot\r\n";

// ---- the bench -------------------------------------------------------------------------------

// The manager loaded on a machine whose drive C: is a fresh host directory, the current
// drive, where the message file and the log are looked for. Everything recorded while the
// bench was set up is cleared by Start().
struct ManagerWithFreshDrive {
  testing::TempDir dir{"messages"};
  testing::LoadedManager mm;
  std::optional<platform::LoggingDevice> device;

  ManagerWithFreshDrive() {
    mm.k.MapDrive('C', dir.path());
    mm.k.SetCurrentDrive('C');
  }

  [[nodiscard]] fs::path LogPath() const { return dir.path() / "morvane.log"; }

  void ShipMessageFile() {
    fs::copy_file(fs::path(QUILLOR_SOURCE_DIR) / "data" / "kvd.msg", dir.path() / "kvd.msg");
  }
  void CreateLog(std::string_view content) { testing::WriteHostFile(LogPath(), std::string(content)); }
  void MakeLogReadOnly() {
    fs::permissions(LogPath(),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  // Another process holds the log open and lets nobody else write it.
  void LockLog() {
    platform::Context& holder = mm.m.CreateContext("holder", 3);
    platform::ScopedContext in(mm.m, holder);
    const FarPtr name = mm.k.NewString(holder, "morvane.log", true);
    const FarPtr words = mm.k.NewSegment(holder, 4, true);
    ASSERT_EQ(platform::dos::Open(mm.m, mm.k.Imports(), name, words, words + 2, 0, 0, 1,
                                  0x0020 /* read, deny write */),
              0);
  }
  // The log is another name of a file outside the drive.
  void LinkLogOutside(const fs::path& outsideFile) {
    testing::WriteHostFile(outsideFile, std::string(kEarlierText));
    fs::create_hard_link(outsideFile, LogPath());
  }
  void InstallDevice() { device.emplace(mm.k); }
  void Start() { mm.k.recorder().Clear(); }

  // The insertion strings in the system-initialization process's memory, as the loader
  // passes them; the address of their table.
  FarPtr Insertions(const std::vector<std::string>& strings) {
    platform::Context& ctx = mm.k.SysInitContext();
    platform::ScopedContext in(mm.m, ctx);
    const FarPtr table = mm.k.NewSegment(ctx, static_cast<uint16_t>(4 * strings.size()), true);
    for (std::size_t i = 0; i < strings.size(); ++i)
      mm.m.WriteFar(table + static_cast<uint32_t>(4 * i), mm.k.NewString(ctx, strings[i], true));
    return table;
  }

  void Show(uint16_t number, FarPtr table = {}, uint16_t count = 0) {
    mm.DuringInit([&] { report::ShowMessage(mm.m, number, table, count); });
  }

  [[nodiscard]] std::string Console() { return mm.k.recorder().Console(); }
  [[nodiscard]] std::vector<Service> Calls() {
    std::vector<Service> out;
    for (const auto& e : mm.k.recorder().Of(platform::Event::Kind::ServiceCall))
      out.push_back(e.service);
    return out;
  }
  // Every handle opened was closed once: as many closes as successful opens, and each close
  // named a handle that was open.
  void ExpectEveryOpenClosedOnce() {
    const auto& r = mm.k.recorder();
    std::size_t opened = 0;
    for (const auto& e : r.CallsOf(Service::DosOpen)) opened += e.result == 0 ? 1 : 0;
    const auto closes = r.CallsOf(Service::DosClose);
    EXPECT_EQ(closes.size(), opened);
    for (const auto& e : closes) EXPECT_EQ(e.result, 0) << e.detail;
  }

  // Addresses in the manager's segments as ShowMessage uses them during initialization.
  [[nodiscard]] Rec<MessageState> State() const {
    return Rec<MessageState>{FarPtr{driver::ManagerData::messages.offset, mm.initDs.raw}};
  }
};

std::string Calls(const std::vector<Service>& calls) {
  std::string out;
  for (Service s : calls) out += std::string(out.empty() ? "" : " ") + platform::ServiceName(s);
  return out;
}

constexpr std::string_view kCrLf = "\r\n";
const std::string kNoRoom =
    "KVD0255E: No room in the configuration image for keyword NETADDRESS\r\n";
const std::string kNotInFile = "SYS0317: Message 300 is not in the message file kvd.msg.\r\n";
std::string NoFile(uint16_t number) {
  return "SYS0318: The message file kvd.msg was not found or cannot be read; message " +
         std::to_string(number) + " cannot be shown.\r\n";
}
const std::string kEarlier(kEarlierText);

// ---- the sinks ---------------------------------------------------------------------------------

enum class DeviceSink { Present, Absent, Refusing };
enum class LogSink { Present, Absent, ReadOnly, Locked, HardLinked, Full };

// Every combination of the sinks: device, log, message file, known or unknown number. The
// console always gets what retrieval gave back; the device gets the request whenever it
// exists (refusing or not); the log gains the text after what it held only when it exists
// and may be written, and keeps what it held when the write fails.
TEST(ShowMessageSinks, EachSinkGetsTheMessageIndependentlyOfTheOthers) {
  const std::vector<std::pair<const char*, DeviceSink>> devices = {
      {"device present", DeviceSink::Present},
      {"device absent", DeviceSink::Absent},
      {"device refusing", DeviceSink::Refusing}};
  const std::vector<std::pair<const char*, LogSink>> logs = {{"log present", LogSink::Present},
                                                             {"log absent", LogSink::Absent},
                                                             {"log read-only", LogSink::ReadOnly},
                                                             {"log locked", LogSink::Locked},
                                                             {"log hard-linked", LogSink::HardLinked},
                                                             {"log on a full disk", LogSink::Full}};
  const std::vector<std::pair<const char*, bool>> files = {{"message file", true},
                                                           {"no message file", false}};
  const std::vector<std::pair<const char*, uint16_t>> numbers = {{"known number", 255},
                                                                 {"unknown number", 300}};
  for (const auto& [deviceName, deviceSink] : devices)
    for (const auto& [logName, logSink] : logs)
      for (const auto& [fileName, withFile] : files)
        for (const auto& [numberName, number] : numbers) {
          SCOPED_TRACE(std::string(deviceName) + ", " + logName + ", " + fileName + ", " +
                       numberName);
          ManagerWithFreshDrive b;
          ASSERT_TRUE(b.mm.driver.installed);
          if (deviceSink != DeviceSink::Absent) b.InstallDevice();
          if (deviceSink == DeviceSink::Refusing) b.device->Refuse();
          const testing::TempDir outside("messages-outside");
          if (logSink == LogSink::HardLinked) {
            b.LinkLogOutside(outside.path() / "other.log");
          } else if (logSink != LogSink::Absent) {
            b.CreateLog(kEarlier);
          }
          if (logSink == LogSink::ReadOnly) b.MakeLogReadOnly();
          if (logSink == LogSink::Locked) b.LockLog();
          if (withFile) b.ShipMessageFile();
          const FarPtr table = b.Insertions({"NETADDRESS"});
          b.Start();

          if (logSink == LogSink::Full) {
            const testing::FileSizeLimit full(kEarlier.size() + 4);
            ASSERT_TRUE(full.Set());
            b.Show(number, table, 1);
          } else {
            b.Show(number, table, 1);
          }

          const std::string text = !withFile       ? NoFile(number)
                                   : number == 255 ? kNoRoom
                                                   : kNotInFile;
          EXPECT_EQ(b.Console(), text);

          if (deviceSink == DeviceSink::Absent) {
            EXPECT_EQ(b.mm.k.FindDevice("dessik$$"), nullptr);
          } else {
            ASSERT_EQ(b.device->Requests().size(), 1u);
            const platform::LoggedRequest& r = b.device->Requests()[0];
            EXPECT_EQ(r.messageNumber, number);
            EXPECT_EQ(r.component, "quillor$");
            EXPECT_EQ(r.messageFile, "kvd.msg");
            EXPECT_EQ(r.insertionTable, table);
            EXPECT_EQ(r.insertions, (std::vector<std::optional<std::string>>{"NETADDRESS"}));
            EXPECT_EQ(r.refused, deviceSink == DeviceSink::Refusing);
          }

          switch (logSink) {
            case LogSink::Present:
              EXPECT_EQ(testing::ReadHostFile(b.LogPath()), kEarlier + text);
              break;
            case LogSink::Absent:
              EXPECT_FALSE(fs::exists(b.LogPath()));
              break;
            case LogSink::ReadOnly:
            case LogSink::Locked:
            case LogSink::Full:
              EXPECT_EQ(testing::ReadHostFile(b.LogPath()), kEarlier);
              break;
            case LogSink::HardLinked:
              EXPECT_EQ(testing::ReadHostFile(outside.path() / "other.log"), kEarlier);
              break;
          }
          if (logSink == LogSink::Full) {
            const auto writes = b.mm.k.recorder().CallsOf(Service::DosWrite);
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].result, platform::error::kWriteFault);
          }

          // The order of the calls: the logging request, retrieval, the console, the log.
          std::vector<Service> expected = {Service::DosOpen};
          if (deviceSink != DeviceSink::Absent)
            expected.insert(expected.end(), {Service::DosDevIOCtl, Service::DosClose});
          expected.insert(expected.end(),
                          {Service::DosGetMessage, Service::DosPutMessage, Service::DosOpen});
          if (logSink == LogSink::Present || logSink == LogSink::Full)
            expected.insert(expected.end(),
                            {Service::DosChgFilePtr, Service::DosWrite, Service::DosClose});
          EXPECT_EQ(Calls(b.Calls()), Calls(expected));
          b.ExpectEveryOpenClosedOnce();
        }
}

// ---- the log keeps what it held ----------------------------------------------------------------

TEST(ShowMessageLog, KeepsWhatTheFileHeldByteForByteAndAddsEachTextOnceInOrder) {
  ManagerWithFreshDrive b;
  b.ShipMessageFile();
  // Bytes of every kind, no line end at the end, longer than one message buffer.
  std::string held = "first line\r\nsecond line without its end";
  held.push_back('\0');
  held += "\xFF\x1A\n";
  held += std::string(300, 'x');
  b.CreateLog(held);
  b.Start();

  b.Show(49);
  b.Show(1);
  b.Show(49);
  b.Show(3);

  const std::string separator =
      "------------------------------------------------------------------------\r\n";
  const std::string banner = "QUILLOR$ Network Configuration and Binding Manager, Version 1.00\r\n";
  const std::string shown =
      separator + banner + separator + "KVD0003E: PROTOCOL.INI file open failure\r\n";
  EXPECT_EQ(b.Console(), shown);
  EXPECT_EQ(testing::ReadHostFile(b.LogPath()), held + shown);
  EXPECT_EQ(b.mm.k.recorder().CallsOf(Service::DosWrite).size(), 4u);
}

TEST(ShowMessageLog, AnEmptyLogGetsTheTextsFromItsStart) {
  ManagerWithFreshDrive b;
  b.ShipMessageFile();
  b.CreateLog("");
  b.Start();
  b.Show(10);
  b.Show(12);
  EXPECT_EQ(testing::ReadHostFile(b.LogPath()),
            "KVD0010E: Invalid option\r\nKVD0012E: Initialization failure\r\n");
}

// ---- the shipped message file ------------------------------------------------------------------

// Each shipped text reaches the console and the log exactly, followed by CR LF. The texts of
// 2 to 12 hold no insertion place: an insertion given with them reaches the logging device
// but leaves the text as it is.
TEST(ShowMessageTexts, ShippedTextsReachConsoleAndLogWithCrLf) {
  struct Case {
    uint16_t number;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1, "QUILLOR$ Network Configuration and Binding Manager, Version 1.00"},
      {2, "KVD0002E: PROTOCOL.INI file read error"},
      {3, "KVD0003E: PROTOCOL.INI file open failure"},
      {4, "KVD0004E: A parameter does not belong to any logical module"},
      {5, "KVD0005E: Not enough memory for PROTOCOL.INI image"},
      {6, "KVD0006E: Integer overflow in PROTOCOL.INI parameter"},
      {7, "KVD0007E: Invalid hex digit in PROTOCOL.INI file"},
      {8, "KVD0008E: Invalid decimal digit in PROTOCOL.INI file"},
      {9, "KVD0009E: String parameter missing end quote in PROTOCOL.INI file"},
      {10, "KVD0010E: Invalid option"},
      {11, "KVD0011E: Equal sign missing between keyword and value"},
      {12, "KVD0012E: Initialization failure"},
      {49, "------------------------------------------------------------------------"},
      {255, "KVD0255E: No room in the configuration image for keyword DRIVERNAME"},
  };
  ManagerWithFreshDrive b;
  b.ShipMessageFile();
  b.CreateLog("");
  b.InstallDevice();
  const FarPtr table = b.Insertions({"DRIVERNAME"});
  std::string log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    b.Start();
    b.Show(c.number, table, 1);
    EXPECT_EQ(b.Console(), c.text + std::string(kCrLf));
    log += c.text + std::string(kCrLf);
    EXPECT_EQ(b.device->Requests().back().insertions,
              (std::vector<std::optional<std::string>>{"DRIVERNAME"}));
  }
  EXPECT_EQ(testing::ReadHostFile(b.LogPath()), log);
}

// ---- what the services are given --------------------------------------------------------------

// Stands between the manager and DosGetMessage: its import fixup is pointed at a routine
// that notes the arguments and hands the same frame on to the platform's routine.
struct RetrievalSpy {
  struct Seen {
    FarPtr table;
    uint16_t count;
    FarPtr buffer;
    uint16_t bufferSize;
    uint16_t number;
    FarPtr file;
    FarPtr length;
  };
  std::vector<Seen> seen;

  void Install(testing::LoadedManager& mm) {
    const FarPtr real = mm.k.Imports()[platform::DosCall::GetMessage];
    const platform::Selector cs =
        testing::CodeSegment(mm.m,
                             {{0, [this, real](Machine& m) {
                                 seen.push_back(Seen{m.ArgFar(18), m.Arg16(16), m.ArgFar(12),
                                                     m.Arg16(10), m.Arg16(8), m.ArgFar(4),
                                                     m.ArgFar(0)});
                                 m.HandOver(real);
                               }}},
                             0, 16);
    const uint32_t raw = FarPtr{0, cs.raw}.Raw();
    const uint8_t bytes[4] = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8),
                              static_cast<uint8_t>(raw >> 16), static_cast<uint8_t>(raw >> 24)};
    mm.m.PhysWrite(mm.driver.codePhys + driver::OffsetOf(driver::RoutineId::Imports) +
                       4 * static_cast<uint16_t>(platform::DosCall::GetMessage),
                   bytes, 4);
  }
};

struct ShowMessageCalls : ::testing::Test {
  ManagerWithFreshDrive b;
  RetrievalSpy spy;
  void SetUp() override {
    ASSERT_TRUE(b.mm.driver.installed);
    b.ShipMessageFile();
    b.CreateLog("");
    b.InstallDevice();
    spy.Install(b.mm);
    b.Start();
  }
};

// The insertion table and count reach the device and retrieval unchanged, strings with
// blanks and percent signs included, and retrieval puts them in place.
TEST_F(ShowMessageCalls, InsertionsReachTheDeviceAndRetrievalUnchanged) {
  b.mm.k.AddBoundMessage(900, "<%1|%2|%3>");
  const std::vector<std::string> strings = {"ETHER01", "two  words ", "100%1"};
  const FarPtr table = b.Insertions(strings);
  b.Start();
  b.Show(900, table, 3);

  ASSERT_EQ(spy.seen.size(), 1u);
  EXPECT_EQ(spy.seen[0].table, table);
  EXPECT_EQ(spy.seen[0].count, 3);
  EXPECT_EQ(spy.seen[0].number, 900);
  ASSERT_EQ(b.device->Requests().size(), 1u);
  const platform::LoggedRequest& r = b.device->Requests()[0];
  EXPECT_EQ(r.insertionTable, table);
  EXPECT_EQ(r.insertionCount, 3);
  EXPECT_EQ(r.insertions,
            (std::vector<std::optional<std::string>>(strings.begin(), strings.end())));
  EXPECT_EQ(b.Console(), "<ETHER01|two  words |100%1>\r\n");
  EXPECT_EQ(testing::ReadHostFile(b.LogPath()), "<ETHER01|two  words |100%1>\r\n");
}

// A call without insertions passes a null table and a count of 0 to both, also right after
// a call that had some.
TEST_F(ShowMessageCalls, NoInsertionsPassANullTableAndCountZero) {
  b.Show(255, b.Insertions({"NETADDRESS"}), 1);
  b.Show(3);

  ASSERT_EQ(spy.seen.size(), 2u);
  EXPECT_TRUE(spy.seen[1].table.IsNull());
  EXPECT_EQ(spy.seen[1].count, 0);
  ASSERT_EQ(b.device->Requests().size(), 2u);
  EXPECT_TRUE(b.device->Requests()[1].insertionTable.IsNull());
  EXPECT_EQ(b.device->Requests()[1].insertionCount, 0);
  EXPECT_TRUE(b.device->Requests()[1].insertions.empty());
  EXPECT_EQ(b.Console(), kNoRoom + "KVD0003E: PROTOCOL.INI file open failure\r\n");
}

// The logging request is the LogRequest of the data segment with its 6-byte data area;
// retrieval gets the shared buffer of 256 bytes and the last word of the version text.
TEST_F(ShowMessageCalls, TheRequestAndRetrievalUseTheManagersOwnStorage) {
  b.Show(12);

  const Rec<MessageState> s = b.State();
  ASSERT_EQ(b.device->Requests().size(), 1u);
  const platform::LoggedRequest& r = b.device->Requests()[0];
  EXPECT_EQ(r.parameters, s.Sub(MessageState::logRequest).ptr);
  EXPECT_EQ(r.data, s.Addr(MessageState::dataArea));
  EXPECT_EQ(r.reserved10, 0);
  EXPECT_EQ(r.reserved12, 0);
  EXPECT_EQ(r.context, b.mm.k.SysInitContext().id);

  ASSERT_EQ(spy.seen.size(), 1u);
  EXPECT_EQ(spy.seen[0].buffer, s.Addr(MessageState::buffer));
  EXPECT_EQ(spy.seen[0].bufferSize, 256);
  EXPECT_EQ(spy.seen[0].length, s.Addr(MessageState::length));
  EXPECT_EQ(spy.seen[0].file,
            (FarPtr{static_cast<uint16_t>(driver::OffsetOf(driver::RoutineId::Texts) +
                                          driver::kMessageFileWordOffset),
                    b.mm.initCs.raw}));
  const std::string version(driver::kVersionText);
  EXPECT_EQ(version.substr(version.rfind(' ') + 1), "kvd.msg");
  EXPECT_EQ(version.size() - 7, driver::kMessageFileWordOffset);

  const auto retrievals = b.mm.k.recorder().CallsOf(Service::DosGetMessage);
  ASSERT_EQ(retrievals.size(), 1u);
  EXPECT_EQ(retrievals[0].detail, "message 12 file kvd.msg");
  const auto opens = b.mm.k.recorder().CallsOf(Service::DosOpen);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].detail, "dessik$$");
  EXPECT_EQ(opens[1].detail, "morvane.log");
}

// ---- a failing service stops nothing after it ---------------------------------------------------

// Each service call of one ShowMessage fails in turn. What depends on the failed call is
// skipped; every later sink still gets the message, and every handle opened is closed.
// Before it, message 2 was shown, so a text left in the buffer would show up again.
TEST(ShowMessageFailures, EachFailingCallStopsOnlyWhatDependsOnIt) {
  const std::string earlier = "KVD0002E: PROTOCOL.INI file read error\r\n";
  const std::string text = "KVD0003E: PROTOCOL.INI file open failure\r\n";
  using S = Service;
  struct Case {
    const char* name;
    Service service;
    uint32_t nth;
    std::vector<Service> calls;
    bool requestLogged;
    bool consoleShown;
    bool logWritten;
    bool closesBalance;
  };
  const std::vector<Case> cases = {
      {.name = "device open fails",
       .service = S::DosOpen,
       .nth = 1,
       .calls = {S::DosOpen, S::DosGetMessage, S::DosPutMessage, S::DosOpen, S::DosChgFilePtr,
                 S::DosWrite, S::DosClose},
       .requestLogged = false,
       .consoleShown = true,
       .logWritten = true,
       .closesBalance = true},
      {.name = "logging request fails",
       .service = S::DosDevIOCtl,
       .nth = 1,
       .calls = {S::DosOpen, S::DosDevIOCtl, S::DosClose, S::DosGetMessage, S::DosPutMessage,
                 S::DosOpen, S::DosChgFilePtr, S::DosWrite, S::DosClose},
       .requestLogged = false,
       .consoleShown = true,
       .logWritten = true,
       .closesBalance = true},
      {.name = "device close fails",
       .service = S::DosClose,
       .nth = 1,
       .calls = {S::DosOpen, S::DosDevIOCtl, S::DosClose, S::DosGetMessage, S::DosPutMessage,
                 S::DosOpen, S::DosChgFilePtr, S::DosWrite, S::DosClose},
       .requestLogged = true,
       .consoleShown = true,
       .logWritten = true,
       .closesBalance = false},
      {.name = "retrieval fails and gives back nothing",
       .service = S::DosGetMessage,
       .nth = 1,
       .calls = {S::DosOpen, S::DosDevIOCtl, S::DosClose, S::DosGetMessage, S::DosPutMessage,
                 S::DosOpen, S::DosChgFilePtr, S::DosWrite, S::DosClose},
       .requestLogged = true,
       .consoleShown = false,
       .logWritten = false,
       .closesBalance = true},
      {.name = "console fails",
       .service = S::DosPutMessage,
       .nth = 1,
       .calls = {S::DosOpen, S::DosDevIOCtl, S::DosClose, S::DosGetMessage, S::DosPutMessage,
                 S::DosOpen, S::DosChgFilePtr, S::DosWrite, S::DosClose},
       .requestLogged = true,
       .consoleShown = false,
       .logWritten = true,
       .closesBalance = true},
      {.name = "log open fails",
       .service = S::DosOpen,
       .nth = 2,
       .calls = {S::DosOpen, S::DosDevIOCtl, S::DosClose, S::DosGetMessage, S::DosPutMessage,
                 S::DosOpen},
       .requestLogged = true,
       .consoleShown = true,
       .logWritten = false,
       .closesBalance = true},
      {.name = "moving to the log's end fails",
       .service = S::DosChgFilePtr,
       .nth = 1,
       .calls = {S::DosOpen, S::DosDevIOCtl, S::DosClose, S::DosGetMessage, S::DosPutMessage,
                 S::DosOpen, S::DosChgFilePtr, S::DosClose},
       .requestLogged = true,
       .consoleShown = true,
       .logWritten = false,
       .closesBalance = true},
      {.name = "log write fails",
       .service = S::DosWrite,
       .nth = 1,
       .calls = {S::DosOpen, S::DosDevIOCtl, S::DosClose, S::DosGetMessage, S::DosPutMessage,
                 S::DosOpen, S::DosChgFilePtr, S::DosWrite, S::DosClose},
       .requestLogged = true,
       .consoleShown = true,
       .logWritten = false,
       .closesBalance = true},
      {.name = "log close fails",
       .service = S::DosClose,
       .nth = 2,
       .calls = {S::DosOpen, S::DosDevIOCtl, S::DosClose, S::DosGetMessage, S::DosPutMessage,
                 S::DosOpen, S::DosChgFilePtr, S::DosWrite, S::DosClose},
       .requestLogged = true,
       .consoleShown = true,
       .logWritten = true,
       .closesBalance = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerWithFreshDrive b;
    b.ShipMessageFile();
    b.CreateLog(kEarlier);
    b.InstallDevice();
    b.Show(2);
    b.Start();
    b.mm.k.FailAt(c.service, c.nth);

    b.Show(3);

    EXPECT_EQ(Calls(b.Calls()), Calls(c.calls));
    EXPECT_EQ(b.device->Requests().size(), c.requestLogged ? 2u : 1u);
    EXPECT_EQ(b.Console(), c.consoleShown ? text : "");
    EXPECT_EQ(testing::ReadHostFile(b.LogPath()), kEarlier + earlier + (c.logWritten ? text : ""));
    if (c.closesBalance) b.ExpectEveryOpenClosedOnce();
  }
}

}  // namespace
}  // namespace quillor
