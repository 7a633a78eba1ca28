// Failure injection as a loop. One clean start of the shipped example counts its
// platform-service calls from the record. Then each of those calls fails in a start of its
// own: the k-th call of its service. Every such start must end as the driver's rules give
// that failure: the messages shown, the packet's answer, unit count and ends, and what each
// sink got. Nothing faults, the stack is balanced, no temporary mapping or handle is left
// but the one a failed close leaves, and morvane.log keeps what it held. Requests get the
// same loop. After a clean start with the example's modules, every service call of each
// request fails in turn, on the I/O-control path and through ManagerEntry, and the request
// ends with its documented status. The manager's data and the image stay as they were,
// except for what the failure leaves by rule.
//
// The outcomes are tables keyed by what the failing call is (the log's open, a chunk's
// mapping, the caller check of a named record, ...). They were written from the driver's
// rules, not by running it. The platform does not tell the driver of some failures: an
// UnPhysToVirt whose result is not used, a close whose handle stays open. Their rows pin
// what a start does then.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/image_records.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "hardening/started_example.h"
#include "interface/records.h"
#include "interface/request.h"
#include "kernel/packets.h"
#include "machine/record.h"
#include "vector/vector_records.h"

namespace quillor {
namespace {

using modules::RequestResult;
using platform::Event;
using platform::FarPtr;
using platform::ScopedContext;
using platform::Service;
using testing::ExampleBoot;
using testing::StartedExample;
using testing::NumberArg;
using testing::TextArg;
using testing::TextsArg;

constexpr uint16_t kDone = platform::packet_status::kDone;
constexpr uint16_t kFailed = platform::packet_status::kGeneralFailure;
constexpr uint16_t kInvalidParameter = 7;
constexpr uint16_t kGeneralFailure = 0xFF;
const std::vector<uint16_t> kStartMessages = {49, 1, 49};

// The open modes by which the driver's opens are told apart: the logging device (read and
// write, deny none, not inherited), the log (write only, deny none) and PROTOCOL.INI (read
// only, deny write, not inherited, errors returned).
constexpr int64_t kDeviceMode = 0x00C2;
constexpr int64_t kLogMode = 0x0041;
constexpr int64_t kConfigMode = 0x20A0;
constexpr int64_t kWholeArena = 64000;

// ---- the start -------------------------------------------------------------------------------

// What a service call of the start is.
enum class StartCall : uint8_t {
  None,  // no call fails
  // The calls of one message, in their order.
  DeviceOpen,
  LogRequest,
  DeviceClose,
  Retrieval,
  ConsoleOutput,
  LogOpen,
  LogEnd,  // the move to the log's end
  LogWrite,
  LogClose,
  // The initialization's and the loader's.
  ArenaAlloc,
  ConfigOpen,
  ConfigRead,
  ChunkMapping,
  BuildMapping,
  EndMappings,
  ConfigClose,
};

// What the message whose call failed does not reach.
struct Missed {
  bool device = false;
  bool console = false;
  bool log = false;
};

// How a start ends when one call of a kind fails.
struct StartOutcome {
  StartCall call;
  const char* name;
  // Packet status 0x0100, both ends, the device kept; else 0x810C, ends 0, nothing kept.
  bool installed;
  std::vector<uint16_t> added;           // messages shown after 49, 1, 49
  std::vector<std::string> insertions;   // of the last added message
  Missed missed;                         // by the message whose call failed
  std::optional<std::string> leftOpen;   // what stays open, by the name it was opened with
  bool mappingsKept;                     // the loader's temporary mappings stay
  bool arenaKept;                        // the 64000 bytes stay allocated
};

const std::vector<StartOutcome>& StartOutcomes() {
  using C = StartCall;
  static const std::vector<StartOutcome> table = {
      {C::None, "nothing fails", true, {}, {}, {}, {}, false, true},
      // The three sinks of a message are independent; a sink's failure is not reported and
      // stops none of the later steps.
      {C::DeviceOpen, "no message device", true, {}, {}, {.device = true}, {}, false, true},
      {C::LogRequest, "the logging request fails", true, {}, {}, {.device = true}, {}, false,
       true},
      {C::DeviceClose, "the device's close fails", true, {}, {}, {}, "dessik$$", false, true},
      // The length starts at 0: a retrieval that gives back nothing shows and logs nothing.
      {C::Retrieval, "retrieval fails", true, {}, {}, {.console = true, .log = true}, {}, false,
       true},
      {C::ConsoleOutput, "the console refuses the text", true, {}, {}, {.console = true}, {},
       false, true},
      {C::LogOpen, "the log cannot be opened", true, {}, {}, {.log = true}, {}, false, true},
      // Nothing is written where the end could not be reached.
      {C::LogEnd, "the move to the log's end fails", true, {}, {}, {.log = true}, {}, false,
       true},
      {C::LogWrite, "the log's write fails", true, {}, {}, {.log = true}, {}, false, true},
      {C::LogClose, "the log's close fails", true, {}, {}, {}, "morvane.log", false, true},
      // The initialization's own failure: message 12, the load line is not read.
      {C::ArenaAlloc, "the arena cannot be allocated", false, {12}, {}, {}, {}, false, false},
      // The loader: message 3 without insertions for the open; 12 with the keyword read last
      // (none: an empty text) for reads and mappings. No failure frees the arena.
      {C::ConfigOpen, "PROTOCOL.INI cannot be opened", false, {3}, {}, {}, {}, false, true},
      {C::ConfigRead, "a read of PROTOCOL.INI fails", false, {12}, {""}, {}, {}, false, true},
      {C::ChunkMapping, "a chunk's mapping fails", false, {12}, {""}, {}, {}, false, true},
      {C::BuildMapping, "the whole arena's mapping fails", false, {12}, {""}, {}, {}, false,
       true},
      // Its result is not used: the start succeeds, and the mappings stay.
      {C::EndMappings, "ending the mappings fails", true, {}, {}, {}, {}, true, true},
      // The close's result replaces the loader's; no message is added.
      {C::ConfigClose, "the close of PROTOCOL.INI fails", false, {}, {}, {},
       "C:\\NETCFG\\PROTOCOL.INI", false, true},
  };
  return table;
}

const StartOutcome& OutcomeOf(StartCall c) {
  for (const StartOutcome& o : StartOutcomes())
    if (o.call == c) return o;
  throw std::logic_error("no outcome for a kind of call");
}

// One call of the clean start: its service, its number among that service's calls, what
// it is and, for a message's calls, which message (0 for the first).
struct PlannedCall {
  Service service;
  uint32_t nth;
  StartCall call;
  int message;
};

std::vector<PlannedCall> PlanStart(const std::vector<Event>& calls) {
  std::array<uint32_t, platform::kServiceCount> seen{};
  std::map<int64_t, StartCall> closeOf;  // an open handle and what its close is
  std::vector<PlannedCall> out;
  int message = -1;
  for (const Event& e : calls) {
    const uint32_t nth = ++seen[static_cast<std::size_t>(e.service)];
    StartCall c{};
    switch (e.service) {
      case Service::DosOpen: {
        const int64_t mode = NumberArg(e, "mode").value_or(-1);
        const int64_t handle = NumberArg(e, "handle").value_or(-1);
        if (mode == kDeviceMode) {
          ++message;
          c = StartCall::DeviceOpen;
          closeOf[handle] = StartCall::DeviceClose;
        } else if (mode == kLogMode) {
          c = StartCall::LogOpen;
          closeOf[handle] = StartCall::LogClose;
        } else if (mode == kConfigMode) {
          c = StartCall::ConfigOpen;
          closeOf[handle] = StartCall::ConfigClose;
        } else {
          throw std::logic_error("an open of unknown mode: " + e.detail);
        }
        break;
      }
      case Service::DosClose: c = closeOf.at(NumberArg(e, "handle").value_or(-1)); break;
      case Service::DosDevIOCtl: c = StartCall::LogRequest; break;
      case Service::DosGetMessage: c = StartCall::Retrieval; break;
      case Service::DosPutMessage: c = StartCall::ConsoleOutput; break;
      case Service::DosChgFilePtr: c = StartCall::LogEnd; break;
      case Service::DosWrite: c = StartCall::LogWrite; break;
      case Service::AllocPhys: c = StartCall::ArenaAlloc; break;
      case Service::DosRead: c = StartCall::ConfigRead; break;
      case Service::PhysToVirt:
        c = NumberArg(e, "length") == kWholeArena ? StartCall::BuildMapping : StartCall::ChunkMapping;
        break;
      case Service::UnPhysToVirt: c = StartCall::EndMappings; break;
      default:
        throw std::logic_error(std::string("a start does not call ") + platform::ServiceName(e.service));
    }
    const bool ofMessage = c >= StartCall::DeviceOpen && c <= StartCall::LogClose;
    out.push_back(PlannedCall{e.service, nth, c, ofMessage ? message : -1});
  }
  return out;
}

// The texts retrieval gave, one per message (empty where it gave none), and the numbers.
std::vector<std::string> Texts(const std::vector<Event>& calls) {
  std::vector<std::string> out;
  for (const Event& e : calls)
    if (e.service == Service::DosGetMessage) out.push_back(TextArg(e, "text").value_or(""));
  return out;
}
std::vector<uint16_t> Numbers(const std::vector<Event>& calls) {
  std::vector<uint16_t> out;
  for (const Event& e : calls)
    if (e.service == Service::DosGetMessage)
      out.push_back(static_cast<uint16_t>(NumberArg(e, "number").value_or(0)));
  return out;
}

// The start `run`, in which the call `failed` failed (none: nothing failed), against the
// outcome `want`; `cleanTexts` are the texts of the clean start's messages.
void ExpectStart(ExampleBoot& run, const std::optional<PlannedCall>& failed,
                 const StartOutcome& want, const std::vector<std::string>& cleanTexts) {
  EXPECT_FALSE(run.trap) << *run.trap;
  EXPECT_EQ(run.spAfter, run.spBefore);

  const platform::LoadedDriver& d = run.driver;
  EXPECT_EQ(d.installed, want.installed);
  EXPECT_EQ(d.status, want.installed ? kDone : kFailed);
  EXPECT_EQ(d.unitCount, 0);
  EXPECT_EQ(d.codeEnd, want.installed ? driver::kCodeEnd : 0);
  EXPECT_EQ(d.dataEnd, want.installed ? driver::kDataEnd : 0);
  EXPECT_EQ(run.k.FindDevice("QUILLOR$") != nullptr, want.installed);
  // The vector records are set up only after the configuration was read; a file that
  // could not be opened leaves no image.
  ASSERT_EQ(run.answeredData.size(), driver::ManagerData::kSize);
  const auto records = [](const std::vector<uint8_t>& data) {
    const auto from = data.begin() + driver::ManagerData::vectors.offset +
                      vector::VectorState::records.offset;
    return std::vector<uint8_t>(from, from + vector::VectorState::records.kWidth);
  };
  EXPECT_EQ(records(run.answeredData) != records(driver::BuildDataImage()), want.installed);
  if (failed && failed->call == StartCall::ConfigOpen) {
    const auto head = driver::ManagerData::image.offset + config::ImageState::imageHead.offset;
    EXPECT_EQ(std::vector<uint8_t>(run.answeredData.begin() + head, run.answeredData.begin() + head + 4),
              std::vector<uint8_t>(4, 0));
  }

  const std::vector<Event> calls = testing::ServiceCalls(run.k.recorder());
  // The call made to fail is the one that failed.
  if (failed) {
    uint32_t n = 0;
    for (const Event& e : calls)
      if (e.service == failed->service && ++n == failed->nth) {
        EXPECT_NE(e.result, 0);
      }
    EXPECT_GE(n, failed->nth);
  }

  // The messages, and the insertion of the one a failure added.
  std::vector<uint16_t> numbers = kStartMessages;
  numbers.insert(numbers.end(), want.added.begin(), want.added.end());
  EXPECT_EQ(Numbers(calls), numbers);
  const std::vector<std::string> texts = Texts(calls);
  if (!want.added.empty() && texts.size() == numbers.size()) {
    const Event last = run.k.recorder().CallsOf(Service::DosGetMessage).back();
    EXPECT_EQ(NumberArg(last, "insertionCount"), static_cast<int64_t>(want.insertions.size()));
    EXPECT_EQ(TextsArg(last, "insertions"), want.insertions);
    // The logging device got the same insertions.
    const std::vector<std::optional<std::string>> deviceInsertions(want.insertions.begin(),
                                                                   want.insertions.end());
    ASSERT_FALSE(run.device.Requests().empty());
    EXPECT_EQ(run.device.Requests().back().messageNumber, want.added.back());
    EXPECT_EQ(run.device.Requests().back().insertions, deviceInsertions);
    char code[16];
    std::snprintf(code, sizeof code, "KVD%04uE: ", unsigned{want.added.back()});
    EXPECT_EQ(texts.back().rfind(code, 0), 0u) << texts.back();
  }

  // What each sink got: every message's text but the one the failure kept from it.
  const int lost = failed ? failed->message : -1;
  std::string console, logged;
  std::size_t requests = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::string& text = i < cleanTexts.size() ? cleanTexts[i] : texts.at(i);
    const bool thisOne = static_cast<int>(i) == lost;
    if (!(thisOne && want.missed.console)) console += text;
    if (!(thisOne && want.missed.log)) logged += text;
    if (!(thisOne && want.missed.device)) ++requests;
  }
  EXPECT_EQ(run.k.recorder().Console(), console);
  EXPECT_EQ(run.device.Requests().size(), requests);
  const std::string log = run.Log();
  EXPECT_EQ(log.substr(0, run.logBefore.size()), run.logBefore);  // keeps what it held
  EXPECT_EQ(log, run.logBefore + logged);

