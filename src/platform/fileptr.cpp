// DosChgFilePtr: moving a handle's file position.
#include "platform/kernel.h"

namespace quillor::platform {

// Works on the caller's frame: checks the arguments in a fixed order, computes the new position
// from a base plus a signed distance, and stores it both in the handle's entry and at the caller's
// far pointer. A refused call changes neither.
void Kernel::ServeDosChgFilePtr(Machine& m) {
  // Frame (last pushed first): position far at 0, method at 4, distance(4) at 6, handle at 10.
  const FarPtr positionOut = m.ArgFar(0);
  const uint16_t method = m.Arg16(4);
  const uint32_t distance = m.Read32(m.Args() + 6);
  const uint16_t handle = m.Arg16(10);
  uint16_t injected = 0;
  uint16_t result = 0;
  auto& table = HandlesOf(m.CurrentContext());
  auto it = table.find(handle);
  // An injected result wins over all argument checks; an injected value of 0 becomes
  // kInvalidFunction.
  if (Injected(Service::DosChgFilePtr, &injected)) {
    result = injected ? injected : error::kInvalidFunction;
  } else if (it == table.end()) {
    result = error::kInvalidHandle;
  } else if (it->second.kind != OpenFile::Kind::File) {
    result = error::kInvalidFunction;
  } else if (method > 2 || !m.CanAccess(m.CurrentContext(), positionOut, 4, true)) {
    result = error::kInvalidParameter;
  } else {
    std::error_code ec;
    const auto size = std::filesystem::file_size(it->second.host, ec);
    const int64_t base = method == 0   ? 0
                         : method == 1 ? static_cast<int64_t>(it->second.position)
                                       : static_cast<int64_t>(ec ? 0 : size);
    // The distance is reinterpreted as signed, so 0xFFFFFFFE means -2 and moves position 10 to 8.
    const int64_t target = base + static_cast<int32_t>(distance);
    if (target < 0) {
      result = error::kInvalidParameter;
    } else {
      it->second.position = static_cast<uint64_t>(target);
      m.Write32(positionOut, static_cast<uint32_t>(target));
    }
  }
  RecordCall(Service::DosChgFilePtr, result,
             "handle " + std::to_string(handle) + " method " + std::to_string(method));
  // 12 is the size of the frame: 4 + 2 + 4 + 2 bytes.
  m.Return(result, 12);
}

}  // namespace quillor::platform
