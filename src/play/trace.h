// The calls that cross between the modules of a running system, as a tool sees them: every
// far call from a network module, a vector or the manager into another of them, with the
// entry's name, its arguments by name, what it returned and whether interrupts were enabled
// when it arrived. The kernel is not a party: a module's DosDevIOCtl that reaches the
// manager's strategy routine is one call from the module to the manager, the request block
// it carries ("ManagerRequest"). A vector's hand-over of a caller's frame to the MAC or to a
// client is a call of its own, marked as a hand-over, with the result the frame returned.
//
// The trace is a machine's call observer: it looks at memory without taking steps, so a
// traced run takes the same steps as one that is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interface/entry_kinds.h"
#include "machine/machine.h"

namespace quillor::bench {

// Who takes part in a call.
struct Party {
  enum class Kind : uint8_t { None, Manager, Vector, Module };
  Kind kind = Kind::None;
  uint16_t index = 0;  // the vector record (0 to 15), or the module's number
  friend bool operator==(const Party&, const Party&) = default;
};

// One argument, by its name: a 16-bit value or a far pointer.
struct TracedArg {
  std::string name;
  bool far = false;
  uint32_t value = 0;  // a far pointer as selector << 16 | offset
  [[nodiscard]] platform::FarPtr Far() const { return platform::FarPtr::FromRaw(value); }
};

struct TracedCall {
  std::size_t step = 0;   // the step being played when the call was made (CallTrace::SetStep)
  std::size_t depth = 0;  // how many traced calls enclose it
  std::optional<std::size_t> parent;  // the traced call it was made in
  Party from, to;
  // "SystemRequest", a dispatch entry's name, "ManagerRequest", "ManagerEntry", "Strategy"
  // or "Interrupt" (the processor's entry into a handler).
  std::string entry;
  std::optional<interface::EntryKind> kind;  // for the entries of a module
  std::optional<std::string> opcodeName;    // where the opcode has a name
  std::vector<TracedArg> args;
  // AX on return; for a ManagerRequest the block's status. None for an interrupt and for a
  // call that a fault unwound.
  std::optional<uint16_t> result;
  std::optional<uint16_t> packetStatus;  // a ManagerRequest's packet status
  std::optional<uint8_t> indicateLeft;   // entries with `indicate`: the byte as the callee left it
  bool interruptsEnabled = false;        // the interrupt flag on arrival
  bool handOver = false;                 // the caller's frame, handed on
  bool interrupt = false;                // the processor's entry into an interrupt handler
  bool inInterrupt = false;              // made while an interrupt was being handled
  bool unwound = false;                  // a fault ended it

  [[nodiscard]] const TracedArg* Arg(std::string_view name) const;
  [[nodiscard]] std::optional<uint16_t> Word(std::string_view name) const;
};

// The name of an opcode of a SystemRequest, a ManagerRequest, a Request (also the request a
// RequestConfirm confirms) or a Status, where it has one.
[[nodiscard]] std::optional<std::string> OpcodeName(std::string_view entry, uint16_t opcode);
// "SSSS:OOOO", upper-case hexadecimal.
[[nodiscard]] std::string FarText(platform::FarPtr p);

class CallTrace : public platform::CallObserver {
 public:
  // The number of the module whose code segment a selector names, if it is one.
  using ModuleOfCode = std::function<std::optional<uint16_t>(uint16_t codeSelector)>;

  // Observes the machine's calls from now on, until the trace goes.
  CallTrace(platform::Machine& m, uint16_t managerCode, ModuleOfCode modules);
  ~CallTrace() override;
  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;

  void SetStep(std::size_t step) { step_ = step; }

  // The trace as it stands between two steps, for a played system kept and put back: the
  // calls traced so far are final then (none is open), so it is kept by their number.
  struct Kept {
    std::size_t step = 0;
    std::size_t calls = 0;
  };
  [[nodiscard]] Kept Keep() const;
  void Restore(const Kept& kept);
  [[nodiscard]] const std::vector<TracedCall>& calls() const { return calls_; }
  // The party whose code a code selector is: the manager, a module, or none.
  [[nodiscard]] Party PartyOfCode(uint16_t cs) const;

  void Entered(platform::Machine& m, platform::FarPtr target, platform::FarPtr frame) override;
  void HandedOver(platform::Machine& m, platform::FarPtr target, platform::FarPtr frame) override;
  void Interrupting(platform::Machine& m) override;
  void Returned(platform::Machine& m, uint16_t result) override;
  void Unwound(platform::Machine& m) override;

 private:
  // Where a call lands: the party and what it calls there. A target of the kernel's is no
  // party: the call stays with its caller.
  struct Landing {
    Party party;
    std::string entry;
    std::optional<interface::EntryKind> kind;
  };
  // A call in progress, with the traced calls made on its frame (the call and its
  // hand-overs) and what their ends need.
  struct Open {
    Party owner;
    bool inInterrupt = false;
    std::vector<std::size_t> traced;
    std::optional<platform::FarPtr> block;     // a ManagerRequest's block
    std::optional<platform::FarPtr> packet;    // and its packet
    std::vector<std::pair<std::size_t, platform::FarPtr>> indicates;  // traced call, byte
  };

  [[nodiscard]] Landing Land(platform::Machine& m, platform::FarPtr target) const;
  void Trace(platform::Machine& m, Open& frame, platform::FarPtr args, Party from,
             const Landing& to, bool handOver, bool interrupt);

  platform::Machine& m_;
  platform::CallObserver* previous_;
  uint16_t managerCode_;
  ModuleOfCode modules_;
  std::size_t step_ = 0;
  bool interruptNext_ = false;
  uint16_t interruptedCs_ = 0;  // CS of the code an interrupt arrives in
  std::vector<Open> open_;
  std::vector<TracedCall> calls_;
};

}  // namespace quillor::bench
