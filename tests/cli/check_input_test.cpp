// What `quillor check FILE` reads of FILE: as far as the loader can read it and no further,
// whatever the system says of its size, and only a regular file, refused at once otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/child.h"
#include "cli/host_trees.h"
#include "cli/program.h"
#include "inspect/parse_position.h"
#include "support/devices.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ProgramRun;
using testing::RunQuillor;
using testing::HostTree;

// The most the loader reads: its 32000-byte text half and one 16-byte chunk more.
constexpr std::size_t kReadLimit = 32000 + 16;

std::string CommentLines(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "; a comment line of the file\r\n";
  text.resize(size);
  return text;
}

// The boot of a tree holding `text` as C:\PROTOCOL.INI, as the check boots its copy.
json BootOf(const std::string& text) {
  const HostTree tree;
  tree.Put("PROTOCOL.INI", text);
  const ProgramRun run = RunQuillor({"boot", "--root", tree.Root(), "--load-line", "QUILLOR.SYS /I:C:\\", "--json"});
  return run.Json();
}

// Around the limit and far beyond it: the file's prefix gives the machine the very reads the
// whole file gives, call for call, and the check reports the whole file as it did when it
// copied all of it: the same messages, the same image, the error at the first byte beyond
// the text half, counted in the whole text.
TEST(CheckInput, AFileOverTheLimitGivesTheSameReportAsTheWholeFile) {
  for (const std::size_t size : {std::size_t{32000}, std::size_t{32001}, std::size_t{32015}, kReadLimit,
                                 kReadLimit + 1, std::size_t{100000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string whole = CommentLines(size);
    const json wholeBoot = BootOf(whole);
    const json prefixBoot = BootOf(whole.substr(0, kReadLimit));
    for (const char* field : {"serviceCalls", "messages", "parse", "image", "installed", "console"})
      EXPECT_EQ(prefixBoot[field], wholeBoot[field]) << field;

    const testing::TempDir dir("check-input");
    const fs::path file = dir.path() / "big.ini";
    testing::WriteHostFile(file, whole);
    const ProgramRun run = RunQuillor({"check", file.string(), "--json"});
    const json check = run.Json();
    EXPECT_EQ(check["messages"], wholeBoot["messages"]);
    EXPECT_EQ(check["image"], wholeBoot["image"]);
    EXPECT_EQ(check["loads"], wholeBoot["installed"]);
    if (size <= 32000) {
      EXPECT_EQ(run.exit, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(check["error"]["number"], 5);
    const inspect::TextPosition at = inspect::PositionInText(whole, 32001);
    EXPECT_EQ(check["error"]["line"], at.line);
    EXPECT_EQ(check["error"]["column"], at.column);
  }
}

// A gigabyte of nothing (a sparse file) is checked as quickly as its first 32016 bytes.
TEST(CheckInput, AGigabyteIsReadNoFurtherThanTheLoaderReads) {
  const testing::TempDir dir("check-huge");
  const fs::path file = dir.path() / "huge.ini";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  testing::ChildSetup setup;
  setup.args = {"check", file.string(), "--json"};
  testing::Child child(setup);
  const auto status = child.Wait(std::chrono::seconds(20));
  ASSERT_EQ(testing::ExitOf(status), 1) << child.Err();
  const json check = json::parse(child.Out());
  EXPECT_EQ(check["error"]["number"], 5);
  EXPECT_EQ(check["error"]["line"], 1);
  EXPECT_EQ(check["error"]["column"], 32001);
}

// A file whose size the system gives as 0 (the files of /proc) is read to its end like any
// other: /proc/cpuinfo does not load (its first line is a keyword outside any section).
TEST(CheckInput, AFileOfSizeZeroIsReadToItsEnd) {
  struct stat st {};
  if (::stat("/proc/cpuinfo", &st) != 0 || st.st_size != 0) GTEST_SKIP() << "no /proc/cpuinfo of size 0";
  const ProgramRun run = RunQuillor({"check", "/proc/cpuinfo", "--json"});
  EXPECT_EQ(run.exit, 1) << run.out;
  const json check = run.Json();
  EXPECT_EQ(check["loads"], false);
  EXPECT_EQ(check["error"]["number"], 4);
  EXPECT_EQ(check["error"]["line"], 1);
}

// What is no regular file is refused at once, without a wait for a writer or a read of a
// device: exit 2, one line saying what it is.
TEST(CheckInput, WhatIsNoRegularFileIsRefusedAtOnce) {
  const testing::TempDir dir("check-kinds");
  const fs::path fifo = dir.path() / "fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string file;
    std::string says;
  };
  std::vector<Case> cases = {
      {fifo.string(), "is not a file (a FIFO); check reads a regular file"},
      {dir.path().string(), "is not a file (a directory); check reads a regular file"},
      {(dir.path() / "missing.ini").string(), "is not a file (No such file or directory)"},
  };
  // A character device of the test's own (a null device), where one can be made here.
  std::string why;
  if (const auto device = testing::MakeDevice(dir.path(), "device.ini", testing::DeviceKind::Null, why))
    cases.push_back({device->string(), "is not a file (a character device); check reads a regular file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testing::ChildSetup setup;
    setup.args = {"check", c.file};
    testing::Child child(setup);
    const auto status = child.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the check waited";
    EXPECT_EQ(testing::ExitOf(status), 2);
    EXPECT_EQ(child.Err(), "quillor: check: " + c.file + " " + c.says + "\n");
    EXPECT_EQ(child.Out(), "");
  }
}

}  // namespace
}  // namespace quillor
