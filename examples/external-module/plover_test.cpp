// PLOVER on the bench: the manager, PLOVER and two protocols that name it, loaded on the
// simulated machine as the system loads drivers, bound by BindAndStart from a driver; then
// what PLOVER saw of the binding, the filters and the frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/module_call.h"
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

namespace fs = std::filesystem;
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

// The boot drive C: with the file the manager reads while it initializes,
// \TARVIK\PROTOCOL.INI (empty here), in a fresh host directory removed at the end.
class BootDrive {
 public:
  explicit BootDrive(quillor::platform::Kernel& k) {
    std::string pattern = (fs::temp_directory_path() / "plover-boot.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    dir_ = pattern;
    fs::create_directories(dir_ / "TARVIK");
    std::ofstream(dir_ / "TARVIK" / "PROTOCOL.INI", std::ios::binary);
    k.MapDrive('C', dir_);
  }
  BootDrive(const BootDrive&) = delete;
  BootDrive& operator=(const BootDrive&) = delete;
  ~BootDrive() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

struct PloverBench : ::testing::Test {
  quillor::platform::Machine m;
  quillor::platform::Kernel k{m};
  BootDrive drive{k};
  quillor::modules::ModuleStack stack = quillor::modules::LoadStack(
      k, {plover::Description(), quillor::modules::Protocol("WAGTAIL", 2, {"PLOVER"}),
          quillor::modules::Protocol("LINNET", 2, {"PLOVER"})});
  plover::Plover mac{stack[0]};
  NetworkModule& wagtail = stack[1];
  NetworkModule& linnet = stack[2];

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
// front of it: PLOVER sees one Bind, from the vector, which carries PLOVER's module ID.
TEST_F(PloverBench, TwoProtocolsReachItThroughOneVector) {
  ASSERT_TRUE(stack.manager.installed);
  for (NetworkModule* mod : {&mac.module(), &wagtail, &linnet})
    ASSERT_EQ(mod->init().registrationStatus, kSuccess) << mod->description().moduleName;

  EXPECT_EQ(BindAndStart(), kSuccess);
  EXPECT_EQ(mac.bindsAccepted(), 1);
  EXPECT_EQ(mac.bindsRefused(), 0);
  ASSERT_EQ(mac.module().CallsOf(EntryKind::SystemRequest).size(), 1u);

  ScopedContext in(m, k.SysInitContext());
  const FarPtr vector = mac.module().UpperTable(m);
  ASSERT_FALSE(vector.IsNull());
  const auto name = Rec<ModuleCharacteristics>{vector}.GetBytes(m, ModuleCharacteristics::moduleName);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data())), "VECTOR");
  EXPECT_EQ(Rec<ModuleCharacteristics>{vector}.Get(m, ModuleCharacteristics::moduleId),
            IdOf(mac.module()));
  EXPECT_EQ(wagtail.LowerTable(m), vector);
  EXPECT_EQ(linnet.LowerTable(m), vector);
}

// Bound straight to PLOVER, without the manager: the first protocol is taken, the second
// refused, and the refusal changes nothing on either side.
TEST_F(PloverBench, ItRefusesASecondModuleBoundStraightToIt) {
  ScopedContext in(m, k.SysInitContext());
  auto initiateBind = [&](NetworkModule& proto) {
    return quillor::driver::CallSystemRequest(
        m, proto.EntryPoint(EntryKind::SystemRequest), FarPtr{}, mac.module().Characteristics(), 1,
        quillor::interface::system_request::kInitiateBind, proto.DataSelector());
  };
  EXPECT_EQ(initiateBind(wagtail), kSuccess);
  EXPECT_EQ(initiateBind(linnet), kGeneralFailure);
  EXPECT_EQ(mac.bindsAccepted(), 1);
  EXPECT_EQ(mac.bindsRefused(), 1);
  EXPECT_EQ(mac.module().UpperTable(m), wagtail.Characteristics());
  EXPECT_EQ(wagtail.LowerTable(m), mac.module().Characteristics());
  EXPECT_TRUE(linnet.LowerTable(m).IsNull());
}

// Through the vector: PLOVER is given the filters of both protocols together, refuses a
// request it does not serve, counts every frame either protocol transmits, and its received
// frame goes to each protocol that does not take it, then to the next.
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
  EXPECT_EQ(mac.Receive(m, 60), kSuccess);
  using quillor::interface::ReceiveLookaheadFrame;
  for (NetworkModule* proto : {&wagtail, &linnet}) {
    SCOPED_TRACE(proto->description().moduleName);
    const auto offers = proto->CallsOf(EntryKind::ReceiveLookahead);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].Word(ReceiveLookaheadFrame::frameSize.offset), 60);
    EXPECT_EQ(offers[0].Word(ReceiveLookaheadFrame::macId.offset), IdOf(mac.module()));
  }
  EXPECT_LT(wagtail.CallsOf(EntryKind::ReceiveLookahead)[0].step,
            linnet.CallsOf(EntryKind::ReceiveLookahead)[0].step);
}

}  // namespace
