/*
 * Turns a description into a loadable device driver whose entry points run as host functions, and
 * lets that driver bind, register and answer calls inside the simulated machine. The constructor
 * checks the sizes, Image builds the segments from them, and Load hands the image to the kernel,
 * which calls back into Strategy and from there Initialize and Register. Later calls arrive
 * through Serve, which ends in a hook, a scripted answer or SystemRequest. The bound neighbours
 * and the request block live in the simulated data segment, while hooks, recorded calls and the
 * initialization report live in the host object.
 */
#include "modules/network_module.h"

#include "modules/foreign_code.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "driver/code_segment.h"
#include "driver/module_call.h"
#include "machine/segment_image.h"
#include "shell/driver_file.h"

namespace quillor::modules {

using interface::ArgumentBytes;
using interface::BindingList;
using interface::EntryKind;
using interface::LowerDispatch;
using interface::ManagerRequest;
using interface::ModuleCharacteristics;
using interface::ServiceCharacteristics;
using interface::ServiceStatus;
using interface::UpperDispatch;
using interface::kEntryKinds;
using platform::Cpu;
using platform::DeviceHeader;
using platform::FarPtr;
using platform::Field;
using platform::InitPacket;
using platform::Machine;
using platform::Rec;
using platform::RequestHeader;

namespace {

// One name of a binding list, where the list places it.
struct BindingName {
  static constexpr Field<platform::Bytes<interface::kNameSize>> name{0};
  static constexpr uint16_t kSize = interface::kNameSize;
};

// Fills a short name with blanks up to eight characters, so "KNOT$" gets three of them and an
// empty name becomes eight blanks. A longer name is refused, since resize would otherwise cut it
// silently.
std::string PaddedDeviceName(std::string name) {
  if (name.size() > 8) throw std::invalid_argument("device name longer than 8 characters: " + name);
  name.resize(8, ' ');
  return name;
}

// Where entry e lies in an UpperDispatch or a LowerDispatch, as its row says.
Field<FarPtr> DispatchField(EntryKind e, interface::EntryTable table, const char* what) {
  const interface::EntryRow& row = interface::RowOf(e);
  // An offset is meaningful only within its own record, so an entry whose row names the other
  // table is refused here instead of being read from an unrelated field.
  if (row.table != table) throw std::invalid_argument(std::string(what) + interface::EntryName(e));
  return row.field;
}
Field<FarPtr> UpperField(EntryKind e) {
  return DispatchField(e, interface::EntryTable::Upper, "not an upper dispatch entry: ");
}
Field<FarPtr> LowerField(EntryKind e) {
  return DispatchField(e, interface::EntryTable::Lower, "not a lower dispatch entry: ");
}

}  // namespace

// Leaves bindings unset, which is not the same as an empty list: registration then passes a null
// second pointer.
ModuleDescription Mac(std::string moduleName) {
  ModuleDescription s;
  s.moduleName = std::move(moduleName);
  s.level = 1;
  return s;
}

ModuleDescription Protocol(std::string moduleName, uint8_t level,
                           std::vector<std::string> bindings) {
  ModuleDescription s;
  s.moduleName = std::move(moduleName);
  s.level = level;
  s.bindings = std::move(bindings);
  s.upperType = 0;
  s.lowerLevel = 1;
  s.lowerType = 1;
  return s;
}

// Low byte first: the bytes 34 12 at offset at give 0x1234. The checked at() throws
// std::out_of_range when either byte lies beyond the recorded frame.
uint16_t ModuleCall::Word(uint16_t at) const {
  return static_cast<uint16_t>(args.at(at) | (args.at(at + 1) << 8));
}

// The offset word comes first and the selector two bytes above it, the way the processor stores a
// far pointer.
FarPtr ModuleCall::Far(uint16_t at) const {
  return FarPtr{Word(at), Word(static_cast<uint16_t>(at + 2))};
}

// ---- the module -------------------------------------------------------------------------

NetworkModule::NetworkModule(ModuleDescription desc) : desc_(std::move(desc)) {
  desc_.deviceName = PaddedDeviceName(desc_.deviceName);
  if (desc_.moduleName.size() > interface::kNameSize)
    throw std::invalid_argument("module name longer than 16 bytes: " + desc_.moduleName);
  // Each name has to fit the fixed slot that BuildData writes it to. The number of names is
  // bounded before the sum below, which keeps the product of names and slot size small when
  // DataSegmentBytes narrows it to 32 bits.
  if (desc_.bindings) {
    for (const auto& name : *desc_.bindings)
      if (name.size() > interface::kNameSize)
        throw std::invalid_argument("binding name longer than 16 bytes: " + name);
    if (desc_.bindings->size() > kMaxBindingNames)
      throw std::invalid_argument("binding list too long for a data segment");
  }
  // Summed in 32 bits so that a total beyond one segment shows up as such. In 16 bits, 65536 would
  // wrap to 0 and pass the check.
  const uint32_t bytes =
      DataSegmentBytes(desc_.bindings ? desc_.bindings->size() : 0, desc_.ownMemory, desc_.benchBuffer);
  if (bytes > 0xFFFF)
    throw std::invalid_argument("the data segment of " + desc_.moduleName + " would take " + std::to_string(bytes) +
                                " bytes (its tables, binding list, own memory and the buffers lent from it); "
                                "a segment holds 65535");
}

// The cast loses nothing, because the constructor has refused a description whose sum exceeds
// 0xFFFF. BuildData and the default data end both rely on this size.
uint16_t NetworkModule::DataSize() const {
  return static_cast<uint16_t>(
      DataSegmentBytes(desc_.bindings ? desc_.bindings->size() : 0, desc_.ownMemory, desc_.benchBuffer));
}

namespace {
// Where the binding list ends in a data segment.
uint16_t ListEnd(const ModuleDescription& d) {
  // The same sum as for the whole segment, with no own memory and no bench part, so the layout is
  // computed in one place and the addresses below cannot drift from the allocated size.
  return static_cast<uint16_t>(DataSegmentBytes(d.bindings ? d.bindings->size() : 0, 0, std::nullopt));
}
}  // namespace

// With ownMemory 0 an address is still formed; it is then where the bench area starts, or the end
// of the segment when there is none. Callers must go by the size in the description.
FarPtr NetworkModule::OwnMemory() const { return FarPtr{ListEnd(desc_), driver_.ds.raw}; }

Rec<BenchArea> NetworkModule::Bench() const {
  if (!desc_.benchBuffer) return Rec<BenchArea>{FarPtr{}};
  // The area starts behind the list and the module's own memory. With two names of 16 bytes and
  // 100 bytes of own memory it lies at ModuleData::kSize + 132, and the lent buffer follows at
  // BenchArea::kSize beyond that.
  return Rec<BenchArea>{FarPtr{static_cast<uint16_t>(ListEnd(desc_) + desc_.ownMemory), driver_.ds.raw}};
}

FarPtr NetworkModule::BenchBuffer() const {
  const Rec<BenchArea> area = Bench();
  return area.IsNull() ? FarPtr{} : area.ptr + BenchArea::kSize;
}

// Depths 0 and 1 take the two bytes of the word, depth 2 takes byte 0 of the bench area and depth
// 11 its byte 9, the last; deeper calls share that one. Without a bench area, depth 2 and beyond
// share the second byte of the word.
FarPtr NetworkModule::IndicateByte(std::size_t depth) const {
  const FarPtr word = Data().Addr(ModuleData::indicate);
  if (depth < ModuleData::indicate.kWidth) return word + static_cast<uint16_t>(depth);
  const Rec<BenchArea> area = Bench();
  if (area.IsNull()) return word + 1;
  const std::size_t deeper = std::min<std::size_t>(depth - ModuleData::indicate.kWidth, kDeeperIndicates - 1);
  return area.Addr(BenchArea::indicates) + static_cast<uint16_t>(deeper);
}

// The bytes are mere filler at the entry offsets, since Image attaches a host function to each of
// them. The first 12 bytes are the three far pointer slots for the imports, which Send reads back
// after loading.
std::vector<uint8_t> NetworkModule::BuildCode() const {
  std::vector<uint8_t> code(kModuleCodeSize, 0xCC);
  std::fill_n(code.begin(), 4 * kModuleImportCount, 0);  // filled in by the loader
  return code;
}

std::vector<uint8_t> NetworkModule::BuildData() const {
  // Starting from zeros matters: the module's own memory, the neighbour pointers and the fields
  // not put below are expected to be zero when the module loads.
  std::vector<uint8_t> bytes(DataSize(), 0);
  const platform::SegmentImage<ModuleData> image{bytes};

  const auto h = image.At(ModuleData::header);
  h.Put(DeviceHeader::next, FarPtr::FromRaw(0xFFFFFFFF));
  h.Put(DeviceHeader::attribute, kModuleDeviceAttribute);
  h.Put(DeviceHeader::strategy, kStrategyOffset);
  h.PutBytes(DeviceHeader::name, desc_.deviceName);

  // The characteristics table as far as it does not depend on the selectors the loader
  // gives; those are filled in by the initialization.
  const auto t = image.At(ModuleData::characteristics);
  t.Put(ModuleCharacteristics::tableSize, ModuleCharacteristics::kSize);
  t.Put(ModuleCharacteristics::word02, desc_.word02);
  t.Put(ModuleCharacteristics::versionMajor, desc_.versionMajor);
  t.Put(ModuleCharacteristics::versionMinor, desc_.versionMinor);
  t.Put(ModuleCharacteristics::moduleFlags, desc_.moduleFlags);
  t.PutBytes(ModuleCharacteristics::moduleName, desc_.moduleName);
  t.Put(ModuleCharacteristics::upperLevel, desc_.level);
  t.Put(ModuleCharacteristics::upperType, desc_.upperType);
  t.Put(ModuleCharacteristics::lowerLevel, desc_.lowerLevel);
  t.Put(ModuleCharacteristics::lowerType, desc_.lowerType);

  image.At(ModuleData::lowerDispatch).Put(LowerDispatch::InterfaceFlags, desc_.interfaceFlags);
  image.At(ModuleData::serviceCharacteristics)
      .Put(ServiceCharacteristics::serviceFlags, desc_.serviceFlags);
  image.At(ModuleData::serviceStatus).Put(ServiceStatus::macStatus, desc_.macStatus);
  image.PutText(ModuleData::managerName, interface::kDeviceName);
  // Register replaces this only when a request block came back, so the initial value remains if
  // the manager could not be opened or the control call failed.
  image.Put(ModuleData::registrationStatus, kNotRegistered);

  // Without bindings the count word still exists in the segment and stays 0, but BindingListTable
  // and Register then give a null pointer rather than its address.
  if (desc_.bindings) {
    const auto list = image.At(ModuleData::bindingList);
    list.Put(BindingList::count, static_cast<uint16_t>(desc_.bindings->size()));
    for (std::size_t k = 0; k < desc_.bindings->size(); ++k)
      list.At<BindingName>(BindingList::NameOffset(static_cast<uint16_t>(k)))
          .PutBytes(BindingName::name, (*desc_.bindings)[k]);
  }
  return bytes;
}

platform::ModuleImage NetworkModule::Image() {
  platform::ModuleImage image;
  image.name = desc_.deviceName;
  image.code = BuildCode();
  image.data = BuildData();
  // The routines capture this, so the object must stay at its address for as long as the loaded
  // driver can be called.
  image.entries.emplace_back(kStrategyOffset, [this](Machine& m) { Strategy(m); });
  // Covers SystemRequest as well as the dispatch entries. Kind 3, for example, is placed at 0x20 +
  // 3 * 0x10 = 0x50, the same offset that FillSelectors and EntryPoint compute.
  for (std::size_t k = 0; k < kEntryKinds; ++k) {
    const EntryKind e = static_cast<EntryKind>(k);
    image.entries.emplace_back(EntryOffset(e), [this, e](Machine& m) { Serve(m, e); });
  }
  image.entries.emplace_back(kInterruptOffset, [this](Machine& m) { Interrupt(m); });
  // The order has to match the one ReadImports is given in Send, since both derive the slot from
  // the index: Open at 0, Close at 4, DevIOCtl at 8.
  for (uint16_t i = 0; i < kModuleImportCount; ++i)
    image.imports.emplace_back(static_cast<uint16_t>(4 * i),
                               std::string(platform::DosCallName(kModuleImports[i])));
  return image;
}

const platform::LoadedDriver& NetworkModule::Load(platform::Kernel& k, std::string_view loadLine) {
  const platform::ScopedContext in(k.machine(), k.SysInitContext());
  driver_ = k.LoadDriver(Image(), loadLine);
  return driver_;
}

// The selector is known from Initialize on, so records reached through here can be used by the
// init hooks although Load has not yet returned.
Rec<ModuleData> NetworkModule::Data() const { return Rec<ModuleData>{FarPtr{0, driver_.ds.raw}}; }

Rec<ModuleCharacteristics> NetworkModule::Table() const {
  return Data().Sub(ModuleData::characteristics);
}

FarPtr NetworkModule::UpperDispatchTable() const {
  return Data().Sub(ModuleData::upperDispatch).ptr;
}

FarPtr NetworkModule::LowerDispatchTable() const {
  return Data().Sub(ModuleData::lowerDispatch).ptr;
}

FarPtr NetworkModule::BindingListTable() const {
  return desc_.bindings ? Data().Sub(ModuleData::bindingList).ptr : FarPtr{};
}

// Read from the simulated segment on each use, not from a host copy. Keep and Restore do not carry
// it, so it goes back only when the machine's memory does.
FarPtr NetworkModule::UpperTable(Machine& m) const {
  return Data().Get(m, ModuleData::upperTable);
}

FarPtr NetworkModule::LowerTable(Machine& m) const {
  return Data().Get(m, ModuleData::lowerTable);
}

// Follows three steps in simulated memory: lowerTable gives the neighbour's characteristics, those
// give its upper dispatch table, and that gives the entry. The neighbour's data selector comes
// along because its entry expects it as targetDS.
NetworkModule::Target NetworkModule::LowerEntry(Machine& m, EntryKind e) const {
  const Rec<ModuleCharacteristics> lower{LowerTable(m)};
  if (lower.IsNull()) throw std::logic_error(desc_.moduleName + " is bound to no module");
  const Rec<UpperDispatch> upper{lower.Get(m, ModuleCharacteristics::upperDispatch)};
  return Target{upper.Get(m, UpperField(e)), lower.Get(m, ModuleCharacteristics::dataSegment)};
}

// The mirror of LowerEntry: the table stored by an accepted Bind leads to the upper module's lower
// dispatch table and its data selector.
NetworkModule::Target NetworkModule::UpperEntry(Machine& m, EntryKind e) const {
  const Rec<ModuleCharacteristics> upper{UpperTable(m)};
  if (upper.IsNull()) throw std::logic_error("no module is bound to " + desc_.moduleName);
  const Rec<LowerDispatch> lower{upper.Get(m, ModuleCharacteristics::lowerDispatch)};
  return Target{lower.Get(m, LowerField(e)), upper.Get(m, ModuleCharacteristics::dataSegment)};
}

FarPtr NetworkModule::EntryPoint(EntryKind e) const {
  return FarPtr{EntryOffset(e), driver_.cs.raw};
}

// Returns copies in order of arrival, so the result stays valid when later calls make the recorded
// list grow.
std::vector<ModuleCall> NetworkModule::CallsOf(EntryKind e) const {
  std::vector<ModuleCall> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [e](const ModuleCall& c) { return c.entry == e; });
  return out;
}

