// The module library of the tests: GANNET, a MAC, and PUFFIN, a protocol, written as a
// module author writes them.
//  * GANNET keeps the packet filters it is asked for and answers SetPacketFilter with its
//    config's `filterAnswer` (default Success); with `"refusesBinds": true` its description
//    refuses every Bind. Its other entries answer as scripted. It declares its config, which
//    the kit checks.
//  * PUFFIN reads its section of PROTOCOL.INI while it initializes, before it registers
//    (config `section`, default its own name; `keyword`, default MAXFRAME): the keyword's
//    first number is the largest frame it takes, every larger one it does not recognize.
//    `failAt`: "before" fails its initialization before it registers, "after" after.
//    `interfaceFlags` gives its LowerDispatch's flags.
// PUFFIN declares no config and refuses an unknown field itself.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "inspect/image_view.h"
#include "interface/records.h"
#include "interface/request.h"
#include "modules/module_library.h"

namespace seabirds {

using quillor::interface::Code;
using quillor::interface::EntryKind;
using quillor::interface::Status;
using quillor::modules::ModuleArguments;
using quillor::modules::ModuleCall;
using quillor::modules::NetworkModule;
using quillor::platform::Machine;

void OnlyFields(const nlohmann::json& config, const std::vector<std::string>& known) {
  for (auto it = config.begin(); it != config.end(); ++it) {
    bool found = false;
    for (const std::string& k : known) found = found || k == it.key();
    if (!found) throw std::invalid_argument("unknown config field " + it.key());
  }
}

class Gannet : public quillor::modules::ModuleCode {
 public:
  // The config as the kit checked it, with its defaults filled in.
  explicit Gannet(const ModuleArguments& a)
      : filterAnswer_(a.config["filterAnswer"].get<uint16_t>()), refusesBinds_(a.config["refusesBinds"].get<bool>()) {}
  void Describe(quillor::modules::ModuleDescription& d) override {
    if (refusesBinds_) d.answers.bind = Code(Status::GeneralFailure);
  }
  void Attach(NetworkModule& module) override {
    module.OnCall(EntryKind::Request, [this, &module](Machine& m, const ModuleCall& call) {
      using quillor::interface::RequestFrame;
      if (call.Get(RequestFrame::opcode) != quillor::interface::request::kSetPacketFilter)
        return module.OwnAnswer(m, call);
      filters_.push_back(call.Get(RequestFrame::param1));
      return filterAnswer_;
    });
  }

 private:
  uint16_t filterAnswer_ = 0;
  bool refusesBinds_ = false;
  std::vector<uint16_t> filters_;
};

class Puffin : public quillor::modules::ModuleCode {
 public:
  explicit Puffin(const ModuleArguments& a) : name_(a.name) {
    OnlyFields(a.config, {"section", "keyword", "failAt", "interfaceFlags"});
    section_ = a.config.value("section", a.name);
    keyword_ = a.config.value("keyword", std::string("MAXFRAME"));
    failAt_ = a.config.value("failAt", std::string());
    if (failAt_ != "" && failAt_ != "before" && failAt_ != "after")
      throw std::invalid_argument("failAt is \"before\" or \"after\", not \"" + failAt_ + "\"");
    if (a.config.contains("interfaceFlags")) interfaceFlags_ = a.config["interfaceFlags"].get<uint32_t>();
  }
  void Describe(quillor::modules::ModuleDescription& d) override {
    if (interfaceFlags_) d.interfaceFlags = *interfaceFlags_;
  }
  void Attach(NetworkModule& module) override {
    quillor::modules::InitHooks init;
    init.beforeRegister = [this, &module](Machine& m) {
      const quillor::modules::RequestReply info =
          module.SendRequest(m, quillor::interface::opcode::kGetManagerInfo);
      if (const auto section = quillor::inspect::ReadSection(m, info.pointer1, section_))
        if (const auto* k = section->Keyword(keyword_))
          maxFrame_ = static_cast<uint16_t>(k->Number().value_or(maxFrame_));
      return failAt_ != "before";
    };
    init.afterRegister = [this](Machine&, const quillor::modules::InitReport& r) {
      return failAt_ != "after" && r.registrationStatus == Code(Status::Success);
    };
    module.OnInitialize(std::move(init));
    module.OnCall(EntryKind::ReceiveLookahead, [this](Machine&, const ModuleCall& call) {
      using quillor::interface::ReceiveLookaheadFrame;
      return call.Get(ReceiveLookaheadFrame::frameSize) <= maxFrame_
                 ? Code(Status::Success)
                 : Code(Status::FrameNotRecognized);
    });
  }

 private:
  std::string name_, section_, keyword_, failAt_;
  std::optional<uint32_t> interfaceFlags_;
  uint16_t maxFrame_ = 1514;
};

void Register(quillor::modules::ModuleKinds& kinds) {
  using quillor::modules::ConfigMember;
  kinds.Add("GANNET", [](const ModuleArguments& a) { return std::make_unique<Gannet>(a); },
            {"a MAC that keeps the packet filters it is asked for",
             std::vector<ConfigMember>{
                 {"filterAnswer", ConfigMember::Type::Number, 0, "what it answers a SetPacketFilter"},
                 {"refusesBinds", ConfigMember::Type::Boolean, false, "whether it refuses every Bind"}}});
  kinds.Add("PUFFIN", [](const ModuleArguments& a) { return std::make_unique<Puffin>(a); });
}

}  // namespace seabirds

QUILLOR_MODULE_LIBRARY(seabirds::Register);
