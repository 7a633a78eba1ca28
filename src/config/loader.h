// The PROTOCOL.INI loader: the one way initialization gets the configuration image. It
// composes the file's name from the "/I:" directory (or takes the default), opens the file,
// copies it 16 bytes at a time into the arena's text half, maps the whole arena once and
// has the parser build the image, shows the first error as a message, and closes the file.
// Initialization only.
#pragma once

#include <cstdint>

#include "kernel/services.h"
#include "machine/machine.h"

namespace quillor::config {

// DosOpen of the file: open it if it exists, never create or replace it; read only, deny
// write, not inherited, errors returned to the caller.
constexpr uint16_t kConfigOpenFlags = platform::open_flags::kOpenExisting;
constexpr uint16_t kConfigOpenMode = platform::open_mode::kRead | platform::open_mode::kDenyWrite |
                                     platform::open_mode::kNoInherit |
                                     platform::open_mode::kFailErrors;
static_assert(kConfigOpenFlags == 0x0001 && kConfigOpenMode == 0x20A0);

// The loader's results besides 0 (the image is built) and the parser's error numbers.
namespace load_result {
constexpr uint16_t kOpenFailure = 0xFF;     // message 3 shown; also a name that does not fit
constexpr uint16_t kTooLarge = 5;           // more than 32000 bytes; message 5 shown
constexpr uint16_t kReadFailure = 12;       // a read or a mapping failed; message 12 shown
constexpr uint16_t kCloseFailure = 0xFF;    // replaces whatever the result would have been
}  // namespace load_result

// Loads the file named by `configPath` (the 261-byte ConfigPath, empty for the default
// "\TARVIK\PROTOCOL.INI"; otherwise its text up to the first CR, LF or NUL is the
// directory, which gets a backslash unless it ends with one, then "PROTOCOL.INI"). Returns
// 0 when the image is built, else the number of the message already shown (3 gives 0xFF),
// or 0xFF when closing the file failed.
//
// A composed name of more than 259 characters does not fit the 260-byte work buffer: it is
// refused before anything is written, as a file that cannot be opened (message 3, 0xFF),
// without a DosOpen.
//
// Runs with DS = the manager's data and CS = its code, during initialization, with the
// arena allocated (arenaAddress) and the DevHlp entry kept.
uint16_t LoadConfigFile(platform::Machine& m, platform::FarPtr configPath);

}  // namespace quillor::config