// ---- the module's code ------------------------------------------------------------------

// ES:BX = the request packet, DS = the module's data. Initialization registers, and ends
// with failure when the module is described so; every other command is not served. The
// caller's registers are kept on the stack, the packet's address with them (ES, BX).
void NetworkModule::Strategy(Machine& m) {
  Cpu& c = m.cpu();
  driver::SaveRegisters(m);
  // Taken right after the save, while the stack top is still the saved block. This view stays
  // usable even when the initialization changes the live registers.
  const Rec<driver::SavedRegisters> saved{m.StackTop()};
  uint16_t status = platform::packet_status::kUnknownCommand;
  if (Rec<RequestHeader>{FarPtr{c.bx, c.es}}.Get(m, RequestHeader::command) ==
      platform::command::kInit) {
    Initialize(m, FarPtr{c.bx, c.es});
    status = init_.failed ? platform::packet_status::kGeneralFailure
                          : platform::packet_status::kDone;
  }
  // The packet's address is read back from the saved block because the init hooks and the calls to
  // the manager may have changed BX and ES.
  const FarPtr packet{saved.Get(m, driver::SavedRegisters::bx),
                      saved.Get(m, driver::SavedRegisters::es)};
  Rec<RequestHeader>{packet}.Set(m, RequestHeader::status, status);
  driver::RestoreRegisters(m);
  // Return takes a value for AX, so the restored AX is handed back to keep it unchanged. No
  // argument bytes are removed, as the packet came in registers.
  m.Return(c.ax, 0);
}

