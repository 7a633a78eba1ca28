// The simulated file system and the file services, called as a driver calls them: far
// calls over the simulated stack with buffers in the caller's own segments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/fs.h"
#include "kernel/kernel.h"
#include "machine/record.h"
#include "support/code_segment.h"
#include "support/entry_swapper.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace quillor::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadHostFile;
using testing::TempDir;
using testing::WriteHostFile;

// Open flags have one part for a file that exists and one for a file that does not. A constant
// used alone leaves the other part at failing: kOpenExisting fails on a missing file, kCreateNew
// on a present one. Tests combine them with | to allow both.
constexpr uint16_t kOpenExisting = open_flags::kOpenIfExists;
constexpr uint16_t kReplaceExisting = open_flags::kReplaceIfExists;
constexpr uint16_t kCreateNew = open_flags::kCreateIfNew;
// A sharing mode has to be given with the access: a mode with sharing 0 is refused with an invalid
// parameter, as a later test shows. These constants therefore include kDenyNone even where sharing
// does not matter.
constexpr uint16_t kReadDenyNone = open_mode::kRead | open_mode::kDenyNone;
constexpr uint16_t kWriteDenyNone = open_mode::kWrite | open_mode::kDenyNone;
constexpr uint16_t kReadWriteDenyNone = open_mode::kReadWrite | open_mode::kDenyNone;
constexpr uint16_t kInvalidName = error::kInvalidName;

// The host tree of every test: <tmp>/secret.txt beside the mapped directory <tmp>/drive,
// which is drive C: and holds inside.txt and Sub/Mixed.Txt.
class FileServices : public ::testing::Test {
 protected:
  // The host files are written before the drive is mapped, so the directory exists by then. The
  // context scope is entered first, because the file services act for whichever context is
  // current.
  FileServices() : scope_(m, ctx) {
    WriteHostFile(tmp.path() / "secret.txt", "outside");
    WriteHostFile(drive / "inside.txt", "inside");
    WriteHostFile(drive / "Sub" / "Mixed.Txt", "mixed case");
    k.MapDrive('C', drive);
  }

  // What one DosOpen gave back. When the call fails, handle and action hold the fill pattern
  // 0xEEEE that Open put there, and not zero.
  struct Opened {
    uint16_t result;
    uint16_t handle;
    uint16_t action;
  };

  // Makes the call as a driver would, with the name and the two result words in segments of the
  // current test context. The handle goes to offset 0 of the segment and the action to offset 2.
  Opened Open(std::string_view name, uint16_t flags, uint16_t mode, uint16_t attribute = 0) {
    const FarPtr out = k.NewSegment(ctx, 4, true);
    // The pattern makes an untouched result word visible: a service that stored anything on
    // failure would change 0xEEEE, while a zero fill could pass for a stored zero.
    m.Write32(out, 0xEEEEEEEE);
    const uint16_t r = dos::Open(m, k.Imports(), k.NewString(ctx, name, true), out, out + 2,
                                 0, attribute, flags, mode);
    return Opened{r, m.Read16(out), m.Read16(out + 2)};
  }
  // Expects success but does not stop the test. After a failed open the caller goes on with 0xEEEE
  // as its handle, so the failures that follow in the log come from this one.
  uint16_t OpenHandle(std::string_view name, uint16_t flags, uint16_t mode) {
    const Opened o = Open(name, flags, mode);
    EXPECT_EQ(o.result, 0) << name;
    return o.handle;
  }
  // Passes the length of the text itself, so no terminator reaches the file. The length is cut to
  // 16 bits, which limits one call to 65535 bytes.
  uint16_t Write(uint16_t handle, std::string_view bytes, uint16_t* count = nullptr) {
    const FarPtr buf = k.NewString(ctx, bytes, true);
    const FarPtr cnt = k.NewSegment(ctx, 2, true);
    const uint16_t r = dos::Write(m, k.Imports(), handle, buf,
                                  static_cast<uint16_t>(bytes.size()), cnt);
    if (count) *count = m.Read16(cnt);
    return r;
  }
  // Asks for length bytes and sizes out by the count word the service stored, so a short read
  // gives a short string.
  uint16_t Read(uint16_t handle, uint16_t length, std::string* out) {
    const FarPtr buf = k.NewSegment(ctx, length, true);
    const FarPtr cnt = k.NewSegment(ctx, 2, true);
    const uint16_t r = dos::Read(m, k.Imports(), handle, buf, length, cnt);
    // This is done for a failing read as well. An empty string after an error therefore shows that
    // no count was stored for the caller, which the device test relies on.
    out->assign(m.Read16(cnt), '\0');
    if (r == 0 && !out->empty())
      m.ReadBlock(buf, out->data(), static_cast<uint16_t>(out->size()));
    return r;
  }
  uint16_t Close(uint16_t handle) { return dos::Close(m, k.Imports(), handle); }

  // The order of these members matters: the drive path is made from tmp, the kernel from the
  // machine, and the context comes from the kernel. Destruction runs the other way, so the
  // temporary directory outlives everything that uses it.
  TempDir tmp{"fs"};
  fs::path drive = tmp.path() / "drive";
  Machine m;
  Kernel k{m};
  Context& ctx = k.SysInitContext();

 private:
  // Declared last, so it is built when m and ctx exist and is left before the kernel and the
  // machine are destroyed.
  ScopedContext scope_;
};

TEST_F(FileServices, NoNameReachesOutsideTheMappedDirectory) {
  // Gives the case that goes down and up twice a real directory to go down into.
  fs::create_directories(drive / "Dir");
  struct Case {
    const char* name;
    std::string path;
    uint16_t error;
  };
  // Dot-dot stops at the root of the drive, so "..\secret.txt" means C:\secret.txt, which is
  // missing: the file is not found. The host path fails differently, because its first components
  // are taken as directories inside the drive and are missing there.
  const std::vector<Case> cases = {
      {"parent", "..\\secret.txt", error::kFileNotFound},
      {"parent from root", "\\..\\secret.txt", error::kFileNotFound},
      {"parent twice with drive", "C:..\\..\\secret.txt", error::kFileNotFound},
      {"down and up twice", "Dir\\..\\..\\secret.txt", error::kFileNotFound},
      {"back in by the drive's own name", "\\..\\drive\\..\\secret.txt", error::kFileNotFound},
      {"forward slashes", "C:/../secret.txt", error::kFileNotFound},
      {"host path", (tmp.path() / "secret.txt").string(), error::kPathNotFound},
      {"unmapped drive", "D:\\secret.txt", error::kInvalidDrive},
      {"drive that is no letter", "1:\\secret.txt", error::kInvalidDrive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Open(c.path, kOpenExisting, kReadDenyNone).result, c.error);
    // Resolving without opening has to give the same error and no host path, so that a caller
    // which resolves first cannot come to another answer than DosOpen.
    EXPECT_EQ(k.ResolvePath(c.path).error, c.error);
    EXPECT_FALSE(k.ResolvePath(c.path).host);
    // Even a name that may create or replace leaves the outside file as it was; whatever
    // it creates lies inside the drive.
    const Opened o = Open(c.path, kCreateNew | kReplaceExisting, kReadWriteDenyNone);
    // The names that stop at the root do succeed here, since they may now create: they make a
    // secret.txt inside the drive. The names with an invalid drive or a missing directory still
    // fail.
    if (o.result == 0) {
      EXPECT_EQ(Write(o.handle, "overwritten"), 0);
      EXPECT_EQ(Close(o.handle), 0);
    }
    EXPECT_EQ(ReadHostFile(tmp.path() / "secret.txt"), "outside");
    // Takes away what this case created. Otherwise the next name would find a secret.txt in the
    // drive, and its open for existing files would succeed instead of failing.
    fs::remove(drive / "secret.txt");
  }
  // Looks at the whole temporary tree but judges only regular files that lie directly beside the
  // drive directory; files within the drive have another parent path.
  for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
    if (e.is_regular_file() && e.path().parent_path() == tmp.path()) {
      EXPECT_EQ(e.path().filename(), "secret.txt") << "created beside the drive";
    }
}

