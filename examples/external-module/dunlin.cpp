#include "dunlin.h"

#include "inspect/image_view.h"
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

// The config as the kit checked it against the kind's declaration (kinds.cpp): a member left
// out is null.
Dunlin::Dunlin(const quillor::modules::ModuleArguments& arguments) : section_(arguments.name) {
  const nlohmann::json& c = arguments.config;
  if (c.value("section", nlohmann::json()).is_string()) section_ = c["section"].get<std::string>();
  if (c.value("interfaceFlags", nlohmann::json()).is_number()) interfaceFlags_ = c["interfaceFlags"].get<uint32_t>();
}

void Dunlin::Describe(quillor::modules::ModuleDescription& description) {
  if (interfaceFlags_) description.interfaceFlags = *interfaceFlags_;
}

void Dunlin::Attach(NetworkModule& module) {
  module_ = &module;
  quillor::modules::InitHooks init;
  init.beforeRegister = [this](Machine& m) { return Configure(m); };
  init.afterRegister = [](Machine&, const quillor::modules::InitReport& r) {
    return r.registrationStatus == Code(Status::Success);
  };
  module.OnInitialize(std::move(init));
  using quillor::interface::ReceiveChainFrame;
  using quillor::interface::ReceiveLookaheadFrame;
  module.OnCall(EntryKind::ReceiveLookahead, [this](Machine& m, const ModuleCall& call) {
    return Frame(m, call, call.Get(ReceiveLookaheadFrame::frameSize));
  });
  module.OnCall(EntryKind::ReceiveChain, [this](Machine& m, const ModuleCall& call) {
    return Frame(m, call, call.Get(ReceiveChainFrame::frameSize));
  });
  module.OnCall(EntryKind::IndicationComplete,
                [this](Machine& m, const ModuleCall&) { return IndicationComplete(m); });
}

// Its section of the image the manager gives it: no section, no initialization.
bool Dunlin::Configure(Machine& m) {
  const quillor::modules::RequestReply info =
      module_->SendRequest(m, quillor::interface::opcode::kGetManagerInfo);
  if (info.status != Code(Status::Success)) return false;
  const auto section = quillor::inspect::ReadSection(m, info.pointer1, section_);
  if (!section) return false;
  configured_ = true;
  if (const auto* k = section->Keyword("MAXFRAME"))
    if (const auto n = k->Number(); n && *n > 0 && *n <= 0xFFFF) maxFrame_ = static_cast<uint16_t>(*n);
  if (const auto* k = section->Keyword("MODE")) quiet_ = k->Text() == "QUIET";
  return true;
}

// A frame it takes is one of MAXFRAME bytes at most; in QUIET mode it then writes 0 into the
// indicate byte it was given, asking for indications to stay off.
uint16_t Dunlin::Frame(Machine& m, const ModuleCall& call, uint16_t frameSize) {
  if (frameSize > maxFrame_) return Code(Status::FrameNotRecognized);
  if (quiet_) {
    m.Write8(call.Far(*quillor::interface::IndicateOffset(call.entry)), 0);
    ++indicationsOff_;
  }
  return Code(Status::Success);
}

// Indications it asked to stay off are turned on again, one IndicationOn for each.
uint16_t Dunlin::IndicationComplete(Machine& m) {
  for (; indicationsOff_ > 0; --indicationsOff_)
    (void)module_->CallLower(m, EntryKind::IndicationOn);
  return Code(Status::Success);
}

}  // namespace plover
