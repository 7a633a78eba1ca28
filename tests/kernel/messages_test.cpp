// DosGetMessage and DosPutMessage, called as a driver calls them: far calls over the
// simulated stack, with the buffer, the insertion table and its strings in the caller's
// own segments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "support/temp_dir.h"

namespace quillor::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadHostFile;
using testing::TempDir;
using testing::WriteHostFile;

// Covers the forms the reader has to accept: a signature line, a comment, a blank line, numbers
// with and without leading zeros, and both CR LF and LF line ends. The line "0050" has nothing
// after its number, so its text is empty.
constexpr const char* kMessageFile =
    "MSGFILE KVD\r\n"
    "; texts of the tests\r\n"
    "\r\n"
    "0001 Hello %1 and %2\r\n"
    "0002 KVD0002E: PROTOCOL.INI file read error\r\n"
    "0003 No line end%0\r\n"
    "0004 Only %1, not %3; 100%\r\n"
    "49 Short number\n"
    "0050\n";

// Runs every test body in the kernel's SysInit context, with a temporary host directory mapped as
// drive C. Get and Put build the arguments in that context's segments and make the far call.
class MessageServices : public ::testing::Test {
 protected:
  MessageServices() : scope_(m, ctx) {
    WriteHostFile(drive / "kvd.msg", kMessageFile);
    k.MapDrive('C', drive);
  }

  // When length exceeds the buffer size, text stays empty. That is how a call that wrote nothing
  // shows up, since length then still holds its fill value 0xEEEE.
  struct Got {
    uint16_t result;
    std::string text;  // the buffer up to the length given back
    uint16_t length;
  };

  // Calls DosGetMessage with a buffer of bufferSize bytes, filled with 0xEE beforehand;
  // `spare` bytes behind the buffer in the same segment show that nothing is written there.
  Got Get(uint16_t number, const std::vector<std::string>& insertions = {},
          std::string_view file = "kvd.msg", uint16_t bufferSize = 256) {
    const FarPtr table =
        insertions.empty() ? FarPtr{}
                           : k.NewSegment(ctx, static_cast<uint16_t>(4 * insertions.size()), true);
    for (std::size_t i = 0; i < insertions.size(); ++i)
      m.WriteFar(table + static_cast<uint32_t>(4 * i), k.NewString(ctx, insertions[i], true));
    // The spare bytes lie inside the segment, so a write past bufferSize would not hit the segment
    // limit but would change the 0xEE fill checked below.
    buffer = k.NewSegment(ctx, static_cast<uint16_t>(bufferSize + kSpare), true);
    m.FillBlock(buffer, 0xEE, static_cast<uint16_t>(bufferSize + kSpare));
    const FarPtr length = k.NewSegment(ctx, 2, true);
    m.Write16(length, 0xEEEE);
    Got g{};
    g.result = dos::GetMessage(m, k.Imports(), table, static_cast<uint16_t>(insertions.size()),
                               buffer, bufferSize, number, k.NewString(ctx, file, true), length);
    g.length = m.Read16(length);
    // 0xEEEE is 61166, more than the buffer sizes used here (256 at most), so an untouched length
    // never leads to a read.
    if (g.length <= bufferSize) {
      g.text.assign(g.length, '\0');
      // With bufferSize 0 the length is 0 and there is nothing to copy.
      if (g.length) m.ReadBlock(buffer, g.text.data(), g.length);
    }
    for (uint16_t i = 0; i < kSpare; ++i)
      EXPECT_EQ(m.Read8(buffer + uint32_t{bufferSize} + i), 0xEE) << "written beyond the buffer";
    return g;
  }

  uint16_t Put(uint16_t handle, std::string_view text) {
    // The length is the text size without the terminator that NewString adds, so the zero byte is
    // not written out.
    return dos::PutMessage(m, k.Imports(), handle, static_cast<uint16_t>(text.size()),
                           k.NewString(ctx, text, true));
  }

  static constexpr uint16_t kSpare = 4;
  TempDir tmp{"msg"};
  fs::path drive = tmp.path() / "drive";
  Machine m;
  Kernel k{m};
  Context& ctx = k.SysInitContext();
  FarPtr buffer{};

 private:
  // Declared last because it needs m and ctx. It is also destroyed first, so the context is left
  // while the machine still exists.
  ScopedContext scope_;
};

