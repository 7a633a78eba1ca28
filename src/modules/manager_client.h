// A caller of the manager as a program or a network driver is one: it lives in its own
// context, keeps its request block in its own memory, opens "QUILLOR$" with DosOpen and
// sends blocks through DosDevIOCtl, or, after GetManagerLinkage, calls ManagerEntry from
// its own stack.
#pragma once

#include <cstdint>
#include <optional>

#include "interface/request.h"
#include "kernel/kernel.h"
#include "machine/record.h"

namespace quillor::modules {

struct RequestResult {
  uint16_t ioctlResult = 0;  // DosDevIOCtl's result, or ManagerEntry's AX
  uint16_t opcode = 0;
  uint16_t status = 0;
  platform::FarPtr pointer1{};
  platform::FarPtr pointer2{};
  uint16_t word1 = 0;
};

class ManagerClient {
 public:
  // The client's memory lies in ctx's local table when `localMemory`, else in the global
  // table (as a driver's data segment does).
  ManagerClient(platform::Kernel& k, platform::Context& ctx, bool localMemory);

  [[nodiscard]] platform::Context& context() { return ctx_; }
  // The client's own block.
  [[nodiscard]] platform::FarPtr Block() const { return block_; }
  // A scratch area of the client's own memory (1 KiB after the block).
  [[nodiscard]] platform::FarPtr Scratch(uint16_t offset = 0) const { return scratch_ + offset; }

  // DosOpen "QUILLOR$"; returns the service's result.
  uint16_t Open();
  uint16_t Close();

  // Fills the block and sends it by DosDevIOCtl (category 0x81, function 0x58 unless
  // given), then reads the block back.
  RequestResult Send(uint16_t opcode, platform::FarPtr pointer1 = {},
                     platform::FarPtr pointer2 = {}, uint16_t word1 = 0);
  // Sends the block at `block` (which the caller filled) as it is.
  uint16_t SendRaw(platform::FarPtr block, uint8_t category = 0x81, uint8_t function = 0x58);

  // Asks for the linkage and keeps it; false when the request fails.
  bool Link();
  // The same request through ManagerEntry, from the client's own stack.
  RequestResult SendDirect(uint16_t opcode, platform::FarPtr pointer1 = {},
                           platform::FarPtr pointer2 = {}, uint16_t word1 = 0);
  uint16_t CallEntryRaw(platform::FarPtr block, uint16_t dataSelector);
  [[nodiscard]] platform::FarPtr Entry() const { return entry_; }
  [[nodiscard]] uint16_t DataSelector() const { return dataSelector_; }

  void FillBlock(uint16_t opcode, platform::FarPtr pointer1, platform::FarPtr pointer2,
                 uint16_t word1, uint16_t status = 0xBEEF);
  RequestResult ReadBlock();

 private:
  platform::Kernel& k_;
  platform::Context& ctx_;
  platform::FarPtr block_{};
  platform::FarPtr scratch_{};
  uint16_t handle_ = 0xFFFF;
  platform::FarPtr entry_{};
  uint16_t dataSelector_ = 0;
};

}  // namespace quillor::modules
