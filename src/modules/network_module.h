// A simulated network module (a MAC or a protocol driver) as a real one is built: a character
// device driver with its own code and data segments and selectors, loaded by the platform's
// loader. Its data segment holds its device header, its characteristics table, both dispatch
// tables, its service-specific tables, its binding list and its own request block. While it
// initializes it registers with the manager as a real driver does: DosOpen "QUILLOR$",
// RegisterModule through DosDevIOCtl, DosClose, the Dos services reached through the import
// fixups of its own code segment.
//
// Every call into its SystemRequest and dispatch entries is recorded host-side (which entry,
// the raw bytes of the argument frame, targetDS, the machine's step count) and answered as a
// module of its kind answers: an InitiateBind by binding to the module it names, a Bind by
// keeping the upper module's table, every dispatch entry with a scripted status. A host hook
// set on an entry answers in place of that behaviour.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "interface/entry_kinds.h"
#include "interface/records.h"
#include "interface/request.h"
#include "kernel/kernel.h"
#include "kernel/packets.h"
#include "machine/layout.h"
#include "machine/record.h"

namespace quillor::modules {

// The entries a module offers are the rows of interface/entry_kinds.h: their names
// (interface::EntryName), the bytes of arguments each removes (interface::ArgumentBytes),
// where each takes `indicate` (interface::IndicateOffset) and the fields of the tables that
// hold them.

// ---- the code segment -------------------------------------------------------------------

// The Dos services the module imports; fixup k lies at 4 * k.
constexpr std::array<platform::DosCall, 3> kModuleImports = {
    platform::DosCall::Open, platform::DosCall::Close, platform::DosCall::DevIOCtl};
constexpr uint16_t kModuleImportCount = static_cast<uint16_t>(kModuleImports.size());
constexpr uint16_t kStrategyOffset = 0x0010;
constexpr uint16_t kFirstEntryOffset = 0x0020;
constexpr uint16_t kEntrySpacing = 0x0010;
[[nodiscard]] constexpr uint16_t EntryOffset(interface::EntryKind e) {
  return static_cast<uint16_t>(kFirstEntryOffset + kEntrySpacing * static_cast<uint16_t>(e));
}
// The module's interrupt handler, which runs the host's interrupt hook (OnInterrupt).
constexpr uint16_t kInterruptOffset = EntryOffset(interface::EntryKind::kCount);
constexpr uint16_t kModuleCodeSize = kInterruptOffset + kEntrySpacing;
static_assert(4 * kModuleImportCount <= kStrategyOffset && kStrategyOffset < kFirstEntryOffset);

// ---- the data segment -------------------------------------------------------------------


// The fixed part of a module's data segment; the names of its binding list follow
// `bindingList` directly. Behind the list lie the module's own memory, of the size its
// description asks for (OwnMemory), and, for a module the bench plays, what the bench lends
// from it in its own steps (BenchArea); a module that asks for neither ends its segment with
// its binding list.
struct ModuleData {
  using Field16 = platform::Field<uint16_t>;
  static constexpr platform::Field<platform::Sub<platform::DeviceHeader>> header{0};
  static constexpr platform::Field<platform::Sub<interface::ModuleCharacteristics>> characteristics{
      header.End()};
  static constexpr platform::Field<platform::Sub<interface::UpperDispatch>> upperDispatch{
      characteristics.End()};
  static constexpr platform::Field<platform::Sub<interface::LowerDispatch>> lowerDispatch{
      upperDispatch.End()};
  static constexpr platform::Field<platform::Sub<interface::ServiceCharacteristics>>
      serviceCharacteristics{lowerDispatch.End()};
  static constexpr platform::Field<platform::Sub<interface::ServiceStatus>> serviceStatus{
      serviceCharacteristics.End()};
  static constexpr platform::Field<platform::Sub<interface::ManagerRequest>> request{
      serviceStatus.End()};
  static constexpr platform::Field<platform::Bytes<sizeof interface::kDeviceName>> managerName{
      request.End()};
  static constexpr Field16 handle{managerName.End()};
  static constexpr Field16 action{handle.End()};
  // The block's status after RegisterModule, or kNotRegistered when no block was served.
  static constexpr Field16 registrationStatus{action.End()};
  // The table of the module that last bound to this one with an accepted Bind.
  static constexpr platform::Field<platform::FarPtr> upperTable{registrationStatus.End()};
  // Where the module below stores its table when this one binds to it.
  static constexpr platform::Field<platform::FarPtr> lowerTable{upperTable.End()};
  // The byte a MAC offers as `indicate` when it indicates to the module above it (the word's
  // low byte).
  static constexpr Field16 indicate{lowerTable.End()};
  // The buffer the module gives with a BindAndStart it sends.
  static constexpr platform::Field<platform::Sub<interface::FailingModules>> failingModules{
      indicate.End()};
  static constexpr platform::Field<platform::Sub<interface::BindingList>> bindingList{
      failingModules.End()};
  static constexpr uint16_t kSize = bindingList.End();
};
static_assert(platform::Tiles(ModuleData::kSize, ModuleData::header, ModuleData::characteristics,
                              ModuleData::upperDispatch, ModuleData::lowerDispatch,
                              ModuleData::serviceCharacteristics, ModuleData::serviceStatus,
                              ModuleData::request, ModuleData::managerName, ModuleData::handle,
                              ModuleData::action, ModuleData::registrationStatus,
                              ModuleData::upperTable, ModuleData::lowerTable,
                              ModuleData::indicate, ModuleData::failingModules,
                              ModuleData::bindingList));

// The most names a binding list holds: the list lies in the data segment, which holds at
// most 0xFFFF bytes. A description with more is refused (std::invalid_argument); a tool that
// reads modules from a file checks this before it builds one.
constexpr std::size_t kMaxBindingNames = (0xFFFF - ModuleData::kSize) / interface::kNameSize;

// The indicate bytes of a MAC's calls nested deeper than its `indicate` word holds: a call
// made while `depth` of its own upward calls are under way offers byte `depth` (the word's
// two, then these), so that each fan-out keeps its own byte.
constexpr uint16_t kDeeperIndicates = 10;

// What the bench lends from a module in its own steps, behind the module's own memory: the
// indicate bytes of its deeper calls, a buffer descriptor of the kit's naming one buffer,
// and that buffer, which follows: a MAC's frame (its lookahead is the frame's first bytes, a
// chain the descriptor), a protocol's buffer for TransmitChain and TransferData.
struct BenchArea {
  static constexpr platform::Field<platform::Bytes<kDeeperIndicates>> indicates{0};
  static constexpr platform::Field<platform::Sub<interface::BufferDescriptor>> descriptor{
      indicates.End()};
  static constexpr uint16_t kSize = descriptor.End();
};
static_assert(platform::Tiles(BenchArea::kSize, BenchArea::indicates, BenchArea::descriptor));

// The bytes of a module's data segment: its fixed part, a binding list of `names` names, its
// own memory and, where the bench lends from it, the bench's area and buffer.
[[nodiscard]] constexpr uint32_t DataSegmentBytes(std::size_t names, uint16_t ownMemory,
                                                  std::optional<uint16_t> benchBuffer) {
  return uint32_t{ModuleData::kSize} + static_cast<uint32_t>(interface::kNameSize * names) + ownMemory +
         (benchBuffer ? uint32_t{BenchArea::kSize} + *benchBuffer : 0u);
}

constexpr uint16_t kNotRegistered = 0xFFFF;
// A character device of function level 1.
constexpr uint16_t kModuleDeviceAttribute =
    platform::device_attribute::kCharacter | platform::device_attribute::kLevel1;
// "QUILLOR$" is opened for reading and writing, sharing with everyone.
constexpr uint16_t kManagerOpenMode = platform::open_mode::kReadWrite | platform::open_mode::kDenyNone;

// ---- what a module is -------------------------------------------------------------------

// What a module answers where the test scripts it.
struct Answers {
  // To a Bind from a module above: Success keeps the caller's table and stores the module's
  // own at the answer location; any other status refuses and changes nothing.
  uint16_t bind = 0;
  // To an InitiateBind: unset, the module binds to the module it is given and answers what
  // that module answered; set, it answers this status and binds to nothing.
  std::optional<uint16_t> initiateBind;
  // To each dispatch entry (indexed by the entry kind; the SystemRequest element is not used).
  std::array<uint16_t, interface::kEntryKinds> dispatch{};
  // ReceiveLookahead, ReceiveChain and Status: set, the module writes 0 into the byte its
  // `indicate` names before it answers, asking that indications stay off until it calls
  // IndicationOn; clear, it leaves the byte as it found it. Indexed by the entry kind; the
  // other elements are not used.
  std::array<bool, interface::kEntryKinds> leaveIndicateZero{};
};

struct ModuleDescription {
  std::string deviceName;  // up to 8 characters, padded with blanks; empty: given by LoadModules
  std::string moduleName;  // up to 16 bytes; a name of 16 has no NUL
  uint8_t level = 1;       // upperLevel: 1 = MAC
  // The names the module wants to be bound to; none at all means no binding list (pointer2
  // null), an empty vector a list with count 0.
  std::optional<std::vector<std::string>> bindings;
  uint32_t interfaceFlags = 1;
  // Off, the characteristics table's lowerDispatch is null (the module offers no entries to
  // the modules below it); the table itself stays in the data segment.
  bool hasLowerDispatch = true;
  // Fields the manager passes on without interpreting them.
  uint16_t word02 = 0;
  uint8_t versionMajor = 2;
  uint8_t versionMinor = 0;
  uint32_t moduleFlags = 0;
  uint8_t upperType = 1;
  uint8_t lowerLevel = 0;
  uint8_t lowerType = 0;
  // The two words of the service tables that a vector tests.
  uint16_t serviceFlags = interface::ServiceCharacteristics::kOffersOpenAdapter;
  uint16_t macStatus = 0;
  Answers answers;
  // The module registers and then fails its own initialization, so that the loader
  // discards it with its segments.
  bool failsInitialization = false;
  // The data end the module's initialization answers: the platform keeps only the bytes of
  // its data segment before it, and tables that lie behind it are cut. Unset, the whole
  // segment stays.
  std::optional<uint16_t> dataEnd;
  // Every call is recorded (Calls()). Off, an entry without a hook answers as the module
  // does and keeps no record, so that the module allocates nothing on the host.
  bool recordsCalls = true;
  // Bytes of memory of the module's own for its state, in its data segment behind its
  // binding list (NetworkModule::OwnMemory), zero when it loads; 0: none.
  uint16_t ownMemory = 0;
  // The size of the buffer the bench lends from the module in its own steps (behind its own
  // memory, with the bench's area: NetworkModule::BenchBuffer); none: the bench lends nothing
  // of the module's (a module loaded by a test of its own).
  std::optional<uint16_t> benchBuffer;
};

// A MAC (level 1) without a binding list.
[[nodiscard]] ModuleDescription Mac(std::string moduleName);
// A module of the given level with a binding list naming `bindings`.
[[nodiscard]] ModuleDescription Protocol(std::string moduleName, uint8_t level,
                                         std::vector<std::string> bindings);

// One call that reached an entry.
struct ModuleCall {
  interface::EntryKind entry = interface::EntryKind::SystemRequest;
  std::vector<uint8_t> args;  // the frame as the entry found it: targetDS first
  uint16_t targetDS = 0;
  uint64_t step = 0;  // the machine's step count when the call arrived: orders calls of all modules
  platform::FarPtr frame;  // where the frame lay (SS:SP + 4 on arrival)
  bool interruptsEnabled = false;  // the interrupt flag on arrival
  // The byte `indicate` named on arrival, for the entries that take one, when the current
  // context can read it.
  std::optional<uint8_t> indicateByte;

