// Standard output written as every other output is: each write checked, the first failure
// kept with its cause, so that the command can end with a status of its own and say why
// (`quillor boot >/dev/full`, a reader that went away) instead of ending as if all was shown.
#pragma once

#include <streambuf>

namespace quillor::cli {

// A stream buffer over a file descriptor: 64 KiB gathered, then written with write(2), again
// after a short write or an interruption. After a failed write it takes nothing more.
class CheckedOutput : public std::streambuf {
 public:
  explicit CheckedOutput(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  // The errno of the first write that failed; 0 while every write went through.
  [[nodiscard]] int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain();

  int fd_;
  int error_ = 0;
  char buffer_[1 << 16];
};

}  // namespace quillor::cli
