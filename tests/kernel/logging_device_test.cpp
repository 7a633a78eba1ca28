// The message-logging device "dessik$$": what it records of each logging request, how it
// answers when told to refuse, and requests it cannot read or does not serve.
#include "kernel/logging_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "machine/record.h"
#include "support/privilege.h"

namespace quillor::platform {
namespace {

using Block = LoggingRequestBlock;

// What DosDevIOCtl returns for a packet status with the error bit: 19 + the low byte.
constexpr uint16_t kRefusedResult = error::kGeneralFailure;              // 0x810C
// The low byte 0x03 gives 19 + 3 = 22.
constexpr uint16_t kUnknownCommandResult = error::kWriteProtect + 0x03;  // 0x8103
// The low byte 0x13 is 19, which is above the limit of 15, so the result is 19 + 15 = 34 and not
// 38.
constexpr uint16_t kBadParameterResult = error::kWriteProtect + 15;      // 0x8113, cut to 15

// How a component opens the device.
constexpr uint16_t kDeviceMode =
    open_mode::kNoInherit | open_mode::kDenyNone | open_mode::kReadWrite;

// Gives each test a machine, a kernel and an installed device. The declaration order matters: k is
// built on m and device on k, and they are destroyed in reverse. Requests come from program; other
// exists only to own a segment that program cannot reach.
struct LoggingDeviceTest : ::testing::Test {
  Machine m;
  Kernel k{m};
  Context& program = m.CreateContext("program", 3);
  Context& other = m.CreateContext("other", 3);
  LoggingDevice device{k};

  // A logging request as a component builds it in its own memory.
  struct Request {
    // Without a value, Build stores a null name pointer, which differs from a pointer to an empty
    // string.
    std::optional<std::string> component = "netcomp$";
    std::vector<std::string> insertions;
    std::string file = "net.msg";
    uint16_t number = 42;
    uint16_t reserved10 = 0, reserved12 = 0;
  };
  static Request WithInsertions(std::vector<std::string> insertions) {
    Request r;
    r.insertions = std::move(insertions);
    return r;
  }
  // Build overwrites these three on each call, so a test that compares them after a second Build
  // has to copy them first.
  FarPtr block{};
  FarPtr data{};
  FarPtr table{};

  FarPtr Build(const Request& r) {
    // The far pointers below belong to program, so the writes through them need its context to be
    // the current one.
    ScopedContext in(m, program);
    block = k.NewSegment(program, Block::kSize, true);
    // Send passes this as the data area of the I/O control. The tests only compare its address
    // with the recorded one.
    data = k.NewSegment(program, 6, true);
    const Rec<Block> b{block};
    b.Set(m, Block::componentName,
          r.component ? k.NewString(program, *r.component, true) : FarPtr{});
    // Clears what an earlier Build left here; otherwise a request without insertions would carry
    // the previous request's table.
    table = FarPtr{};
    if (!r.insertions.empty()) {
      // One four-byte far pointer for each string: three insertions take 12 bytes, with entries at
      // offsets 0, 4 and 8.
      table = k.NewSegment(program, static_cast<uint16_t>(4 * r.insertions.size()), true);
      for (std::size_t i = 0; i < r.insertions.size(); ++i)
        m.WriteFar(table + static_cast<uint32_t>(4 * i),
                   k.NewString(program, r.insertions[i], true));
    }
    b.Set(m, Block::insertionTable, table);
    b.Set(m, Block::insertionCount, static_cast<uint16_t>(r.insertions.size()));
    b.Set(m, Block::messageNumber, r.number);
    b.Set(m, Block::messageFile, k.NewString(program, r.file, true));
    b.Set(m, Block::reserved10, r.reserved10);
    b.Set(m, Block::reserved12, r.reserved12);
    return block;
  }