TEST_F(FileServices, SymbolicLinksAreRefusedNeverFollowed) {
  fs::create_symlink(tmp.path() / "secret.txt", drive / "link.txt");
  fs::create_directory_symlink(tmp.path(), drive / "linkdir");
  // The target does not exist. If a create followed this link, the host would make new.txt outside
  // the drive, which the last check of the test would find.
  fs::create_symlink(tmp.path() / "new.txt", drive / "dangling");
  struct Case {
    const char* name;
    const char* path;
    uint16_t flags;
  };
  // The flags are chosen to do damage if a link were followed: a replace would empty the outside
  // file and a create would make one. The name in another case takes the path through the search
  // by letters, where the link must be refused as well.
  const std::vector<Case> cases = {
      {"link to a file", "link.txt", kOpenExisting},
      {"link to a file, other case", "LINK.TXT", kReplaceExisting},
      {"link to a directory on the way", "linkdir\\secret.txt", kOpenExisting},
      {"dangling link, create", "dangling", kCreateNew | kReplaceExisting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Open(c.path, c.flags, kReadWriteDenyNone).result, error::kAccessDenied);
    EXPECT_FALSE(k.ResolvePath(c.path).host);
  }
  EXPECT_EQ(ReadHostFile(tmp.path() / "secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(tmp.path() / "new.txt"));
}

TEST_F(FileServices, NamesIgnoreCaseAndTakeEitherSeparator) {
  // The spellings mix letter case, drive, separators, single dots and a step up and back, and all
  // have to arrive at the one file.
  for (const char* name : {"sub\\MIXED.TXT", "C:\\SUB\\mixed.txt", "c:/sub/Mixed.txt",
                           "\\.\\Sub\\.\\mixed.txt", "Sub\\..\\Sub\\mixed.txt"}) {
    SCOPED_TRACE(name);
    // The resolved path carries the spelling of the host's directory entries, Sub/Mixed.Txt, and
    // not the spelling that was asked for.
    EXPECT_EQ(k.ResolvePath(name).host, drive / "Sub" / "Mixed.Txt");
    const uint16_t h = OpenHandle(name, kOpenExisting, kReadDenyNone);
    std::string text;
    EXPECT_EQ(Read(h, 64, &text), 0);
    EXPECT_EQ(text, "mixed case");
    EXPECT_EQ(Close(h), 0);
  }
  // An exact spelling wins over another spelling of the same letters.
  WriteHostFile(drive / "MIXED", "upper");
  // On a host that tells letter case apart these are two files. With both present, a search that
  // took the first match would give one of them for both names.
  WriteHostFile(drive / "mixed", "lower");
  EXPECT_EQ(k.ResolvePath("mixed").host, drive / "mixed");
  EXPECT_EQ(k.ResolvePath("MIXED").host, drive / "MIXED");
  // The current drive serves names without a drive.
  const TempDir other("fs-e");
  WriteHostFile(other.path() / "e.txt", "on e");
  k.MapDrive('e', other.path());
  // From here a name without a drive goes to E. A name with a drive is not affected, so
  // C:inside.txt is still found on C. Both the mapping and the current drive are given in lower
  // case.
  k.SetCurrentDrive('e');
  EXPECT_EQ(k.ResolvePath("\\E.TXT").host, other.path() / "e.txt");
  EXPECT_EQ(k.ResolvePath("C:inside.txt").host, drive / "inside.txt");
}

TEST_F(FileServices, NamesThatReachNothing) {
  struct Case {
    const char* name;
    std::string path;
    uint16_t error;
  };
  // Two errors separate what is missing: a missing last component is a file not found, while a
  // missing directory on the way, or a file standing where a directory is needed, is a path not
  // found. Names that break the rules of spelling fail before either question.
  const std::vector<Case> cases = {
      {"missing file", "nothing.txt", error::kFileNotFound},
      {"missing directory", "NoDir\\inside.txt", error::kPathNotFound},
      {"file used as a directory", "inside.txt\\x", error::kPathNotFound},
      {"empty name", "", kInvalidName},
      {"trailing separator", "Sub\\", kInvalidName},
      {"doubled separator", "Sub\\\\Mixed.Txt", kInvalidName},
      {"wildcard", "in*.txt", kInvalidName},
      {"only dots", "...", kInvalidName},
      {"colon inside", "Sub\\a:b", kInvalidName},
      {"control character", "in\x01side.txt", kInvalidName},
      {"component too long", std::string(256, 'a'), error::kFilenameTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(k.ResolvePath(c.path).error, c.error);
    EXPECT_EQ(Open(c.path, kOpenExisting, kReadDenyNone).result, c.error);
  }
  // The root resolves without an error, to the mapped directory itself. Opening it is another
  // matter: a directory is not a file, so it is refused with access denied, as is Sub.
  EXPECT_EQ(k.ResolvePath("C:\\").host, drive);
  EXPECT_EQ(Open("C:\\", kOpenExisting, kReadDenyNone).result, error::kAccessDenied);
  EXPECT_EQ(Open("Sub", kOpenExisting, kReadDenyNone).result, error::kAccessDenied);
}

TEST_F(FileServices, OpenFlagsDecideWhatHappensToTheFile) {
  struct Case {
    const char* name;
    bool exists;
    uint16_t flags;
    uint16_t result;
    uint16_t action;
    std::optional<std::string> after;  // the host file afterwards; nullopt: none
  };
  // The action word says what was done: 1 opened, 2 created, 3 replaced. Only the last two leave
  // an empty file. Creating over a present file gives kOpenFailed and keeps its contents; the
  // action in the failing rows is not compared.
  const std::vector<Case> cases = {
      {"existing only, missing", false, kOpenExisting, error::kFileNotFound, 0, std::nullopt},
      {"existing only, present", true, kOpenExisting, 0, 1, "old"},
      {"replace only, missing", false, kReplaceExisting, error::kFileNotFound, 0, std::nullopt},
      {"replace only, present", true, kReplaceExisting, 0, 3, ""},
      {"create only, present", true, kCreateNew, error::kOpenFailed, 0, "old"},
      {"create only, missing", false, kCreateNew, 0, 2, ""},
      {"create or open, present", true, kCreateNew | kOpenExisting, 0, 1, "old"},
      {"create or replace, present", true, kCreateNew | kReplaceExisting, 0, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path host = drive / "Flags.txt";  // a created file keeps the spelling given
    // Clears the file of the case before, so that exists alone decides what this case starts from.
    fs::remove(host);
    if (c.exists) WriteHostFile(host, "old");
    const Opened o = Open("Flags.txt", c.flags, kReadWriteDenyNone);
    EXPECT_EQ(o.result, c.result);
    if (o.result == 0) {
      EXPECT_EQ(o.action, c.action);
      EXPECT_EQ(Close(o.handle), 0);
    } else {
      EXPECT_EQ(o.handle, 0xEEEE) << "a failed open writes no handle";
    }
    // Checked for failing cases too: a refused open must neither create the file nor remove or
    // empty it.
    EXPECT_EQ(fs::exists(host), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(ReadHostFile(host), *c.after);
    }
  }
}

// Every handle starts at the beginning; DosChgFilePtr moves it, from the end to append.
TEST_F(FileServices, HandlesStartAtTheBeginningAndChgFilePtrMovesThem) {
  WriteHostFile(drive / "morvane.log", "earlier\r\n");
  const FarPtr pos = k.NewSegment(ctx, 4, true);
  // The distance is signed but travels as 32 unsigned bits, so -2 is passed as 0xFFFFFFFE. The new
  // position is stored at pos.
  auto seek = [&](uint16_t h, int32_t distance, uint16_t method) {
    return dos::ChgFilePtr(m, k.Imports(), h, static_cast<uint32_t>(distance), method, pos);
  };
  for (const char* line : {"one\r\n", "two\r\n"}) {
    const uint16_t h = OpenHandle("MORVANE.LOG", kOpenExisting, kWriteDenyNone);
    EXPECT_EQ(seek(h, 0, file_ptr::kFromEnd), 0);
    // The position stored after a move to the end is the length of the file: 9 in the first round
    // and 14 in the second, after five bytes were added.
    EXPECT_EQ(m.Read32(pos), ReadHostFile(drive / "morvane.log").size());
    EXPECT_EQ(Write(h, line), 0);
    EXPECT_EQ(Close(h), 0);
  }
  EXPECT_EQ(ReadHostFile(drive / "morvane.log"), "earlier\r\none\r\ntwo\r\n");
  // Without a move, a write lands at the beginning.
  uint16_t h = OpenHandle("MORVANE.LOG", kOpenExisting, kWriteDenyNone);
  EXPECT_EQ(Write(h, "EARLIER"), 0);
  // Writing EARLIER left the position at 7, so two back is 5, and the two marks replace the last
  // two letters: EARLI!!.
  EXPECT_EQ(seek(h, -2, file_ptr::kFromCurrent), 0);
  EXPECT_EQ(m.Read32(pos), 5u);
  EXPECT_EQ(Write(h, "!!"), 0);
  // The position is 7 again, and 100 back would be negative. The move is refused rather than
  // stopped at 0.
  EXPECT_EQ(seek(h, -100, file_ptr::kFromCurrent), error::kInvalidParameter);  // before the start
  EXPECT_EQ(seek(h, 0, file_ptr::kFromEnd + 1), error::kInvalidParameter);  // no such method
  EXPECT_EQ(Close(h), 0);
  EXPECT_EQ(seek(h, 0, file_ptr::kFromStart), error::kInvalidHandle);
  EXPECT_EQ(ReadHostFile(drive / "morvane.log"), "EARLI!!\r\none\r\ntwo\r\n");
}

TEST_F(FileServices, InvalidArgumentsGive87AndChangeNothing) {
  struct Case {
    const char* name;
    uint16_t flags;
    uint16_t mode;
    uint16_t attribute;
  };
  // Each row spoils one argument and keeps the rest valid, so the error can come from that
  // argument only. In nearly all rows the flags would create the file, which makes a check that
  // came too late visible as new.txt.
  const std::vector<Case> cases = {
      {"access 3", kCreateNew, open_mode::kDenyNone | 3, 0},
      {"sharing 0", kCreateNew, open_mode::kReadWrite, 0},
      {"sharing 0x50", kCreateNew, open_mode::kReadWrite | 0x50, 0},
      {"mode bit 3", kCreateNew, kReadWriteDenyNone | open_mode::kReservedBit3, 0},
      {"mode bit 8", kCreateNew, kReadWriteDenyNone | 0x0100, 0},
      {"direct access to a file", kCreateNew, kReadWriteDenyNone | open_mode::kDirectAccess, 0},
      {"flags: exists 3", kCreateNew | 3, kReadWriteDenyNone, 0},
      {"flags: new 2", kOpenExisting | 0x20, kReadWriteDenyNone, 0},
      {"flags: high byte", 0x0100 | kCreateNew | kOpenExisting, kReadWriteDenyNone, 0},
      {"flags: nothing to do", open_flags::kFailIfExists | open_flags::kFailIfNew,
       kReadWriteDenyNone, 0},
      {"attribute: directory", kCreateNew, kReadWriteDenyNone, 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Open("new.txt", c.flags, c.mode, c.attribute).result, error::kInvalidParameter);
    EXPECT_FALSE(fs::exists(drive / "new.txt"));
  }

  // Pointers the caller cannot use: an out word in a read-only segment, a name behind an
  // invalid selector, and a name without a terminator before the segment ends.
  const FarPtr name = k.NewString(ctx, "new.txt", true);
  // Holds both result words, the handle at offset 0 and the action at offset 2, so the calls below
  // can spoil one of the two and keep the other usable.
  const FarPtr out = k.NewSegment(ctx, 4, true);
  const FarPtr readOnly = k.NewSegment(ctx, 4, true, false);
  const FarPtr unterminated = k.NewSegment(ctx, 4, true);
  m.WriteBlock(unterminated, "ABCD", 4);
  const FarPtr nowhere{0, 0x7FFC};
  const auto& i = k.Imports();
  constexpr uint16_t k87 = error::kInvalidParameter;
  // These calls name a file that would be created. The pointers must therefore be checked before
  // the host is touched, or a call that fails to deliver its handle would still leave new.txt
  // behind.
  EXPECT_EQ(dos::Open(m, i, name, readOnly, out, 0, 0, kCreateNew, kReadWriteDenyNone), k87);
  EXPECT_EQ(dos::Open(m, i, name, out, readOnly + 2, 0, 0, kCreateNew, kReadWriteDenyNone), k87);
  EXPECT_EQ(dos::Open(m, i, nowhere, out, out + 2, 0, 0, kCreateNew, kReadWriteDenyNone), k87);
  EXPECT_EQ(dos::Open(m, i, unterminated, out, out + 2, 0, 0, kCreateNew, kReadWriteDenyNone),
            k87);
  // The last argument is left at its default in the other calls; a value of 1 is refused.
  EXPECT_EQ(dos::Open(m, i, name, out, out + 2, 0, 0, kCreateNew, kReadWriteDenyNone, 1), k87);
  EXPECT_FALSE(fs::exists(drive / "new.txt"));

  const uint16_t h = OpenHandle("inside.txt", kOpenExisting, kReadWriteDenyNone);
  const FarPtr small = k.NewSegment(ctx, 4, true);
  EXPECT_EQ(dos::Write(m, i, h, small, 5, out), k87);  // one byte beyond the segment
  EXPECT_EQ(dos::Read(m, i, h, small, 5, out), k87);
  EXPECT_EQ(dos::Read(m, i, h, readOnly, 1, out), k87);
  // The data fit this time, four bytes from a segment of four, but the count cannot be stored. The
  // file must stay unchanged, so the count pointer is checked before any byte is written.
  EXPECT_EQ(dos::Write(m, i, h, small, 4, readOnly), k87);
  EXPECT_EQ(ReadHostFile(drive / "inside.txt"), "inside");
}

TEST_F(FileServices, SharingIsCheckedAcrossContexts) {
  constexpr uint16_t kReadWriteDenyAll = open_mode::kReadWrite | open_mode::kDenyReadWrite;
  constexpr uint16_t kReadDenyWrite = open_mode::kRead | open_mode::kDenyWrite;
  constexpr uint16_t kWriteDenyWrite = open_mode::kWrite | open_mode::kDenyWrite;
  constexpr uint16_t kReadDenyRead = open_mode::kRead | open_mode::kDenyRead;
  struct Case {
    const char* name;
    uint16_t first;
    uint16_t second;
    uint16_t result;
  };
  // The check runs in both directions: the new open must be admitted by the sharing of the first,
  // and its own sharing must tolerate the access the first already has. A reader that denies
  // writing is thus refused while a writer is open, although that writer denies nothing.
  const std::vector<Case> cases = {
      {"deny read/write holds off a reader", kReadWriteDenyAll, kReadDenyNone,
       error::kSharingViolation},
      {"deny write admits a reader", kReadDenyWrite, kReadDenyNone, 0},
      {"deny write holds off a writer", kReadDenyWrite, kWriteDenyNone, error::kSharingViolation},
      {"deny read holds off a reader", kReadDenyRead, kReadDenyNone, error::kSharingViolation},
      {"deny read admits a writer", kReadDenyRead, kWriteDenyNone, 0},
      {"new deny write against a writer", kWriteDenyNone, kReadDenyWrite, error::kSharingViolation},
      {"new deny write against a reader", kReadDenyNone, kWriteDenyWrite, 0},
      {"two writers that deny nothing", kWriteDenyNone, kWriteDenyNone, 0},
  };
  Context& other = m.CreateContext("another driver", 0);
  for (const Case& c : cases) {
    // Two opens in one context conflict just as two in different contexts do; the result of a row
    // is the same for both.
    for (const bool sameContext : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (sameContext ? ", same context" : ", other context"));
      const uint16_t h = OpenHandle("inside.txt", kOpenExisting, c.first);
      Opened second{};
      if (sameContext) {
        second = Open("INSIDE.TXT", kOpenExisting, c.second);
      } else {
        const FarPtr name = k.NewString(other, "C:\\Inside.txt", true);
        const FarPtr out = k.NewSegment(other, 4, true);
        // Makes the other context the current one for the open and the close, since handles belong
        // to a context. The name and the result words lie in segments of that context as well.
        ScopedContext in(m, other);
        second.result = dos::Open(m, k.Imports(), name, out, out + 2, 0, 0, kOpenExisting,
                                  c.second);
        second.handle = m.Read16(out);
        if (second.result == 0) {
          EXPECT_EQ(dos::Close(m, k.Imports(), second.handle), 0);
        }
      }
      EXPECT_EQ(second.result, c.result);
      // In the other case the handle was closed within its own context above; its number means
      // nothing in this one.
      if (sameContext && second.result == 0) {
        EXPECT_EQ(Close(second.handle), 0);
      }
      EXPECT_EQ(Close(h), 0);
    }
  }
  // A replace counts as writing.
  const uint16_t h = OpenHandle("inside.txt", kOpenExisting, kReadDenyWrite);
  // The mode asks only for reading, but a replace empties the file, so it collides with the first
  // handle, which denies writing.
  EXPECT_EQ(Open("inside.txt", kReplaceExisting, kReadDenyNone).result, error::kSharingViolation);
  EXPECT_EQ(ReadHostFile(drive / "inside.txt"), "inside");
  EXPECT_EQ(Close(h), 0);
}

TEST_F(FileServices, ReadOnlyFileRefusesWriting) {
  // Takes the write permission from owner, group and others, which is how the host file is made
  // read-only to the drive.
  fs::permissions(drive / "inside.txt", fs::perms::owner_write | fs::perms::group_write |
                                            fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_EQ(Open("inside.txt", kOpenExisting, kWriteDenyNone).result, error::kAccessDenied);
  EXPECT_EQ(Open("inside.txt", kOpenExisting, kReadWriteDenyNone).result, error::kAccessDenied);
  // Opening for reading does not help here, because the replace itself would change the file.
  EXPECT_EQ(Open("inside.txt", kReplaceExisting, kReadDenyNone).result, error::kAccessDenied);
  const uint16_t h = OpenHandle("inside.txt", kOpenExisting, kReadDenyNone);
  std::string text;
  EXPECT_EQ(Read(h, 16, &text), 0);
  EXPECT_EQ(text, "inside");
  EXPECT_EQ(Close(h), 0);

  // A file created read-only keeps the handle that created it, and is read-only afterwards.
  constexpr uint16_t kReadOnlyAttribute = 0x01;
  const Opened created = Open("ro.txt", kCreateNew, kReadWriteDenyNone, kReadOnlyAttribute);
  ASSERT_EQ(created.result, 0);
  // The attribute does not weaken the handle of the creating open: it asked for writing and keeps
  // it. The next open for writing is the one that is refused.
  EXPECT_EQ(Write(created.handle, "first"), 0);
  EXPECT_EQ(Close(created.handle), 0);
  EXPECT_EQ(Open("ro.txt", kOpenExisting, kWriteDenyNone).result, error::kAccessDenied);
  EXPECT_EQ(ReadHostFile(drive / "ro.txt"), "first");
}

TEST_F(FileServices, HandlesAreCheckedAndNumberedPerContext) {
  const uint16_t first = OpenHandle("inside.txt", kOpenExisting, kReadDenyNone);
  const uint16_t second = OpenHandle("inside.txt", kOpenExisting, kWriteDenyNone);
  // Handles start at 3, above the standard ones, and take the lowest free number, so closing 3
  // while 4 is open gives 3 out again.
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 4);
  std::string text;
  // The access asked for at the open is kept with the handle: the first one only reads and the
  // second only writes, and the wrong use is denied although both name the same file.
  EXPECT_EQ(Write(first, "x"), error::kAccessDenied);
  EXPECT_EQ(Read(second, 4, &text), error::kAccessDenied);
  EXPECT_EQ(Close(first), 0);
  EXPECT_EQ(OpenHandle("inside.txt", kOpenExisting, kReadDenyNone), 3);  // lowest free again
  // Handles 3 and 4 are open at this point, so 5 is the nearest number that is not, and 0xFFFF
  // lies far outside the range.
  for (const uint16_t bad : {uint16_t{5}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Read(bad, 4, &text), error::kInvalidHandle);
    EXPECT_EQ(Write(bad, "x"), error::kInvalidHandle);
    EXPECT_EQ(Close(bad), error::kInvalidHandle);
  }
  EXPECT_EQ(Close(second), 0);
  EXPECT_EQ(Close(second), error::kInvalidHandle);
  EXPECT_EQ(ReadHostFile(drive / "inside.txt"), "inside");

  // Handle 3 of this context means nothing in another one.
  Context& other = m.CreateContext("program", 3);
  ScopedContext in(m, other);
  // Handle 3 is open in the first context at this moment, so a table shared by all contexts would
  // close it here and give 0.
  EXPECT_EQ(dos::Close(m, k.Imports(), 3), error::kInvalidHandle);

  // A context runs out of handles at 20.
  const FarPtr name = k.NewString(other, "inside.txt", true);
  const FarPtr out = k.NewSegment(other, 4, true);
  // Handles 3 to 19 are 17 opens, all of which succeed; the eighteenth finds no number below 20
  // left.
  for (uint16_t h = 3; h < 20; ++h)
    EXPECT_EQ(dos::Open(m, k.Imports(), name, out, out + 2, 0, 0, kOpenExisting, kReadDenyNone),
              0);
  EXPECT_EQ(dos::Open(m, k.Imports(), name, out, out + 2, 0, 0, kOpenExisting, kReadDenyNone),
            error::kTooManyOpenFiles);
}

TEST_F(FileServices, BytesTravelBetweenSimulatedBuffersAndHostFiles) {
  const Opened o = Open("data.bin", kCreateNew, kReadWriteDenyNone);
  ASSERT_EQ(o.result, 0);
  uint16_t count = 0;
  EXPECT_EQ(Write(o.handle, "hello world", &count), 0);
  EXPECT_EQ(count, 11);
  EXPECT_EQ(Close(o.handle), 0);
  EXPECT_EQ(ReadHostFile(drive / "data.bin"), "hello world");

  // A write to a file leaves one event that carries the host path in its detail and the bytes as
  // written.
  const auto writes = k.recorder().Of(Event::Kind::FileWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].detail, (drive / "data.bin").string());
  EXPECT_EQ(std::string(writes[0].data.begin(), writes[0].data.end()), "hello world");

  const uint16_t h = OpenHandle("DATA.BIN", kOpenExisting, kReadDenyNone);
  std::string text;
  // Each read goes on where the last one stopped: five bytes, then the six that are left although
  // 100 were asked for. At the end of the file a read succeeds with a count of 0; it is not an
  // error.
  EXPECT_EQ(Read(h, 5, &text), 0);
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(Read(h, 100, &text), 0);
  EXPECT_EQ(text, " world");
  EXPECT_EQ(Read(h, 100, &text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(Close(h), 0);
}

// The copy into the caller's buffer is a string move: an interrupt arrives between any two
// of its bytes, and finds the bytes before it copied.
TEST_F(FileServices, TheCopyIntoTheCallersBufferIsInterruptibleBetweenBytes) {
  WriteHostFile(drive / "sixteen.bin", "0123456789ABCDEF");
  const FarPtr buf = k.NewSegment(ctx, 16, true);
  const FarPtr cnt = k.NewSegment(ctx, 2, true);
  std::vector<int> copiedAtPoint;
  // Counts the bytes that are no longer zero. This works as a progress meter because the file
  // holds only the characters 0 to F, none of which is a zero byte.
  const FarPtr handler = testing::OneRoutine(m, [&](Machine& mm) {
    int copied = 0;
    for (uint16_t i = 0; i < 16; ++i) copied += mm.Read8(buf + i) != 0;
    copiedAtPoint.push_back(copied);
  });
  // Each round repeats the whole read with the interrupt one step later, so the rounds together
  // try each step of the call in turn. The loop ends by itself once the interrupt lies beyond the
  // end of the read.
  for (uint64_t step = 1;; ++step) {
    const uint16_t h = OpenHandle("sixteen.bin", kOpenExisting, kReadDenyNone);
    const std::vector<uint8_t> zeros(16, 0);
    // Clears what the round before copied; otherwise the handler would count those bytes as well
    // and see 16 from the start.
    m.PhysWrite(m.DescriptorOf(Selector{buf.selector})->base, zeros.data(), 16);
    const uint32_t delivered = m.InterruptsDelivered();
    // Armed after the open, so that step counts from the read alone.
    m.ArmInterrupt(m.Steps() + step, handler);
    ASSERT_EQ(dos::Read(m, k.Imports(), h, buf, 16, cnt), 0);
    // In the last round the interrupt is still pending. It is taken back so that it does not
    // arrive in the close or in a later step.
    m.DisarmInterrupt();
    ASSERT_EQ(Close(h), 0);
    // Nothing was delivered, so the read finished in fewer steps than that and no later point is
    // left to try.
    if (m.InterruptsDelivered() == delivered) break;
  }
  // Interrupts before the copy see 0 bytes and those after it see 16; both are dropped. What
  // remains must be 1 to 15, each once, which means one point between any two neighbouring bytes.
  // A copy in one block would leave this list empty.
  std::vector<int> inside;
  for (const int c : copiedAtPoint)
    if (c > 0 && c < 16) inside.push_back(c);
  EXPECT_EQ(inside, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST_F(FileServices, ConsoleHandlesAndTheRecord) {
  uint16_t count = 0;
  EXPECT_EQ(Write(kStandardOutput, "to standard output\r\n", &count), 0);
  EXPECT_EQ(count, 20);
  EXPECT_EQ(Write(kStandardError, "to standard error\r\n"), 0);
  EXPECT_EQ(k.recorder().Console(), "to standard output\r\nto standard error\r\n");
  // Console output is kept apart from file output: it is gathered as one text in the order written
  // and leaves no FileWrite event, though both writes count as DosWrite calls below.
  EXPECT_TRUE(k.recorder().Of(Event::Kind::FileWrite).empty());

  EXPECT_EQ(Open("inside.txt", kOpenExisting, kReadDenyNone).result, 0);
  EXPECT_EQ(Open("gone.txt", kOpenExisting, kReadDenyNone).result, error::kFileNotFound);
  // Failed opens are recorded like successful ones, with the name as the caller gave it and the
  // result.
  const auto opens = k.recorder().CallsOf(Service::DosOpen);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].detail, "inside.txt");
  EXPECT_EQ(opens[0].result, 0);
  EXPECT_EQ(opens[1].detail, "gone.txt");
  EXPECT_EQ(opens[1].result, error::kFileNotFound);
  EXPECT_EQ(opens[1].context, ctx.id);
  EXPECT_EQ(k.recorder().CallsOf(Service::DosWrite).size(), 2u);
}

TEST_F(FileServices, DeviceHandlesSendReadAndWritePackets) {
  std::vector<std::string> received;
  uint16_t failWith = 0;
  // The device's side of the packets: it notes what was written, answers a read with three bytes
  // and sets the status. The transfer address is physical, so the data are moved with the physical
  // reads and writes.
  k.AddHostDevice("TESTDEV$", device_attribute::kCharacter, [&](Machine& mm, FarPtr p) {
    const Rec<ReadWritePacket> r{p};
    const uint8_t cmd = r.Sub(ReadWritePacket::header).Get(mm, RequestHeader::command);
    const uint32_t phys = r.Get(mm, ReadWritePacket::transferAddress);
    const uint16_t count = r.Get(mm, ReadWritePacket::count);
    if (cmd == command::kWrite) {
      std::string bytes(count, '\0');
      mm.PhysRead(phys, bytes.data(), count);
      received.push_back(bytes);
    } else if (cmd == command::kRead) {
      mm.PhysWrite(phys, "dev", 3);
      // The device lowers the count to what it delivered, so a read of 10 gives the caller 3
      // bytes.
      r.Set(mm, ReadWritePacket::count, 3);
    }
    // The status is set last and failWith only changes this word. A failing request has still
    // moved its data and set its count, so it is up to the file service not to pass them on.
    r.Sub(ReadWritePacket::header)
        .Set(mm, RequestHeader::status, failWith ? failWith : packet_status::kDone);
  });
  for (const char* name : {"testdev$", "\\DEV\\TestDev$"}) {
    SCOPED_TRACE(name);
    const uint16_t h = OpenHandle(name, kOpenExisting, kReadWriteDenyNone);
    uint16_t count = 0;
    EXPECT_EQ(Write(h, "log me", &count), 0);
    EXPECT_EQ(count, 6);
    std::string text;
    EXPECT_EQ(Read(h, 10, &text), 0);
    EXPECT_EQ(text, "dev");
    failWith = packet_status::kGeneralFailure;
    // An error without the device bit becomes 19 plus the low byte of the status, here 19 + 12 =
    // 31, the general failure.
    EXPECT_EQ(Write(h, "refused"), error::kGeneralFailure);  // 0x810C: 19 + 12
    failWith = packet_status::kError | packet_status::kDeviceError | packet_status::kDone | 0x05;
    // With the device bit set, the low byte is kept under 0xFF00, so code 5 arrives as 0xFF05.
    EXPECT_EQ(Read(h, 10, &text), 0xFF05);  // a device-defined error, its count not taken
    EXPECT_EQ(text, "");
    failWith = 0;
    EXPECT_EQ(Close(h), 0);
  }
  // The refused write is in the list too, because the device takes the bytes before it reports its
  // failure. Two names with two writes each give four entries, which shows that both names reach
  // the same device.
  EXPECT_EQ(received, (std::vector<std::string>{"log me", "refused", "log me", "refused"}));
  // A longer name only starts like the device: it is a file name.
  EXPECT_EQ(Open("TESTDEV$X", kOpenExisting, kReadDenyNone).result, error::kFileNotFound);
  // A device counts as an existing file, so an open that may only create fails as it does for a
  // file that is present.
  EXPECT_EQ(Open("testdev$", kCreateNew, kReadDenyNone).result, error::kOpenFailed);
}

TEST_F(FileServices, InjectedFailureHitsTheNthCallOnly) {
  struct Case {
    Service service;
    uint16_t error;     // 0: the service's usual failure
    uint16_t expected;
  };
  // An error of 0 picks the failure the service has by default, and another value replaces it;
  // DosOpen is tried both ways.
  const std::vector<Case> cases = {
      {Service::DosOpen, 0, error::kOpenFailed},
      {Service::DosOpen, error::kSharingViolation, error::kSharingViolation},
      {Service::DosWrite, 0, error::kWriteFault},
      {Service::DosRead, 0, error::kReadFault},
      {Service::DosClose, 0, error::kInvalidHandle},
  };
  // Each round opens, writes, reads and closes; the nth call of one service fails, every
  // other call succeeds, and a handle whose close failed is still open.
  for (const Case& c : cases) {
    for (uint32_t nth = 1; nth <= 3; ++nth) {
      SCOPED_TRACE(std::string(ServiceName(c.service)) + " call " + std::to_string(nth));
      // Cleared just before the failure is set, so that the record and nth count from the same
      // call.
      k.recorder().Clear();
      k.FailAt(c.service, nth, c.error);
      for (int round = 0; round < 3; ++round) {
        const Opened o = Open("round.txt", kCreateNew | kOpenExisting, kReadWriteDenyNone);
        // The failed open gave no handle, so this round has nothing to write or close. The other
        // rounds still make their calls.
        if (o.result != 0) {
          EXPECT_EQ(o.handle, 0xEEEE);
          continue;
        }
        std::string text;
        (void)Write(o.handle, "ab");
        (void)Read(o.handle, 2, &text);
        if (Close(o.handle) != 0) {
          // This second close is a call of its own, so DosClose is recorded four times in such a
          // run and DosOpen three times.
          EXPECT_EQ(Close(o.handle), 0) << "the handle stayed open";
        }
      }
      const auto calls = k.recorder().CallsOf(c.service);
      ASSERT_GE(calls.size(), nth);
      // The results of the calls in the loop are judged here, from the record: the call with index
      // nth - 1 has the expected error and all others have 0.
      for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].result, i + 1 == nth ? c.expected : 0) << "call " << i + 1;
      // Each successful write puts the same two bytes at the start, so one failed write out of
      // three does not show in the file.
      EXPECT_EQ(ReadHostFile(drive / "round.txt"), "ab");
    }
  }
}

// Ends the test process with a message when the scope is not left within the time: a call
// that waits for good (a pipe opened for reading waits for a writer) fails the test at once
// instead of hanging it.
class Watchdog {
 public:
  // The thread starts in the initializer and uses the lock, the condition and the flag at once.
  // The text is kept as a pointer and must outlive the object; the callers pass literals.
  explicit Watchdog(std::chrono::seconds limit, const char* what)
      : thread_([this, limit, what] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The condition is checked before and after waiting, so a scope that ends before the
          // thread gets here is not missed, and a wakeup without a reason does not end the wait.
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "still waiting after %lld s: %s\n",
                         static_cast<long long>(limit.count()), what);
            // Leaves without running destructors, since the thread that is stuck in a call cannot
            // be unwound.
            std::_Exit(EXIT_FAILURE);
          }
        }) {}
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Set under the lock so that the change cannot fall between the thread's check and its wait,
      // where the notification would be lost and the join below would last until the limit.
      finished_ = true;
    }
    done_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  // Must stay the last member: members are built in the order declared, and the thread reads the
  // ones above as soon as it runs.
  std::thread thread_;
};

