// The README's own examples of the command, tried as a new user tries them, from the top of
// the checkout: each one runs, and the checkout is as it was afterwards (the drawings go to
// a directory made by mktemp -d, outside the tree).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;

// Every file of the checkout but the build trees and the repository: its size and time.
std::map<std::string, std::string> Snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".git" || name.starts_with("build"))) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[fs::relative(it->path(), top).string()] =
        std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

TEST(Readme, TheCommandsExamplesLeaveTheCheckoutAsItWas) {
  if (!testing::OnPath("mscgen")) GTEST_SKIP() << "mscgen is not installed";
  const fs::path top = QUILLOR_SOURCE_DIR;
  std::istringstream readme(testing::ReadHostFile(top / "README.md"));
  std::string script = "set -e\n";  // the examples' output goes to a file of the test's own (below)
  int commands = 0;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("    out=$(mktemp -d)")) script += line.substr(4) + "\n";
    if (!line.starts_with("    build/quillor ")) continue;
    // Some examples show a start that fails (status 1); none is refused (2) or worse.
    script += "'" + testing::ProgramPath().string() + "'" + line.substr(4 + std::string("build/quillor").size()) +
              " >\"$out_of_examples\" || test $? -eq 1\n";
    ++commands;
  }
  ASSERT_GE(commands, 8) << script;
  const testing::TempDir tmp("readme-tmp");
  testing::WriteHostFile(tmp.path() / "examples.sh", script);
  const auto before = Snapshot(top);
  const std::string command = "cd '" + top.string() + "' && TMPDIR='" + tmp.path().string() +
                              "' out_of_examples='" + (tmp.path() / "out").string() + "' sh '" +
                              (tmp.path() / "examples.sh").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << script;
  const auto after = Snapshot(top);
  std::string changed;
  for (const auto& [name, stamp] : after)
    if (!before.contains(name) || before.at(name) != stamp) changed += " " + name;
  for (const auto& [name, stamp] : before)
    if (!after.contains(name)) changed += " -" + name;
  EXPECT_EQ(changed, "") << "the examples changed the checkout";
}

}  // namespace
}  // namespace quillor
