// PLOVER, a MAC written against the quillor module kit. It serves a given number of modules
// above it (one unless its config says otherwise): it accepts that many Binds and refuses
// every later one, so that two protocols reach it only through a vector the manager puts in
// front of it. Its Request entry keeps the packet filters it is given and answers every
// other request NotSupported; it counts the frames it is asked to transmit. Its other
// entries answer as the kit's modules do.
#pragma once

#include <cstdint>
#include <vector>

#include "machine/machine.h"
#include "modules/module_library.h"
#include "modules/network_module.h"

namespace plover {

// PLOVER as the kit describes a module, for a stack of one's own: a MAC named "PLOVER",
// device "PLOVER$".
[[nodiscard]] quillor::modules::ModuleDescription Description();

class Plover : public quillor::modules::ModuleCode {
 public:
  // `binds`: how many Binds it accepts.
  explicit Plover(int binds = 1) : binds_(binds) {}

  // Gives a module PLOVER's behaviour: its SystemRequest, Request and TransmitChain entries
  // answer as PLOVER does. The module keeps calling this object, which must outlive the
  // module's use. Set on a loaded module too, since PLOVER has no init-time code.
  void Attach(quillor::modules::NetworkModule& module) override;

  [[nodiscard]] int bindsAccepted() const { return bindsAccepted_; }
  [[nodiscard]] int bindsRefused() const { return bindsRefused_; }
  // The filters SetPacketFilter asked for, in the order they came.
  [[nodiscard]] const std::vector<uint16_t>& filters() const { return filters_; }
  [[nodiscard]] int framesSent() const { return framesSent_; }

 private:
  uint16_t SystemRequest(quillor::platform::Machine& m, const quillor::modules::ModuleCall& call);
  uint16_t Request(const quillor::modules::ModuleCall& call);

  quillor::modules::NetworkModule* module_ = nullptr;
  int binds_ = 1;
  int bindsAccepted_ = 0;
  int bindsRefused_ = 0;
  std::vector<uint16_t> filters_;
  int framesSent_ = 0;
};

}  // namespace plover
