/*
 * A stream buffer that gathers output in buffer_ and passes it to fd_ when full. The first failed
 * write leaves its errno in error_, and from then on output is refused, so the cause of the first
 * failure is kept.
 */
#include "cli/standard_output.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "cli/outputs.h"

namespace quillor::cli {

bool CheckedOutput::Drain() {
  const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  // Resets only the pointers; pending still views the same bytes, which stay untouched until the
  // write below ends.
  setp(buffer_, buffer_ + sizeof buffer_);
  if (error_ != 0) return false;
  if (!WriteAll(fd_, pending)) {
    error_ = errno;
    return false;
  }
  return true;
}

CheckedOutput::int_type CheckedOutput::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  // Called with eof, this only drains; not_eof then keeps the success result from reading as a
  // failure.
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize CheckedOutput::xsputn(const char* s, std::streamsize n) {
  if (error_ != 0) return 0;
  const auto room = epptr() - pptr();
  if (n <= room) {
    std::memcpy(pptr(), s, static_cast<std::size_t>(n));
    // The cast is fine because n is at most the room left in buffer_.
    pbump(static_cast<int>(n));
    return n;
  }
  // A long text goes out at once, after what is gathered.
  if (!Drain()) return 0;
  if (!WriteAll(fd_, std::string_view(s, static_cast<std::size_t>(n)))) {
    error_ = errno;
    return 0;
  }
  return n;
}

}  // namespace quillor::cli
