// DUNLIN, a protocol written against the quillor module kit, with init-time code of its own.
// While it initializes, before it registers, it asks the manager for the configuration image
// (GetManagerInfo) and reads its own section of PROTOCOL.INI, the one named as its module
// (or as its config's `section`): MAXFRAME, the largest frame it takes (default 1514), and
// MODE, "QUIET" to ask for indications to stay off after each frame it takes until its
// IndicationComplete, where it turns them on again. Without a section it fails its
// initialization there, before it registers; it fails after registering when the manager
// refused it. Its config's `interfaceFlags` gives its LowerDispatch's InterfaceFlags, the
// order in which a vector offers it frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modules/module_library.h"
#include "modules/network_module.h"

namespace plover {

class Dunlin : public quillor::modules::ModuleCode {
 public:
  // The module's name and its config ({"section": NAME, "interfaceFlags": N}, as its kind
  // declares it: either may be null).
  explicit Dunlin(const quillor::modules::ModuleArguments& arguments);

  void Describe(quillor::modules::ModuleDescription& description) override;
  void Attach(quillor::modules::NetworkModule& module) override;

  // What its section gave.
  [[nodiscard]] bool configured() const { return configured_; }
  [[nodiscard]] uint16_t maxFrame() const { return maxFrame_; }
  [[nodiscard]] bool quiet() const { return quiet_; }

 private:
  bool Configure(quillor::platform::Machine& m);
  uint16_t Frame(quillor::platform::Machine& m, const quillor::modules::ModuleCall& call,
                 uint16_t frameSize);
  uint16_t IndicationComplete(quillor::platform::Machine& m);

  quillor::modules::NetworkModule* module_ = nullptr;
  std::string section_;
  std::optional<uint32_t> interfaceFlags_;
  bool configured_ = false;
  uint16_t maxFrame_ = 1514;
  bool quiet_ = false;
  int indicationsOff_ = 0;  // the frames after which it asked for indications to stay off
};

}  // namespace plover
