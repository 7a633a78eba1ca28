#include "startup/initialize.h"

#include "platform/packets.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "startup/startup_state.h"

namespace quillor::startup {

using platform::InitPacket;
using platform::Rec;

// For now initialization keeps the DevHlp entry and succeeds, keeping the resident parts.
uint16_t Initialize(platform::Machine& m, platform::FarPtr packet) {
  driver::Enter(m, driver::RoutineId::Initialize);
  Rec<InitPacket> p{packet};
  driver::KeepDevHlp(m, p.Get(m, InitPacket::devHlp));
  p.Set(m, InitPacket::codeEnd, driver::kCodeEnd);
  p.Set(m, InitPacket::dataEnd, driver::kDataEnd);
  return platform::packet_status::kDone;
}

}  // namespace quillor::startup
