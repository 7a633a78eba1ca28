// The 14-byte request block that both request paths carry, its opcodes, the device through
// which callers reach the manager and the I/O control that carries a block. The block's
// status is a Status code (interface/status.h).
#pragma once

#include <cstdint>

#include "interface/status.h"
#include "machine/layout.h"

namespace quillor::interface {

using platform::FarPtr;
using platform::Field;
using platform::Tiles;

// The device through which callers reach the manager: exactly 8 characters, no terminator
// in the device header; callers open it by this name.
inline constexpr char kDeviceName[] = "QUILLOR$";
static_assert(sizeof kDeviceName == 9);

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

}  // namespace quillor::interface