  // A word or far pointer of the frame, at its offset from the last-pushed argument.
  [[nodiscard]] uint16_t Word(uint16_t at) const;
  [[nodiscard]] platform::FarPtr Far(uint16_t at) const;
  // A field of the frame by its name in the entry's frame record (interface/frames.h), typed
  // as the record declares it: call.Get(interface::RequestFrame::opcode).
  template <typename T>
  [[nodiscard]] T Get(platform::Field<T> field) const {
    if constexpr (std::is_same_v<T, platform::FarPtr>) {
      return Far(field.offset);
    } else {
      static_assert(std::is_same_v<T, uint16_t>, "a frame holds words and far pointers");
      return Word(field.offset);
    }
  }
};

// What a request the module sent to the manager came back with.
struct RequestReply {
  uint16_t openResult = 0xFFFF;   // DosOpen "QUILLOR$"
  uint16_t ioctlResult = 0xFFFF;  // DosDevIOCtl; 0xFFFF when the open failed
  uint16_t closeResult = 0xFFFF;
  // The block as the manager left it, when DosDevIOCtl returned 0.
  std::optional<uint16_t> status;
  platform::FarPtr pointer1{};
  platform::FarPtr pointer2{};
  uint16_t word1 = 0;
};

// What the module's initialization saw of its registration.
struct InitReport {
  bool ran = false;
  // It sent RegisterModule; clear when its own code ended the initialization before.
  bool registering = false;
  uint16_t openResult = 0xFFFF;
  uint16_t ioctlResult = 0xFFFF;
  uint16_t closeResult = 0xFFFF;
  uint16_t registrationStatus = kNotRegistered;
  bool failed = false;  // the initialization ended with failure (0x810C)
};

// A module's own code at its initialization (command 0), in the system-initialization
// process with CS and DS the module's own, as a driver's init code runs. Either may send
// requests to the manager (SendRequest: GetManagerInfo gives the configuration image,
// inspect/image_view.h reads the module's section of it) and call the machine.
struct InitHooks {
  // Before the module registers; false ends its initialization there, failed, without
  // registering.
  std::function<bool(platform::Machine&)> beforeRegister;
  // After RegisterModule came back, with what it came back with (the manager's answer in
  // registrationStatus); false ends the initialization failed, as failsInitialization does.
  std::function<bool(platform::Machine&, const InitReport&)> afterRegister;
};

class NetworkModule {
 public:
  // Runs in an entry after the call is recorded, with DS = targetDS, in place of the entry's
  // own behaviour; returns the status the entry answers.
  using Hook = std::function<uint16_t(platform::Machine&, const ModuleCall&)>;
  // Runs in the module's interrupt handler, with DS = the module's data.
  using InterruptHook = std::function<void(platform::Machine&)>;

