#include "plover.h"

#include "interface/entry_kinds.h"
#include "interface/records.h"
#include "interface/request.h"

namespace plover {

using quillor::interface::Code;
using quillor::interface::EntryKind;
using quillor::interface::Status;
using quillor::modules::ModuleCall;
using quillor::modules::NetworkModule;
using quillor::platform::Machine;

quillor::modules::ModuleDescription Description() {
  quillor::modules::ModuleDescription d = quillor::modules::Mac("PLOVER");
  d.deviceName = "PLOVER$";
  return d;
}

void Plover::Attach(NetworkModule& module) {
  module_ = &module;
  module.OnCall(EntryKind::SystemRequest,
                [this](Machine& m, const ModuleCall& call) { return SystemRequest(m, call); });
  module.OnCall(EntryKind::Request, [this](Machine&, const ModuleCall& call) { return Request(call); });
  module.OnCall(EntryKind::TransmitChain, [this](Machine&, const ModuleCall&) {
    ++framesSent_;
    return Code(Status::Success);
  });
}

// Bind: an accepted one is accepted as the kit accepts one (the caller's table kept, PLOVER's
// own stored at the answer location); once it has served as many as it serves, every Bind is
// refused and changes nothing. PLOVER binds to nothing below it, and serves no other opcode.
uint16_t Plover::SystemRequest(Machine& m, const ModuleCall& call) {
  using quillor::interface::SystemRequestFrame;
  if (call.Get(SystemRequestFrame::opcode) != quillor::interface::system_request::kBind)
    return Code(Status::InvalidFunction);
  if (bindsAccepted_ >= binds_) {
    ++bindsRefused_;
    return Code(Status::GeneralFailure);
  }
  const uint16_t accepted = module_->AcceptBind(m, call);
  ++bindsAccepted_;
  return accepted;
}

uint16_t Plover::Request(const ModuleCall& call) {
  using quillor::interface::RequestFrame;
  if (call.Get(RequestFrame::opcode) != quillor::interface::request::kSetPacketFilter)
    return Code(Status::NotSupported);
  filters_.push_back(call.Get(RequestFrame::param1));
  return Code(Status::Success);
}

}  // namespace plover
