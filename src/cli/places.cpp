/*
 * Finds host paths and owns the temporary trees the command works in. ProgramDataDir gives the
 * base directory that ShippedExample searches, and both report a missing directory as nullopt and
 * leave the error to the caller. A TempTree owns one directory from construction to destruction,
 * and its CleanupEntry covers the same path in case a signal comes in between.
 */
#include "cli/places.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "cli/status.h"

namespace quillor::cli {

namespace fs = std::filesystem;

namespace {
// The size test comes first because std::equal reads b for the full length of a.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: toupper is undefined for a negative char, which a byte from 0x80 up
           // can be.
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::optional<fs::path> ProgramDataDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // For /usr/bin/quillor this tries /usr/share/quillor, then /usr/bin/share/quillor; the first
  // that is a directory wins.
  for (const fs::path& dir : {exe.parent_path().parent_path() / "share" / "quillor",
                              exe.parent_path() / "share" / "quillor"}) {
    if (fs::is_directory(dir, ec)) return dir;
  }
  return std::nullopt;
}

std::optional<fs::path> ShippedExample(const fs::path& dataDir, std::string_view name) {
  std::error_code ec;
  const fs::path dir = dataDir / "examples" / std::string(name);
  if (fs::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

std::optional<fs::path> EntryNamed(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  std::vector<fs::path> matches;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string entryName = entry.path().filename().string();
    if (entryName == name) return entry.path();
    if (SameIgnoringCase(entryName, name)) matches.push_back(entry.path());
  }
  if (matches.empty()) return std::nullopt;
  // The smallest path is taken so that the result does not depend on directory order: for
  // "config.sys", CONFIG.SYS is chosen before Config.sys.
  return *std::min_element(matches.begin(), matches.end());
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void AddMessageDrive(inspect::BootSetup& setup, const fs::path& messageDir) {
  std::set<char> taken;
  for (const inspect::Drive& d : setup.drives) taken.insert(d.letter);
  for (char letter = 'Z'; letter >= 'A'; --letter) {
    if (taken.count(letter)) continue;
    setup.drives.push_back(inspect::Drive{letter, messageDir});
    setup.messagePath = {std::string(1, letter) + ":\\", "C:\\"};
    return;
  }
  throw UsageError("every drive letter is taken; none is left for the message files");
}

TempTree::TempTree(std::string_view tag) {
  std::string pattern =
      (fs::temp_directory_path() / ("quillor-" + std::string(tag) + ".XXXXXX")).string();
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const SignalsHeld held;  // made and registered as one, for the signal handler
  if (::mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary directory in " +
                             fs::temp_directory_path().string() + ": " + std::strerror(errno));
  path_ = fs::path(buffer.data());
  // If this block throws, the destructor will not run because construction never finished, so the
  // still empty directory is removed here.
  try {
    path_ = fs::absolute(path_);
    cleanup_ = CleanupEntry(path_.string(), CleanupEntry::Kind::kTree);
  } catch (...) {
    ::rmdir(buffer.data());
    throw;
  }
}

TempTree::~TempTree() {
  std::error_code ec;
  // Files the boot made read-only go too.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because fs::permissions follows them and would change a target that may
    // lie outside the tree. A directory gets its rights before increment descends into it.
    if (!it->is_symlink())
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
  // Released last, so that the entry still covers the tree while it is being removed.
  cleanup_.Release();
}

}  // namespace quillor::cli