TEST_F(MessageServices, TextsFromTheFile) {
  struct Case {
    const char* name;
    uint16_t number;
    std::vector<std::string> insertions;
    std::string text;
  };
  // Message 4 shows the substitution rule. With one insertion, %1 becomes "one", %3 stays because
  // it is beyond the count, and the last % stays because no digit follows it. The text for 49 ends
  // in CR LF although its line in the file ends in LF alone.
  const std::vector<Case> cases = {
      {"insertions", 1, {"A", "B"}, "Hello A and B\r\n"},
      {"insertions of any length", 1, {"", std::string(40, 'x')},
       "Hello  and " + std::string(40, 'x') + "\r\n"},
      {"no insertions", 2, {}, "KVD0002E: PROTOCOL.INI file read error\r\n"},
      {"%0 at the end suppresses CR LF", 3, {}, "No line end"},
      {"a %n beyond the count and a lone % stay", 4, {"one"}, "Only one, not %3; 100%\r\n"},
      {"number without leading zeros, LF line end", 49, {}, "Short number\r\n"},
      {"empty text", 50, {}, "\r\n"},
      {"nine insertions", 1, {"1", "2", "3", "4", "5", "6", "7", "8", "9"},
       "Hello 1 and 2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Got g = Get(c.number, c.insertions);
    EXPECT_EQ(g.result, 0);
    EXPECT_EQ(g.text, c.text);
  }
}

TEST_F(MessageServices, FailuresStillGiveATextThatNamesTheMessage) {
  WriteHostFile(drive / "bad.msg", "NOTAMSGFILE\r\n0001 x\r\n");
  // "0001" and "1" are the same number, and such a duplicate makes the whole file invalid instead
  // of letting one line win.
  WriteHostFile(drive / "twice.msg", "MSGFILE KVD\r\n0001 a\r\n1 b\r\n");
  fs::create_directories(drive / "dir.msg");
  struct Case {
    const char* name;
    uint16_t number;
    const char* file;
    // How many strings the loop passes, each of them "i". For ten, the table and its strings are
    // valid, so only the count is at fault.
    uint16_t insertions;
    uint16_t result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing number", 77, "kvd.msg", 0, error::kMessageNotFound,
       "SYS0317: Message 77 is not in the message file kvd.msg.\r\n"},
      {"missing file", 12, "none.msg", 0, error::kMessageFileUnreadable,
       "SYS0318: The message file none.msg was not found or cannot be read; message 12 "
       "cannot be shown.\r\n"},
      {"a directory is no file", 12, "dir.msg", 0, error::kMessageFileUnreadable,
       "SYS0318: The message file dir.msg was not found or cannot be read; message 12 "
       "cannot be shown.\r\n"},
      {"unmapped drive", 3, "Q:\\kvd.msg", 0, error::kMessageFileUnreadable,
       "SYS0318: The message file Q:\\kvd.msg was not found or cannot be read; message 3 "
       "cannot be shown.\r\n"},
      {"no signature", 1, "bad.msg", 0, error::kMessageFileInvalid,
       "SYS0319: The message file bad.msg is not a valid message file; message 1 cannot be "
       "shown.\r\n"},
      {"number given twice", 1, "twice.msg", 0, error::kMessageFileInvalid,
       "SYS0319: The message file twice.msg is not a valid message file; message 1 cannot "
       "be shown.\r\n"},
      {"ten insertions", 1, "kvd.msg", 10, error::kInsertionCountInvalid,
       "SYS0320: Message 1 was asked for with 10 insertion strings; at most 9 are "
       "allowed.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Got g = Get(c.number, std::vector<std::string>(c.insertions, "i"), c.file);
    // The result is an error although the buffer holds a complete text, so a caller can show the
    // text without having to look up the code.
    EXPECT_EQ(g.result, c.result);
    EXPECT_EQ(g.text, c.text);
    EXPECT_EQ(g.length, c.text.size());
  }
  // A fallback text is cut to the buffer too, and keeps its own result.
  const Got cut = Get(77, {}, "kvd.msg", 8);
  // "SYS0317:" is exactly 8 characters. The result stays kMessageNotFound and does not turn into
  // kMessageTooLong, so the original cause is not lost.
  EXPECT_EQ(cut.result, error::kMessageNotFound);
  EXPECT_EQ(cut.text, "SYS0317:");
}

TEST_F(MessageServices, TextIsCutToTheBuffer) {
  struct Case {
    const char* name;
    uint16_t bufferSize;
    uint16_t result;
    std::string text;
  };
  // 13 characters and CR LF. No terminating zero is counted or stored, so a 15-byte buffer is an
  // exact fit, and a 14-byte one keeps the CR and loses the LF.
  const std::string full = "Hello A and B\r\n";  // 15 bytes
  const std::vector<Case> cases = {
      {"exact fit", 15, 0, full},
      {"one byte short", 14, error::kMessageTooLong, full.substr(0, 14)},
      {"much shorter", 5, error::kMessageTooLong, "Hello"},
      {"no room at all", 0, error::kMessageTooLong, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For size 0 the buffer still points at a real segment, made of the spare bytes alone, so the
    // call gives kMessageTooLong and not a pointer error.
    const Got g = Get(1, {"A", "B"}, "kvd.msg", c.bufferSize);
    EXPECT_EQ(g.result, c.result);
    EXPECT_EQ(g.text, c.text);
  }
}

TEST_F(MessageServices, FileWithoutDirectoryIsSearchedOnTheMessagePath) {
  // Both directories hold the same file name with different texts, so the text shows which
  // directory was used.
  WriteHostFile(drive / "Msg" / "other.msg", "MSGFILE OTH\r\n0001 from the path\r\n");
  WriteHostFile(drive / "Later" / "other.msg", "MSGFILE OTH\r\n0001 later on the path\r\n");
  EXPECT_EQ(Get(1, {}, "other.msg").result, error::kMessageFileUnreadable);  // not in C:\ .
  // The first directory does not exist and is passed over. The second matches the host directory
  // "Msg" whatever the case of its letters.
  k.SetMessagePath({"C:\\NOWHERE", "C:\\MSG", "C:\\Later\\"});
  EXPECT_EQ(Get(1, {}, "OTHER.MSG").text, "from the path\r\n");
  // A name that has a directory goes straight to that file; a search would have found the copy in
  // C:\MSG first.
  EXPECT_EQ(Get(1, {}, "C:\\Later\\other.msg").text, "later on the path\r\n");
  EXPECT_EQ(Get(1, {}, "kvd.msg").result, error::kMessageFileUnreadable);  // C:\ is gone
}

TEST_F(MessageServices, BoundSegmentIsLookedInFirst) {
  // Number 2 is also in kvd.msg, so the bound text has to win. %1 and %0 work in bound texts as
  // they do in the file.
  k.AddBoundMessage(2, "Bound text %1");
  k.AddBoundMessage(900, "Only bound%0");
  EXPECT_EQ(Get(2, {"here"}).text, "Bound text here\r\n");
  EXPECT_EQ(Get(1, {"A", "B"}).text, "Hello A and B\r\n");  // the file serves the rest
  // With the file gone, message 900 still succeeds, so a number found in the bound segment does
  // not need the file. Message 1 is not bound and fails.
  fs::remove(drive / "kvd.msg");
  const Got g = Get(900, {}, "kvd.msg");
  EXPECT_EQ(g.result, 0);
  EXPECT_EQ(g.text, "Only bound");
  EXPECT_EQ(Get(1).result, error::kMessageFileUnreadable);
  // Replacing a bound text rebuilds the segment.
  k.AddBoundMessage(2, "Second version");
  EXPECT_EQ(Get(2).text, "Second version\r\n");

  // A program reads the bound segment as well as a driver does.
  Context& program = m.CreateContext("program", 3);
  // Buffer, length and name have to be program's own, because the call below runs in its context
  // and not in ctx.
  const FarPtr buf = k.NewSegment(program, 64, true);
  const FarPtr len = k.NewSegment(program, 2, true);
  const FarPtr name = k.NewString(program, "kvd.msg", true);
  ScopedContext in(m, program);
  EXPECT_EQ(dos::GetMessage(m, k.Imports(), FarPtr{}, 0, buf, 64, 900, name, len), 0);
  // "Only bound" is 10 bytes; %0 keeps the CR LF out of the count.
  EXPECT_EQ(m.Read16(len), 10);
}

TEST_F(MessageServices, BadPointersGive87AndWriteNothing) {
  const auto& i = k.Imports();
  const FarPtr name = k.NewString(ctx, "kvd.msg", true);
  const FarPtr buf = k.NewSegment(ctx, 16, true);
  m.FillBlock(buf, 0xEE, 16);
  const FarPtr len = k.NewSegment(ctx, 2, true);
  // Both outputs start with a fill value, so a call that fails after storing something would show.
  m.Write16(len, 0xEEEE);
  // The last argument makes the segment read-only.
  const FarPtr readOnly = k.NewSegment(ctx, 16, true, false);
  const FarPtr table = k.NewSegment(ctx, 4, true);  // one null insertion pointer
  struct Case {
    const char* name;
    FarPtr table;
    uint16_t count;
    FarPtr buffer;
    uint16_t size;
    FarPtr file;
    FarPtr length;
  };
  // Each case spoils one argument and leaves the others valid. A size of 17 is one byte more than
  // the 16-byte segment holds.
  const std::vector<Case> cases = {
      {"buffer not writable", {}, 0, readOnly, 16, name, len},
      {"buffer size beyond the segment", {}, 0, buf, 17, name, len},
      {"length not writable", {}, 0, buf, 16, name, readOnly},
      {"no file name", {}, 0, buf, 16, FarPtr{}, len},
      {"no insertion table", {}, 1, buf, 16, name, len},
      {"null insertion string", table, 1, buf, 16, name, len},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Message 1 exists in kvd.msg, so the call could succeed if its pointers were good.
    EXPECT_EQ(dos::GetMessage(m, i, c.table, c.count, c.buffer, c.size, 1, c.file, c.length),
              error::kInvalidParameter);
    EXPECT_EQ(m.Read16(len), 0xEEEE);
    EXPECT_EQ(m.Read8(buf), 0xEE);
  }
  // 17 bytes from a 16-byte segment: the text is rejected as a whole, and the console stays empty
  // instead of getting the first 16 bytes.
  EXPECT_EQ(dos::PutMessage(m, i, 1, 17, buf), error::kInvalidParameter);
  EXPECT_EQ(k.recorder().Console(), "");
}

TEST_F(MessageServices, PutMessageWritesToTheConsoleOrAFile) {
  EXPECT_EQ(Put(kStandardOutput, "to the console\r\n"), 0);
  EXPECT_EQ(Put(kStandardError, "and its error handle\r\n"), 0);
  EXPECT_EQ(k.recorder().Console(), "to the console\r\nand its error handle\r\n");

  WriteHostFile(drive / "morvane.log", "kept\r\n");
  const FarPtr name = k.NewString(ctx, "MORVANE.LOG", true);
  // Room for three results: the handle at 0, the action taken at 2 and the 32-bit file position at
  // 4.
  const FarPtr out = k.NewSegment(ctx, 8, true);
  ASSERT_EQ(dos::Open(m, k.Imports(), name, out, out + 2, 0, 0, open_flags::kOpenExisting,
                      open_mode::kWrite | open_mode::kDenyNone),
            0);
  const uint16_t h = m.Read16(out);
  // Opening leaves the position at the start of the file, so without this move the new line would
  // overwrite "kept".
  ASSERT_EQ(dos::ChgFilePtr(m, k.Imports(), h, 0, file_ptr::kFromEnd, out + 4), 0);
  EXPECT_EQ(Put(h, "logged\r\n"), 0);
  EXPECT_EQ(Put(9, "nowhere"), error::kInvalidHandle);
  EXPECT_EQ(dos::Close(m, k.Imports(), h), 0);
  EXPECT_EQ(ReadHostFile(drive / "morvane.log"), "kept\r\nlogged\r\n");
  // Only the write through the opened file counts as a FileWrite; the two console writes and the
  // one to the bad handle do not.
  const auto writes = k.recorder().Of(Event::Kind::FileWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].detail, (drive / "morvane.log").string());

  const auto puts = k.recorder().CallsOf(Service::DosPutMessage);
  // The call with the invalid handle is recorded too, as the last of the four.
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[3].result, error::kInvalidHandle);
}

