// The kinds of planted.h. Their classes have external linkage, as a module author's have, so
// that a program that compiles this file in holds symbols of the same names as the library.
#include "planted.h"

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "interface/frames.h"
#include "interface/records.h"
#include "interface/status.h"

namespace planted {

using quillor::interface::Code;
using quillor::interface::EntryKind;
using quillor::interface::Status;
using quillor::modules::ModuleArguments;
using quillor::modules::ModuleCall;
using quillor::modules::ModuleDescription;
using quillor::modules::NetworkModule;
using quillor::platform::FarPtr;
using quillor::platform::Machine;

#ifdef QUILLOR_PLANTED_FAULTS
// Chosen once for the whole build. None of the classes below is a template, so the branch that if
// constexpr discards is still compiled and checked: a change must keep both branches valid
// whichever way this is set.
constexpr bool kFaulty = true;
#else
constexpr bool kFaulty = false;
#endif

// One length serves the memory asked for in Describe, the block copies and the local buffers, so
// they stay in step.
constexpr uint16_t kAddressBytes = 6;
constexpr uint16_t kAddAddress = 20;  // the Request of LISTENER's address, an opcode of its own

// The module's own ID, as the manager wrote it into its table.
uint16_t OwnId(Machine& m, const NetworkModule& module) {
  return module.Table().Get(m, quillor::interface::ModuleCharacteristics::moduleId);
}

class Hoarder : public quillor::modules::ModuleCode {
 public:
  void Describe(ModuleDescription& d) override { d.ownMemory = kAddressBytes; }
  void Attach(NetworkModule& module) override {
    module.OnCall(EntryKind::Request, [this, &module](Machine& m, const ModuleCall& call) {
      const FarPtr address = call.Far(quillor::interface::RequestFrame::param2.offset);
      // Null or not is the only test, and the opcode plays no part: a Request with an address
      // replaces what is kept, one without reads what an earlier Request left.
      if (address.IsNull()) {
        Use(m, module);
      } else {
        Keep(m, module, address);
      }
      return module.OwnAnswer(m, call);
    });
  }
  // The address a Request lends, kept for the multicast list.
  void Keep(Machine& m, const NetworkModule& module, FarPtr address) {
    if constexpr (kFaulty) {
      kept_ = address;
    } else {
      // The copy is made before the Request returns, while the lent address is still good. There
      // is room for one address, so a second one overwrites the first.
      m.CopyBlock(module.OwnMemory(), address, kAddressBytes);
      kept_ = module.OwnMemory();
    }
  }
  // The list looked at, as every Request does.
  void Use(Machine& m, const NetworkModule&) {
    uint8_t address[kAddressBytes];
    // Still null until a Request has brought an address. The bytes read are dropped; the read
    // through the machine is what counts.
    if (!kept_.IsNull()) m.ReadBlock(kept_, address, kAddressBytes);
  }

 private:
  FarPtr kept_;
};

class Listener : public quillor::modules::ModuleCode {
 public:
  void Describe(ModuleDescription& d) override { d.ownMemory = kAddressBytes; }
  void Attach(NetworkModule& module) override {
    module.OnCall(EntryKind::Status, [&module](Machine& m, const ModuleCall& call) {
      const uint8_t address[kAddressBytes] = {0x02, 0x51, 0x4C, 0x00, 0x00, 0x01};
      // The MAC gets a far pointer into machine memory, which the local array is not, so the bytes
      // go into the module's own memory before the Request names it.
      m.WriteBlock(module.OwnMemory(), address, kAddressBytes);
      (void)module.CallLower(m, EntryKind::Request, OwnId(m, module), uint16_t{1}, uint16_t{0},
                             module.OwnMemory(), kAddAddress);
      return module.OwnAnswer(m, call);
    });
  }
};

class Stasher : public quillor::modules::ModuleCode {
 public:
  void Attach(NetworkModule& module) override {
    module.OnCall(EntryKind::Status, [this, &module](Machine& m, const ModuleCall& call) {
      // The frame holds a far pointer to the indicate byte, not its value.
      Indicated(m, call.Far(quillor::interface::StatusFrame::indicate.offset));
      return module.OwnAnswer(m, call);
    });
    module.OnCall(EntryKind::IndicationComplete, [this, &module](Machine& m, const ModuleCall& call) {
      Completed(m);
      return module.OwnAnswer(m, call);
    });
  }
  void Indicated(Machine& m, FarPtr indicate) {
    if constexpr (kFaulty) {
      kept_ = indicate;
    } else {
      m.Write8(indicate, 0xFF);
    }
  }
  void Completed(Machine& m) {
    // Null unless Indicated stored a pointer. Clearing it afterwards means one Status leads to one
    // write at most: a second IndicationComplete finds null and writes nothing.
    if (!kept_.IsNull()) m.Write8(kept_, 0);
    kept_ = FarPtr{};
  }

