#include "cli/places.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quillor::cli {

namespace fs = std::filesystem;

namespace {
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::optional<fs::path> ProgramDataDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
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
  return *std::min_element(matches.begin(), matches.end());
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TempTree::TempTree(std::string_view tag) {
  std::string pattern =
      (fs::temp_directory_path() / ("quillor-" + std::string(tag) + ".XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary directory in " +
                             fs::temp_directory_path().string());
  path_ = fs::path(buffer.data());
}

TempTree::~TempTree() {
  std::error_code ec;
  // Files the boot made read-only go too.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink())
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

}  // namespace quillor::cli