// While a directory of the name is swapped for a link to a directory outside the drive, and
// the file for a pipe, back and forth, every open reaches the file inside or fails at once
// (2, 3 or 5), never the outside one, and nothing is created outside.
TEST_F(FileServices, SwapsOfTheTreeDuringOpensNeverLeadOutNorWait) {
  // The test needs a host that can exchange two directory entries in one step; otherwise there
  // would be moments with no entry at all, and the test is skipped.
  if (!testing::EntrySwapper::Supported(drive)) GTEST_SKIP() << "no RENAME_EXCHANGE here";
  const fs::path outside = tmp.path() / "outside";
  WriteHostFile(outside / "PROTOCOL.INI", "outside");
  WriteHostFile(drive / "NETCFG" / "PROTOCOL.INI", "inside");
  // Opening a pipe for reading waits until someone opens it for writing, and nobody does here. An
  // open that looked at the entry first and opened it afterwards could be caught by the swap.
  ASSERT_EQ(::mkfifo((drive / "NETCFG" / "PIPE").c_str(), 0644), 0);
  fs::create_directory_symlink(outside, drive / "ELSEWHERE");

  // The names and buffers once, in segments of their own: the loop makes no new ones.
  const auto& i = k.Imports();
  const FarPtr ini = k.NewString(ctx, "C:\\NETCFG\\PROTOCOL.INI", true);
  const FarPtr made = k.NewString(ctx, "C:\\NETCFG\\MADE.TXT", true);
  const FarPtr out = k.NewSegment(ctx, 4, true);
  const FarPtr buffer = k.NewSegment(ctx, 64, true);
  const FarPtr count = k.NewSegment(ctx, 2, true);
  int opened = 0;
  uint64_t swaps = 0;
  {
    // Declared before the swapper and so destroyed after it: the time limit also covers stopping
    // the swaps.
    const Watchdog watchdog(std::chrono::seconds(20), "an open during the swaps");
    const testing::EntrySwapper swapper({{drive, "NETCFG", "ELSEWHERE"},
                                         {drive / "NETCFG", "PROTOCOL.INI", "PIPE"}});
    for (int n = 0; n < 3000; ++n) {
      const uint16_t r = dos::Open(m, i, ini, out, out + 2, 0, 0, kOpenExisting, kReadDenyNone);
      if (r == 0) {
        const uint16_t h = m.Read16(out);
        EXPECT_EQ(dos::Read(m, i, h, buffer, 64, count), 0);
        std::string text(m.Read16(count), '\0');
        if (!text.empty()) m.ReadBlock(buffer, text.data(), static_cast<uint16_t>(text.size()));
        // A successful open says nothing about which file was reached; the contents do, since the
        // file outside under the same name holds another text.
        EXPECT_EQ(text, "inside") << "open " << n;
        EXPECT_EQ(Close(h), 0);
        ++opened;
      } else {
        EXPECT_TRUE(r == error::kFileNotFound || r == error::kPathNotFound ||
                    r == error::kAccessDenied)
            << "open " << n << ": " << r;
      }
      // The result of a failed create is not looked at, as the swaps may refuse it. What matters
      // is where a successful one lands, and that is checked outside after the loop.
      if (dos::Open(m, i, made, out, out + 2, 0, 0, kCreateNew | kReplaceExisting,
                    kWriteDenyNone) == 0) {
        const uint16_t h = m.Read16(out);
        // The four bytes come from the segment with the first name; any readable bytes would do.
        EXPECT_EQ(dos::Write(m, i, h, ini, 4, count), 0);
        EXPECT_EQ(Close(h), 0);
      }
    }
    swaps = swapper.Swaps();
  }
  // Without these two checks the test could pass when no swap took place or when no open got
  // through.
  EXPECT_GT(swaps, 0u);
  EXPECT_GT(opened, 0);
  EXPECT_EQ(ReadHostFile(outside / "PROTOCOL.INI"), "outside");
  EXPECT_FALSE(fs::exists(outside / "MADE.TXT"));
}

