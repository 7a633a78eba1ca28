// The status codes, 16 bits wide: the result of every manager request and of every module
// entry.
#pragma once

#include <cstdint>

namespace quillor::interface {

enum class Status : uint16_t {
  Success = 0x00,
  RequestQueued = 0x02,       // a lower module accepted a Request
  FrameNotRecognized = 0x03,  // an upper module did not take a received frame
  ForwardFrame = 0x05,        // an upper module passes a received frame on
  InvalidParameter = 0x07,
  InvalidFunction = 0x08,
  NotSupported = 0x09,
  AlreadyStarted = 0x20,
  IncompleteBinding = 0x21,
  NoBinding = 0x29,
  GeneralFailure = 0xFF,
};
[[nodiscard]] constexpr uint16_t Code(Status s) { return static_cast<uint16_t>(s); }

}  // namespace quillor::interface
