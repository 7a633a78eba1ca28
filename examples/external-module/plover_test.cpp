// PLOVER on a stack of one's own: the manager, PLOVER and two protocols that name it,
// loaded on the simulated machine as the system loads drivers, bound by BindAndStart from a
// driver; then what PLOVER saw of the binding, the filters and the frames. The boot drive,
// the trace printed on failure and the vector's clients come from the bench's test support.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench/module_test.h"
#include "interface/entry_kinds.h"
#include "interface/records.h"
#include "interface/request.h"
#include "kernel/kernel.h"
#include "machine/machine.h"
#include "machine/record.h"
#include "modules/manager_client.h"
#include "modules/network_module.h"
#include "plover.h"

namespace {

using quillor::interface::EntryKind;
using quillor::interface::ModuleCharacteristics;
using quillor::modules::NetworkModule;
using quillor::platform::FarPtr;
using quillor::platform::Rec;
using quillor::platform::ScopedContext;

constexpr uint16_t kSuccess = 0x00;
constexpr uint16_t kFrameNotRecognized = 0x03;
constexpr uint16_t kNotSupported = 0x09;
constexpr uint16_t kGeneralFailure = 0xFF;

struct PloverBench : ::testing::Test {
  quillor::platform::Machine m;
  quillor::platform::Kernel k{m};
  quillor::bench::BootDrive drive;
  quillor::modules::ModuleStack stack = Load();
  quillor::bench::StackWatch watch{m, stack};
  plover::Plover mac;
  NetworkModule& wagtail = stack[1];
  NetworkModule& linnet = stack[2];

  PloverBench() { mac.Attach(stack[0]); }
  quillor::modules::ModuleStack Load() {
    drive.Map(k);
    return quillor::modules::LoadStack(
        k, {plover::Description(), quillor::modules::Protocol("WAGTAIL", 2, {"PLOVER"}),
            quillor::modules::Protocol("LINNET", 2, {"PLOVER"})});
  }
  NetworkModule& Plover() { return stack[0]; }

  // BindAndStart, sent through DosDevIOCtl by a driver with a buffer for the names of a
  // failing pair; its status.
  uint16_t BindAndStart() {
    quillor::modules::ManagerClient client(k, k.SysInitContext(), false);
    if (client.Open() != 0) throw std::runtime_error("the driver cannot open the manager");
    return client.Send(quillor::interface::opcode::kBindAndStart, client.Scratch()).status;
  }
  uint16_t IdOf(NetworkModule& mod) { return mod.Table().Get(m, ModuleCharacteristics::moduleId); }
};

// PLOVER serves one module above it, so the manager binds the two protocols to a vector in
// front of it: PLOVER sees one Bind, from the vector, which carries PLOVER's module ID, and
// both protocols are the vector's clients.
TEST_F(PloverBench, TwoProtocolsReachItThroughOneVector) {
  ASSERT_TRUE(stack.manager.installed);
  for (NetworkModule* mod : {&Plover(), &wagtail, &linnet})
    ASSERT_EQ(mod->init().registrationStatus, kSuccess) << mod->description().moduleName;

  EXPECT_EQ(BindAndStart(), kSuccess);
  EXPECT_EQ(mac.bindsAccepted(), 1);
  EXPECT_EQ(mac.bindsRefused(), 0);
  ASSERT_EQ(Plover().CallsOf(EntryKind::SystemRequest).size(), 1u);

  ScopedContext in(m, k.SysInitContext());
  const FarPtr vector = Plover().UpperTable(m);
  ASSERT_FALSE(vector.IsNull());
  const auto name = Rec<ModuleCharacteristics>{vector}.GetBytes(m, ModuleCharacteristics::moduleName);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data())), "VECTOR");
  EXPECT_EQ(Rec<ModuleCharacteristics>{vector}.Get(m, ModuleCharacteristics::moduleId), IdOf(Plover()));
  EXPECT_EQ(wagtail.LowerTable(m), vector);
  EXPECT_EQ(linnet.LowerTable(m), vector);
  const std::vector<quillor::bench::ClientView> clients = quillor::bench::VectorClients(m, stack.manager, 0);
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].moduleId, IdOf(wagtail));
  EXPECT_EQ(clients[1].moduleId, IdOf(linnet));
}