  // What came back from a call the module made to the module below it.
  struct LowerResult {
    uint16_t status = 0;
    bool interruptsOnReturn = false;  // the interrupt flag as the call returned
  };

  explicit NetworkModule(ModuleDescription desc);
  NetworkModule(const NetworkModule&) = delete;
  NetworkModule& operator=(const NetworkModule&) = delete;

  // The driver file. Its routines refer to this object, which must outlive the machine's
  // use of them.
  [[nodiscard]] platform::ModuleImage Image();
  // Loads the module in the system-initialization process; it registers while it
  // initializes.
  const platform::LoadedDriver& Load(platform::Kernel& k, std::string_view loadLine = "");

  [[nodiscard]] const ModuleDescription& description() const { return desc_; }
  [[nodiscard]] const platform::LoadedDriver& driver() const { return driver_; }
  [[nodiscard]] const InitReport& init() const { return init_; }
  [[nodiscard]] uint16_t DataSelector() const { return driver_.ds.raw; }
  [[nodiscard]] uint16_t CodeSelector() const { return driver_.cs.raw; }
  [[nodiscard]] uint16_t DataSize() const;

  // Its records, addressed through its own data selector.
  [[nodiscard]] platform::Rec<ModuleData> Data() const;
  [[nodiscard]] platform::Rec<interface::ModuleCharacteristics> Table() const;
  [[nodiscard]] platform::FarPtr Characteristics() const { return Table().ptr; }
  [[nodiscard]] platform::FarPtr UpperDispatchTable() const;
  [[nodiscard]] platform::FarPtr LowerDispatchTable() const;
  // Null when the module has no binding list.
  [[nodiscard]] platform::FarPtr BindingListTable() const;
  [[nodiscard]] platform::FarPtr EntryPoint(interface::EntryKind e) const;

