// The logging request that components send to the message-logging device "dessik$$": a
// generic I/O control of category 0x90, function 1, whose parameter buffer is this 20-byte
// block and whose data area is 6 bytes of the caller's that the device leaves alone.
#pragma once

#include <cstdint>

#include "machine/layout.h"

namespace quillor::platform {

inline constexpr char kLoggingDeviceName[] = "dessik$$";
constexpr uint8_t kLogCategory = 0x90;
constexpr uint8_t kLogFunction = 0x01;
constexpr uint16_t kLogDataAreaSize = 6;

// Far pointers lie offset word first, then selector word.
struct LogRequest {
  static constexpr Field<FarPtr> componentName{0x00};   // a terminated string
  static constexpr Field<FarPtr> insertionTable{0x04};  // far pointers to strings; null: none
  static constexpr Field<uint16_t> insertionCount{0x08};
  static constexpr Field<uint16_t> messageNumber{0x0A};
  static constexpr Field<FarPtr> messageFile{0x0C};  // a terminated string
  static constexpr Field<uint16_t> reserved10{0x10};  // 0
  static constexpr Field<uint16_t> reserved12{0x12};  // 0
  static constexpr uint16_t kSize = 20;
};
static_assert(Tiles(LogRequest::kSize, LogRequest::componentName, LogRequest::insertionTable,
                    LogRequest::insertionCount, LogRequest::messageNumber,
                    LogRequest::messageFile, LogRequest::reserved10, LogRequest::reserved12));

}  // namespace quillor::platform
