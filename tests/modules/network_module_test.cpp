// The module kit: a network module loaded as a driver of its own registers while it
// initializes (and may then fail), its tables point into its own segments, every entry
// records its frame, removes its arguments and answers its hook's or its scripted status,
// and without hooks a module binds as modules do.
#include "modules/network_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/module_call.h"
#include "modules/manager_client.h"
#include "registry/registry_state.h"
#include "support/loaded_manager.h"

namespace quillor {
namespace {

using interface::EntryKind;
using interface::LowerDispatch;
using interface::ModuleCharacteristics;
using interface::UpperDispatch;
using modules::Mac;
using modules::ModuleData;
using modules::NetworkModule;
using modules::Protocol;
using platform::Event;
using platform::FarPtr;
using platform::Machine;
using platform::Rec;
using platform::ScopedContext;
using platform::Service;
using registry::ModuleSlot;

struct KitTest : ::testing::Test {
  Machine m;
  platform::Kernel k{m};
  testing::MappedDrive tree{k};
};

TEST_F(KitTest, ManagerThenTwoModulesRegisterWhileTheyInitialize) {
  modules::ModuleDescription adapter = Mac("ADAPTER1");
  adapter.deviceName = "ADAPT1$";
  adapter.macStatus = 0x0010;
  modules::ModuleDescription proto = Protocol("PROTO1", 2, {"adapter1", "OTHER"});
  proto.interfaceFlags = 4;
  auto stack = modules::LoadStack(k, {adapter, proto});
  ASSERT_TRUE(stack.manager.installed);
  ASSERT_EQ(stack.modules.size(), 2u);

  ScopedContext in(m, k.SysInitContext());
  const uint16_t sysId = k.SysInitContext().id;
  for (uint16_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    NetworkModule& mod = stack[i];
    const uint16_t id = static_cast<uint16_t>(i + 1);
    EXPECT_TRUE(mod.driver().installed);
    EXPECT_EQ(mod.driver().status, platform::packet_status::kDone);
    EXPECT_EQ(mod.driver().codeEnd, modules::kModuleCodeSize);
    EXPECT_EQ(mod.driver().dataEnd, mod.DataSize());
    EXPECT_NE(mod.DataSelector(), stack.manager.ds.raw);
    EXPECT_NE(mod.CodeSelector(), stack.manager.cs.raw);
    EXPECT_EQ(mod.init().openResult, 0);
    EXPECT_EQ(mod.init().ioctlResult, 0);
    EXPECT_EQ(mod.init().closeResult, 0);
    EXPECT_EQ(mod.init().registrationStatus, 0);
    EXPECT_EQ(mod.Data().Get(m, ModuleData::registrationStatus), 0);

    // The table as the module filled it, with its own selectors.
    const auto t = mod.Table();
    EXPECT_EQ(t.ptr.selector, mod.DataSelector());
    EXPECT_EQ(t.Get(m, ModuleCharacteristics::moduleId), id);
    EXPECT_EQ(t.Get(m, ModuleCharacteristics::tableSize), 64);
    EXPECT_EQ(t.Get(m, ModuleCharacteristics::upperLevel), mod.description().level);
    EXPECT_EQ(t.Get(m, ModuleCharacteristics::dataSegment), mod.DataSelector());
    EXPECT_EQ(t.Get(m, ModuleCharacteristics::systemRequest),
              mod.EntryPoint(EntryKind::SystemRequest));
    EXPECT_EQ(t.Get(m, ModuleCharacteristics::upperDispatch), mod.UpperDispatchTable());
    EXPECT_EQ(t.Get(m, ModuleCharacteristics::lowerDispatch), mod.LowerDispatchTable());
    const auto name = t.GetBytes(m, ModuleCharacteristics::moduleName);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data())),
              mod.description().moduleName);
    EXPECT_EQ(Rec<UpperDispatch>{mod.UpperDispatchTable()}.Get(m, UpperDispatch::owner), t.ptr);
    EXPECT_EQ(Rec<LowerDispatch>{mod.LowerDispatchTable()}.Get(m, LowerDispatch::owner), t.ptr);
    EXPECT_EQ(Rec<LowerDispatch>{mod.LowerDispatchTable()}.Get(m, LowerDispatch::InterfaceFlags),
              mod.description().interfaceFlags);
    const FarPtr service = t.Get(m, ModuleCharacteristics::serviceCharacteristics);
    const FarPtr status = t.Get(m, ModuleCharacteristics::serviceStatus);
    EXPECT_EQ(service.selector, mod.DataSelector());
    EXPECT_EQ(Rec<interface::ServiceCharacteristics>{service}.Get(
                  m, interface::ServiceCharacteristics::serviceFlags),
              0x0800);
    EXPECT_EQ(Rec<interface::ServiceStatus>{status}.Get(m, interface::ServiceStatus::macStatus),
              mod.description().macStatus);