TEST_F(MessageServices, EveryCallIsRecordedAndTheNthCanFail) {
  // No error is named here, and the second call below returns kMessageFileUnreadable. The next
  // line names its own error instead.
  k.FailAt(Service::DosGetMessage, 2);
  k.FailAt(Service::DosPutMessage, 2, error::kGeneralFailure);
  const Got first = Get(2);
  const Got second = Get(2);
  // Asks for a number that is not in the file: its own error shows that the forced failure hit the
  // second call alone.
  const Got third = Get(77);
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(second.result, error::kMessageFileUnreadable);
  // A file that really is unreadable gives the same code together with a fallback text; a forced
  // failure leaves even the length untouched.
  EXPECT_EQ(second.length, 0xEEEE) << "a failed call writes nothing";
  EXPECT_EQ(third.result, error::kMessageNotFound);
  EXPECT_EQ(Put(1, "a"), 0);
  EXPECT_EQ(Put(1, "b"), error::kGeneralFailure);
  EXPECT_EQ(Put(1, "c"), 0);
  // The second Put failed before any output, so "b" is absent.
  EXPECT_EQ(k.recorder().Console(), "ac");

  const auto gets = k.recorder().CallsOf(Service::DosGetMessage);
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0].detail, "message 2 file kvd.msg");
  EXPECT_EQ(gets[1].result, error::kMessageFileUnreadable);
  EXPECT_EQ(gets[2].result, error::kMessageNotFound);
  // The forced failure is counted as a call as well.
  EXPECT_EQ(k.Calls(Service::DosPutMessage), 3u);
}

}  // namespace
}  // namespace quillor::platform
