// The device frame of "QUILLOR$": the strategy routine, the direct-call entry, the request
// dispatcher and the check of what a caller hands in.
#pragma once

#include <cstdint>

#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/record.h"
#include "shell/manager_request.h"

namespace quillor::shell {

// The driver file: both segment images, the routines bound to the entries and the import
// fixups.
[[nodiscard]] platform::ModuleImage ManagerImage();

// Entry: the platform's request packets (ES:BX = packet, DS = the manager's data).
void StrategyRoutine(platform::Machine& m);
// Entry: ManagerEntry(request far, data selector); removes 6 bytes and returns 0.
void ManagerEntryRoutine(platform::Machine& m);

// Serves one block and writes its status; returns 0.
uint16_t DispatchRequest(platform::Machine& m, platform::FarPtr request);

// The one check of caller access on the request path: true when the calling process can
// access `size` bytes at p (and write them when asked). A null pointer, a selector the
// caller cannot use, a limit that does not cover every byte, a read-only segment for a
// write, or the manager's own data segment all give false; nothing is read or written
// through p here.
[[nodiscard]] bool CallerCanAccess(platform::Machine& m, platform::FarPtr p, uint32_t size,
                                   bool write);

// The result of a request whose block itself the caller cannot access: nothing is read or
// written; the I/O-control path answers this packet status and the direct path this value.
constexpr uint16_t kInaccessibleBlockPacketStatus = 0x810C;
constexpr uint16_t kInaccessibleBlockResult = 0x0007;  // InvalidParameter

}  // namespace quillor::shell
