// PLOVER, a MAC written against the quillor module kit. It serves one module above it: it
// accepts the first Bind and refuses every later one, so that two protocols reach it only
// through a vector the manager puts in front of it. Its Request entry keeps the packet
// filters it is given and refuses every other request; it counts the frames it is asked
// to transmit, and indicates received frames to the module that bound to it.
#pragma once

#include <cstdint>
#include <vector>

#include "machine/machine.h"
#include "modules/network_module.h"

namespace plover {

// PLOVER as the kit describes a module: a MAC named "PLOVER", device "PLOVER$".
[[nodiscard]] quillor::modules::ModuleDescription Description();

class Plover {
 public:
  // Gives a loaded module PLOVER's behaviour: its SystemRequest, Request and TransmitChain
  // entries answer as PLOVER does. The module keeps calling this object, which must
  // outlive the module's use.
  explicit Plover(quillor::modules::NetworkModule& module);
  Plover(const Plover&) = delete;
  Plover& operator=(const Plover&) = delete;

  [[nodiscard]] quillor::modules::NetworkModule& module() { return module_; }
  [[nodiscard]] int bindsAccepted() const { return bindsAccepted_; }
  [[nodiscard]] int bindsRefused() const { return bindsRefused_; }
  // The filters SetPacketFilter asked for, in the order they came.
  [[nodiscard]] const std::vector<uint16_t>& filters() const { return filters_; }
  [[nodiscard]] int framesSent() const { return framesSent_; }

  // A frame of `size` bytes arrived: PLOVER offers it to the module bound to it
  // (ReceiveLookahead, with PLOVER's own indicate byte) and returns that module's answer.
  // Runs in the current context, as an interrupt handler's code does.
  uint16_t Receive(quillor::platform::Machine& m, uint16_t size);

 private:
  uint16_t SystemRequest(quillor::platform::Machine& m, const quillor::modules::ModuleCall& call);
  uint16_t Request(const quillor::modules::ModuleCall& call);

  quillor::modules::NetworkModule& module_;
  int bindsAccepted_ = 0;
  int bindsRefused_ = 0;
  std::vector<uint16_t> filters_;
  int framesSent_ = 0;
};

}  // namespace plover
