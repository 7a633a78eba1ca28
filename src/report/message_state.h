// The state of message reporting in the data segment.
#pragma once

#include <cstdint>

#include "kernel/logging_request.h"
#include "machine/layout.h"

namespace quillor::report {

using platform::Bytes;
using platform::FarPtr;
using platform::Field;
using platform::LogRequest;
using platform::Sub;
using platform::Tiles;

// The fixed names of message reporting, each a terminated string in the data segment. The
// component name is given to the logging device in lower case.
inline constexpr char kComponentName[] = "quillor$";
inline constexpr char kMessageFileName[] = "kvd.msg";
inline constexpr char kLogFileName[] = "morvane.log";

constexpr uint16_t kMessageBufferSize = 256;

// Resident: the fixed names, the shared message buffer and the logging request, and the
// words the file services answer into (a handle, its open action, a write count, the log's
// new file position). One copy of each: ShowMessage calls never overlap.
struct MessageState {
  static constexpr Field<Bytes<sizeof platform::kLoggingDeviceName>> deviceName{0x00};
  static constexpr Field<Bytes<sizeof kComponentName>> componentName{deviceName.End()};
  static constexpr Field<Bytes<sizeof kMessageFileName>> messageFile{componentName.End()};
  static constexpr Field<Bytes<sizeof kLogFileName>> logFile{messageFile.End()};
  static constexpr Field<Bytes<kMessageBufferSize>> buffer{logFile.End()};
  static constexpr Field<uint16_t> length{buffer.End()};
  static constexpr Field<Sub<LogRequest>> logRequest{length.End()};
  static constexpr Field<Bytes<platform::kLogDataAreaSize>> dataArea{logRequest.End()};
  static constexpr Field<uint16_t> handle{dataArea.End()};
  static constexpr Field<uint16_t> action{handle.End()};
  static constexpr Field<uint16_t> count{action.End()};
  static constexpr Field<uint32_t> position{count.End()};
  static constexpr uint16_t kSize = position.End();
};
static_assert(Tiles(MessageState::kSize, MessageState::deviceName, MessageState::componentName,
                    MessageState::messageFile, MessageState::logFile, MessageState::buffer,
                    MessageState::length, MessageState::logRequest, MessageState::dataArea,
                    MessageState::handle, MessageState::action, MessageState::count,
                    MessageState::position));
static_assert(MessageState::kSize == 0x14C);

}  // namespace quillor::report
