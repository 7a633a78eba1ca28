// `quillor boot`, run as a user runs it: the shipped example as the main job, the example
// trees, every row of the initialization's failure table and of the loader's results, the
// load line and the file it makes the loader open, and what a boot writes into a tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/host_trees.h"
#include "cli/program.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "support/entry_swapper.h"
#include "support/file_size_limit.h"

namespace quillor {
namespace {

using nlohmann::json;
using testing::CallsNamed;
using testing::MessageNumbers;
using testing::ProgramRun;
using testing::RunQuillor;
using testing::HostTree;

constexpr int kDone = 0x0100;
constexpr int kFailed = 0x810C;
constexpr int kLoaderMode = 0x20A0;
const std::string kSeparator(72, '-');
const std::string kBanner = "QUILLOR$ Network Configuration and Binding Manager, Version 1.00";
const std::string kStartText = kSeparator + "\r\n" + kBanner + "\r\n" + kSeparator + "\r\n";
const std::string kNotInitialized = "quillor: QUILLOR$ did not initialize (packet status 810C)\n";

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// ---- the main job ----------------------------------------------------------------------------

// `quillor boot` with no arguments boots the shipped example: the driver initializes, the
// start-up messages reach every sink, the image holds the example's six modules, and what
// the boot appended to the log went to a copy, so the shipped tree is as it was.
TEST(BootShippedExample, InitializesAndLeavesTheShippedTreeAsItWas) {
  const auto shippedLog = testing::ProgramData() / "examples" / "basic" / "morvane.log";
  const std::string logBefore = testing::ReadHostFile(shippedLog);
  ASSERT_FALSE(logBefore.empty());

  const ProgramRun run = RunQuillor({"boot", "--json"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const json boot = run.Json();
  EXPECT_EQ(boot["installed"], true);
  EXPECT_EQ(boot["packetStatus"], kDone);
  EXPECT_EQ(boot["unitCount"], 0);
  EXPECT_EQ(boot["codeEnd"], driver::kCodeEnd);
  EXPECT_EQ(boot["dataEnd"], driver::kDataEnd);
  EXPECT_EQ(boot["copied"], true);
  EXPECT_EQ(boot["loadLine"], "C:\\NETCFG\\QUILLOR.SYS /I:C:\\NETCFG");
  EXPECT_EQ(boot["loadLineFrom"], "CONFIG.SYS");
  EXPECT_EQ(boot["configFile"], "C:\\NETCFG\\PROTOCOL.INI");
  EXPECT_EQ(boot["trap"], nullptr);

  EXPECT_EQ(boot["console"], kStartText);
  EXPECT_EQ(MessageNumbers(boot), (std::vector<int>{49, 1, 49}));
  EXPECT_EQ(boot["messages"][1]["text"], kBanner + "\r\n");
  EXPECT_EQ(boot["messages"][1]["insertions"], json::array());
  ASSERT_EQ(boot["logRequests"].size(), 3u);
  for (const json& r : boot["logRequests"]) {
    EXPECT_EQ(r["component"], "quillor$");
    EXPECT_EQ(r["messageFile"], "kvd.msg");
    EXPECT_EQ(r["insertionCount"], 0);
  }
  ASSERT_EQ(boot["fileWrites"].size(), 1u);
  EXPECT_EQ(boot["fileWrites"][0]["file"], "C:\\morvane.log");
  EXPECT_EQ(boot["fileWrites"][0]["text"], kStartText);
  EXPECT_EQ(testing::ReadHostFile(shippedLog), logBefore);

  // The loader's calls: its open, the 16-byte reads, the mappings.
  std::vector<json> loaderOpens;
  for (const json& c : CallsNamed(boot, "DosOpen"))
    if (c["args"]["mode"] == kLoaderMode) loaderOpens.push_back(c);
  ASSERT_EQ(loaderOpens.size(), 1u);
  EXPECT_EQ(loaderOpens[0]["args"]["fileName"], "C:\\NETCFG\\PROTOCOL.INI");
  EXPECT_EQ(loaderOpens[0]["args"]["flags"], 1);
  EXPECT_EQ(loaderOpens[0]["result"], 0);
  const std::string ini = testing::ReadHostFile(
      std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / "basic" / "NETCFG" / "PROTOCOL.INI");
  const auto reads = CallsNamed(boot, "DosRead");
  EXPECT_EQ(reads.size(), (ini.size() + 15) / 16 + 1);
  for (const json& r : reads) EXPECT_EQ(r["args"]["length"], 16);
  EXPECT_EQ(CallsNamed(boot, "PhysToVirt").size(), (ini.size() + 15) / 16 + 1);
  EXPECT_EQ(CallsNamed(boot, "UnPhysToVirt").size(), 1u);
  for (const json& c : CallsNamed(boot, "DosDevIOCtl")) {
    EXPECT_EQ(c["args"]["category"], 0x90);
    EXPECT_EQ(c["args"]["function"], 1);
  }

  // The image: its bytes, and the modules read from them.
  const json& image = boot["image"];
  ASSERT_TRUE(image.is_object());
  const std::vector<uint8_t> bytes = FromHex(image["hex"]);
  EXPECT_EQ(bytes.size(), image["size"].get<std::size_t>());
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 15), "QUILLOR");
  std::vector<std::string> modules;
  for (const json& mod : image["modules"]) modules.push_back(mod["name"]);
  EXPECT_EQ(modules, (std::vector<std::string>{"QUILLOR", "KESTREL", "MARLIN", "TALLOW", "OSPREY",
                                               "HERON"}));
  EXPECT_EQ(image["modules"][0]["offset"], 0);
  const json& kestrel = image["modules"][1];
  ASSERT_EQ(kestrel["keywords"].size(), 4u);
  EXPECT_EQ(kestrel["keywords"][0]["offset"], kestrel["offset"].get<int>() + 24);
  EXPECT_EQ(kestrel["keywords"][1]["name"], "IOADDRESS");
  EXPECT_EQ(kestrel["keywords"][1]["params"],
            json::parse(R"([{"offset": )" +
                        std::to_string(kestrel["keywords"][1]["offset"].get<int>() + 26) +
                        R"(, "type": 0, "value": 768}])"));
  EXPECT_EQ(kestrel["keywords"][3]["params"][0]["value"], "02AB5C000001");
  EXPECT_EQ(image["modules"][3]["keywords"][2]["params"].size(), 2u);  // SESSIONS = 32, 64
}

// Without --json: the console text as the machine showed it, then the summary.
TEST(BootShippedExample, ShowsTheConsoleThenASummary) {
  const ProgramRun run = RunQuillor({"boot"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.substr(0, kStartText.size()), kStartText);
  for (const char* line : {"QUILLOR$ installed: packet status 0100 (done)",
                           "load line (CONFIG.SYS): C:\\NETCFG\\QUILLOR.SYS /I:C:\\NETCFG",
                           "PROTOCOL.INI: C:\\NETCFG\\PROTOCOL.INI",
                           "[KESTREL] DRIVERNAME IOADDRESS INTERRUPT NETADDRESS",
                           "[HERON] DRIVERNAME BINDINGS NAMES",
                           "C:\\morvane.log: 214 bytes appended", "    | " "QUILLOR$ Network",
                           "the shipped tree is unchanged"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

// The shipped tree is the example of the source tree, and its message file is the program's.
TEST(BootShippedExample, ShippedTreeIsTheSourceExample) {
  const auto source = std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / "basic";
  const auto shipped = testing::ProgramData() / "examples" / "basic";
  for (const char* file : {"CONFIG.SYS", "NETCFG/PROTOCOL.INI", "kvd.msg", "morvane.log"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(testing::ReadHostFile(shipped / file),
              testing::ReadHostFile(source / file));
  }
  EXPECT_EQ(testing::ReadHostFile(source / "kvd.msg"),
            testing::ReadHostFile(std::filesystem::path(QUILLOR_SOURCE_DIR) / "data" / "kvd.msg"));
}

// A tree named with --root is written as the platform writes it: the log gets the texts
// after what it held.
TEST(MappedDrive, NamedTreeIsWrittenAsThePlatformWritesIt) {
  const HostTree tree("basic");
  const std::string before = tree.Read("morvane.log");
  const ProgramRun run = RunQuillor({"boot", "--root", tree.Root(), "--json"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.Json()["copied"], false);
  EXPECT_EQ(tree.Read("morvane.log"), before + kStartText);
  EXPECT_EQ(run.Json()["fileWrites"][0]["text"], kStartText);
}

// ---- the tree under hostile changes, many boots and a full disk -------------------------------

namespace fs = std::filesystem;

// Runs the program once for each argument list, all at the same time; their runs in the same
// order. A run that has not ended after `limit` is killed, and has exit -1 as one that did
// not exit normally.
std::vector<ProgramRun> RunAtOnce(const std::vector<std::vector<std::string>>& runs,
                                  std::chrono::seconds limit) {
  const testing::TempDir capture("cli-at-once");
  const std::string program = testing::ProgramPath().string();
  std::vector<pid_t> pids(runs.size(), -1);
  std::vector<ProgramRun> out(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string outFile = (capture.path() / (std::to_string(i) + ".out")).string();
    const std::string errFile = (capture.path() / (std::to_string(i) + ".err")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), runs[i].begin(), runs[i].end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (posix_spawn(&pids[i], program.c_str(), &actions, nullptr, raw.data(), environ) != 0)
      pids[i] = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t pending = runs.size();
  std::vector<bool> ended(runs.size(), false);
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (pids[i] < 0) ended[i] = true, --pending;
  while (pending > 0) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (ended[i]) continue;
      if (late) ::kill(pids[i], SIGKILL);
      int status = 0;
      if (::waitpid(pids[i], &status, late ? 0 : WNOHANG) != pids[i]) continue;
      ended[i] = true;
      --pending;
      if (!late && WIFEXITED(status)) out[i].exit = WEXITSTATUS(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    out[i].out = testing::ReadHostFile(capture.path() / (std::to_string(i) + ".out"));
    out[i].err = testing::ReadHostFile(capture.path() / (std::to_string(i) + ".err"));
  }
  return out;
}

// Every regular file beneath a directory, by its path relative to it, with what it holds.
std::map<std::string, std::string> FilesBeneath(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink())
      out[fs::relative(e.path(), dir).string()] = testing::ReadHostFile(e.path());
  return out;
}

// Outside the tree: a directory that a link in the tree may point to, with a CONFIG.SYS, a
// PROTOCOL.INI and a log of its own, none of which a boot may read or write.
struct Outside {
  testing::TempDir dir{"cli-outside"};
  Outside() {
    testing::WriteHostFile(dir.path() / "CONFIG.SYS",
                           "DEVICE=C:\\OUTSIDE\\QUILLOR.SYS /I:C:\\NETCFG\r\n");
    testing::WriteHostFile(dir.path() / "PROTOCOL.INI", "[OUTSIDE]\r\nDRIVERNAME = OUTSIDE$\r\n");
    testing::WriteHostFile(dir.path() / "other.log", "outside log\r\n");
  }
  [[nodiscard]] fs::path operator/(const std::string& name) const { return dir.path() / name; }
};

// Links and special files in the tree are never followed, nor read nor written through, and
// no boot waits on a pipe: a CONFIG.SYS that is no regular file counts as absent, a
// PROTOCOL.INI that is none or lies behind a link is not opened (message 3), and a log that
// is a link of any kind is not written.
TEST(MappedDrive, LinksAndSpecialFilesInTheTreeAreNotFollowed) {
  struct Case {
    const char* name;
    std::function<void(const HostTree&, const Outside&)> make;
    int exit;
    std::string loadLineFrom;
    std::vector<int> messages;  // after 49, 1, 49
    bool logWritten;
  };
  const std::vector<Case> cases = {
      {"CONFIG.SYS a link to one outside",
       [](const HostTree& t, const Outside& o) {
         fs::remove(t.path() / "CONFIG.SYS");
         fs::create_symlink(o / "CONFIG.SYS", t.path() / "CONFIG.SYS");
       },
       1, "default", {3}, true},
      {"CONFIG.SYS a pipe",
       [](const HostTree& t, const Outside&) {
         fs::remove(t.path() / "CONFIG.SYS");
         ASSERT_EQ(::mkfifo((t.path() / "CONFIG.SYS").c_str(), 0644), 0);
       },
       1, "default", {3}, true},
      {"CONFIG.SYS a directory",
       [](const HostTree& t, const Outside&) {
         fs::remove(t.path() / "CONFIG.SYS");
         fs::create_directory(t.path() / "config.sys");
       },
       1, "default", {3}, true},
      {"NETCFG a link to a directory outside",
       [](const HostTree& t, const Outside& o) {
         fs::remove_all(t.path() / "NETCFG");
         fs::create_directory_symlink(o.dir.path(), t.path() / "NETCFG");
       },
       1, "CONFIG.SYS", {3}, true},
      {"PROTOCOL.INI a pipe",
       [](const HostTree& t, const Outside&) {
         fs::remove(t.path() / "NETCFG" / "PROTOCOL.INI");
         ASSERT_EQ(::mkfifo((t.path() / "NETCFG" / "PROTOCOL.INI").c_str(), 0644), 0);
       },
       1, "CONFIG.SYS", {3}, true},
      {"morvane.log a hard link to a file outside",
       [](const HostTree& t, const Outside& o) {
         fs::remove(t.path() / "morvane.log");
         fs::create_hard_link(o / "other.log", t.path() / "morvane.log");
       },
       0, "CONFIG.SYS", {}, false},
      {"morvane.log a link to a file outside",
       [](const HostTree& t, const Outside& o) {
         fs::remove(t.path() / "morvane.log");
         fs::create_symlink(o / "other.log", t.path() / "morvane.log");
       },
       0, "CONFIG.SYS", {}, false},
  };
  std::vector<HostTree> trees(cases.size());
  const Outside outside;
  const auto outsideBefore = FilesBeneath(outside.dir.path());
  std::vector<std::vector<std::string>> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::copy(fs::path(QUILLOR_SOURCE_DIR) / "examples" / "basic", trees[i].path(),
             fs::copy_options::recursive);
    cases[i].make(trees[i], outside);
    runs.push_back({"boot", "--root", trees[i].Root(), "--json"});
  }
  const std::vector<ProgramRun> done = RunAtOnce(runs, std::chrono::seconds(20));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(done[i].exit, c.exit) << done[i].err;
    const json boot = done[i].Json();
    EXPECT_EQ(boot["loadLineFrom"], c.loadLineFrom);
    std::vector<int> messages = {49, 1, 49};
    messages.insert(messages.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(MessageNumbers(boot), messages);
    EXPECT_EQ(boot["fileWrites"].size(), c.logWritten ? 1u : 0u);
  }
  EXPECT_EQ(FilesBeneath(outside.dir.path()), outsideBefore);

  // A CONFIG.SYS larger than the program takes is refused before anything runs.
  const HostTree big("basic");
  big.Put("CONFIG.SYS", std::string((1u << 20) + 1, ';'));
  const ProgramRun refused = RunQuillor({"boot", "--root", big.Root()});
  EXPECT_EQ(refused.exit, 2);
  EXPECT_TRUE(refused.OneErrorLine()) << refused.err;
  EXPECT_NE(refused.err.find("CONFIG.SYS"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
}

// While the tree changes under the boots (the directory of PROTOCOL.INI swapped for a link to
// a directory outside, PROTOCOL.INI for a pipe, CONFIG.SYS for a link to one outside, the log
// for a hard link to a file outside, back and forth), every boot reads the tree's own files
// or fails to open them, never reads or writes one outside, and none waits.
TEST(MappedDrive, SwapsOfTheTreeWhileBootingNeverLeadOutNorWait) {
  const HostTree tree("basic");
  if (!testing::EntrySwapper::Supported(tree.path())) GTEST_SKIP() << "no RENAME_EXCHANGE here";
  const Outside outside;
  fs::create_directory_symlink(outside.dir.path(), tree.path() / "ELSEWHERE");
  ASSERT_EQ(::mkfifo((tree.path() / "NETCFG" / "PIPE").c_str(), 0644), 0);
  fs::create_symlink(outside / "CONFIG.SYS", tree.path() / "CONFIG.LNK");
  fs::create_hard_link(outside / "other.log", tree.path() / "OTHER.LOG");
  const auto outsideBefore = FilesBeneath(outside.dir.path());

  int inside = 0;
  uint64_t swaps = 0;
  {
    const testing::EntrySwapper swapper({{tree.path(), "NETCFG", "ELSEWHERE"},
                                         {tree.path() / "NETCFG", "PROTOCOL.INI", "PIPE"},
                                         {tree.path(), "CONFIG.SYS", "CONFIG.LNK"},
                                         {tree.path(), "morvane.log", "OTHER.LOG"}});
    for (int round = 0; round < 10; ++round) {
      const std::vector<std::vector<std::string>> runs(
          20, std::vector<std::string>{"boot", "--root", tree.Root(), "--json"});
      for (const ProgramRun& run : RunAtOnce(runs, std::chrono::seconds(20))) {
        ASSERT_TRUE(run.exit == 0 || run.exit == 1) << run.exit << " " << run.err;
        const json boot = run.Json();
        EXPECT_EQ(boot["loadLine"].get<std::string>().find("OUTSIDE"), std::string::npos);
        if (boot["image"].is_object()) {
          for (const json& mod : boot["image"]["modules"]) EXPECT_NE(mod["name"], "OUTSIDE");
          inside += boot["installed"] == true;
        }
      }
    }
    swaps = swapper.Swaps();
  }
  EXPECT_GT(swaps, 0u);
  EXPECT_GT(inside, 0);
  EXPECT_EQ(FilesBeneath(outside.dir.path()), outsideBefore);
}

// Boots that run at the same time on one tree lose no byte of its log: it holds what it held
// and then every boot's three messages, each whole.
TEST(MappedDrive, BootsAtTheSameTimeLoseNoByteOfTheLog) {
  constexpr std::size_t kBoots = 100;
  const HostTree tree("basic");
  const std::string before = tree.Read("morvane.log");
  const std::vector<std::vector<std::string>> runs(kBoots, {"boot", "--root", tree.Root()});
  for (const ProgramRun& run : RunAtOnce(runs, std::chrono::seconds(60))) {
    EXPECT_EQ(run.exit, 0) << run.err;
  }
  const std::string log = tree.Read("morvane.log");
  ASSERT_EQ(log.size(), before.size() + kBoots * kStartText.size());
  ASSERT_EQ(log.substr(0, before.size()), before);
  std::size_t separators = 0, banners = 0;
  for (std::size_t at = before.size(); at < log.size();) {
    const std::size_t end = log.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = log.substr(at, end - at);
    ASSERT_TRUE(line == kSeparator || line == kBanner) << "at " << at << ": " << line;
    (line == kSeparator ? separators : banners) += 1;
    at = end + 2;
  }
  EXPECT_EQ(separators, 2 * kBoots);
  EXPECT_EQ(banners, kBoots);
}

// On a full disk (a file-size limit a little above the log's size) the log holds whole
// messages only: the first fits, the next two do not and leave nothing of them; the record
// and the summary say which writes failed.
TEST(MappedDrive, OnAFullDiskTheLogHoldsWholeMessagesAndTheReportSaysWhichFailed) {
  // A log larger than what the boot prints, so that only the log meets the limit.
  const std::string held = std::string(65536 - 2, 'x') + "\r\n";
  const std::string first = kSeparator + "\r\n";
  for (const bool asJson : {true, false}) {
    SCOPED_TRACE(asJson ? "--json" : "text");
    const HostTree tree("basic");
    tree.Put("morvane.log", held);
    std::vector<std::string> args = {"boot", "--root", tree.Root()};
    if (asJson) args.push_back("--json");
    ProgramRun run;
    {
      const testing::FileSizeLimit full(held.size() + first.size() + 20);
      ASSERT_TRUE(full.Set());
      run = RunQuillor(args);
    }
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::string log = tree.Read("morvane.log");
    EXPECT_EQ(log.size(), held.size() + first.size());
    EXPECT_TRUE(log.compare(0, held.size(), held) == 0) << "what the log held is kept";
    EXPECT_EQ(log.substr(std::min(log.size(), held.size())), first);
    if (asJson) {
      const json writes = run.Json()["fileWrites"];
      ASSERT_EQ(writes.size(), 3u);
      EXPECT_EQ(writes[0], json({{"file", "C:\\morvane.log"}, {"text", first}, {"failed", nullptr}}));
      EXPECT_EQ(writes[1], json({{"file", "C:\\morvane.log"},
                                 {"text", ""},
                                 {"failed", {{"error", 29}, {"text", kBanner + "\r\n"}}}}));
      EXPECT_EQ(writes[2]["failed"], json({{"error", 29}, {"text", first}}));
    } else {
      for (const std::string& line :
           {std::string("C:\\morvane.log: 74 bytes appended"),
            std::string("C:\\morvane.log: a write of 66 bytes failed (error 29); nothing of it was appended\n    ! ") +
                kBanner,
            std::string("C:\\morvane.log: a write of 74 bytes failed (error 29)")})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
  }
}

// ---- every failure, through a tree or a failing service --------------------------------------

struct StartCase {
  const char* name;
  const char* example;  // the tree copied, or "" for the one below
  std::string protocolIni;  // for a tree of its own: C:\NETCFG\PROTOCOL.INI
  std::vector<std::string> args;
  int status;
  std::vector<int> messages;  // after 49, 1, 49
  std::vector<std::string> insertions;  // of the last message
  bool image;  // a parse began
};

std::string CommentText(std::size_t size) {
  std::string text;
  while (text.size() + 32 <= size) text += ";" + std::string(30, 'c') + "\n";
  text += std::string(size - text.size(), ';');
  return text;
}

// The rows of the initialization's failure table and the results of the loader: the
// messages shown, the packet's answer, the exit status and the one line on standard error.
TEST(BootFailures, EveryRowShowsItsMessagesAndPacketStatus) {
  const std::string ini = testing::ReadHostFile(
      std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / "basic" / "NETCFG" / "PROTOCOL.INI");
  const std::string wholeMapping = "PhysToVirt:" + std::to_string((ini.size() + 15) / 16 + 1);
  const std::vector<StartCase> cases = {
      {"the shipped example", "basic", "", {}, kDone, {}, {}, true},
      {"AllocPhys fails", "basic", "", {"--fail", "AllocPhys"}, kFailed, {12}, {}, false},
      {"a bad option in CONFIG.SYS", "bad-option", "", {}, kFailed, {10}, {}, false},
      {"a bad option on the load line", "basic", "", {"--load-line", "QUILLOR.SYS /X:C:\\NETCFG"},
       kFailed, {10}, {}, false},
      {"the file is missing", "missing-file", "", {}, kFailed, {3}, {}, false},
      {"the open fails", "basic", "", {"--fail", "DosOpen:7"}, kFailed, {3}, {}, false},
      {"a parse error", "parse-error", "", {}, kFailed, {11}, {"INTERRUPT"}, true},
      {"a read fails", "basic", "", {"--fail", "DosRead"}, kFailed, {12}, {""}, false},
      {"a later read fails", "basic", "", {"--fail", "dosread:3"}, kFailed, {12}, {""}, false},
      {"a chunk's mapping fails", "basic", "", {"--fail", "PhysToVirt"}, kFailed, {12}, {""}, false},
      {"the whole mapping fails", "basic", "", {"--fail", wholeMapping}, kFailed, {12}, {""},
       false},
      {"exactly 32000 bytes", "", CommentText(32000), {}, kDone, {}, {}, true},
      {"32001 bytes", "", CommentText(32001), {}, kFailed, {5}, {""}, false},
      {"an empty file", "", "", {}, kDone, {}, {}, true},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HostTree tree = *c.example ? HostTree(c.example) : HostTree();
    if (!*c.example) {
      tree.Put("CONFIG.SYS", "DEVICE=C:\\NETCFG\\QUILLOR.SYS /I:C:\\NETCFG\r\n");
      tree.Put("NETCFG/PROTOCOL.INI", c.protocolIni);
    }
    std::vector<std::string> args = {"boot", "--root", tree.Root(), "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = RunQuillor(args);
    const bool ok = c.status == kDone;
    EXPECT_EQ(run.exit, ok ? 0 : 1);
    EXPECT_EQ(run.err, ok ? "" : kNotInitialized);
    const json boot = run.Json();
    EXPECT_EQ(boot["packetStatus"], c.status);
    EXPECT_EQ(boot["installed"], ok);
    std::vector<int> messages = {49, 1, 49};
    messages.insert(messages.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(MessageNumbers(boot), messages);
    if (!c.messages.empty()) {
      EXPECT_EQ(boot["messages"].back()["insertions"], json(c.insertions));
      EXPECT_EQ(boot["logRequests"].back()["insertionCount"], c.insertions.size());
    }
    if (!ok) {
      EXPECT_EQ(boot["unitCount"], 0);
      EXPECT_EQ(boot["codeEnd"], 0);
      EXPECT_EQ(boot["dataEnd"], 0);
    }
    EXPECT_EQ(boot["image"].is_object(), c.image);
  }
}

// A close that fails makes the start fail with nothing more shown, after a load as after a
// parse error. The loader's close is found among the service calls of a start that succeeds.
TEST(BootFailures, FailingCloseFailsTheStartWithoutAMessage) {
  struct Case {
    const char* name;
    const char* example;
    std::vector<int> messages;
  };
  for (const Case& c : {Case{"after a load", "basic", {49, 1, 49}},
                        Case{"after a parse error", "parse-error", {49, 1, 49, 11}}}) {
    SCOPED_TRACE(c.name);
    const HostTree tree(c.example);
    const json first = RunQuillor({"boot", "--root", tree.Root(), "--json"}).Json();
    // The loader's close: the first DosClose after its open, of the handle it gave.
    int closes = 0, loaderClose = 0;
    json handle;
    for (const json& call : first["serviceCalls"]) {
      if (call["name"] == "DosOpen" && call["args"]["mode"] == kLoaderMode) handle = call["args"]["handle"];
      if (call["name"] != "DosClose") continue;
      ++closes;
      if (!handle.is_null() && call["args"]["handle"] == handle && loaderClose == 0) loaderClose = closes;
    }
    ASSERT_GT(loaderClose, 0);
    const HostTree again(c.example);
    const ProgramRun run = RunQuillor(
        {"boot", "--root", again.Root(), "--json", "--fail", "DosClose:" + std::to_string(loaderClose)});
    EXPECT_EQ(run.exit, 1);
    const json boot = run.Json();
    EXPECT_EQ(boot["packetStatus"], kFailed);
    EXPECT_EQ(MessageNumbers(boot), c.messages);
    const auto closesSeen = CallsNamed(boot, "DosClose");
    ASSERT_GE(closesSeen.size(), static_cast<std::size_t>(loaderClose));
    EXPECT_NE(closesSeen[static_cast<std::size_t>(loaderClose - 1)]["result"], 0);
  }
}

// ---- the load line ---------------------------------------------------------------------------

struct LoadLineCase {
  const char* name;
  std::optional<std::string> loadLine;  // none: as the tree gives it
  std::optional<std::string> configSys;  // none: the example's
  std::string expectedLine;
  std::string from;
  std::optional<std::string> opened;  // none: the loader opened nothing
};

TEST(BootLoadLine, LoadLineGivesTheFileTheLoaderOpens) {
  const std::string long300 = "C:\\" + std::string(297, 'D');
  const std::vector<LoadLineCase> cases = {
      {"the tree's DEVICE= line", std::nullopt, std::nullopt, "C:\\NETCFG\\QUILLOR.SYS /I:C:\\NETCFG",
       "CONFIG.SYS", "C:\\NETCFG\\PROTOCOL.INI"},
      {"a DEVICE= line in lower case with blanks", std::nullopt,
       "rem x\r\n  device = c:\\netcfg\\quillor.sys /i:c:\\netcfg\r\n",
       "c:\\netcfg\\quillor.sys /i:c:\\netcfg", "CONFIG.SYS", "c:\\netcfg\\PROTOCOL.INI"},
      {"no DEVICE= line for the driver", std::nullopt, "DEVICE=C:\\NETCFG\\KESTREL.SYS\r\n",
       "QUILLOR.SYS", "default", "\\TARVIK\\PROTOCOL.INI"},
      {"the file name alone", "QUILLOR.SYS", std::nullopt, "QUILLOR.SYS", "option",
       "\\TARVIK\\PROTOCOL.INI"},
      {"a trailing backslash", "QUILLOR.SYS /I:C:\\NETCFG\\", std::nullopt,
       "QUILLOR.SYS /I:C:\\NETCFG\\", "option", "C:\\NETCFG\\PROTOCOL.INI"},
      {"a further option", "QUILLOR.SYS /I:C:\\NETCFG /Q", std::nullopt,
       "QUILLOR.SYS /I:C:\\NETCFG /Q", "option", "C:\\NETCFG /Q\\PROTOCOL.INI"},
      {"a leading blank", "QUILLOR.SYS /I: C:\\NETCFG", std::nullopt, "QUILLOR.SYS /I: C:\\NETCFG",
       "option", " C:\\NETCFG\\PROTOCOL.INI"},
      {"a TAB is no separator", "QUILLOR.SYS\t/I:C:\\NETCFG", std::nullopt,
       "QUILLOR.SYS\t/I:C:\\NETCFG", "option", "\\TARVIK\\PROTOCOL.INI"},
      {"CR LF ends the directory", "QUILLOR.SYS /I:C:\\NETCFG\r\n", std::nullopt,
       "QUILLOR.SYS /I:C:\\NETCFG\r\n", "option", "C:\\NETCFG\\PROTOCOL.INI"},
      {"a directory too long to compose", "QUILLOR.SYS /I:" + long300, std::nullopt,
       "QUILLOR.SYS /I:" + long300, "option", std::nullopt},
  };
  for (const LoadLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HostTree tree("basic");
    if (c.configSys) tree.Put("CONFIG.SYS", *c.configSys);
    std::vector<std::string> args = {"boot", "--root", tree.Root(), "--json"};
    if (c.loadLine) args.insert(args.end(), {"--load-line", *c.loadLine});
    const json boot = RunQuillor(args).Json();
    EXPECT_EQ(boot["loadLine"], c.expectedLine);
    EXPECT_EQ(boot["loadLineFrom"], c.from);
    EXPECT_EQ(boot["configFile"], c.opened ? json(*c.opened) : json(nullptr));
  }
}

// Without a CONFIG.SYS the load line is the driver's file name alone; more drives are there.
TEST(BootLoadLine, TreeWithoutConfigSysAndAnotherDrive) {
  const HostTree tree;
  const HostTree other;
  other.Put("PROTOCOL.INI", "[MARLIN]\nDRIVERNAME = MARLIN$\n");
  const json plain = RunQuillor({"boot", "--root", tree.Root(), "--json"}).Json();
  EXPECT_EQ(plain["loadLine"], "QUILLOR.SYS");
  EXPECT_EQ(plain["loadLineFrom"], "default");
  EXPECT_EQ(plain["configFile"], "\\TARVIK\\PROTOCOL.INI");

  const ProgramRun run = RunQuillor({"boot", "--root", tree.Root(), "--drive", "d=" + other.Root(),
                                     "--load-line", "QUILLOR.SYS /I:D:\\", "--json"});
  EXPECT_EQ(run.exit, 0) << run.err;
  const json boot = run.Json();
  EXPECT_EQ(boot["configFile"], "D:\\PROTOCOL.INI");
  EXPECT_EQ(boot["image"]["modules"][0]["name"], "MARLIN");
  EXPECT_EQ(boot["drives"]["D"], other.Root());
}

}  // namespace
}  // namespace quillor
