// The base protocol of the Language Server Protocol: messages framed by a header of lines
// ("Content-Length: N", other fields ignored) and a blank line, then N bytes of JSON. The
// reader takes the input in whatever pieces it comes (a message split across reads, two in
// one read) and gives back each message whole, or the fault of a header it cannot frame, in
// time and memory that grow with the input as it comes: a header is scanned once, a body
// is held once, and a body too long to hold is skipped as it arrives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillor::lsp {

// A message as the reader framed it: its body, or, for a header it cannot frame (no
// Content-Length, one that is no number, a header too long, a body longer than the reader
// takes), what is wrong with it; the reader then reads on from the next header.
struct Frame {
  std::string body;
  std::string fault;  // empty for a message
  [[nodiscard]] bool Ok() const { return fault.empty(); }
};

class MessageReader {
 public:
  // The most bytes of a header, and of a body, the reader takes.
  static constexpr std::size_t kMaxHeader = 8192;
  static constexpr std::size_t kDefaultMaxBody = std::size_t{256} << 20;

  explicit MessageReader(std::size_t maxBody = kDefaultMaxBody) : maxBody_(maxBody) {}

  // More input, as it came.
  void Feed(std::string_view bytes);
  // The next message framed whole, or a fault; none while more input is needed.
  [[nodiscard]] std::optional<Frame> Next();

 private:
  enum class State : uint8_t { Header, Body, Skip, Resync };

  [[nodiscard]] std::optional<Frame> Header();
  void Compact();

  std::size_t maxBody_;
  State state_ = State::Header;
  std::string buffer_;
  std::size_t start_ = 0;    // of what is not taken yet
  std::size_t scanned_ = 0;  // bytes from start_ already looked at for the header's end
  std::size_t length_ = 0;   // of the body being read, or skipped
};

// The message framed as the protocol frames it: "Content-Length: N\r\n\r\n" and the body.
[[nodiscard]] std::string FrameMessage(std::string_view body);

}  // namespace quillor::lsp