 private:
  FarPtr kept_;
};

class Silent : public quillor::modules::ModuleCode {
 public:
  void Attach(NetworkModule& module) override {
    module.OnCall(EntryKind::ReceiveLookahead, [&module](Machine& m, const ModuleCall&) {
      (void)module.CallLower(m, EntryKind::IndicationOff);
      // The refusal is returned with indications still off; Completed is what turns them on.
      return Code(Status::FrameNotRecognized);
    });
    module.OnCall(EntryKind::IndicationComplete, [this, &module](Machine& m, const ModuleCall& call) {
      Completed(m, module);
      return module.OwnAnswer(m, call);
    });
  }
  void Completed(Machine& m, NetworkModule& module) {
    // One IndicationOn answers the one IndicationOff of the lookahead handler, so a change to
    // either count needs the same change in the other.
    if constexpr (!kFaulty) (void)module.CallLower(m, EntryKind::IndicationOn);
    (void)m;
  }
};

class Repeater : public quillor::modules::ModuleCode {
 public:
  void Attach(NetworkModule& module) override {
    module.OnCall(EntryKind::Request, [this](Machine&, const ModuleCall& call) {
      using quillor::interface::RequestFrame;
      // The three words are copied out of the frame because Confirm runs later, from the
      // interrupt, and needs them to name the request to its protocol.
      queued_.emplace_back(call.Word(RequestFrame::protocolId.offset), call.Word(RequestFrame::requestHandle.offset),
                           call.Word(RequestFrame::opcode.offset));
      return Code(Status::RequestQueued);
    });
    module.OnInterrupt([this, &module](Machine& m) { Confirm(m, module); });
  }
  void Confirm(Machine& m, NetworkModule& module) {
    const uint16_t mac = OwnId(m, module);
    // Oldest first: handles 5 and 6 are confirmed as 5, 6, or as 5, 5, 6, 6 when kFaulty is set.
    for (const auto& [protocol, handle, opcode] : queued_)
      for (int n = 0; n < (kFaulty ? 2 : 1); ++n)
        (void)module.CallUpper(m, EntryKind::RequestConfirm, protocol, mac, handle, Code(Status::Success), opcode);
    // Without this the next interrupt would confirm the same requests again.
    queued_.clear();
  }

 private:
  std::vector<std::tuple<uint16_t, uint16_t, uint16_t>> queued_;
};

class Bracketer : public quillor::modules::ModuleCode {
 public:
  void Attach(NetworkModule& module) override {
    module.OnCall(EntryKind::ReceiveLookahead, [this, &module](Machine& m, const ModuleCall&) {
      (void)module.CallLower(m, EntryKind::IndicationOff);
      // Runs before the handler returns, so unlike Silent this class needs no IndicationComplete
      // handler.
      On(m, module);
      return Code(Status::FrameNotRecognized);
    });
  }
  void On(Machine& m, NetworkModule& module) {
    for (int n = 0; n < (kFaulty ? 2 : 1); ++n) (void)module.CallLower(m, EntryKind::IndicationOn);
  }
};

// Inside this template Code is the module class and hides the status function of the same name.
template <typename Code>
quillor::modules::ModuleFactory Make() {
  // Each call makes a new object, so two modules of one kind share neither kept pointer nor queue.
  // The arguments are ignored, config included.
  return [](const ModuleArguments&) { return std::make_unique<Code>(); };
}

void RegisterPlanted(quillor::modules::ModuleKinds& kinds) {
  kinds.Add("HOARDER", Make<Hoarder>());
  kinds.Add("LISTENER", Make<Listener>());
  kinds.Add("STASHER", Make<Stasher>());
  kinds.Add("SILENT", Make<Silent>());
  kinds.Add("REPEATER", Make<Repeater>());
  kinds.Add("BRACKETER", Make<Bracketer>());
}

}  // namespace planted