  // What stays on the machine.
  std::vector<std::string> open;
  if (want.leftOpen) open.push_back(*want.leftOpen);
  EXPECT_EQ(testing::StillOpen(calls), open);
  for (const uint16_t sel : testing::TemporarySelectors(calls))
    EXPECT_EQ(run.m.DescriptorOf(platform::Selector{sel}).has_value(), want.mappingsKept)
        << "selector " << sel;
  for (const Event& e : calls) {
    const auto address = NumberArg(e, "address");
    if (e.service == Service::AllocPhys && address) {
      EXPECT_EQ(run.m.IsAllocated(static_cast<uint32_t>(*address)), want.arenaKept);
    }
  }
}

const char* NameOf(StartCall c) { return OutcomeOf(c).name; }

TEST(StartFaultLoop, EveryServiceCallOfTheExampleStartFailsInTurn) {
  ExampleBoot clean;
  clean.Boot();
  const std::vector<Event> cleanCalls = testing::ServiceCalls(clean.k.recorder());
  const std::vector<std::string> cleanTexts = Texts(cleanCalls);
  {
    SCOPED_TRACE("nothing fails");
    ExpectStart(clean, std::nullopt, OutcomeOf(StartCall::None), cleanTexts);
  }
  const std::vector<PlannedCall> plan = PlanStart(cleanCalls);
  // Three messages of nine calls each, the arena, and the loader's calls.
  ASSERT_GT(plan.size(), 3u * 9u + 1u);
  std::map<StartCall, int> kinds;
  for (const PlannedCall& p : plan) {
    ++kinds[p.call];
    SCOPED_TRACE(std::string(platform::ServiceName(p.service)) + " call " + std::to_string(p.nth) +
                 ": " + NameOf(p.call) +
                 (p.message >= 0 ? " (message " + std::to_string(p.message + 1) + ")" : ""));
    ExampleBoot run;
    run.k.FailAt(p.service, p.nth);
    run.Boot();
    ExpectStart(run, p, OutcomeOf(p.call), cleanTexts);
  }
  // Every kind of call of the table took part.
  EXPECT_EQ(kinds.size() + 1, StartOutcomes().size());
  ::testing::Test::RecordProperty("calls", static_cast<int>(plan.size()));
}

// ---- the requests ------------------------------------------------------------------------

// What a service call of a request is.
enum class RequestCall : uint8_t {
  Transport,     // the caller's DosDevIOCtl
  BlockCheck,    // the caller check of the block
  RecordCheck,   // the caller check of a record the request names
  ImageMapping,  // the arena mapped into the caller
  ArenaFree,     // the arena freed
};

// How a request ends when one of its calls fails.
struct RequestOutcome {
  RequestCall call;
  const char* name;
  uint16_t ioctlResult;  // DosDevIOCtl's result, on the I/O-control path
  uint16_t entryResult;  // ManagerEntry's AX, on the direct path
  std::optional<uint16_t> status;  // the block's status; none: nothing of the block changes
  bool noImage;          // pointer1 comes back null and word1 1
  bool releaseKept;      // of the manager's data imageReleased alone changes; else nothing
};

const std::vector<RequestOutcome>& RequestOutcomes() {
  using C = RequestCall;
  static const std::vector<RequestOutcome> table = {
      // The platform's failure: the request never reaches the manager (the direct path makes
      // no such call).
      {C::Transport, "the I/O control fails", 31, 0, {}, false, false},
      // A block the check refuses is neither read nor written: packet status 0x810C (so
      // DosDevIOCtl gives 31) on the I/O-control path, InvalidParameter in AX on the direct.
      {C::BlockCheck, "the check of the block fails", 31, kInvalidParameter, {}, false, false},
      {C::RecordCheck, "the check of a named record fails", 0, 0, kInvalidParameter, false,
       false},
      // Nothing is walked or kept; a later request maps again.
      {C::ImageMapping, "mapping the image fails", 0, 0, kGeneralFailure, true, false},
      // The flag is set before the attempt, so the release is not tried again.
      {C::ArenaFree, "freeing the arena fails", 0, 0, kGeneralFailure, false, true},
  };
  return table;
}

const RequestOutcome& OutcomeOf(RequestCall c) {
  for (const RequestOutcome& o : RequestOutcomes())
    if (o.call == c) return o;
  throw std::logic_error("no outcome for a kind of call");
}

enum class Path : uint8_t { Ioctl, Direct };

// The block's fields as a request fills them.
struct Fields {
  FarPtr pointer1{};
  FarPtr pointer2{};
  uint16_t word1 = 0;
};

struct RequestKind {
  const char* name;
  uint16_t opcode;
  // Brings the stack to where the request is sent and gives the block's fields.
  std::function<Fields(StartedExample&)> prepare;
  uint16_t status;  // the answer when nothing fails
};

constexpr uint16_t kMarker = 0xBEEF;  // the status a block holds before it is served

struct Answer {
  uint16_t result = 0;  // DosDevIOCtl's result or ManagerEntry's AX
  RequestResult block;
};

Answer Send(StartedExample& s, Path path, uint16_t opcode, const Fields& f) {
  s.driver.FillBlock(opcode, f.pointer1, f.pointer2, f.word1, kMarker);
  Answer a;
  a.result = path == Path::Ioctl ? s.driver.SendRaw(s.driver.Block())
                                 : s.driver.CallEntryRaw(s.driver.Block(), s.driver.DataSelector());
  a.block = s.driver.ReadBlock();
  return a;
}

// A characteristics table and a binding list in the driver's memory, for a registration.
Fields NewModule(StartedExample& s) {
  const FarPtr table = s.driver.Scratch(0x100);
  const FarPtr list = s.driver.Scratch(0x140);
  const ScopedContext in(s.m, s.k.SysInitContext());
  const platform::Rec<interface::ModuleCharacteristics> t{table};
  t.Set(s.m, interface::ModuleCharacteristics::upperLevel, 2);
  t.Set(s.m, interface::ModuleCharacteristics::moduleId, 0x5A5A);
  s.m.WriteBlock(t.Addr(interface::ModuleCharacteristics::moduleName), "WREN", 5);
  s.m.Write16(list, 1);
  s.m.WriteBlock(list + interface::BindingList::NameOffset(0), "KESTREL", 8);
  return Fields{table, list, 0};
}

const std::vector<RequestKind>& RequestKinds() {
  namespace op = interface::opcode;
  auto nothing = [](StartedExample&) { return Fields{}; };
  auto after = [](uint16_t opcode) {
    return [opcode](StartedExample& s) {
      if (s.driver.Send(opcode).status != 0) throw std::runtime_error("the earlier request failed");
      return Fields{};
    };
  };
  static const std::vector<RequestKind> kinds = {
      {"GetManagerInfo, the first", op::kGetManagerInfo, nothing, 0},
      {"GetManagerInfo, mapped before", op::kGetManagerInfo, after(op::kGetManagerInfo), 0},
      {"RegisterModule", op::kRegisterModule, NewModule, 0},
      {"BindAndStart with a buffer", op::kBindAndStart,
       [](StartedExample& s) { return Fields{s.driver.Scratch(0x200), {}, 0}; }, 0},
      {"BindAndStart without a buffer", op::kBindAndStart, nothing, 0},
      {"GetManagerLinkage", op::kGetManagerLinkage, nothing, 0},
      {"ReleaseConfigImage, the first", op::kReleaseConfigImage, nothing, 0},
      {"ReleaseConfigImage, released before", op::kReleaseConfigImage,
       after(op::kReleaseConfigImage), 0},
      {"GetNextMac", op::kGetNextMac, nothing, 0},
      {"an unknown opcode", 6, nothing, 8},
  };
  return kinds;
}

struct PlannedRequestCall {
  Service service;
  uint32_t nth;  // among that service's calls of the request
  RequestCall call;
};

std::vector<PlannedRequestCall> PlanRequest(const std::vector<Event>& calls) {
  std::array<uint32_t, platform::kServiceCount> seen{};
  std::vector<PlannedRequestCall> out;
  for (const Event& e : calls) {
    const uint32_t nth = ++seen[static_cast<std::size_t>(e.service)];
    RequestCall c{};
    switch (e.service) {
      case Service::DosDevIOCtl: c = RequestCall::Transport; break;
      // The block is checked first, then the records it names.
      case Service::VerifyAccess: c = nth == 1 ? RequestCall::BlockCheck : RequestCall::RecordCheck; break;
      case Service::PhysToUVirt: c = RequestCall::ImageMapping; break;
      case Service::FreePhys: c = RequestCall::ArenaFree; break;
      default:
        throw std::logic_error(std::string("a request does not call ") + platform::ServiceName(e.service));
    }
    out.push_back(PlannedRequestCall{e.service, nth, c});
  }
  return out;
}

uint16_t SpOf(platform::Machine& m, platform::Context& c) {
  const ScopedContext in(m, c);
  return m.cpu().sp;
}

struct RequestLoop : ::testing::TestWithParam<std::size_t> {};

TEST_P(RequestLoop, EveryServiceCallOfTheRequestFailsInTurnOnBothPaths) {
  const RequestKind& kind = RequestKinds().at(GetParam());
  int runs = 0;
  for (const Path path : {Path::Ioctl, Path::Direct}) {
    SCOPED_TRACE(path == Path::Ioctl ? "through DosDevIOCtl" : "through ManagerEntry");
    StartedExample clean;
    const Fields fields = kind.prepare(clean);
    const std::size_t from = clean.k.recorder().Events().size();
    const Answer answer = Send(clean, path, kind.opcode, fields);
    ASSERT_EQ(answer.result, 0);
    ASSERT_EQ(answer.block.status, kind.status);
    std::vector<Event> calls;
    for (std::size_t i = from; i < clean.k.recorder().Events().size(); ++i)
      if (clean.k.recorder().Events()[i].kind == Event::Kind::ServiceCall)
        calls.push_back(clean.k.recorder().Events()[i]);
    const std::vector<PlannedRequestCall> plan = PlanRequest(calls);
    ASSERT_FALSE(plan.empty());

    for (const PlannedRequestCall& p : plan) {
      const RequestOutcome& want = OutcomeOf(p.call);
      SCOPED_TRACE(std::string(platform::ServiceName(p.service)) + " call " +
                   std::to_string(p.nth) + ": " + want.name);
      ++runs;
      StartedExample run;
      const Fields f = kind.prepare(run);
      const std::vector<uint8_t> resident = run.Resident();
      const std::vector<uint8_t> arena = run.Arena();
      const std::vector<uint8_t> moduleTable = [&] {
        std::vector<uint8_t> t(interface::ModuleCharacteristics::kSize);
        const ScopedContext in(run.m, run.k.SysInitContext());
        run.m.ReadBlock(run.driver.Scratch(0x100), t.data(), static_cast<uint16_t>(t.size()));
        return t;
      }();
      const uint16_t sp = SpOf(run.m, run.k.SysInitContext());
      const uint32_t frees = run.k.Calls(Service::FreePhys);

      run.k.FailAt(p.service, p.nth);
      const Answer a = Send(run, path, kind.opcode, f);

      EXPECT_EQ(a.result, path == Path::Ioctl ? want.ioctlResult : want.entryResult);
      EXPECT_EQ(SpOf(run.m, run.k.SysInitContext()), sp);
      // The block: untouched, or its status with what the outcome gives back.
      EXPECT_EQ(a.block.opcode, kind.opcode);
      EXPECT_EQ(a.block.status, want.status.value_or(kMarker));
      EXPECT_EQ(a.block.pointer1, want.noImage ? FarPtr{} : f.pointer1);
      EXPECT_EQ(a.block.pointer2, f.pointer2);
      EXPECT_EQ(a.block.word1, want.noImage ? 1 : f.word1);
      // The manager's data and the image, and the table of a refused registration.
      std::vector<uint8_t> expected = resident;
      if (want.releaseKept) {
        const uint16_t at = driver::ManagerData::image.offset + config::ImageState::imageReleased.offset;
        expected.at(at) = 1;
        expected.at(at + 1u) = 0;
      }
      EXPECT_EQ(run.Resident(), expected);
      EXPECT_EQ(run.Arena(), arena);
      {
        std::vector<uint8_t> t(interface::ModuleCharacteristics::kSize);
        const ScopedContext in(run.m, run.k.SysInitContext());
        run.m.ReadBlock(run.driver.Scratch(0x100), t.data(), static_cast<uint16_t>(t.size()));
        EXPECT_EQ(t, moduleTable);
      }

      // Sent again, the request gets its answer; a refused release is not tried again.
      const Answer again = Send(run, path, kind.opcode, f);
      EXPECT_EQ(again.result, 0);
      EXPECT_EQ(again.block.status, kind.status);
      if (p.call == RequestCall::ImageMapping) {
        EXPECT_NE(again.block.pointer1, FarPtr{});
      }
      if (p.call == RequestCall::ArenaFree) {
        EXPECT_EQ(run.k.Calls(Service::FreePhys), frees + 1);
        EXPECT_TRUE(run.m.IsAllocated(run.ArenaAddress()));
      }
    }
  }
  ::testing::Test::RecordProperty("runs", runs);
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestLoop, ::testing::Range<std::size_t>(0, RequestKinds().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           std::string name;
                           for (const char c : std::string(RequestKinds().at(param.param).name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace
}  // namespace quillor