  [[nodiscard]] const std::vector<ModuleCall>& Calls() const { return calls_; }
  [[nodiscard]] std::vector<ModuleCall> CallsOf(interface::EntryKind e) const;
  void ClearCalls() {
    calls_.clear();
    ++cleared_;
  }
  // Sets the hook of one entry; an empty hook gives the entry its own behaviour back. A hook
  // set by foreign code (modules/foreign_code.h: while a module of a kind's code runs) runs
  // as foreign code itself.
  void OnCall(interface::EntryKind e, Hook hook);
  // The scripted answers, which may be changed at any time.
  [[nodiscard]] Answers& answers() { return desc_.answers; }

  // The table of the module that last bound to this one, and the table the module below
  // stored when this one last bound to it; null until then.
  [[nodiscard]] platform::FarPtr UpperTable(platform::Machine& m) const;
  [[nodiscard]] platform::FarPtr LowerTable(platform::Machine& m) const;
  // The byte the module offers as `indicate` when it indicates upward; a call made while
  // `depth` of its upward calls are under way offers its own (kDeeperIndicates, beyond the
  // two of the `indicate` word, where the module has the bench's area; the deepest is shared).
  [[nodiscard]] platform::FarPtr IndicateByte(std::size_t depth = 0) const;
  // The module's own memory (ModuleDescription::ownMemory bytes), behind its binding list.
  [[nodiscard]] platform::FarPtr OwnMemory() const;
  // What the bench lends from the module: its area (with the descriptor) and the buffer behind
  // it, of ModuleDescription::benchBuffer bytes; null without them.
  [[nodiscard]] platform::Rec<BenchArea> Bench() const;
  [[nodiscard]] platform::FarPtr BenchBuffer() const;
  // The buffer the module gives with a BindAndStart.
  [[nodiscard]] platform::FarPtr FailingModulesBuffer() const {
    return Data().Sub(ModuleData::failingModules).ptr;
  }