    // The registry keeps the module's own pointers.
    const auto slot = registry::ModuleRegistry::slots;
    const auto s = Rec<registry::ModuleRegistry>{FarPtr{driver::ManagerData::registry.offset,
                                                        stack.manager.ds.raw}}
                       .Elem(slot, i);
    EXPECT_EQ(s.Get(m, ModuleSlot::characteristics), t.ptr);
    EXPECT_EQ(s.Get(m, ModuleSlot::bindingList), mod.BindingListTable());
  }
  EXPECT_TRUE(stack[0].BindingListTable().IsNull());
  const Rec<interface::BindingList> list{stack[1].BindingListTable()};
  EXPECT_EQ(list.Get(m, interface::BindingList::count), 2);
  EXPECT_EQ(m.Read8(list.ptr + interface::BindingList::NameOffset(1)), 'O');
  // The list is the last thing in the data segment: its last byte is the segment's last.
  EXPECT_EQ(list.ptr.offset + interface::BindingList::NameOffset(2), stack[1].DataSize());
  EXPECT_EQ(m.DescriptorOf(platform::Selector{stack[1].DataSelector()})->limit,
            stack[1].DataSize() - 1);

  // Each module opened the manager, sent its own block and closed it, in the one
  // system-initialization process, after the manager itself was installed.
  const auto& events = k.recorder().Events();
  const auto installed = std::find_if(events.begin(), events.end(), [](const Event& e) {
    return e.kind == Event::Kind::Load && e.detail == "installed QUILLOR$";
  });
  ASSERT_NE(installed, events.end());
  std::vector<Service> calls;
  for (const Event& e : std::vector<Event>(installed, events.end())) {
    if (e.kind != Event::Kind::ServiceCall) continue;
    if (e.service != Service::DosOpen && e.service != Service::DosDevIOCtl &&
        e.service != Service::DosClose)
      continue;
    calls.push_back(e.service);
    EXPECT_EQ(e.context, sysId);
    EXPECT_EQ(e.result, 0);
    if (e.service == Service::DosOpen) {
      EXPECT_EQ(e.detail, "QUILLOR$");
    }
  }
  EXPECT_EQ(calls,
            (std::vector<Service>{Service::DosOpen, Service::DosDevIOCtl, Service::DosClose,
                                  Service::DosOpen, Service::DosDevIOCtl, Service::DosClose}));
  std::vector<FarPtr> blocks;
  for (const Event& e : k.recorder().Of(Event::Kind::DeviceRequest)) {
    if (e.detail != "QUILLOR$" || e.data.at(2) != platform::command::kGenericIoctl) continue;
    EXPECT_EQ(e.data.at(platform::IoctlPacket::category.offset), 0x81);
    EXPECT_EQ(e.data.at(platform::IoctlPacket::function.offset), 0x58);
    const uint16_t at = platform::IoctlPacket::parameters.offset;
    blocks.push_back(FarPtr{static_cast<uint16_t>(e.data[at] | (e.data[at + 1] << 8)),
                            static_cast<uint16_t>(e.data[at + 2] | (e.data[at + 3] << 8))});
  }
  EXPECT_EQ(blocks, (std::vector<FarPtr>{stack[0].Data().Sub(ModuleData::request).ptr,
                                         stack[1].Data().Sub(ModuleData::request).ptr}));
}

