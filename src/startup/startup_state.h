// State of initialization and of message reporting in the data segment.
#pragma once

#include <cstdint>

#include "platform/layout.h"

namespace quillor::startup {

using platform::Bytes;
using platform::FarPtr;
using platform::Sub;
using platform::Field;
using platform::Tiles;

// The 20-byte parameter block of the logging request to the message-logging device. The
// far pointers lie offset word first, then selector word.
struct LogRequest {
  static constexpr Field<FarPtr> componentName{0x00};
  static constexpr Field<FarPtr> insertionTable{0x04};
  static constexpr Field<uint16_t> insertionCount{0x08};
  static constexpr Field<uint16_t> messageNumber{0x0A};
  static constexpr Field<FarPtr> messageFile{0x0C};
  static constexpr Field<uint16_t> word10{0x10};
  static constexpr Field<uint16_t> word12{0x12};
  static constexpr uint16_t kSize = 20;
};
static_assert(Tiles(LogRequest::kSize, LogRequest::componentName, LogRequest::insertionTable,
                    LogRequest::insertionCount, LogRequest::messageNumber,
                    LogRequest::messageFile, LogRequest::word10, LogRequest::word12));

constexpr uint16_t kMessageBufferSize = 256;

// Resident: the fixed names, the shared message buffer and the logging request, and the
// words the file services answer into (a handle, its open action, a write count, the log's
// new file position). One copy of each: ShowMessage calls never overlap.
struct MessageState {
  static constexpr Field<Bytes<9>> deviceName{0x00};     // "dessik$$"
  static constexpr Field<Bytes<9>> componentName{0x09};  // "quillor$"
  static constexpr Field<Bytes<8>> messageFile{0x12};    // "kvd.msg"
  static constexpr Field<Bytes<12>> logFile{0x1A};       // "morvane.log"
  static constexpr Field<Bytes<kMessageBufferSize>> buffer{0x26};
  static constexpr Field<uint16_t> length{0x126};
  static constexpr Field<Sub<LogRequest>> logRequest{0x128};
  static constexpr Field<Bytes<6>> dataArea{0x13C};  // the logging request's data area
  static constexpr Field<uint16_t> handle{0x142};
  static constexpr Field<uint16_t> action{0x144};
  static constexpr Field<uint16_t> count{0x146};
  static constexpr Field<uint32_t> position{0x148};
  static constexpr uint16_t kSize = 0x14C;
};
static_assert(Tiles(MessageState::kSize, MessageState::deviceName, MessageState::componentName,
                    MessageState::messageFile, MessageState::logFile, MessageState::buffer,
                    MessageState::length, MessageState::logRequest, MessageState::dataArea,
                    MessageState::handle, MessageState::action, MessageState::count,
                    MessageState::position));

// Resident: the DevHlp entry kept from the initialization packet.
struct ShellState {
  static constexpr Field<FarPtr> devHlp{0x00};
  static constexpr uint16_t kSize = 4;
};
static_assert(Tiles(ShellState::kSize, ShellState::devHlp));

constexpr uint16_t kConfigPathSize = 261;

// Initialization-only: the directory taken from the "/I:" option.
struct InitState {
  static constexpr Field<Bytes<kConfigPathSize>> configPath{0x00};
  static constexpr uint16_t kSize = kConfigPathSize;
};
static_assert(Tiles(InitState::kSize, InitState::configPath));

}  // namespace quillor::startup