  // Accepts the Bind of `call` (a SystemRequest whose opcode is Bind) as the kit's own answer
  // accepts one: keeps the caller's table (param1) as the module that bound to this one and
  // stores this module's table at the answer location (param2) where one is given. Returns
  // Success, for a hook to answer with. Made by the module's code, with DS its data.
  uint16_t AcceptBind(platform::Machine& m, const ModuleCall& call);

  // The module sends a request to the manager from its own code, as it registers while it
  // initializes: DosOpen "QUILLOR$", its own request block filled and sent by DosDevIOCtl,
  // DosClose; CS and DS its own, in the current context.
  RequestReply SendRequest(platform::Machine& m, uint16_t opcode, platform::FarPtr pointer1 = {},
                           platform::FarPtr pointer2 = {}, uint16_t word1 = 0);

  // What the module answers a call by itself, with DS = targetDS: what an entry does when it
  // has no hook. A hook may change the scripted answers and then answer as the module does.
  uint16_t OwnAnswer(platform::Machine& m, const ModuleCall& call);

  // The module's interrupt handler: a far entry of its code segment that runs the hook with
  // DS = the module's data and returns. Armed on the machine, it is what the MAC does at
  // interrupt time.
  [[nodiscard]] platform::FarPtr InterruptEntry() const {
    return platform::FarPtr{kInterruptOffset, driver_.cs.raw};
  }
  void OnInterrupt(InterruptHook hook);
  // The hook the interrupt handler runs now; empty when none is set.
  [[nodiscard]] const InterruptHook& interruptHook() const { return onInterrupt_; }
  // The module's own init-time code; set before the module loads (and so never put back by a
  // restore: it is the same for the life of the module).
  void OnInitialize(InitHooks hooks);
  // The module's code is not ours: `who` names it in what its failures say ("KNOT (a module
  // of kind GANNET, libknot.so)"), and the hooks foreign code sets run as foreign code.
  void SetForeign(std::string who) { foreignWho_ = std::move(who); }
  [[nodiscard]] const std::string& foreignWho() const { return foreignWho_; }

