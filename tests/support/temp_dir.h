// A fresh host directory for one test, removed with everything in it at the end.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace quillor::testing {

// Builds a uniquely named directory on construction and deletes the tree on destruction; copying
// is disabled so that one object alone owns the deletion. The free functions write and read whole
// files as raw bytes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    // The process ID separates concurrent test processes and the counter separates objects within
    // one, as in quillor-scenario-812-0, then quillor-scenario-812-1.
    path_ = std::filesystem::temp_directory_path() /
            ("quillor-" + tag + "-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter++));
    // Clears leftovers under a reused process ID, which create_directories would silently accept.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Read-only files and directories go too.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Changing permissions follows symlinks, so a link could alter a target outside the tree.
      if (!it->is_symlink())
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteHostFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as an empty string.
inline std::string ReadHostFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace quillor::testing