TEST_F(KitTest, WithoutTheManagerAModuleLoadsUnregistered) {
  modules::ModuleDescription desc = Protocol("LONELY", 2, {});
  desc.deviceName = "LONELY$";
  NetworkModule mod(desc);
  ASSERT_TRUE(mod.Load(k).installed);
  EXPECT_NE(mod.init().openResult, 0);
  EXPECT_EQ(mod.init().registrationStatus, modules::kNotRegistered);
  EXPECT_EQ(k.Calls(Service::DosDevIOCtl), 0u);
  ScopedContext in(m, k.SysInitContext());
  EXPECT_EQ(mod.Table().Get(m, ModuleCharacteristics::moduleId), 0);
}

// Each entry is reached through the module's own tables, records the frame it finds,
// removes exactly its arguments (the machine checks the stack after every far call), works
// in targetDS while its hook runs and answers the hook's status.
TEST_F(KitTest, EveryEntryRecordsItsFrameAndAnswersItsHooksStatus) {
  using Where = std::function<FarPtr(Machine&, NetworkModule&)>;
  auto upper = [](platform::Field<FarPtr> f) -> Where {
    return [f](Machine& mm, NetworkModule& mod) {
      return Rec<UpperDispatch>{mod.UpperDispatchTable()}.Get(mm, f);
    };
  };
  auto lower = [](platform::Field<FarPtr> f) -> Where {
    return [f](Machine& mm, NetworkModule& mod) {
      return Rec<LowerDispatch>{mod.LowerDispatchTable()}.Get(mm, f);
    };
  };
  struct Case {
    EntryKind entry;
    uint16_t argBytes;
    Where where;
  };
  const std::vector<Case> cases = {
      {EntryKind::SystemRequest, 14,
       [](Machine& mm, NetworkModule& mod) {
         return mod.Table().Get(mm, ModuleCharacteristics::systemRequest);
       }},
      {EntryKind::Request, 14, upper(UpperDispatch::Request)},
      {EntryKind::TransmitChain, 10, upper(UpperDispatch::TransmitChain)},
      {EntryKind::TransferData, 12, upper(UpperDispatch::TransferData)},
      {EntryKind::ReceiveRelease, 4, upper(UpperDispatch::ReceiveRelease)},
      {EntryKind::IndicationOn, 2, upper(UpperDispatch::IndicationOn)},
      {EntryKind::IndicationOff, 2, upper(UpperDispatch::IndicationOff)},
      {EntryKind::RequestConfirm, 12, lower(LowerDispatch::RequestConfirm)},
      {EntryKind::TransmitConfirm, 10, lower(LowerDispatch::TransmitConfirm)},
      {EntryKind::ReceiveLookahead, 16, lower(LowerDispatch::ReceiveLookahead)},
      {EntryKind::IndicationComplete, 4, lower(LowerDispatch::IndicationComplete)},
      {EntryKind::ReceiveChain, 16, lower(LowerDispatch::ReceiveChain)},
      {EntryKind::Status, 12, lower(LowerDispatch::Status)},
  };
  auto stack = modules::LoadStack(k, {Mac("MAC")});
  NetworkModule& mod = stack[0];
  // Another driver calls the entries, at privilege 0, with a data segment of its own in DS.
  platform::Context& caller = m.CreateContext("caller", 0);
  const uint16_t callerData = k.NewSegment(caller, 16, false).selector;
  ScopedContext in(m, caller);
  platform::Cpu& cpu = m.cpu();
  for (const Case& c : cases) {
    SCOPED_TRACE(interface::EntryName(c.entry));
    EXPECT_EQ(interface::ArgumentBytes(c.entry), c.argBytes);
    const uint16_t answer = static_cast<uint16_t>(0x40 + static_cast<uint16_t>(c.entry));
    uint16_t dsInHook = 0;
    mod.OnCall(c.entry, [&](Machine& mm, const modules::ModuleCall& call) {
      dsInHook = mm.cpu().ds;
      EXPECT_EQ(call.entry, c.entry);
      return answer;
    });
    mod.ClearCalls();
    const FarPtr target = c.where(m, mod);
    // The caller's words, first pushed first, targetDS last.
    std::vector<uint16_t> pushed;
    for (uint16_t w = 0; w + 1 < c.argBytes / 2; ++w)
      pushed.push_back(static_cast<uint16_t>(0x1101 + 0x0202 * w));
    pushed.push_back(mod.DataSelector());
    m.LoadDs(callerData);
    const uint16_t sp = cpu.sp;
    for (uint16_t w : pushed) m.PushArg(w);
    EXPECT_EQ(m.CallFar(target, sp), answer);
    EXPECT_EQ(cpu.sp, sp);
    EXPECT_EQ(cpu.ds, callerData);
    EXPECT_EQ(dsInHook, mod.DataSelector());
    ASSERT_EQ(mod.Calls().size(), 1u);
    const modules::ModuleCall& call = mod.Calls()[0];
    EXPECT_EQ(call.entry, c.entry);
    EXPECT_EQ(call.targetDS, mod.DataSelector());
    std::vector<uint8_t> frame;  // the last-pushed word lies first
    for (auto it = pushed.rbegin(); it != pushed.rend(); ++it) {
      frame.push_back(static_cast<uint8_t>(*it));
      frame.push_back(static_cast<uint8_t>(*it >> 8));
    }
    EXPECT_EQ(call.args, frame);
    // Without a hook the entry answers as the module does: a dispatch entry its scripted
    // status (Success unless set), SystemRequest an opcode it does not serve (0x1B0B here)
    // with InvalidFunction.
    mod.OnCall(c.entry, {});
    const bool system = c.entry == EntryKind::SystemRequest;
    for (uint16_t w : pushed) m.PushArg(w);
    EXPECT_EQ(m.CallFar(target, sp), system ? 8 : 0);
    mod.answers().dispatch[static_cast<std::size_t>(c.entry)] = 0x77;
    for (uint16_t w : pushed) m.PushArg(w);
    EXPECT_EQ(m.CallFar(target, sp), system ? 8 : 0x77);
    EXPECT_EQ(cpu.sp, sp);
    EXPECT_EQ(mod.CallsOf(c.entry).size(), 3u);
  }
}