// Bound straight to PLOVER, without the manager: the first protocol is taken, the second
// refused, and the refusal changes nothing on either side.
TEST_F(PloverBench, ItRefusesASecondModuleBoundStraightToIt) {
  ScopedContext in(m, k.SysInitContext());
  auto initiateBind = [&](NetworkModule& proto) {
    return quillor::modules::SendSystemRequest(m, proto, FarPtr{}, Plover().Characteristics(), 1,
                                               quillor::interface::system_request::kInitiateBind);
  };
  EXPECT_EQ(initiateBind(wagtail), kSuccess);
  EXPECT_EQ(initiateBind(linnet), kGeneralFailure);
  EXPECT_EQ(mac.bindsAccepted(), 1);
  EXPECT_EQ(mac.bindsRefused(), 1);
  EXPECT_EQ(Plover().UpperTable(m), wagtail.Characteristics());
  EXPECT_EQ(wagtail.LowerTable(m), Plover().Characteristics());
  EXPECT_TRUE(linnet.LowerTable(m).IsNull());
}

// Through the vector: PLOVER is given the filters of both protocols together, refuses a
// request it does not serve, counts every frame either protocol transmits, and a frame it
// indicates goes to each protocol that does not take it, then to the next.
TEST_F(PloverBench, FiltersAndFramesPassThroughTheVector) {
  ASSERT_EQ(BindAndStart(), kSuccess);
  ScopedContext in(m, k.SysInitContext());
  auto request = [&](NetworkModule& proto, uint16_t opcode, uint16_t param1) {
    return proto
        .CallLower(m, EntryKind::Request, IdOf(proto), uint16_t{1}, param1, FarPtr{}, opcode)
        .status;
  };
  using quillor::interface::request::kSetPacketFilter;
  EXPECT_EQ(request(wagtail, kSetPacketFilter, 0x0001), kSuccess);
  EXPECT_EQ(request(linnet, kSetPacketFilter, 0x0004), kSuccess);
  EXPECT_EQ(mac.filters(), (std::vector<uint16_t>{0x0001, 0x0005}));
  EXPECT_EQ(request(linnet, 0x000F, 0), kNotSupported);

  for (NetworkModule* proto : {&wagtail, &linnet, &wagtail})
    EXPECT_EQ(
        proto->CallLower(m, EntryKind::TransmitChain, IdOf(*proto), uint16_t{2}, FarPtr{}).status,
        kSuccess);
  EXPECT_EQ(mac.framesSent(), 3);

  wagtail.answers().dispatch[static_cast<std::size_t>(EntryKind::ReceiveLookahead)] =
      kFrameNotRecognized;
  // PLOVER indicates a frame of 60 bytes, its indicate byte at 0xFF while indications may go on.
  m.Write8(Plover().IndicateByte(), 0xFF);
  EXPECT_EQ(Plover().CallUpper(m, EntryKind::ReceiveLookahead, IdOf(Plover()), uint16_t{60}, uint16_t{0},
                               FarPtr{}, Plover().IndicateByte()),
            kSuccess);
  using quillor::interface::ReceiveLookaheadFrame;
  for (NetworkModule* proto : {&wagtail, &linnet}) {
    SCOPED_TRACE(proto->description().moduleName);
    const auto offers = proto->CallsOf(EntryKind::ReceiveLookahead);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].Word(ReceiveLookaheadFrame::frameSize.offset), 60);
    EXPECT_EQ(offers[0].Word(ReceiveLookaheadFrame::macId.offset), IdOf(Plover()));
  }
  EXPECT_LT(wagtail.CallsOf(EntryKind::ReceiveLookahead)[0].step,
            linnet.CallsOf(EntryKind::ReceiveLookahead)[0].step);
  // The watch traced the calls: PLOVER's indication reached the vector, then each protocol.
  const auto& calls = watch.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 3].entry, "ReceiveLookahead");
}

}  // namespace
