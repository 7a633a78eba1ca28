// A full disk without one: while a FileSizeLimit lives, this process and the programs it
// starts cannot make a file longer than the limit. A write across it writes what fits and
// then fails (EFBIG; SIGXFSZ is ignored meanwhile, so it does not end the process).
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace quillor::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = ok_ && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur <= limit.rlim_max) &&
          ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    (void)::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // False when the host would not set the limit.
  [[nodiscard]] bool Set() const { return ok_; }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
  bool ok_ = false;
};

}  // namespace quillor::testing