// A SystemRequest made as the convention says: param1, param2, param3, opcode, targetDS,
// far pointers selector first; the callee finds them in this byte order.
TEST_F(KitTest, SystemRequestArgumentsLieInTheListedOrder) {
  auto stack = modules::LoadStack(k, {Mac("MAC")});
  NetworkModule& mod = stack[0];
  mod.OnCall(EntryKind::SystemRequest,
             [](Machine&, const modules::ModuleCall&) { return uint16_t{0x21}; });
  ScopedContext in(m, k.SysInitContext());
  const uint16_t ds = mod.DataSelector();
  const uint16_t sp = m.cpu().sp;
  EXPECT_EQ(driver::CallSystemRequest(m, mod.Table().Get(m, ModuleCharacteristics::systemRequest),
                                        FarPtr{0x0C0B, 0x0E0D}, FarPtr{0x0807, 0x0A09}, 0x0605,
                                        interface::system_request::kBind, ds),
            0x21);
  EXPECT_EQ(m.cpu().sp, sp);
  ASSERT_EQ(mod.Calls().size(), 1u);
  EXPECT_EQ(mod.Calls()[0].args, (std::vector<uint8_t>{static_cast<uint8_t>(ds),
                                                       static_cast<uint8_t>(ds >> 8),  // targetDS
                                                       0x02, 0x00,                     // opcode
                                                       0x05, 0x06,                     // param3
                                                       0x07, 0x08, 0x09, 0x0A,         // param2
                                                       0x0B, 0x0C, 0x0D, 0x0E}));      // param1
  const modules::ModuleCall& call = mod.Calls()[0];
  EXPECT_EQ(call.Far(interface::SystemRequestFrame::param1.offset), (FarPtr{0x0C0B, 0x0E0D}));
  EXPECT_EQ(call.Word(interface::SystemRequestFrame::opcode.offset), 2);
}

