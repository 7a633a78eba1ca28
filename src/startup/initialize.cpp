#include "startup/initialize.h"

#include "platform/packets.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "startup/startup_state.h"

namespace quillor::startup {

using platform::InitPacket;
using platform::Rec;

// Keeps the DevHlp entry and hands back the initialization-only parts of both segments.
uint16_t Initialize(platform::Machine& m, platform::FarPtr packet) {
  driver::Enter(m, driver::RoutineId::Initialize);
  Rec<InitPacket> p{packet};
  driver::KeepDevHlp(m, p.Get(m, InitPacket::devHlp));
  p.Set(m, InitPacket::codeEnd, driver::kCodeEnd);
  p.Set(m, InitPacket::dataEnd, driver::kDataEnd);
  return platform::packet_status::kDone;
}

}  // namespace quillor::startup
