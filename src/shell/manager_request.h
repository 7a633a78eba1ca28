// The 14-byte request block that both request paths carry, and its opcodes.
#pragma once

#include <cstdint>

#include "platform/layout.h"

namespace quillor::shell {

using platform::FarPtr;
using platform::Field;
using platform::Tiles;

struct ManagerRequest {
  static constexpr Field<uint16_t> opcode{0x00};
  static constexpr Field<uint16_t> status{0x02};
  static constexpr Field<FarPtr> pointer1{0x04};
  static constexpr Field<FarPtr> pointer2{0x08};
  static constexpr Field<uint16_t> word1{0x0C};
  static constexpr uint16_t kSize = 14;
};
static_assert(Tiles(ManagerRequest::kSize, ManagerRequest::opcode, ManagerRequest::status,
                    ManagerRequest::pointer1, ManagerRequest::pointer2, ManagerRequest::word1));

namespace opcode {
constexpr uint16_t kGetManagerInfo = 1;
constexpr uint16_t kRegisterModule = 2;
constexpr uint16_t kBindAndStart = 3;
constexpr uint16_t kGetManagerLinkage = 4;
constexpr uint16_t kReleaseConfigImage = 5;
constexpr uint16_t kGetNextMac = 0x101;
}  // namespace opcode

// The generic I/O control that carries a request block.
constexpr uint8_t kIoctlCategory = 0x81;
constexpr uint8_t kIoctlFunction = 0x58;

// ManagerEntry's frame as the callee sees it: the data selector (pushed last), then the far
// address of the block.
struct ManagerEntryFrame {
  static constexpr Field<uint16_t> dataSelector{0x00};
  static constexpr Field<FarPtr> request{0x02};
  static constexpr uint16_t kSize = 6;
};
static_assert(Tiles(ManagerEntryFrame::kSize, ManagerEntryFrame::dataSelector,
                    ManagerEntryFrame::request));

}  // namespace quillor::shell