// The module's binding list ends at the end of its data segment: a count one too large
// reaches past the limit and the manager refuses the list; with its own count it is taken.
TEST_F(KitTest, ABindingListRunningPastTheModulesSegmentIsRefused) {
  auto stack = modules::LoadStack(k, {Mac("MAC"), Protocol("P", 2, {"MAC"})});
  NetworkModule& p = stack[1];
  modules::ManagerClient c(k, k.SysInitContext(), false);
  ASSERT_EQ(c.Open(), 0);
  const Rec<interface::BindingList> list{p.BindingListTable()};
  {
    ScopedContext in(m, k.SysInitContext());
    list.Set(m, interface::BindingList::count, 2);
  }
  EXPECT_EQ(c.Send(interface::opcode::kRegisterModule, p.Characteristics(), list.ptr).status, 7);
  {
    ScopedContext in(m, k.SysInitContext());
    EXPECT_EQ(p.Table().Get(m, ModuleCharacteristics::moduleId), 2);
    list.Set(m, interface::BindingList::count, 1);
  }
  EXPECT_EQ(c.Send(interface::opcode::kRegisterModule, p.Characteristics(), list.ptr).status, 0);
  ScopedContext in(m, k.SysInitContext());
  EXPECT_EQ(p.Table().Get(m, ModuleCharacteristics::moduleId), 3);
}

// The memory a module asks for lies in its own data segment behind its binding list, zero
// when it loads, and the bench's area and buffer behind that, ending the segment; a
// description whose segment would hold more than 65535 bytes is refused.
TEST_F(KitTest, AModuleGetsTheMemoryItAsksForInItsDataSegment) {
  modules::ModuleDescription p = Protocol("P", 2, {"MAC", "OTHER"});
  p.ownMemory = 100;
  p.benchBuffer = 60;
  auto stack = modules::LoadStack(k, {Mac("MAC"), p});
  NetworkModule& mod = stack[1];
  ScopedContext in(m, k.SysInitContext());
  const FarPtr own = mod.OwnMemory();
  EXPECT_EQ(own.selector, mod.DataSelector());
  EXPECT_EQ(own.offset, mod.BindingListTable().offset + interface::BindingList::NameOffset(2));
  for (uint16_t i = 0; i < 100; ++i) ASSERT_EQ(m.Read8(own + i), 0) << i;
  m.Write8(own + 99, 7);
  EXPECT_EQ(mod.Bench().ptr, own + 100);
  EXPECT_EQ(mod.BenchBuffer(), own + 100 + modules::BenchArea::kSize);
  EXPECT_EQ(m.DescriptorOf(platform::Selector{mod.DataSelector()})->limit, mod.BenchBuffer().offset + 60 - 1);
  EXPECT_EQ(mod.DataSize(), mod.BenchBuffer().offset + 60);
  // A MAC's calls nested deeper than its indicate word offer bytes of the bench's area; the
  // deepest is shared.
  EXPECT_EQ(stack[0].IndicateByte(1), stack[0].IndicateByte() + 1);
  EXPECT_TRUE(stack[0].Bench().IsNull());
  EXPECT_EQ(mod.IndicateByte(2), mod.Bench().Addr(modules::BenchArea::indicates));
  EXPECT_EQ(mod.IndicateByte(50), mod.IndicateByte(modules::kDeeperIndicates + 1));
  modules::ModuleDescription big = Mac("BIG");
  big.ownMemory = 0xFF00;
  big.benchBuffer = 0x200;
  EXPECT_THROW(NetworkModule{big}, std::invalid_argument);
}