// The module's own init-time code runs around its registration, and may end the
// initialization failed before or after it.
void NetworkModule::OnCall(EntryKind e, Hook hook) {
  // Whether the hook counts as foreign is decided when it is set, not when it runs, and the name
  // is copied into the wrapper. An empty hook must not be wrapped, or the result would be
  // non-empty and Serve would call it instead of the module's own answer.
  if (hook && InForeignCode()) {
    std::string what = std::string("its ") + interface::EntryName(e) + " entry";
    hook = [hook = std::move(hook), who = foreignWho_, what = std::move(what)](Machine& m, const ModuleCall& call) {
      return RunForeign(who, what, [&] { return hook(m, call); });
    };
  }
  hooks_[static_cast<std::size_t>(e)] = std::move(hook);
  // Clearing a hook counts too; Restore compares this number to learn whether the hooks have to be
  // copied back.
  ++hooksSet_;
}

void NetworkModule::OnInterrupt(InterruptHook hook) {
  if (hook && InForeignCode())
    hook = [hook = std::move(hook), who = foreignWho_](Machine& m) {
      RunForeign(who, "its interrupt handler", [&] { hook(m); });
    };
  onInterrupt_ = std::move(hook);
  ++hooksSet_;
}

void NetworkModule::OnInitialize(InitHooks hooks) {
  if (InForeignCode()) {
    // Each hook is wrapped only if it is set, because Initialize tells a missing hook from a
    // present one by testing the function object.
    if (hooks.beforeRegister)
      hooks.beforeRegister = [hook = std::move(hooks.beforeRegister), who = foreignWho_](Machine& m) {
        return RunForeign(who, "its initialization (before it registers)", [&] { return hook(m); });
      };
    if (hooks.afterRegister)
      hooks.afterRegister = [hook = std::move(hooks.afterRegister), who = foreignWho_](Machine& m,
                                                                                      const InitReport& r) {
        return RunForeign(who, "its initialization (after it registered)", [&] { return hook(m, r); });
      };
  }
  initHooks_ = std::move(hooks);
}

