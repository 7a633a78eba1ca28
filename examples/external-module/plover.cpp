#include "plover.h"

#include "interface/entry_kinds.h"
#include "interface/records.h"
#include "interface/request.h"
#include "machine/record.h"

namespace plover {

using quillor::interface::Code;
using quillor::interface::EntryKind;
using quillor::interface::Status;
using quillor::modules::ModuleCall;
using quillor::modules::ModuleData;
using quillor::modules::NetworkModule;
using quillor::platform::FarPtr;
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

// Bind: an accepted one keeps the caller's table in the module's upperTable and stores
// PLOVER's own table at the answer location; once it has served as many as it serves, every
// Bind is refused and changes nothing. PLOVER binds to nothing below it, and serves no other
// opcode.
uint16_t Plover::SystemRequest(Machine& m, const ModuleCall& call) {
  using quillor::interface::SystemRequestFrame;
  if (call.Word(SystemRequestFrame::opcode.offset) != quillor::interface::system_request::kBind)
    return Code(Status::InvalidFunction);
  if (bindsAccepted_ >= binds_) {
    ++bindsRefused_;
    return Code(Status::GeneralFailure);
  }
  module_->Data().Set(m, ModuleData::upperTable, call.Far(SystemRequestFrame::param1.offset));
  const FarPtr location = call.Far(SystemRequestFrame::param2.offset);
  if (!location.IsNull()) m.WriteFar(location, module_->Characteristics());
  ++bindsAccepted_;
  return Code(Status::Success);
}

uint16_t Plover::Request(const ModuleCall& call) {
  using quillor::interface::RequestFrame;
  if (call.Word(RequestFrame::opcode.offset) != quillor::interface::request::kSetPacketFilter)
    return Code(Status::NotSupported);
  filters_.push_back(call.Word(RequestFrame::param1.offset));
  return Code(Status::Success);
}

}  // namespace plover
