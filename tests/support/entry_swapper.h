// A tree that changes under a reader: a thread that swaps pairs of host entries with each
// other, back and forth, as fast as it can, until it goes. Each swap exchanges the two names
// in one step (RENAME_EXCHANGE), so that each name always names one of the two entries; a
// pair is given by a directory, which is held open, so it can itself move while it is
// swapped in.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillor::testing {

class EntrySwapper {
 public:
  struct Pair {
    std::filesystem::path dir;
    std::string first;
    std::string second;
  };

  explicit EntrySwapper(const std::vector<Pair>& pairs) {
    for (const Pair& p : pairs)
      pairs_.push_back({::open(p.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), p.first, p.second});
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (auto& [dir, first, second] : pairs_) {
          if (::renameat2(dir, first.c_str(), dir, second.c_str(), RENAME_EXCHANGE) == 0)
            swaps_.fetch_add(1);
        }
      }
    });
  }
  // Stops swapping; each pair is as it was at the start, or swapped once.
  ~EntrySwapper() {
    stop_.store(true);
    thread_.join();
    for (auto& [dir, first, second] : pairs_)
      if (dir >= 0) ::close(dir);
  }
  EntrySwapper(const EntrySwapper&) = delete;
  EntrySwapper& operator=(const EntrySwapper&) = delete;

  [[nodiscard]] uint64_t Swaps() const { return swaps_.load(); }

  // Whether the host file system of `dir` swaps two entries in one step.
  static bool Supported(const std::filesystem::path& dir) {
    const std::filesystem::path a = dir / ".swap-probe-a", b = dir / ".swap-probe-b";
    std::filesystem::create_directory(a);
    std::filesystem::create_directory(b);
    const bool ok = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
    std::filesystem::remove(a);
    std::filesystem::remove(b);
    return ok;
  }

 private:
  struct Open {
    int dir;
    std::string first;
    std::string second;
  };
  std::vector<Open> pairs_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> swaps_{0};
  std::thread thread_;
};

}  // namespace quillor::testing
