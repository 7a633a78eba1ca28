// Message reporting: one numbered message, retrieved from the message file, reported to the
// message-logging device, the console and the log file.
#pragma once

#include <cstdint>

#include "kernel/services.h"
#include "machine/machine.h"

namespace quillor::report {

// The numbers of the messages that initialization and the loader show on their own account;
// the parser's error numbers are message numbers too (config/values.h).
namespace message {
constexpr uint16_t kBanner = 1;                  // the manager's name and version
constexpr uint16_t kOpenFailure = 3;             // PROTOCOL.INI cannot be opened
constexpr uint16_t kFileTooLarge = 5;            // PROTOCOL.INI is larger than the text half
constexpr uint16_t kInvalidOption = 10;          // the load line has a bad option
constexpr uint16_t kInitializationFailure = 12;  // no arena, or a read or mapping failed
constexpr uint16_t kSeparator = 49;              // the line around the banner
}  // namespace message

// The open modes of the two opens: the logging device read and write, deny none, not
// inherited; the log write only, deny none. Both open existing files or devices only.
constexpr uint16_t kDeviceOpenMode =
    platform::open_mode::kReadWrite | platform::open_mode::kDenyNone | platform::open_mode::kNoInherit;
constexpr uint16_t kLogOpenMode = platform::open_mode::kWrite | platform::open_mode::kDenyNone;
static_assert(kDeviceOpenMode == 0x00C2 && kLogOpenMode == 0x0041);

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

}  // namespace quillor::report