void NetworkModule::Initialize(Machine& m, FarPtr packet) {
  // The selectors the loader gave, known from here on (Load keeps what the loader reports
  // once the initialization is over), so that the module's own code finds its records.
  driver_.cs = platform::Selector{m.cpu().cs};
  driver_.ds = platform::Selector{m.cpu().ds};
  // Must come before the hooks and the registration: the manager is handed the address of the
  // characteristics table, whose pointers carry the selectors written here.
  FillSelectors(m);
  init_ = InitReport{};
  init_.ran = true;
  // A false answer skips Register altogether, so the report keeps registering false and its
  // results at 0xFFFF.
  if (initHooks_.beforeRegister && !initHooks_.beforeRegister(m)) {
    init_.failed = true;
  } else {
    Register(m);
    // Set before the second hook runs, so that hook sees it in the report. A hook that returns
    // true does not clear a failure the description asked for.
    init_.failed = desc_.failsInitialization;
    if (initHooks_.afterRegister && !initHooks_.afterRegister(m, init_)) init_.failed = true;
  }
  // The whole code stays resident, and the data up to the end the description gives.
  const Rec<InitPacket> init{packet};
  // Both ends are written even when the initialization failed; the failure itself is told by the
  // status that Strategy sets afterwards.
  init.Set(m, InitPacket::codeEnd, kModuleCodeSize);
  init.Set(m, InitPacket::dataEnd, desc_.dataEnd.value_or(DataSize()));
}

