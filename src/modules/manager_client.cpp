/*
 * Sends requests to the manager from a client context by two routes that share one request block.
 * Both fill the block, hand it over and read the answer back from the same memory; they differ
 * only in the middle step, a device call on the open handle or a far call to the manager's entry.
 * The far call needs the entry and data selector that Link obtains through the device, so the
 * order is Open, Link, then SendDirect. Each step that touches simulated memory enters the
 * client's context for itself.
 */
#include "modules/manager_client.h"

namespace quillor::modules {

using interface::ManagerRequest;
using platform::FarPtr;
using platform::Rec;
using platform::ScopedContext;

namespace {
constexpr uint16_t kBlockArea = 0x40;  // the block, then the scratch area
constexpr uint16_t kMemorySize = kBlockArea + 0x400;
}  // namespace

ManagerClient::ManagerClient(platform::Kernel& k, platform::Context& ctx, bool localMemory)
    : k_(k), ctx_(ctx) {
  block_ = k_.NewSegment(ctx_, kMemorySize, localMemory);
  scratch_ = block_ + kBlockArea;
}

uint16_t ManagerClient::Open() {
  platform::Machine& m = k_.machine();
  ScopedContext in(m, ctx_);
  // The name has the 16 bytes up to 0x310, where the service stores the handle.
  m.WriteBlock(Scratch(0x300), interface::kDeviceName, sizeof interface::kDeviceName);
  const uint16_t r = platform::dos::Open(
      m, k_.Imports(), Scratch(0x300), Scratch(0x310), Scratch(0x312), 0, 0,
      platform::open_flags::kOpenExisting,
      platform::open_mode::kReadWrite | platform::open_mode::kDenyNone | platform::open_mode::kNoInherit);
  // A failed open leaves handle_ as it was, 0xFFFF if none has succeeded.
  if (r == 0) handle_ = m.Read16(Scratch(0x310));
  return r;
}

uint16_t ManagerClient::Close() {
  platform::Machine& m = k_.machine();
  ScopedContext in(m, ctx_);
  return platform::dos::Close(m, k_.Imports(), handle_);
}

// The status is set before sending, so an old answer cannot pass for a new one: with the default
// 0xBEEF, a block nobody answered reads back as a nonzero status.
void ManagerClient::FillBlock(uint16_t opcode, FarPtr pointer1, FarPtr pointer2,
                              uint16_t word1, uint16_t status) {
  platform::Machine& m = k_.machine();
  ScopedContext in(m, ctx_);
  const Rec<ManagerRequest> req{block_};
  req.Set(m, ManagerRequest::opcode, opcode);
  req.Set(m, ManagerRequest::status, status);
  req.Set(m, ManagerRequest::pointer1, pointer1);
  req.Set(m, ManagerRequest::pointer2, pointer2);
  req.Set(m, ManagerRequest::word1, word1);
}

RequestResult ManagerClient::ReadBlock() {
  platform::Machine& m = k_.machine();
  ScopedContext in(m, ctx_);
  const Rec<ManagerRequest> req{block_};
  RequestResult r;
  r.opcode = req.Get(m, ManagerRequest::opcode);
  r.status = req.Get(m, ManagerRequest::status);
  r.pointer1 = req.Get(m, ManagerRequest::pointer1);
  r.pointer2 = req.Get(m, ManagerRequest::pointer2);
  r.word1 = req.Get(m, ManagerRequest::word1);
  return r;
}

// The service takes function before category, the reverse of this method's parameters.
uint16_t ManagerClient::SendRaw(FarPtr block, uint8_t category, uint8_t function) {
  platform::Machine& m = k_.machine();
  ScopedContext in(m, ctx_);
  return platform::dos::DevIOCtl(m, k_.Imports(), Scratch(0x320), block, function, category,
                                 handle_);
}

RequestResult ManagerClient::Send(uint16_t opcode, FarPtr pointer1, FarPtr pointer2,
                                  uint16_t word1) {
  FillBlock(opcode, pointer1, pointer2, word1);
  const uint16_t result = SendRaw(block_);
  RequestResult r = ReadBlock();
  r.ioctlResult = result;
  return r;
}

bool ManagerClient::Link() {
  const RequestResult r = Send(interface::opcode::kGetManagerLinkage);
  // Both results count: the first tells whether the call went through, the second what the manager
  // answered. On failure the earlier linkage stays.
  if (r.ioctlResult != 0 || r.status != 0) return false;
  entry_ = r.pointer1;
  dataSelector_ = r.word1;
  return true;
}

// Needs a successful Link first, since entry_ is null until then.
uint16_t ManagerClient::CallEntryRaw(FarPtr block, uint16_t dataSelector) {
  platform::Machine& m = k_.machine();
  ScopedContext in(m, ctx_);
  return m.Call(entry_, block, dataSelector);
}

RequestResult ManagerClient::SendDirect(uint16_t opcode, FarPtr pointer1, FarPtr pointer2,
                                        uint16_t word1) {
  FillBlock(opcode, pointer1, pointer2, word1);
  const uint16_t result = CallEntryRaw(block_, dataSelector_);
  RequestResult r = ReadBlock();
  // Here ioctlResult holds the entry's return value, as no device call is made.
  r.ioctlResult = result;
  return r;
}

}  // namespace quillor::modules
