// The device frame of "QUILLOR$": the strategy routine, the direct-call entry and the
// request dispatcher, on top of every other part of the driver.
#pragma once

#include <cstdint>

#include "machine/layout.h"
#include "machine/machine.h"

namespace quillor::shell {

using platform::FarPtr;
using platform::Field;

// Entry: the platform's request packets (ES:BX = packet, DS = the manager's data).
void StrategyRoutine(platform::Machine& m);
// Entry: ManagerEntry(request far, data selector); removes 6 bytes and returns 0, or 7
// (InvalidParameter) when the data selector is not the manager's own or the caller cannot
// access the block. A far call at privilege 0: drivers reach it, programs do not.
void ManagerEntryRoutine(platform::Machine& m);

// Serves one block and writes its status; returns 0.
uint16_t DispatchRequest(platform::Machine& m, platform::FarPtr request);

// ManagerEntry's frame as the callee sees it: the data selector (pushed last), then the far
// address of the block.
struct ManagerEntryFrame {
  static constexpr Field<uint16_t> dataSelector{0x00};
  static constexpr Field<FarPtr> request{0x02};
  static constexpr uint16_t kSize = 6;
};
static_assert(platform::Tiles(ManagerEntryFrame::kSize, ManagerEntryFrame::dataSelector,
                              ManagerEntryFrame::request));

}  // namespace quillor::shell