// Everything in the tables that carries the module's own selectors, as the loader gave them.
void NetworkModule::FillSelectors(Machine& m) const {
  const uint16_t cs = m.cpu().cs;
  const Rec<ModuleData> d{FarPtr{0, m.cpu().ds}};
  const auto table = d.Sub(ModuleData::characteristics);
  const auto upper = d.Sub(ModuleData::upperDispatch);
  const auto lower = d.Sub(ModuleData::lowerDispatch);
  auto entry = [cs](EntryKind e) { return FarPtr{EntryOffset(e), cs}; };

  table.Set(m, ModuleCharacteristics::dataSegment, d.ptr.selector);
  driver::SetEntryPoints(m, table, entry);  // systemRequest
  table.Set(m, ModuleCharacteristics::serviceCharacteristics,
            d.Sub(ModuleData::serviceCharacteristics).ptr);
  table.Set(m, ModuleCharacteristics::serviceStatus, d.Sub(ModuleData::serviceStatus).ptr);
  table.Set(m, ModuleCharacteristics::upperDispatch, upper.ptr);
  // The null pointer is all that hides the table. Its owner and entries are filled in below in
  // either case.
  table.Set(m, ModuleCharacteristics::lowerDispatch, desc_.hasLowerDispatch ? lower.ptr : FarPtr{});

  // The link back lets a holder of a dispatch table find the characteristics it belongs to, and
  // through them the data selector.
  upper.Set(m, UpperDispatch::owner, table.ptr);
  driver::SetEntryPoints(m, upper, entry);

  lower.Set(m, LowerDispatch::owner, table.ptr);
  driver::SetEntryPoints(m, lower, entry);
}