  // The module's host side as it stands, for a played system kept and put back: its
  // description and scripted answers, the driver the platform made of it, its initialization
  // report, the calls it saw and its hooks. A hook's own captured state is the hook's: it is
  // shared, not copied (a player that scripts a hook with state keeps that state itself).
  // The calls are only ever added to (or cleared), and the hooks counted as they are set, so
  // a restore drops the calls seen since and copies the hooks only when one was set since.
  struct Kept {
    ModuleDescription desc;
    platform::LoadedDriver driver;
    InitReport init;
    std::vector<ModuleCall> calls;
    std::array<Hook, interface::kEntryKinds> hooks;
    InterruptHook onInterrupt;
    uint64_t hooksSet = 0;
  };
  [[nodiscard]] Kept Keep() const {
    return Kept{desc_, driver_, init_, calls_, hooks_, onInterrupt_, hooksSet_};
  }
  void Restore(const Kept& k) {
    desc_ = k.desc;
    driver_ = k.driver;
    init_ = k.init;
    if (calls_.size() >= k.calls.size() && cleared_ == 0) {
      calls_.resize(k.calls.size());
    } else {
      calls_ = k.calls;
    }
    cleared_ = 0;
    if (hooksSet_ != k.hooksSet) {
      hooks_ = k.hooks;
      onInterrupt_ = k.onInterrupt;
      hooksSet_ = k.hooksSet;
    }
  }

  // The module calls entry `e` (of an UpperDispatch) of the module it bound to, as a
  // protocol's code does: from its own code segment with DS = its own data (also while it
  // finds the entry in the tables), the arguments
  // pushed in the order given and that module's dataSegment as targetDS. IndicationOn and
  // IndicationOff return with interrupts disabled; after them the module enables interrupts
  // again when it had them enabled before the call, as a real protocol does, and goes on
  // with two more instructions, so that an interrupt held meanwhile arrives in its code.
  template <typename... A>
  LowerResult CallLower(platform::Machine& m, interface::EntryKind e, A... args) {
    const AsModule as(m, *this);
    const Target t = LowerEntry(m, e);
    const bool enabledBefore = m.cpu().interruptFlag;
    LowerResult r;
    r.status = m.Call(t.entry, args..., t.targetDS);
    r.interruptsOnReturn = m.cpu().interruptFlag;
    if ((e == interface::EntryKind::IndicationOn || e == interface::EntryKind::IndicationOff) &&
        enabledBefore) {
      m.Sti();
      // The module's code goes on: the instruction that STI lets run first, and the next,
      // before which an interrupt held meanwhile arrives. Each takes a word of its data.
      (void)m.Read16(platform::FarPtr{0, DataSelector()});
      (void)m.Read16(platform::FarPtr{0, DataSelector()});
    }
    return r;
  }
  // The module calls entry `e` (of a LowerDispatch) of the module that bound to it, as a
  // MAC's code does: from its own code segment, DS = its own data, that module's
  // dataSegment as targetDS.
  template <typename... A>
  uint16_t CallUpper(platform::Machine& m, interface::EntryKind e, A... args) {
    const AsModule as(m, *this);
    const Target t = UpperEntry(m, e);
    return m.Call(t.entry, args..., t.targetDS);
  }

