#include "dunlin.h"

#include <stdexcept>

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

Dunlin::Dunlin(const quillor::modules::ModuleArguments& arguments) : section_(arguments.name) {
  for (auto it = arguments.config.begin(); it != arguments.config.end(); ++it) {
    if (it.key() == "section" && it.value().is_string()) {
      section_ = it.value().get<std::string>();
    } else if (it.key() == "interfaceFlags" && it.value().is_number_integer() && it.value().get<int64_t>() >= 0 &&
               it.value().get<int64_t>() <= 0xFFFFFFFF) {
      // A number of a scenario's JSON is unsigned; one built in C++ ({"interfaceFlags", 2})
      // is signed: both are taken.
      interfaceFlags_ = static_cast<uint32_t>(it.value().get<int64_t>());
    } else {
      throw std::invalid_argument("DUNLIN takes a config of section (a name) and interfaceFlags (a number), not " +
                                  it.key() + " " + it.value().dump());
    }
  }
}

void Dunlin::Describe(quillor::modules::ModuleDescription& description) {
  // With no flags in the config, the description keeps the value it came with.
  if (interfaceFlags_) description.interfaceFlags = *interfaceFlags_;
}

void Dunlin::Attach(NetworkModule& module) {
  // The callbacks hold this object's address and use this pointer, so the object must stay alive
  // and in place while the module can call it.
  module_ = &module;
  quillor::modules::InitHooks init;
  init.beforeRegister = [this](Machine& m) { return Configure(m); };
  init.afterRegister = [](Machine&, const quillor::modules::InitReport& r) {
    return r.registrationStatus == Code(Status::Success);
  };
  module.OnInitialize(std::move(init));
  using quillor::interface::ReceiveChainFrame;
  using quillor::interface::ReceiveLookaheadFrame;
  // The two receive entries keep the frame size at different offsets, so each callback reads its
  // own and Frame gets just the number.
  module.OnCall(EntryKind::ReceiveLookahead, [this](Machine& m, const ModuleCall& call) {
    return Frame(m, call, call.Word(ReceiveLookaheadFrame::frameSize.offset));
  });
  module.OnCall(EntryKind::ReceiveChain, [this](Machine& m, const ModuleCall& call) {
    return Frame(m, call, call.Word(ReceiveChainFrame::frameSize.offset));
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
  // A missing, non-numeric or out-of-range value keeps the default; 65536, for one, would wrap to
  // 0 in the 16-bit field.
  if (const auto* k = section->Keyword("MAXFRAME"))
    if (const auto n = k->Number(); n && *n > 0 && *n <= 0xFFFF) maxFrame_ = static_cast<uint16_t>(*n);
  if (const auto* k = section->Keyword("MODE")) quiet_ = k->Text() == "QUIET";
  return true;
}

// A frame it takes is one of MAXFRAME bytes at most; in QUIET mode it then writes 0 into the
// indicate byte it was given, asking for indications to stay off.
uint16_t Dunlin::Frame(Machine& m, const ModuleCall& call, uint16_t frameSize) {
  // At the default limit 1514 bytes pass and 1515 do not. Refusing comes first, so a refused frame
  // leaves the indicate byte and the counter alone.
  if (frameSize > maxFrame_) return Code(Status::FrameNotRecognized);
  if (quiet_) {
    // The pointer's place in the arguments depends on the entry, and the dereference needs an
    // entry that has one.
    m.Write8(call.Far(*quillor::interface::IndicateOffset(call.entry)), 0);
    ++indicationsOff_;
  }
  return Code(Status::Success);
}

// Indications it asked to stay off are turned on again, one IndicationOn for each.
uint16_t Dunlin::IndicationComplete(Machine& m) {
  // After two quiet frames, one completion makes two calls and leaves the counter at 0.
  for (; indicationsOff_ > 0; --indicationsOff_)
    (void)module_->CallLower(m, EntryKind::IndicationOn);
  return Code(Status::Success);
}

}  // namespace plover