// RegisterModule with the module's own table and binding list, through SendRequest's path.
void NetworkModule::Register(Machine& m) {
  const Rec<ModuleData> d{FarPtr{0, m.cpu().ds}};
  const RequestReply r =
      Send(m, interface::opcode::kRegisterModule, d.Sub(ModuleData::characteristics).ptr,
           desc_.bindings ? d.Sub(ModuleData::bindingList).ptr : FarPtr{}, 0);
  // Set even when the open failed, since it says that the request was attempted. The three results
  // tell how far it got.
  init_.registering = true;
  init_.openResult = r.openResult;
  init_.ioctlResult = r.ioctlResult;
  init_.closeResult = r.closeResult;
  // A refusal by the manager is only noted here. It does not fail the initialization by itself;
  // the description or the hook after registration decides that.
  if (r.status) {
    init_.registrationStatus = *r.status;
    d.Set(m, ModuleData::registrationStatus, *r.status);
  }
}

RequestReply NetworkModule::SendRequest(Machine& m, uint16_t opcode, FarPtr pointer1,
                                        FarPtr pointer2, uint16_t word1) {
  // Send takes its segments from CS and DS, so they are switched to the module's own first and put
  // back when the scope ends.
  const AsModule as(m, *this);
  return Send(m, opcode, pointer1, pointer2, word1);
}

// DosOpen "QUILLOR$", the block filled and sent through DosDevIOCtl, DosClose; the service
// addresses come from the module's own import fixups.
RequestReply NetworkModule::Send(Machine& m, uint16_t opcode, FarPtr pointer1, FarPtr pointer2,
                                 uint16_t word1) {
  const uint16_t cs = m.cpu().cs;
  const Rec<ModuleData> d{FarPtr{0, m.cpu().ds}};
  const platform::DosImports dos = platform::ReadImports(m, FarPtr{0, cs}, kModuleImports);

  RequestReply r;
  r.openResult =
      platform::dos::Open(m, dos, d.Addr(ModuleData::managerName), d.Addr(ModuleData::handle),
                          d.Addr(ModuleData::action), 0, 0, platform::open_flags::kOpenExisting, kManagerOpenMode);
  // Nothing was opened, so there is nothing to close: the other two results keep 0xFFFF and the
  // status stays unset.
  if (r.openResult != 0) return r;
  const uint16_t handle = d.Get(m, ModuleData::handle);

  // The module has one request block, so each request overwrites the last. What came back is
  // copied into the host reply below for that reason.
  const auto block = d.Sub(ModuleData::request);
  block.Set(m, ManagerRequest::opcode, opcode);
  // Preset so that a block returned with its status untouched reads as not registered, not as the
  // answer to an earlier request.
  block.Set(m, ManagerRequest::status, kNotRegistered);
  block.Set(m, ManagerRequest::pointer1, pointer1);
  block.Set(m, ManagerRequest::pointer2, pointer2);
  block.Set(m, ManagerRequest::word1, word1);
  r.ioctlResult = platform::dos::DevIOCtl(m, dos, FarPtr{}, block.ptr, interface::kIoctlFunction,
                                          interface::kIoctlCategory, handle);
  if (r.ioctlResult == 0) {
    r.status = block.Get(m, ManagerRequest::status);
    r.pointer1 = block.Get(m, ManagerRequest::pointer1);
    r.pointer2 = block.Get(m, ManagerRequest::pointer2);
    r.word1 = block.Get(m, ManagerRequest::word1);
  }
  // Reached after a failed control call as well, so the handle is given back on every path that
  // opened one.
  r.closeResult = platform::dos::Close(m, dos, handle);
  return r;
}

