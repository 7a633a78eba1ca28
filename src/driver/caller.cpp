#include "driver/caller.h"

#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "kernel/services.h"

namespace quillor::driver {

bool CallerCanAccess(platform::Machine& m, platform::FarPtr p, uint32_t size, bool write) {
  Enter(m, RoutineId::CallerAccess);
  if (p.IsNull() || size > 0x10000) return false;
  // No request names a record of the manager's own: a block or table in its data segment
  // would have the manager overwrite its own state.
  if (p.selector == OwnDataSelector(m)) return false;
  if (size == 0) return true;
  // A size of 0x10000 is passed as 0, as the service takes it.
  return platform::devhlp_call::VerifyAccess(m, DevHlp(m), p, static_cast<uint16_t>(size & 0xFFFF),
                                            write);
}

}  // namespace quillor::driver
