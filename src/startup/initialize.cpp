#include "startup/initialize.h"

#include "platform/packets.h"
#include "shell/code_layout.h"
#include "shell/data_segment.h"
#include "startup/startup_state.h"

namespace quillor::startup {

using platform::InitPacket;
using platform::Rec;

// For now initialization keeps the DevHlp entry and succeeds, keeping the resident parts.
uint16_t Initialize(platform::Machine& m, platform::FarPtr packet) {
  shell::Enter(m, shell::RoutineId::Initialize);
  Rec<InitPacket> p{packet};
  shell::Data(m).Sub(shell::ManagerData::shell).Set(m, ShellState::devHlp,
                                                    p.Get(m, InitPacket::devHlp));
  p.Set(m, InitPacket::codeEnd, shell::kCodeEnd);
  p.Set(m, InitPacket::dataEnd, shell::kDataEnd);
  return platform::packet_status::kDone;
}

}  // namespace quillor::startup