// An entry: records the call, answers it in the module's data segment (targetDS), by the
// hook when one is set and else as the module does, removing the entry's arguments.
void NetworkModule::Serve(Machine& m, EntryKind e) {
  const uint16_t bytes = ArgumentBytes(e);
  Cpu& c = m.cpu();
  // Taken before DS is pushed below, since the push moves the stack pointer that the frame's
  // address is derived from.
  const FarPtr frame = m.Args();
  // The short path builds no record. SystemRequest cannot take it even with recording off, because
  // its answer reads the opcode and parameters from the ModuleCall.
  if (!desc_.recordsCalls && !hooks_[static_cast<std::size_t>(e)] &&
      e != EntryKind::SystemRequest) {
    m.PushSegment(platform::SegmentName::Ds);
    m.LoadDs(m.Read16(frame));  // targetDS
    const uint16_t status = AnswerDispatch(m, e, frame);
    m.PopSegment(platform::SegmentName::Ds);
    m.Return(status, bytes);
    return;
  }

  ModuleCall call;
  call.entry = e;
  call.args.resize(bytes);
  call.step = m.Steps();
  call.frame = frame;
  call.interruptsEnabled = c.interruptFlag;
  m.ReadBlock(frame, call.args.data(), bytes);
  call.targetDS = call.Word(0);
  if (const auto at = interface::IndicateOffset(e)) {
    const FarPtr indicate = call.Far(*at);
    // A pointer the current context cannot read leaves indicateByte unset, so recording the call
    // does not itself cause an access fault.
    if (m.CanAccess(m.CurrentContext(), indicate, 1, false)) call.indicateByte = m.Read8(indicate);
  }
  // Recorded before it is answered, so a hook finds the current call in Calls(). The hook gets the
  // local object, not the stored element, because nested calls can grow the vector and move its
  // elements.
  calls_.push_back(call);

  // The caller's DS is kept on the stack while the entry works in targetDS.
  m.PushSegment(platform::SegmentName::Ds);
  m.LoadDs(call.targetDS);
  // A copy: the hook may set another hook for its own entry while it runs.
  const Hook hook = hooks_[static_cast<std::size_t>(e)];
  const uint16_t status = hook ? hook(m, call) : OwnAnswer(m, call);
  // Takes the word on top of the stack as the caller's DS, so a hook has to leave the stack as
  // deep as it found it.
  m.PopSegment(platform::SegmentName::Ds);
  m.Return(status, bytes);
}

uint16_t NetworkModule::OwnAnswer(Machine& m, const ModuleCall& call) {
  if (call.entry == EntryKind::SystemRequest) return SystemRequest(m, call);
  return AnswerDispatch(m, call.entry, call.frame);
}

uint16_t NetworkModule::AnswerDispatch(Machine& m, EntryKind e, FarPtr frame) {
  const auto i = static_cast<std::size_t>(e);
  // The far pointer is fetched from the frame and the byte it names is cleared. A recorded call
  // has already noted the earlier value in indicateByte, so the record shows what the caller
  // offered.
  if (desc_.answers.leaveIndicateZero[i])
    if (const auto at = interface::IndicateOffset(e)) m.Write8(m.ReadFar(frame + *at), 0);
  return desc_.answers.dispatch[i];
}

// The interrupt handler: the hook with DS = the module's data; every register comes back.
void NetworkModule::Interrupt(Machine& m) {
  driver::SaveRegisters(m);
  // An interrupt can arrive while another module's data is loaded, so DS comes from the driver
  // record and not from the interrupted code.
  m.LoadDs(driver_.ds.raw);
  if (onInterrupt_) {
    // Copied so that the running function survives if it sets another interrupt hook.
    const InterruptHook hook = onInterrupt_;
    hook(m);
  }
  const uint16_t ax = Rec<driver::SavedRegisters>{m.StackTop()}.Get(m, driver::SavedRegisters::ax);
  driver::RestoreRegisters(m);
  m.Return(ax, 0);
}