// Without hooks a module binds as modules do: told InitiateBind, it sends Bind with its own
// table to the module it is given and answers that module's answer; sent Bind, it keeps the
// caller's table and stores its own at the answer location. Scripted answers refuse either.
TEST_F(KitTest, AModuleBindsAsModulesDoUnlessScriptedOtherwise) {
  auto stack = modules::LoadStack(k, {Mac("KESTREL"), Protocol("TALLOW", 2, {})});
  NetworkModule& mac = stack[0];
  NetworkModule& proto = stack[1];
  ScopedContext in(m, k.SysInitContext());
  auto initiateBind = [&](uint16_t opcode = interface::system_request::kInitiateBind) {
    return driver::CallSystemRequest(
        m, proto.Table().Get(m, ModuleCharacteristics::systemRequest), FarPtr{},
        mac.Characteristics(), 1, opcode, proto.DataSelector());
  };
  using interface::SystemRequestFrame;

  EXPECT_EQ(initiateBind(), 0);
  const auto binds = mac.CallsOf(EntryKind::SystemRequest);
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].Word(SystemRequestFrame::opcode.offset), interface::system_request::kBind);
  EXPECT_EQ(binds[0].Far(SystemRequestFrame::param1.offset), proto.Characteristics());
  EXPECT_EQ(binds[0].Far(SystemRequestFrame::param2.offset),
            proto.Data().Addr(ModuleData::lowerTable));
  EXPECT_EQ(binds[0].Word(SystemRequestFrame::param3.offset), 0);
  EXPECT_EQ(binds[0].targetDS, mac.DataSelector());
  EXPECT_EQ(proto.LowerTable(m), mac.Characteristics());
  EXPECT_EQ(mac.UpperTable(m), proto.Characteristics());
  EXPECT_LT(proto.CallsOf(EntryKind::SystemRequest)[0].step, binds[0].step);

  // A MAC that refuses keeps nothing and stores nothing.
  proto.Data().Set(m, ModuleData::lowerTable, FarPtr{});
  mac.Data().Set(m, ModuleData::upperTable, FarPtr{});
  mac.answers().bind = 0x31;
  EXPECT_EQ(initiateBind(), 0x31);
  EXPECT_TRUE(proto.LowerTable(m).IsNull());
  EXPECT_TRUE(mac.UpperTable(m).IsNull());

  // A scripted InitiateBind answer binds to nothing.
  proto.answers().initiateBind = 0x44;
  EXPECT_EQ(initiateBind(), 0x44);
  EXPECT_EQ(mac.CallsOf(EntryKind::SystemRequest).size(), 2u);
  EXPECT_EQ(initiateBind(0x0005), 8);  // an opcode no module serves
}

// A module described so registers while it initializes and then reports failure: the
// loader discards it, its selectors become invalid, and the manager keeps its slot.
TEST_F(KitTest, AModuleThatFailsItsInitializationIsDiscardedAfterRegistering) {
  modules::ModuleDescription failing = Mac("MARTEN");
  failing.failsInitialization = true;
  auto stack = modules::LoadStack(k, {Mac("KESTREL"), failing});
  NetworkModule& gone = stack[1];
  EXPECT_FALSE(gone.driver().installed);
  EXPECT_EQ(gone.driver().status, platform::packet_status::kGeneralFailure);
  EXPECT_EQ(gone.init().registrationStatus, 0);
  EXPECT_FALSE(m.Verr(gone.DataSelector()));
  EXPECT_FALSE(m.Verr(gone.CodeSelector()));
  ScopedContext in(m, k.SysInitContext());
  const auto reg = Rec<registry::ModuleRegistry>{
      FarPtr{driver::ManagerData::registry.offset, stack.manager.ds.raw}};
  EXPECT_EQ(reg.Get(m, registry::ModuleRegistry::moduleCount), 2);
  EXPECT_EQ(reg.Elem(registry::ModuleRegistry::slots, 1).Get(m, ModuleSlot::characteristics),
            gone.Characteristics());
}

// A module's own init-time code runs in its initialization, with its own selectors: before
// it registers (sending requests of its own) and after, with the manager's answer; either
// may end the initialization failed, the first without registering.
TEST_F(KitTest, ItsOwnInitCodeRunsAroundItsRegistrationAndMayFailIt) {
  auto stack = modules::LoadStack(k, {Mac("KESTREL")});
  const auto moduleCount = [&] {
    ScopedContext in(m, k.SysInitContext());
    return Rec<registry::ModuleRegistry>{FarPtr{driver::ManagerData::registry.offset, stack.manager.ds.raw}}
        .Get(m, registry::ModuleRegistry::moduleCount);
  };
  struct Case {
    const char* name;
    bool before, after;
    bool installed, registering;
    uint16_t modules;  // registered at the end
  };
  const Case cases[] = {{"before fails", false, true, false, false, 1},
                        {"after fails", true, false, false, true, 2},
                        {"both go on", true, true, true, true, 3}};
  std::vector<std::unique_ptr<NetworkModule>> loaded;  // kept while the machine may call them
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loaded.push_back(std::make_unique<NetworkModule>(Protocol("TALLOW", 2, {"KESTREL"})));
    NetworkModule& mod = *loaded.back();
    std::vector<std::string> seen;
    modules::InitHooks hooks;
    hooks.beforeRegister = [&](Machine& mm) {
      seen.push_back("before");
      EXPECT_EQ(mm.cpu().ds, mod.DataSelector());
      EXPECT_EQ(mod.Table().Get(mm, ModuleCharacteristics::dataSegment), mod.DataSelector());
      const modules::RequestReply info = mod.SendRequest(mm, interface::opcode::kGetManagerInfo);
      EXPECT_EQ(info.status, 0);
      EXPECT_EQ(mm.cpu().ds, mod.DataSelector());
      return c.before;
    };
    hooks.afterRegister = [&](Machine&, const modules::InitReport& r) {
      seen.push_back("after " + std::to_string(r.registrationStatus));
      return c.after;
    };
    mod.OnInitialize(hooks);
    mod.Load(k);
    EXPECT_EQ(seen, c.before ? (std::vector<std::string>{"before", "after 0"})
                             : std::vector<std::string>{"before"});
    EXPECT_EQ(mod.driver().installed, c.installed);
    EXPECT_EQ(mod.driver().status, c.installed ? platform::packet_status::kDone
                                               : platform::packet_status::kGeneralFailure);
    EXPECT_EQ(mod.init().registering, c.registering);
    EXPECT_EQ(mod.init().failed, !c.installed);
    EXPECT_EQ(moduleCount(), c.modules);
  }
}