// A file with more than one link may be a file outside the drive under another name: it is
// read, never written.
TEST_F(FileServices, AFileWithMoreThanOneLinkIsNeverWritten) {
  // The link gives the outside file a second name inside the drive. Unlike a symbolic link it is
  // an ordinary file to the host, and only its link count of 2 tells.
  fs::create_hard_link(tmp.path() / "secret.txt", drive / "morvane.log");
  struct Case {
    const char* name;
    uint16_t flags;
    uint16_t mode;
    uint16_t result;
  };
  // Both replacing rows are refused for any access mode, because emptying the file would empty it
  // under its outside name too. Reading changes nothing and is allowed.
  const std::vector<Case> cases = {
      {"write", kOpenExisting, kWriteDenyNone, error::kAccessDenied},
      {"read and write", kOpenExisting, kReadWriteDenyNone, error::kAccessDenied},
      {"replace for reading", kReplaceExisting, kReadDenyNone, error::kAccessDenied},
      {"create or replace", kCreateNew | kReplaceExisting, kWriteDenyNone, error::kAccessDenied},
      {"read", kOpenExisting, kReadDenyNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Opened o = Open("MORVANE.LOG", c.flags, c.mode);
    EXPECT_EQ(o.result, c.result);
    if (o.result == 0) {
      std::string text;
      EXPECT_EQ(Read(o.handle, 64, &text), 0);
      EXPECT_EQ(text, "outside");
      EXPECT_EQ(Close(o.handle), 0);
    }
  }
  EXPECT_EQ(ReadHostFile(tmp.path() / "secret.txt"), "outside");
  // The link is still in place, so no refused open has replaced the name by a new file.
  EXPECT_EQ(fs::hard_link_count(drive / "morvane.log"), 2u);
}

// A handle moved to the end (distance 0 from the end) writes at the end the file has when
// it writes, after what another handle appended meanwhile; any other move, or a read, gives
// the handle its own position again.
TEST_F(FileServices, AHandleMovedToTheEndWritesAtTheEndTheFileHasThen) {
  WriteHostFile(drive / "morvane.log", "0\r\n");
  const FarPtr pos = k.NewSegment(ctx, 4, true);
  auto seek = [&](uint16_t h, int32_t distance, uint16_t method) {
    return dos::ChgFilePtr(m, k.Imports(), h, static_cast<uint32_t>(distance), method, pos);
  };
  const uint16_t a = OpenHandle("morvane.log", kOpenExisting, kReadWriteDenyNone);
  const uint16_t b = OpenHandle("morvane.log", kOpenExisting, kWriteDenyNone);
  const fs::path log = drive / "morvane.log";
  ASSERT_EQ(seek(a, 0, file_ptr::kFromEnd), 0);
  ASSERT_EQ(seek(b, 0, file_ptr::kFromEnd), 0);
  EXPECT_EQ(Write(b, "b1\r\n"), 0);
  // Handle a was moved to the end when the file had 3 bytes. Had it kept that position, it would
  // write over b1; instead it writes at 7, where the file ends now.
  EXPECT_EQ(Write(a, "a1\r\n"), 0);  // after b's line, not over it
  EXPECT_EQ(Write(b, "b2\r\n"), 0);
  EXPECT_EQ(ReadHostFile(log), "0\r\nb1\r\na1\r\nb2\r\n");

  // Asking for the position is a move: a's position is past its own line, and a writes there.
  ASSERT_EQ(seek(a, 0, file_ptr::kFromCurrent), 0);
  // The file begins with 3 bytes, then come b1 and a1 with 4 each, so a stands at 11. That is
  // where b2 begins, and the next write replaces that line.
  EXPECT_EQ(m.Read32(pos), 11u);
  EXPECT_EQ(Write(a, "A2\r\n"), 0);
  EXPECT_EQ(ReadHostFile(log), "0\r\nb1\r\na1\r\nA2\r\n");

  // A read ends the following too: b appends, a writes where the read left it.
  ASSERT_EQ(seek(a, 0, file_ptr::kFromEnd), 0);
  std::string text;
  // The file has 15 bytes and a stands at its end, so nothing is read, yet the read fixes a at 15.
  // Handle b still follows the end and puts b3 there, and a then writes A3 over it.
  EXPECT_EQ(Read(a, 4, &text), 0);
  EXPECT_EQ(Write(b, "b3\r\n"), 0);
  EXPECT_EQ(Write(a, "A3\r\n"), 0);
  EXPECT_EQ(ReadHostFile(log), "0\r\nb1\r\na1\r\nA2\r\nA3\r\n");

  // From the end but not at it: b writes where it was put, a at the end.
  ASSERT_EQ(seek(b, -4, file_ptr::kFromEnd), 0);
  ASSERT_EQ(seek(a, 0, file_ptr::kFromEnd), 0);
  EXPECT_EQ(Write(a, "a4\r\n"), 0);
  EXPECT_EQ(Write(b, "B4\r\n"), 0);
  EXPECT_EQ(ReadHostFile(log), "0\r\nb1\r\na1\r\nA2\r\nB4\r\na4\r\n");
  EXPECT_EQ(Close(a), 0);
  EXPECT_EQ(Close(b), 0);
}

// Processes that append to one file at the same time, each moving to the end before each
// write, lose no byte: the file holds every line of every process, each whole.
TEST_F(FileServices, AppendsFromManyProcessesAtOnceLoseNothing) {
  constexpr int kProcesses = 50;
  constexpr int kLines = 20;
  WriteHostFile(drive / "morvane.log", "held\r\n");
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The child gets its own copy of the machine, the kernel and the handles. Only the host file
    // is shared, so the lines can be kept whole by the host alone and not by anything in the
    // simulation.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kLines; ++i) {
        const Opened o = Open("MORVANE.LOG", kOpenExisting, kWriteDenyNone);
        const FarPtr at = k.NewSegment(ctx, 4, true);
        char line[32];
        std::snprintf(line, sizeof line, "process %02d line %02d\r\n", p, i);
        // The steps stop at the first one that fails, and the line then counts as one failure. The
        // child reports them through its exit code, since its own test results do not reach the
        // parent.
        failures += o.result != 0 ||
                    dos::ChgFilePtr(m, k.Imports(), o.handle, 0, file_ptr::kFromEnd, at) != 0 ||
                    Write(o.handle, line) != 0 || Close(o.handle) != 0;
      }
      // The child must not return into the test: it would run the fixture's destructors and the
      // remaining tests as a second copy of the parent.
      std::_Exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Waits for all children before the file is read, so that no line is still to come.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string log = ReadHostFile(drive / "morvane.log");
  // A line has 18 characters and two for its end, so 50 * 20 lines of 20 bytes and the first 6
  // bytes make 20006. A lost or overwritten line would make the file shorter.
  EXPECT_EQ(log.size(), 6u + kProcesses * kLines * std::string("process 00 line 00\r\n").size());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(log.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.front(), "held");
  lines.erase(lines.begin());
  // The order in which processes get their turn is open, so the lines are compared sorted. The
  // numbers have two digits with leading zeros, which makes the order of the text the same as that
  // of the two loops below.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected;
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kLines; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "process %02d line %02d", p, i);
      expected.emplace_back(line);
    }
  EXPECT_EQ(lines, expected);
}