// InitiateBind: Bind to the module given in param2 with the module's own table, unless a
// scripted answer says otherwise. Bind: the scripted answer; an accepted one keeps the
// caller's table (param1) and stores the module's own at param2. Any other opcode is not
// served.
uint16_t NetworkModule::SystemRequest(Machine& m, const ModuleCall& call) {
  using interface::SystemRequestFrame;
  namespace op = interface::system_request;
  const Rec<ModuleData> d{FarPtr{0, m.cpu().ds}};
  switch (call.Word(SystemRequestFrame::opcode.offset)) {
    case op::kInitiateBind: {
      // A scripted answer ends here even if it is Success: no Bind is sent and lowerTable keeps
      // its value.
      if (desc_.answers.initiateBind) return *desc_.answers.initiateBind;
      const Rec<ModuleCharacteristics> lower{call.Far(SystemRequestFrame::param2.offset)};
      // If module A is told to bind to B, A calls B with its own table and the address of its
      // lowerTable. B's AcceptBind keeps A's table in upperTable and writes B's table to that
      // address, so both directions are linked once the call returns Success. B's data selector
      // goes along as targetDS.
      return driver::CallSystemRequest(
          m, lower.Get(m, ModuleCharacteristics::systemRequest),
          d.Sub(ModuleData::characteristics).ptr, d.Addr(ModuleData::lowerTable), 0, op::kBind,
          lower.Get(m, ModuleCharacteristics::dataSegment));
    }
    case op::kBind: {
      const uint16_t answer = desc_.answers.bind;
      // A refusal returns before AcceptBind, so neither module's stored pointer changes.
      if (answer != interface::Code(interface::Status::Success)) return answer;
      return AcceptBind(m, call);
    }
    default:
      return interface::Code(interface::Status::InvalidFunction);
  }
}

uint16_t NetworkModule::AcceptBind(Machine& m, const ModuleCall& call) {
  using interface::SystemRequestFrame;
  const Rec<ModuleData> d{FarPtr{0, m.cpu().ds}};
  // There is room for one upper module; a further accepted Bind replaces the one before it.
  d.Set(m, ModuleData::upperTable, call.Get(SystemRequestFrame::param1));
  const FarPtr location = call.Get(SystemRequestFrame::param2);
  // With a null location the Bind still succeeds, but the caller is not told this module's table.
  if (!location.IsNull()) m.WriteFar(location, d.Sub(ModuleData::characteristics).ptr);
  return interface::Code(interface::Status::Success);
}

uint16_t SendSystemRequest(Machine& m, const NetworkModule& to, FarPtr param1, FarPtr param2, uint16_t param3,
                           uint16_t opcode) {
  return driver::CallSystemRequest(m, to.EntryPoint(EntryKind::SystemRequest), param1, param2, param3, opcode,
                                   to.DataSelector());
}

// ---- stacks -----------------------------------------------------------------------------

std::vector<std::unique_ptr<NetworkModule>> LoadModules(platform::Kernel& k,
                                                        std::vector<ModuleDescription> descs) {
  std::vector<std::unique_ptr<NetworkModule>> out;
  out.reserve(descs.size());
  for (std::size_t i = 0; i < descs.size(); ++i) {
    if (descs[i].deviceName.empty()) {
      char name[16];
      // The remainder keeps the number at four digits and the name at exactly eight characters,
      // the most the constructor accepts: position 12 gives "NET0012$".
      std::snprintf(name, sizeof name, "NET%04u$", static_cast<unsigned>(i % 10000));
      descs[i].deviceName = name;
    }
    // Held by pointer because the loaded routines refer to the module's address, which must not
    // change when the vector is moved to the caller.
    out.push_back(std::make_unique<NetworkModule>(std::move(descs[i])));
    // Each module finishes its initialization before the next one is built, so they register in
    // the order of the list.
    out.back()->Load(k);
  }
  return out;
}

ModuleStack LoadStack(platform::Kernel& k, std::vector<ModuleDescription> descs,
                      std::string_view managerLoadLine) {
  ModuleStack stack;
  {
    // The manager has to be loaded first, as each module opens its device while initializing. The
    // context ends with this block; Load enters it again for each module.
    const platform::ScopedContext in(k.machine(), k.SysInitContext());
    stack.manager = k.LoadDriver(shell::ManagerImage(), managerLoadLine);
  }
  stack.modules = LoadModules(k, std::move(descs));
  return stack;
}

}  // namespace quillor::modules