// A protocol bound straight to a MAC calls down, and the MAC calls up, from their own code:
// the callee finds the caller's code selector as the return address, the arguments as given
// and its own data segment as targetDS. A module scripted to leave the indicate byte at 0
// writes 0 there; one that is not leaves it alone. After IndicationOn and IndicationOff only,
// a protocol that had interrupts enabled enables them again.
TEST_F(KitTest, ModulesCallTheirNeighboursAsTheirCodeDoes) {
  auto stack = modules::LoadStack(k, {Mac("KESTREL"), Protocol("TALLOW", 2, {})});
  NetworkModule& mac = stack[0];
  NetworkModule& proto = stack[1];
  ScopedContext in(m, k.SysInitContext());
  ASSERT_EQ(driver::CallSystemRequest(
                m, proto.EntryPoint(EntryKind::SystemRequest), FarPtr{}, mac.Characteristics(), 1,
                interface::system_request::kInitiateBind, proto.DataSelector()),
            0);
  uint16_t callerCs = 0;
  auto returnCs = [&](Machine& mm, const modules::ModuleCall& call) {
    callerCs = mm.Read16(FarPtr{static_cast<uint16_t>(call.frame.offset - 2), call.frame.selector});
    return uint16_t{0x51};
  };
  mac.OnCall(EntryKind::TransmitChain, returnCs);
  const auto r =
      proto.CallLower(m, EntryKind::TransmitChain, uint16_t{2}, uint16_t{3}, FarPtr{4, 5});
  EXPECT_EQ(r.status, 0x51);
  EXPECT_TRUE(r.interruptsOnReturn);
  EXPECT_EQ(callerCs, proto.CodeSelector());
  ASSERT_EQ(mac.CallsOf(EntryKind::TransmitChain).size(), 1u);
  EXPECT_EQ(mac.CallsOf(EntryKind::TransmitChain)[0].args,
            (std::vector<uint8_t>{static_cast<uint8_t>(mac.DataSelector()),
                                  static_cast<uint8_t>(mac.DataSelector() >> 8), 4, 0, 5, 0, 3, 0, 2, 0}));
  EXPECT_TRUE(mac.CallsOf(EntryKind::TransmitChain)[0].interruptsEnabled);

  // Up, with the MAC's indicate byte.
  proto.OnCall(EntryKind::ReceiveLookahead, returnCs);
  m.Write8(mac.IndicateByte(), 0xFF);
  EXPECT_EQ(mac.CallUpper(m, EntryKind::ReceiveLookahead, uint16_t{1}, uint16_t{60}, uint16_t{60},
                         FarPtr{}, mac.IndicateByte()),
            0x51);
  EXPECT_EQ(callerCs, mac.CodeSelector());
  EXPECT_EQ(proto.CallsOf(EntryKind::ReceiveLookahead)[0].indicateByte,
            std::optional<uint8_t>{0xFF});
  EXPECT_EQ(m.Read8(mac.IndicateByte()), 0xFF);
  proto.OnCall(EntryKind::ReceiveLookahead, {});
  for (const EntryKind e :
       {EntryKind::ReceiveLookahead, EntryKind::ReceiveChain, EntryKind::Status}) {
    SCOPED_TRACE(interface::EntryName(e));
    proto.answers().leaveIndicateZero[static_cast<std::size_t>(e)] = true;
    m.Write8(mac.IndicateByte(), 0xFF);
    if (e == EntryKind::Status)
      mac.CallUpper(m, e, uint16_t{1}, uint16_t{0}, mac.IndicateByte(), uint16_t{2});
    else
      mac.CallUpper(m, e, uint16_t{1}, uint16_t{60}, uint16_t{60}, FarPtr{}, mac.IndicateByte());
    EXPECT_EQ(m.Read8(mac.IndicateByte()), 0);
  }

  // A MAC whose entry returns with interrupts disabled, as a vector's IndicationOff does.
  for (const EntryKind e :
       {EntryKind::IndicationOff, EntryKind::IndicationOn, EntryKind::ReceiveRelease}) {
    SCOPED_TRACE(interface::EntryName(e));
    mac.OnCall(e, [](Machine& mm, const modules::ModuleCall&) {
      mm.Cli();
      return uint16_t{0};
    });
    const bool indication = e != EntryKind::ReceiveRelease;
    const auto off = indication ? proto.CallLower(m, e) : proto.CallLower(m, e, uint16_t{9});
    EXPECT_FALSE(off.interruptsOnReturn);
    EXPECT_EQ(m.cpu().interruptFlag, indication);
    m.Sti();
    m.Cli();  // with interrupts disabled before, they stay so
    indication ? proto.CallLower(m, e) : proto.CallLower(m, e, uint16_t{9});
    EXPECT_FALSE(m.cpu().interruptFlag);
    m.Sti();
  }
}

