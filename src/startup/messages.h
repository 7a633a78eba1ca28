// Message reporting: one numbered message, retrieved from the message file, reported to the
// message-logging device, the console and the log file.
#pragma once

#include <cstdint>

#include "platform/machine.h"

namespace quillor::startup {

// Open flags and modes of the two opens, and the logging request's I/O control.
constexpr uint16_t kOpenExisting = 0x0001;    // open an existing file or device, never create
constexpr uint16_t kDeviceOpenMode = 0x00C2;  // read and write, deny none, not inherited
constexpr uint16_t kLogOpenMode = 0x0041;     // write only, deny none
constexpr uint16_t kLogCategory = 0x90;
constexpr uint16_t kLogFunction = 0x01;
constexpr uint16_t kConsoleHandle = 1;  // standard output
constexpr uint16_t kFromEnd = 2;        // DosChgFilePtr: move from the end of the file

// Reports message `messageNumber` with `insertionCount` insertion strings (insertionTable: far
// pointers to terminated strings, null when there are none), in this order: a logging request
// to "dessik$$", the console, then "morvane.log" when that file exists. The sinks are
// independent: none reports a failure and none stops the ones after it. Every handle is closed
// before the call returns, and only handles this call opened.
//
// Runs with DS = the manager's data and CS = its code, while the driver initializes: the
// message-file name is read from the version-identification text at the end of the code.
void ShowMessage(platform::Machine& m, uint16_t messageNumber, platform::FarPtr insertionTable,
                 uint16_t insertionCount);

}  // namespace quillor::startup