// A write that the host cuts short (here: a file-size limit, as a full disk does) leaves the
// file as it was, fails with 29, moves no position, and is recorded with its error.
TEST_F(FileServices, AWriteTheHostCutsShortLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    bool atEnd;          // moved to the end, else to `position`
    uint32_t position;
    std::string bytes;
    uint64_t limit;      // the longest file the host allows
    uint16_t result;
    std::string after;
  };
  const std::string held = "0123456789";
  // The file starts with 10 bytes. An append of 10 fits a limit of 20, but with 16 only six of
  // them would. The overwrite at 5 would reach 20 and has already changed bytes 5 to 9 when the
  // limit stops it, so cutting the file back is not enough: the old bytes have to return.
  const std::vector<Case> cases = {
      {"an append that fits exactly", true, 0, "abcdefghij", 20, 0, held + "abcdefghij"},
      {"an append of which a part fits", true, 0, "abcdefghij", 16, error::kWriteFault, held},
      {"an append to a file at the limit", true, 0, "abcdefghij", 10, error::kWriteFault, held},
      {"an overwrite that grows the file past the limit", false, 5, "abcdefghijklmno", 16,
       error::kWriteFault, held},
      {"a write beyond the end past the limit", false, 14, "abcdefghij", 16, error::kWriteFault,
       held},
      {"an overwrite inside the file", false, 2, "ab", 10, 0, "01ab456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostFile(drive / "full.log", held);
    k.recorder().Clear();
    const uint16_t h = OpenHandle("full.log", kOpenExisting, kWriteDenyNone);
    const FarPtr pos = k.NewSegment(ctx, 4, true);
    ASSERT_EQ(dos::ChgFilePtr(m, k.Imports(), h, c.atEnd ? 0 : c.position,
                              c.atEnd ? file_ptr::kFromEnd : file_ptr::kFromStart, pos),
              0);
    uint16_t result = 0;
    {
      // The limit holds for the write alone. Setting up the file before and reading it afterwards
      // are done without it.
      const testing::FileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.Set());
      result = Write(h, c.bytes);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ReadHostFile(drive / "full.log"), c.after);
    const auto writes = k.recorder().Of(Event::Kind::FileWrite);
    // One event for one call, failed or not, and it holds all the bytes the caller offered rather
    // than the part that fitted.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].result, c.result);
    EXPECT_EQ(std::string(writes[0].data.begin(), writes[0].data.end()), c.bytes);
    ASSERT_EQ(dos::ChgFilePtr(m, k.Imports(), h, 0, file_ptr::kFromCurrent, pos), 0);
    // The append that fits ends at 20 and the overwrite inside the file at 2 + 2 = 4. The failed
    // writes stay where the move had put them, at 10, 5 or 14, so the caller can try again from
    // the same place.
    EXPECT_EQ(m.Read32(pos), (c.atEnd ? held.size() : c.position) + (c.result ? 0 : c.bytes.size()));
    EXPECT_EQ(Close(h), 0);
  }
}