// Without recording, an entry answers as scripted and keeps no record; the interrupt
// handler runs its hook in the module's data segment and gives every register back.
TEST_F(KitTest, AQuietModuleAnswersAndItsInterruptHandlerRunsItsHook) {
  modules::ModuleDescription quiet = Protocol("TALLOW", 2, {});
  quiet.recordsCalls = false;
  quiet.answers.dispatch[static_cast<std::size_t>(EntryKind::ReceiveChain)] = 0x33;
  quiet.answers.leaveIndicateZero[static_cast<std::size_t>(EntryKind::ReceiveChain)] = true;
  auto stack = modules::LoadStack(k, {Mac("KESTREL"), quiet});
  NetworkModule& mac = stack[0];
  NetworkModule& proto = stack[1];
  ScopedContext in(m, k.SysInitContext());
  m.Write8(mac.IndicateByte(), 0xFF);
  const uint16_t sp = m.cpu().sp;
  EXPECT_EQ(m.Call(proto.EntryPoint(EntryKind::ReceiveChain), uint16_t{1}, uint16_t{60},
                   uint16_t{7}, FarPtr{}, mac.IndicateByte(), proto.DataSelector()),
            0x33);
  EXPECT_EQ(m.cpu().sp, sp);
  EXPECT_EQ(m.Read8(mac.IndicateByte()), 0);
  EXPECT_TRUE(proto.Calls().empty());

  uint16_t dsInHook = 0;
  mac.OnInterrupt([&](Machine& mm) {
    dsInHook = mm.cpu().ds;
    mm.cpu().bx = 0x7777;
  });
  platform::Cpu& cpu = m.cpu();
  const uint16_t ds = proto.DataSelector();
  m.LoadDs(ds);
  cpu.bx = 0x4321;
  m.ArmInterrupt(m.Steps() + 1, mac.InterruptEntry());
  (void)m.Read16(mac.IndicateByte());
  EXPECT_EQ(m.InterruptsDelivered(), 1u);
  EXPECT_EQ(dsInHook, mac.DataSelector());
  EXPECT_EQ(cpu.ds, ds);
  EXPECT_EQ(cpu.bx, 0x4321);
  EXPECT_EQ(cpu.sp, sp);
}

}  // namespace
}  // namespace quillor
