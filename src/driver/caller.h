// The one check of what a caller hands in: every request block, and every record a request
// names, is tested here before the manager reads or writes it.
#pragma once

#include <cstdint>

#include "interface/request.h"
#include "kernel/packets.h"
#include "machine/machine.h"

namespace quillor::driver {

// True when the calling process can access `size` bytes at p (and write them when asked).
// A null pointer, a selector the caller cannot use, a limit that does not cover every byte,
// a read-only segment for a write, or the manager's own data segment all give false;
// nothing is read or written through p here.
[[nodiscard]] bool CallerCanAccess(platform::Machine& m, platform::FarPtr p, uint32_t size,
                                   bool write);

// The result of a request whose block itself the caller cannot access: nothing is read or
// written; the I/O-control path answers this packet status (so that the caller's
// DosDevIOCtl fails) and the direct path this value in AX.
constexpr uint16_t kInaccessibleBlockPacketStatus = platform::packet_status::kGeneralFailure;
constexpr uint16_t kInaccessibleBlockResult = interface::Code(interface::Status::InvalidParameter);

}  // namespace quillor::driver
