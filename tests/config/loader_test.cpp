// The PROTOCOL.INI loader, run by the initialization as the platform starts the manager: the
// file's name, the 16-byte reads each copied through a mapping of its own, the 32000-byte
// limit, the one mapping for the parse, the error message with its insertion, the one end
// of the mappings, the close and its failure.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/image_records.h"
#include "config/loader.h"
#include "config/parser_state.h"
#include "kernel/packets.h"
#include "support/initialized_manager.h"

namespace quillor {
namespace {

using config::LoaderState;
using driver::ManagerData;
using platform::Event;
using platform::Service;
using testing::InitializedManager;
using testing::NumberArg;
using testing::TextArg;

constexpr uint16_t kDone = platform::packet_status::kDone;
constexpr uint16_t kFailed = platform::packet_status::kGeneralFailure;
const std::vector<uint16_t> kStart = {49, 1, 49};

std::vector<uint16_t> StartThen(std::vector<uint16_t> more) {
  std::vector<uint16_t> out = kStart;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// Comment lines of exactly `size` bytes, which parse to no module.
std::string CommentText(std::size_t size) {
  std::string text;
  while (text.size() < size) {
    const std::size_t line = std::min<std::size_t>(size - text.size(), 64);
    text += ";" + std::string(line > 1 ? line - 2 : 0, 'c');
    if (line > 1) text += "\n";
  }
  text.resize(size, ';');
  return text;
}

// A directory of `length` characters on drive C:, ending with a backslash or not.
std::string Directory(std::size_t length, bool backslash) {
  std::string dir = "C:\\" + std::string(length - 3 - (backslash ? 1 : 0), 'D');
  if (backslash) dir += "\\";
  return dir;
}

struct NameCase {
  const char* name;
  std::string loadLine;
  std::string file;                    // the file put on the boot drive, "" for none
  std::optional<std::string> opened;   // the name the loader opened, none: no open at all
  bool installed;
};

TEST(LoaderName, LoadLineGivesTheFileTheLoaderOpens) {
  const std::string longest = Directory(246, false);       // + "\PROTOCOL.INI": 259
  const std::string tooLong = Directory(247, false);       // 260
  const std::string longestSlash = Directory(259 - 12, true);
  const std::string tooLongSlash = Directory(260 - 12, true);
  const std::vector<NameCase> cases = {
      {"no option: the default name", "QUILLOR.SYS", "TARVIK/PROTOCOL.INI",
       "\\TARVIK\\PROTOCOL.INI", true},
      {"a directory gets a backslash", "QUILLOR.SYS /I:C:\\NET", "NET/PROTOCOL.INI",
       "C:\\NET\\PROTOCOL.INI", true},
      {"a trailing backslash gets none", "QUILLOR.SYS /I:C:\\NET\\", "NET/PROTOCOL.INI",
       "C:\\NET\\PROTOCOL.INI", true},
      {"the root of a drive", "QUILLOR.SYS /I:C:\\", "PROTOCOL.INI", "C:\\PROTOCOL.INI", true},
      {"an empty directory gives a backslash", "QUILLOR.SYS /I:\r\n", "PROTOCOL.INI",
       "\\PROTOCOL.INI", true},
      {"CR ends the directory", "QUILLOR.SYS /I:C:\\NET\r\nX", "NET/PROTOCOL.INI",
       "C:\\NET\\PROTOCOL.INI", true},
      {"LF ends the directory", "QUILLOR.SYS /I:C:\\NET\nX", "NET/PROTOCOL.INI",
       "C:\\NET\\PROTOCOL.INI", true},
      {"blanks after the directory are part of it", "QUILLOR.SYS /I:C:\\NET  ",
       "NET/PROTOCOL.INI", "C:\\NET  \\PROTOCOL.INI", false},
      {"a further option is part of the directory", "QUILLOR.SYS /I:C:\\NET /Q",
       "NET/PROTOCOL.INI", "C:\\NET /Q\\PROTOCOL.INI", false},
      {"a composed name of 259 characters is opened", "QUILLOR.SYS /I:" + longest, "",
       longest + "\\PROTOCOL.INI", false},
      {"one of 260 is refused without an open", "QUILLOR.SYS /I:" + tooLong, "", std::nullopt,
       false},
      {"259 with the directory's own backslash", "QUILLOR.SYS /I:" + longestSlash, "",
       longestSlash + "PROTOCOL.INI", false},
      {"260 with the directory's own backslash", "QUILLOR.SYS /I:" + tooLongSlash, "",
       std::nullopt, false},
      {"a directory cut to 260 characters", "QUILLOR.SYS /I:" + Directory(300, false), "",
       std::nullopt, false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    InitializedManager b;
    if (!c.file.empty()) b.Put(c.file, "[KESTREL]\nDRIVERNAME = KESTREL$\n");
    const auto& d = b.Load(c.loadLine);
    EXPECT_EQ(d.installed, c.installed);
    const auto opens = b.LoaderOpens();
    if (c.opened) {
      ASSERT_EQ(opens.size(), 1u);
      EXPECT_EQ(TextArg(opens[0], "fileName"), *c.opened);
      EXPECT_EQ(NumberArg(opens[0], "flags"), config::kConfigOpenFlags);
      EXPECT_EQ(NumberArg(opens[0], "mode"), config::kConfigOpenMode);
    } else {
      EXPECT_TRUE(opens.empty());
    }
    EXPECT_EQ(b.Messages(), c.installed ? kStart : StartThen({3}));
  }
}

// A name that does not fit is refused before a byte of it is written: the work buffer and
// the words behind it are as the driver file holds them.
TEST(LoaderName, RefusedNameWritesNothing) {
  InitializedManager b;
  ASSERT_FALSE(b.Load("QUILLOR.SYS /I:" + Directory(260, false)).installed);
  const uint16_t loader = ManagerData::loader.offset;
  EXPECT_EQ(b.Answered(loader, LoaderState::fileName), b.InFile(loader, LoaderState::fileName));
  EXPECT_EQ(b.Answered(loader, LoaderState::handle), b.InFile(loader, LoaderState::handle));
  EXPECT_EQ(b.Answered(loader, LoaderState::action), b.InFile(loader, LoaderState::action));
  EXPECT_TRUE(b.CallsOf(Service::DosRead).empty());
  EXPECT_TRUE(b.CallsOf(Service::UnPhysToVirt).empty());
  EXPECT_EQ(b.Messages(), StartThen({3}));
}

// The calls of a load, in order: each chunk of up to 16 bytes read and copied through a
// mapping of just its bytes at the next place of the text half, the end of the file, one
// mapping of the whole arena, one end of all mappings, the close.
TEST(LoaderReads, ChunksGoThroughMappingsOfTheirOwnIntoTheTextHalf) {
  InitializedManager b;
  const std::string text = "[KESTREL]\nIRQ = 5\n";  // 18 bytes
  b.Put("TARVIK/PROTOCOL.INI", text);
  ASSERT_TRUE(b.Load("QUILLOR.SYS").installed);

  const auto alloc = b.CallsOf(Service::AllocPhys);
  ASSERT_EQ(alloc.size(), 1u);
  const int64_t arena = NumberArg(alloc[0], "address").value();

  struct Call {
    Service service;
    std::vector<std::pair<const char*, int64_t>> args;
  };
  const std::vector<Call> expected = {
      {Service::DosRead, {{"length", 16}, {"count", 16}}},
      {Service::PhysToVirt, {{"address", arena + 32000}, {"length", 16}}},
      {Service::DosRead, {{"length", 16}, {"count", 2}}},
      {Service::PhysToVirt, {{"address", arena + 32016}, {"length", 2}}},
      {Service::DosRead, {{"length", 16}, {"count", 0}}},
      {Service::PhysToVirt, {{"address", arena}, {"length", 64000}}},
      {Service::UnPhysToVirt, {{"ended", 3}}},
      {Service::DosClose, {}},
  };
  std::vector<Event> seen;
  bool opened = false;
  for (const Event& e : b.Calls()) {
    if (e.service == Service::DosOpen && NumberArg(e, "mode") == config::kConfigOpenMode) {
      opened = true;
      continue;
    }
    if (opened) seen.push_back(e);
  }
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].service, expected[i].service);
    EXPECT_EQ(seen[i].result, 0);
    for (const auto& [name, value] : expected[i].args) EXPECT_EQ(NumberArg(seen[i], name), value) << name;
  }
  std::string inArena(text.size(), '\0');
  b.m.PhysRead(static_cast<uint32_t>(arena) + config::kImageLimit, inArena.data(),
               static_cast<uint32_t>(text.size()));
  EXPECT_EQ(inArena, text);
  const uint16_t loader = ManagerData::loader.offset;
  EXPECT_EQ(b.Answered(loader, LoaderState::byteCount), (std::vector<uint8_t>{18, 0}));
}

struct SizeCase {
  std::size_t size;
  bool loads;
};

// The text half holds 32000 bytes: a file of exactly that many loads, one byte more stops
// with message 5 before anything is parsed (no mapping of the whole arena).
TEST(LoaderReads, FileOfAtMost32000BytesLoads) {
  for (const SizeCase c : {SizeCase{0, true}, SizeCase{1, true}, SizeCase{31999, true},
                           SizeCase{32000, true}, SizeCase{32001, false},
                           SizeCase{40000, false}}) {
    SCOPED_TRACE(c.size);
    InitializedManager b;
    b.Put("TARVIK/PROTOCOL.INI", CommentText(c.size));
    const auto& d = b.Load("QUILLOR.SYS");
    EXPECT_EQ(d.installed, c.loads);
    EXPECT_EQ(d.status, c.loads ? kDone : kFailed);
    EXPECT_EQ(b.Messages(), c.loads ? kStart : StartThen({5}));
    std::size_t chunkMaps = 0, wholeMaps = 0;
    for (const Event& e : b.CallsOf(Service::PhysToVirt))
      (NumberArg(e, "length") == config::kArenaSize ? wholeMaps : chunkMaps) += 1;
    const std::size_t chunks = c.loads ? (c.size + 15) / 16 : 2000;
    EXPECT_EQ(chunkMaps, chunks);
    EXPECT_EQ(wholeMaps, c.loads ? 1u : 0u);
    // Reads up to the end of the file, or up to the chunk that does not fit.
    EXPECT_EQ(b.CallsOf(Service::DosRead).size(), chunks + 1);
    EXPECT_EQ(b.CallsOf(Service::UnPhysToVirt).size(), 1u);
  }
}

struct ResultCase {
  const char* name;
  std::optional<std::string> text;  // the default PROTOCOL.INI, none: there is no such file
  std::vector<std::pair<Service, uint32_t>> failures;
  uint16_t status;
  std::vector<uint16_t> messages;  // after 49, 1, 49
  std::vector<std::string> insertions;  // of the loader's message
  std::size_t unmaps;  // UnPhysToVirt calls
  bool closed;         // the loader closed the file (successfully or not)
};

// Every result of the loader: what is shown, what the initialization answers, and that the
// file is closed and the mappings ended whenever it was opened.
TEST(LoaderResults, EachOutcomeShowsItsMessageAndClosesTheFile) {
  const std::string twenty = "[KESTREL]\nIRQ = 10\n\n";  // 20 bytes: two chunks
  const std::vector<ResultCase> cases = {
      {"the image is built", twenty, {}, kDone, {}, {}, 1, true},
      {"an empty file", "", {}, kDone, {}, {}, 1, true},
      {"the file is missing", std::nullopt, {}, kFailed, {3}, {}, 0, false},
      {"the file cannot be opened", "", {{Service::DosOpen, 7}}, kFailed, {3}, {}, 0, false},
      {"the first read fails", twenty, {{Service::DosRead, 1}}, kFailed, {12}, {""}, 1, true},
      {"a later read fails", twenty, {{Service::DosRead, 2}}, kFailed, {12}, {""}, 1, true},
      {"a chunk's mapping fails", twenty, {{Service::PhysToVirt, 2}}, kFailed, {12}, {""}, 1,
       true},
      {"the whole mapping fails", twenty, {{Service::PhysToVirt, 3}}, kFailed, {12}, {""}, 1,
       true},
      {"a parse error", "[KESTREL]\nIRQ 10\n", {}, kFailed, {11}, {"IRQ"}, 1, true},
      // Three messages have closed the logging device before the loader closes the file.
      {"the close fails after a load", twenty, {{Service::DosClose, 4}}, kFailed, {}, {}, 1, true},
      {"the close fails after a parse error", "[KESTREL]\nIRQ 10\n", {{Service::DosClose, 5}},
       kFailed, {11}, {"IRQ"}, 1, true},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    InitializedManager b;
    if (c.text) b.Put("TARVIK/PROTOCOL.INI", *c.text);
    // The seventh DosOpen is the loader's: each of three messages opened the logging device
    // and tried the log.
    for (const auto& [service, n] : c.failures) b.k.FailAt(service, n);
    const auto& d = b.Load("QUILLOR.SYS");
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(b.Messages(), StartThen(c.messages));
    const auto requests = b.device.Requests();
    ASSERT_EQ(requests.size(), 3 + c.messages.size());
    if (!c.messages.empty()) {
      std::vector<std::string> insertions;
      for (const auto& s : requests.back().insertions) insertions.push_back(s.value_or("?"));
      EXPECT_EQ(insertions, c.insertions);
      EXPECT_EQ(requests.back().insertionCount, c.insertions.size());
    }
    EXPECT_EQ(b.CallsOf(Service::UnPhysToVirt).size(), c.unmaps);
    // One close for each message (the logging device), and the loader's own.
    EXPECT_EQ(b.CallsOf(Service::DosClose).size(), requests.size() + (c.closed ? 1 : 0));
  }
}

struct InsertionCase {
  const char* name;
  std::string text;
  uint16_t error;
  std::string insertion;
};

// The insertion is the name of the keyword read last, copied so that it is still readable
// when the message is shown; before the first keyword it is an empty text.
TEST(LoaderResults, ParseErrorIsShownOnceWithTheKeywordReadLast) {
  const std::vector<InsertionCase> cases = {
      {"a keyword before the first section", "IRQ = 5\n", 4, ""},
      {"a value error names its keyword", "[M]\nA = 1\nPORT = 0x3G0\n", 7, "PORT"},
      {"a missing equal sign names the keyword", "[M]\nA = 1\nIRQ 5\n", 11, "IRQ"},
      {"a long keyword is named by its first 15 letters",
       "[M]\nABCDEFGHIJKLMNOPQRS = \"open\n", 9, "ABCDEFGHIJKLMNO"},
      {"an error after a section names the last keyword", "[M]\nA = 1\n[N]\nB = 99999999999\n",
       6, "B"},
  };
  for (const InsertionCase& c : cases) {
    SCOPED_TRACE(c.name);
    InitializedManager b;
    b.Put("TARVIK/PROTOCOL.INI", c.text);
    EXPECT_EQ(b.Load("QUILLOR.SYS").status, kFailed);
    EXPECT_EQ(b.Messages(), StartThen({c.error}));
    EXPECT_EQ(testing::TextsArg(b.CallsOf(Service::DosGetMessage).back(), "insertions"),
              std::vector<std::string>{c.insertion});
    EXPECT_EQ(b.device.Requests().back().insertions,
              (std::vector<std::optional<std::string>>{c.insertion}));
  }
}

}  // namespace
}  // namespace quillor