  // Opens the device, sends one I/O control, closes; the I/O control's result.
  uint16_t Send(FarPtr parameters, uint16_t category = LoggingDevice::kCategory,
                uint16_t function = LoggingDevice::kFunction) {
    // Send relies on data from the latest Build, while the parameter block is passed in, so a test
    // can send a block that Build did not return.
    ScopedContext in(m, program);
    const FarPtr name = k.NewString(program, "dessik$$", true);
    // The open stores the handle in the first word and the action taken in the second.
    const FarPtr words = k.NewSegment(program, 4, true);
    const DosImports& i = k.Imports();
    // The checks here are EXPECT because ASSERT needs a function that returns void.
    EXPECT_EQ(dos::Open(m, i, name, words, words + 2, 0, 0, open_flags::kOpenExisting, kDeviceMode), 0);
    const uint16_t handle = m.Read16(words);
    // The result is kept until after the close, so the handle is given back even when the device
    // refuses the request.
    const uint16_t result = dos::DevIOCtl(m, i, data, parameters, function, category, handle);
    EXPECT_EQ(dos::Close(m, i, handle), 0);
    return result;
  }
};

TEST_F(LoggingDeviceTest, RecordsComponentNumberInsertionsAndFileOfEachRequest) {
  Request withInsertions;
  withInsertions.insertions = {"ETHER01", "two words", "100%1"};
  EXPECT_EQ(Send(Build(withInsertions)), 0);
  // The second Build replaces the fixture's pointers, and the first record is checked against
  // these copies.
  const FarPtr firstTable = table, firstBlock = block, firstData = data;
  Request none;
  none.component = "quillor$";
  none.file = "kvd.msg";
  none.number = 3;
  EXPECT_EQ(Send(Build(none)), 0);

  const auto& got = device.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].context, program.id);
  EXPECT_EQ(got[0].parameters, firstBlock);
  EXPECT_EQ(got[0].data, firstData);
  EXPECT_EQ(got[0].component, "netcomp$");
  EXPECT_EQ(got[0].messageNumber, 42);
  EXPECT_EQ(got[0].insertionTable, firstTable);
  EXPECT_EQ(got[0].insertionCount, 3);
  // "100%1" comes back unchanged: the device records the insertions and does not substitute inside
  // them.
  EXPECT_EQ(got[0].insertions,
            (std::vector<std::optional<std::string>>{"ETHER01", "two words", "100%1"}));
  EXPECT_EQ(got[0].messageFile, "net.msg");
  EXPECT_TRUE(got[0].readable);
  EXPECT_FALSE(got[0].refused);
  EXPECT_EQ(got[0].status, packet_status::kDone);

  // No insertions: a null table and a count of 0, nothing read through the table.
  EXPECT_EQ(got[1].component, "quillor$");
  EXPECT_EQ(got[1].messageNumber, 3);
  EXPECT_TRUE(got[1].insertionTable.IsNull());
  EXPECT_EQ(got[1].insertionCount, 0);
  EXPECT_TRUE(got[1].insertions.empty());
  EXPECT_EQ(got[1].messageFile, "kvd.msg");
  EXPECT_TRUE(got[1].readable);
}

TEST_F(LoggingDeviceTest, RecordsTheReservedWordsAsTheyCame) {
  Request r;
  // Two different values, so that swapped words would show.
  r.reserved10 = 0x1234;
  r.reserved12 = 0xABCD;
  EXPECT_EQ(Send(Build(r)), 0);
  ASSERT_EQ(device.Requests().size(), 1u);
  EXPECT_EQ(device.Requests()[0].reserved10, 0x1234);
  EXPECT_EQ(device.Requests()[0].reserved12, 0xABCD);
}

TEST_F(LoggingDeviceTest, RefusesWhileToldToAndStillRecords) {
  device.Refuse();
  // Refuse without an argument answers with the general failure status, 0x810C: 19 + 12 = 31.
  EXPECT_EQ(Send(Build(Request{})), kRefusedResult);
  // The error bit is added.
  device.Refuse(static_cast<uint16_t>(LoggingDevice::kBadParameterStatus & ~packet_status::kError));
  EXPECT_EQ(Send(Build(Request{})), kBadParameterResult);
  device.Accept();
  EXPECT_EQ(Send(Build(Request{})), 0);

  const auto& got = device.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].refused);
  EXPECT_EQ(got[0].status, packet_status::kGeneralFailure);
  // readable and refused are independent: a request turned down on demand is still read in full.
  EXPECT_TRUE(got[0].readable);
  EXPECT_EQ(got[0].messageNumber, 42);
  // The status was passed without its error bit, and the record holds it with the bit set.
  EXPECT_EQ(got[1].status, LoggingDevice::kBadParameterStatus);
  EXPECT_FALSE(got[2].refused);
  EXPECT_EQ(got[2].status, packet_status::kDone);
}