// The platform's own reads of a whole file (message files, CONFIG.SYS) open it as DosOpen
// opens a file for reading.
TEST_F(FileServices, WholeFileReadsOpenAsDosOpenDoes) {
  ASSERT_EQ(::mkfifo((drive / "pipe").c_str(), 0644), 0);
  fs::create_symlink(tmp.path() / "secret.txt", drive / "link.txt");
  // A file system by itself, with no kernel or machine around it: these reads take host strings
  // and need no simulated buffers.
  FileSystem files;
  files.MapDrive('C', drive);
  struct Case {
    const char* name;
    const char* path;
    std::size_t limit;
    uint16_t error;
    std::string bytes;
  };
  // The limit does not cause an error. A longer file gives one byte more than the limit, so
  // "inside" with a limit of 3 gives the four bytes "insi", and the caller can tell it from a file
  // that just fits.
  const std::vector<Case> cases = {
      {"a file, in any case", "SUB\\MIXED.TXT", 100, 0, "mixed case"},
      {"a file longer than the limit: one byte more", "inside.txt", 3, 0, "insi"},
      {"a link", "link.txt", 100, error::kAccessDenied, ""},
      {"a pipe, at once", "pipe", 100, error::kAccessDenied, ""},
      {"a directory", "Sub", 100, error::kAccessDenied, ""},
      {"a missing file", "none.txt", 100, error::kFileNotFound, ""},
      {"a missing directory", "none\\x.txt", 100, error::kPathNotFound, ""},
      {"outside", "..\\secret.txt", 100, error::kFileNotFound, ""},
  };
  // The pipe has no writer, so a read that opened it in the plain way would wait for good.
  const Watchdog watchdog(std::chrono::seconds(20), "a whole-file read");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileSystem::Contents read = files.ReadFile(c.path, c.limit);
    EXPECT_EQ(read.error, c.error);
    EXPECT_EQ(read.bytes, c.bytes);
  }
}