 private:
  // An entry of a neighbour and the targetDS it takes.
  struct Target {
    platform::FarPtr entry;
    uint16_t targetDS = 0;
  };
  // Entry e of the UpperDispatch of the module in lowerTable, and of the LowerDispatch of the
  // module in upperTable.
  [[nodiscard]] Target LowerEntry(platform::Machine& m, interface::EntryKind e) const;
  [[nodiscard]] Target UpperEntry(platform::Machine& m, interface::EntryKind e) const;
  // CS and DS are the module's own for the life of the scope.
  class AsModule {
   public:
    AsModule(platform::Machine& m, const NetworkModule& mod) : restore_(m) {
      m.JumpFar(platform::FarPtr{0, mod.CodeSelector()});
      m.LoadDs(mod.DataSelector());
    }
    AsModule(const AsModule&) = delete;
    AsModule& operator=(const AsModule&) = delete;

   private:
    platform::ScopedSegments restore_;
  };

  [[nodiscard]] std::vector<uint8_t> BuildCode() const;
  [[nodiscard]] std::vector<uint8_t> BuildData() const;
  void Strategy(platform::Machine& m);
  void Initialize(platform::Machine& m, platform::FarPtr packet);
  void FillSelectors(platform::Machine& m) const;
  void Register(platform::Machine& m);
  // The request path of SendRequest, with CS and DS already the module's.
  RequestReply Send(platform::Machine& m, uint16_t opcode, platform::FarPtr pointer1,
                    platform::FarPtr pointer2, uint16_t word1);
  void Serve(platform::Machine& m, interface::EntryKind e);
  void Interrupt(platform::Machine& m);
  // A dispatch entry's scripted answer, the indicate byte left at 0 where so scripted.
  uint16_t AnswerDispatch(platform::Machine& m, interface::EntryKind e, platform::FarPtr frame);
  uint16_t SystemRequest(platform::Machine& m, const ModuleCall& call);

  ModuleDescription desc_;
  platform::LoadedDriver driver_{};
  InitReport init_{};
  std::vector<ModuleCall> calls_;
  std::array<Hook, interface::kEntryKinds> hooks_{};
  InterruptHook onInterrupt_;
  InitHooks initHooks_;
  uint64_t hooksSet_ = 0;  // hooks set so far (OnCall, OnInterrupt)
  std::string foreignWho_;  // the module's code is not ours (SetForeign)
  uint64_t cleared_ = 0;   // ClearCalls since the last restore
};

// Calls the SystemRequest entry of module `to` as a driver does, with its data segment as
// targetDS: an InitiateBind or a Bind sent to it from outside the modules (a test standing
// for the manager). Returns its status.
uint16_t SendSystemRequest(platform::Machine& m, const NetworkModule& to, platform::FarPtr param1,
                           platform::FarPtr param2, uint16_t param3, uint16_t opcode);

// Loads the modules in the order given, each in the system-initialization process, as the
// platform loads the drivers of its configuration one after the other. A module without a
// device name gets "NETnnnn$", nnnn its position in the list.
[[nodiscard]] std::vector<std::unique_ptr<NetworkModule>> LoadModules(
    platform::Kernel& k, std::vector<ModuleDescription> descs);

// The manager and the modules after it, loaded in this order.
struct ModuleStack {
  platform::LoadedDriver manager;
  std::vector<std::unique_ptr<NetworkModule>> modules;
  [[nodiscard]] NetworkModule& operator[](std::size_t i) { return *modules.at(i); }
};
[[nodiscard]] ModuleStack LoadStack(platform::Kernel& k, std::vector<ModuleDescription> descs,
                                    std::string_view managerLoadLine = "QUILLOR.SYS");

}  // namespace quillor::modules