// A request whose block or strings the calling process cannot read is answered with an
// error and recorded as unreadable; the device never faults on a caller's pointer.
TEST_F(LoggingDeviceTest, UnreadableRequestsAreRefusedWithoutFaulting) {
  struct Case {
    const char* name;
    // Runs inside the loop, just before the request is sent, because every Build replaces the
    // block, data and table that the case alters.
    std::function<FarPtr(LoggingDeviceTest&)> make;
  };
  const std::vector<Case> cases = {
      {"null component name",
       [](LoggingDeviceTest& t) {
         Request r;
         r.component.reset();
         return t.Build(r);
       }},
      {"component name without terminator before the segment ends",
       [](LoggingDeviceTest& t) {
         const FarPtr b = t.Build(Request{});
         ScopedContext in(t.m, t.program);
         const FarPtr s = t.k.NewSegment(t.program, 4, true);
         // Fills all four bytes of the segment, so the search for a terminating zero reaches the
         // end without finding one.
         t.m.WriteBlock(s, "abcd", 4);
         Rec<Block>{b}.Set(t.m, Block::componentName, s);
         return b;
       }},
      {"insertion string of another process",
       [](LoggingDeviceTest& t) {
         const FarPtr b = t.Build(WithInsertions({"one", "two"}));
         // At an index of the other process's table that the caller's table does not have.
         const FarPtr foreign = quillor::testing::LocalSegmentUnknownTo(t.k, t.other, t.program, 8);
         ScopedContext in(t.m, t.program);
         // Entry 1 lies at offset 4. Entry 0 stays valid, so only the second string can be the
         // reason for the refusal.
         t.m.WriteFar(t.table + 4, foreign);
         return b;
       }},
      {"insertion table shorter than its count",
       [](LoggingDeviceTest& t) {
         const FarPtr b = t.Build(WithInsertions({"one"}));
         ScopedContext in(t.m, t.program);
         // The table has 4 bytes for its single entry, so a second pointer would lie at offsets 4
         // to 7, beyond the segment.
         Rec<Block>{b}.Set(t.m, Block::insertionCount, 2);
         return b;
       }},
      {"more than nine insertions",
       [](LoggingDeviceTest& t) {
         // All ten strings and the 40-byte table are readable; the count alone is out of range.
         return t.Build(WithInsertions({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
       }},
      {"block beyond its segment",
       [](LoggingDeviceTest& t) {
         t.Build(Request{});
         // The segment is exactly kSize bytes long, so a block that starts at offset 2 ends two
         // bytes past it.
         return t.block + 2;
       }},
      {"null block", [](LoggingDeviceTest&) { return FarPtr{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = device.Requests().size();
    const FarPtr parameters = c.make(*this);
    uint16_t result = 0;
    // An exception would leave result at 0, so the next check would fail as well.
    EXPECT_NO_THROW(result = Send(parameters));
    EXPECT_EQ(result, kBadParameterResult);
    // ASSERT, because back() on an empty vector is undefined.
    ASSERT_EQ(device.Requests().size(), before + 1);
    EXPECT_FALSE(device.Requests().back().readable);
    EXPECT_EQ(device.Requests().back().status, LoggingDevice::kBadParameterStatus);
  }
}

TEST_F(LoggingDeviceTest, OtherCategoriesAndFunctionsAreNotServed) {
  // The block is a valid one, so only the category or the function can cause the refusal.
  const FarPtr b = Build(Request{});
  EXPECT_EQ(Send(b, 0x90, 0x02), kUnknownCommandResult);
  EXPECT_EQ(Send(b, 0x81, 0x01), kUnknownCommandResult);
  EXPECT_EQ(Send(b, 0x81, 0x58), kUnknownCommandResult);
  EXPECT_TRUE(device.Requests().empty());
  // One packet is counted for each I/O control, served or not; the open and close that Send also
  // makes do not add to the count.
  EXPECT_EQ(device.Packets(), 3u);
}

TEST_F(LoggingDeviceTest, AMachineWithoutTheDeviceCannotOpenIt) {
  device.Remove();
  const FarPtr name = k.NewString(program, "dessik$$", true);
  const FarPtr upper = k.NewString(program, "\\DEV\\DESSIK$$", true);
  const FarPtr words = k.NewSegment(program, 4, true);
  {
    // This inner scope ends before the second ScopedContext below is created.
    ScopedContext in(m, program);
    EXPECT_NE(dos::Open(m, k.Imports(), name, words, words + 2, 0, 0,
                        open_flags::kOpenExisting, kDeviceMode),
              0);
  }
  EXPECT_EQ(k.FindDevice("dessik$$"), nullptr);

  // Installing it again makes it reachable under its name, in any case of the letters.
  LoggingDevice again{k};
  ScopedContext in(m, program);
  EXPECT_EQ(dos::Open(m, k.Imports(), upper, words, words + 2, 0, 0, open_flags::kOpenExisting,
                      kDeviceMode),
            0);
}

}  // namespace
}  // namespace quillor::platform