// The first step of every name: text to drive and components, no host involved.
TEST(PlatformNames, SplitIntoDriveAndComponents) {
  struct Case {
    const char* name;
    std::string text;
    char drive;
    std::vector<std::string> components;  // looked at when there is no error
    uint16_t error;
  };
  using V = std::vector<std::string>;
  constexpr uint16_t kBad = error::kInvalidName;
  // A component is checked before a dot-dot takes it back, so "a*\..\b" is bad although only b
  // would remain. Dot-dot at the root changes nothing. The length limit is 255 bytes for one
  // component, tried on both sides with 255 and 256.
  const std::vector<Case> cases = {
      {"absolute", "C:\\DIR\\File.Txt", 'C', V{"DIR", "File.Txt"}, 0},
      {"no drive: the current one, from its root", "\\DIR\\FILE", 'E', V{"DIR", "FILE"}, 0},
      {"no leading separator: also from the root", "DIR\\FILE", 'E', V{"DIR", "FILE"}, 0},
      {"drive letter in lower case, no separator", "d:Dir\\file", 'D', V{"Dir", "file"}, 0},
      {"forward and mixed separators", "C:/a\\b/c", 'C', V{"a", "b", "c"}, 0},
      {"the drive alone", "C:", 'C', V{}, 0},
      {"the root alone", "\\", 'E', V{}, 0},
      {"dots are dropped", ".\\a\\.\\b\\.", 'E', V{"a", "b"}, 0},
      {"dot-dot takes back one component", "a\\b\\..\\c", 'E', V{"a", "c"}, 0},
      {"dot-dot last", "a\\b\\..", 'E', V{"a"}, 0},
      {"dot-dot never climbs above the root", "C:\\..\\..\\x", 'C', V{"x"}, 0},
      {"dot-dot right after the drive", "C:..\\x", 'C', V{"x"}, 0},
      {"up and back in by a name", "..\\drive\\..\\x", 'E', V{"x"}, 0},
      {"a drive that is no letter is left to the mapping", "1:\\x", '1', V{"x"}, 0},
      {"255 bytes", std::string(255, 'a'), 'E', V{std::string(255, 'a')}, 0},
      {"empty", "", 'E', V{}, kBad},
      {"trailing separator", "a\\", 'E', V{}, kBad},
      {"trailing separator after dot-dot", "a\\..\\", 'E', V{}, kBad},
      {"doubled separator", "a\\\\b", 'E', V{}, kBad},
      {"doubled separator at the root", "C:\\\\a", 'C', V{}, kBad},
      {"only dots", "a\\...", 'E', V{}, kBad},
      {"a bad component taken back is still bad", "a*\\..\\b", 'E', V{}, kBad},
      {"wildcards", "a?", 'E', V{}, kBad},
      {"colon inside", "a\\b:c", 'E', V{}, kBad},
      {"reserved characters", "a<b", 'E', V{}, kBad},
      {"control character", "a\x1F", 'E', V{}, kBad},
      {"256 bytes", "x\\" + std::string(256, 'a'), 'E', V{}, error::kFilenameTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // E stands for the current drive. A name without a drive shows E, and one with a lower-case
    // letter shows it in upper case.
    const PlatformName n = SplitName(c.text, 'E');
    // The drive is compared for bad names too: the doubled separator after C: still gives C, so
    // the drive is split off before the rest is judged.
    EXPECT_EQ(n.drive, c.drive);
    EXPECT_EQ(n.error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(n.components, c.components);
    }
  }
}

}  // namespace
}  // namespace quillor::platform
