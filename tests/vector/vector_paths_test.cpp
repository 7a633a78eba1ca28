// The vector's dispatch entries over scripted modules: requests passed down with the packet
// filters merged, OpenAdapter answered and interrupt requests noted, the calls it only passes
// on handed over on the stack, indication-off requests counted so that the MAC is told once,
// confirmations routed by module ID, frames offered in priority order with the indicate
// bytes kept as the vector's own, status indications and IndicationComplete.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "interface/records.h"
#include "modules/network_module.h"
#include "support/bound_vector.h"
#include "vector/vector_records.h"

namespace quillor {
namespace {

using interface::EntryKind;
using interface::RequestFrame;
using modules::Mac;
using modules::ModuleCall;
using modules::ModuleDescription;
using modules::NetworkModule;
using platform::FarPtr;
using platform::Machine;
using testing::BindingProtocol;
using testing::BoundVector;
using vector::VectorClient;
using vector::VectorRecord;

constexpr std::size_t X = 0, Y = 1, Z = 2;
constexpr uint16_t kStranger = 99;  // a module ID that no client has

constexpr uint16_t kSuccess = 0x00;
constexpr uint16_t kQueued = 0x02;
constexpr uint16_t kFrameNotRecognized = 0x03;
constexpr uint16_t kForwardFrame = 0x05;
constexpr uint16_t kInvalidParameter = 0x07;
constexpr uint16_t kNotSupported = 0x09;
constexpr uint16_t kGeneralFailure = 0xFF;

constexpr uint16_t kOpenAdapter = 4, kResetMac = 6, kSetPacketFilter = 7, kRequestInterrupt = 12;
constexpr uint16_t kInterruptStatus = 4;

std::size_t At(EntryKind e) { return static_cast<std::size_t>(e); }

// The MAC's answers: a status of its own for every entry, so that the protocol can tell it.
ModuleDescription ScriptedMac() {
  ModuleDescription mac = Mac("KESTREL");
  mac.answers.dispatch[At(EntryKind::Request)] = 0x0042;
  mac.answers.dispatch[At(EntryKind::TransmitChain)] = 0x0021;
  mac.answers.dispatch[At(EntryKind::TransferData)] = 0x0022;
  mac.answers.dispatch[At(EntryKind::ReceiveRelease)] = 0x0023;
  mac.answers.dispatch[At(EntryKind::IndicationOn)] = 0x0024;
  mac.answers.dispatch[At(EntryKind::IndicationOff)] = 0x0025;
  return mac;
}

// Clients X, Y and Z, in this order of priority (InterfaceFlags 1, 2, 3).
std::vector<ModuleDescription> ThreeProtocols() {
  return {BindingProtocol("XANTHE", 1), BindingProtocol("YARROW", 2), BindingProtocol("ZINNIA", 3)};
}

struct PathsTest : ::testing::Test {
  BoundVector s{ScriptedMac(), ThreeProtocols()};
  Machine& m = s.m;

  void SetFilters(std::array<uint16_t, 3> filters) {
    for (std::size_t i = 0; i < 3; ++i)
      s.ClientOf(i).Set(m, VectorClient::packetFilter, filters[i]);
  }
  [[nodiscard]] std::array<uint16_t, 3> Filters() {
    return {s.FilterOf(X), s.FilterOf(Y), s.FilterOf(Z)};
  }
};

// The bytes of a frame as the callee finds them, from the words in the order pushed (a far
// pointer as selector, then offset).
std::vector<uint8_t> FrameOf(const std::vector<uint16_t>& pushed) {
  std::vector<uint8_t> out;
  for (auto it = pushed.rbegin(); it != pushed.rend(); ++it) {
    out.push_back(static_cast<uint8_t>(*it));
    out.push_back(static_cast<uint8_t>(*it >> 8));
  }
  return out;
}

// ---- the downward path ----------------------------------------------------------------------

// SetPacketFilter: the MAC is given the requester's filter OR-ed with every other client's,
// with the requester's ID and handle and a null param2, in a call of the vector's own; the
// requester keeps what it asked for unless the MAC refuses it outright, which leaves it 0.
TEST(VectorRequest, SetPacketFilterGivesTheMacTheMergedFilter) {
  struct Case {
    const char* name;
    std::array<uint16_t, 3> before;
    uint16_t requester;  // module ID
    uint16_t filter;
    uint16_t macAnswer;
    uint16_t macSees;
    std::array<uint16_t, 3> after;
  };
  const uint16_t x = BoundVector::Id(X), y = BoundVector::Id(Y), z = BoundVector::Id(Z);
  const std::vector<Case> cases = {
      {"Y beside X's 4", {4, 0, 0}, y, 0x0001, kSuccess, 0x0005, {4, 1, 0}},
      {"Y back to 0", {4, 1, 0}, y, 0x0000, kSuccess, 0x0004, {4, 0, 0}},
      {"the requester's old filter is not merged", {4, 0x10, 0}, y, 0x0001, kSuccess, 0x0005, {4, 1, 0}},
      {"all three", {1, 2, 4}, z, 0x0008, kSuccess, 0x000B, {1, 2, 8}},
      {"the first client", {1, 2, 4}, x, 0x0100, kSuccess, 0x0106, {0x100, 2, 4}},
      {"queued keeps the requested filter", {4, 0, 0}, y, 0x0001, kQueued, 0x0005, {4, 1, 0}},
      {"refused leaves 0, not the old filter", {4, 0x10, 0}, y, 0x0001, 0x0031, 0x0005, {4, 0, 0}},
      {"refused with GeneralFailure", {4, 0x10, 2}, y, 0x0001, kGeneralFailure, 0x0007, {4, 0, 2}},
      {"a stranger's filter is merged and kept nowhere", {1, 2, 4}, kStranger, 0x20, kSuccess, 0x27, {1, 2, 4}},
      {"a stranger refused changes nothing", {1, 2, 4}, kStranger, 0x20, kGeneralFailure, 0x27, {1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundVector s(ScriptedMac(), ThreeProtocols());
    Machine& m = s.m;
    for (std::size_t i = 0; i < 3; ++i) s.ClientOf(i).Set(m, VectorClient::packetFilter, c.before[i]);
    s.Mac().answers().dispatch[At(EntryKind::Request)] = c.macAnswer;
    const uint16_t sp = m.cpu().sp;
    const auto r = s.RequestAs(Y, c.requester, kSetPacketFilter, c.filter, FarPtr{0x1111, 0x2222}, 0x0A0B);
    EXPECT_EQ(r.status, c.macAnswer);
    EXPECT_EQ(m.cpu().sp, sp);
    const auto calls = s.Mac().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, EntryKind::Request);
    EXPECT_EQ(calls[0].args, FrameOf({c.requester, 0x0A0B, c.macSees, 0, 0, kSetPacketFilter,
                                      s.Mac().DataSelector()}));
    // Not the protocol's frame: the vector made a call of its own, below that frame.
    EXPECT_LT(calls[0].frame.offset, sp - RequestFrame::kSize);
    EXPECT_EQ((std::array<uint16_t, 3>{s.FilterOf(X), s.FilterOf(Y), s.FilterOf(Z)}), c.after);
  }
}

// Every other request: the vector answers OpenAdapter itself where the MAC does not offer it
// or reports itself open, refuses an interrupt request from a module that is no client, notes
// one from a client, clears the indication-off count for ResetMac, and hands everything it
// does not answer over to the MAC exactly as the protocol pushed it, but for targetDS.
TEST(VectorRequest, TheVectorAnswersOrPassesOnEachRequest) {
  struct Case {
    const char* name;
    uint16_t opcode;
    uint16_t protocolId;
    uint16_t serviceFlags;
    uint16_t macStatus;
    uint16_t countBefore;
    bool passedOn;
    uint16_t status;  // when not passed on
    uint16_t countAfter;
    std::array<uint8_t, 3> interruptRequested;
  };
  const uint16_t y = BoundVector::Id(Y), z = BoundVector::Id(Z);
  constexpr uint16_t kOffers = 0x0800, kOpen = 0x0010;
  const std::vector<Case> cases = {
      {"RequestInterrupt from Y", kRequestInterrupt, y, kOffers, 0, 0, true, 0, 0, {0, 1, 0}},
      {"RequestInterrupt from a stranger", kRequestInterrupt, kStranger, kOffers, 0, 0, false,
       kInvalidParameter, 0, {0, 0, 0}},
      {"ResetMac with the count at 2", kResetMac, y, kOffers, 0, 2, true, 0, 0, {0, 0, 0}},
      {"ResetMac with the count wrapped", kResetMac, y, kOffers, 0, 0xFFFF, true, 0, 0, {0, 0, 0}},
      {"OpenAdapter, the MAC closed", kOpenAdapter, y, kOffers, 0, 0, true, 0, 0, {0, 0, 0}},
      {"OpenAdapter, the MAC open", kOpenAdapter, y, kOffers, kOpen, 0, false, kSuccess, 0, {0, 0, 0}},
      {"OpenAdapter not offered", kOpenAdapter, y, 0, 0, 0, false, kNotSupported, 0, {0, 0, 0}},
      {"OpenAdapter not offered though open", kOpenAdapter, y, 0xF7FF, 0xFFFF, 0, false,
       kNotSupported, 0, {0, 0, 0}},
      {"OpenAdapter with other status bits", kOpenAdapter, y, kOffers, 0xFFEF, 0, true, 0, 0, {0, 0, 0}},
      {"opcode 5", 5, z, kOffers, 0, 1, true, 0, 1, {0, 0, 0}},
      {"opcode 0xFFFF from a stranger", 0xFFFF, kStranger, kOffers, 0, 0, true, 0, 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleDescription mac = ScriptedMac();
    mac.serviceFlags = c.serviceFlags;
    mac.macStatus = c.macStatus;
    BoundVector s(mac, ThreeProtocols());
    Machine& m = s.m;
    s.SetOffCount(c.countBefore);
    const uint16_t sp = m.cpu().sp;
    const auto r = s.RequestAs(Y, c.protocolId, c.opcode, 0x1357, FarPtr{0x2468, 0x0BCD}, 0x0A0B);
    EXPECT_EQ(m.cpu().sp, sp);
    const auto calls = s.Mac().Calls();
    if (c.passedOn) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].entry, EntryKind::Request);
      EXPECT_EQ(calls[0].args, FrameOf({c.protocolId, 0x0A0B, 0x1357, 0x0BCD, 0x2468, c.opcode,
                                        s.Mac().DataSelector()}));
      EXPECT_EQ(calls[0].frame, (FarPtr{static_cast<uint16_t>(sp - RequestFrame::kSize), m.cpu().ss}));
      EXPECT_EQ(r.status, 0x0042);
    } else {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(s.OffCount(), c.countAfter);
    EXPECT_EQ((std::array<uint8_t, 3>{s.InterruptRequestedOf(X), s.InterruptRequestedOf(Y),
                                      s.InterruptRequestedOf(Z)}),
              c.interruptRequested);
    // No request changes a filter but SetPacketFilter.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.FilterOf(i), 0);
  }
}

// A module that bound twice is two clients with one module ID: its interrupt request marks
// the entry nearer the end, its confirmations reach the one nearer the start.
TEST(VectorRequest, AModuleBoundTwiceIsFoundFromEachEnd) {
  BoundVector s(ScriptedMac(), {BindingProtocol("XANTHE", 1), BindingProtocol("YARROW", 5)});
  Machine& m = s.m;
  ASSERT_EQ(s.Bind(X), 0);  // XANTHE, YARROW, XANTHE
  ASSERT_EQ(s.bench.ClientIds(0), (std::vector<uint16_t>{2, 2, 3}));
  s.Request(X, kRequestInterrupt, 0);
  EXPECT_EQ(s.Client(0).Get(m, VectorClient::interruptRequested), 0);
  EXPECT_EQ(s.Client(1).Get(m, VectorClient::interruptRequested), 1);
  EXPECT_EQ(s.Client(2).Get(m, VectorClient::interruptRequested), 0);

  // A failed SetPacketFilter confirmed for that module ID clears the first entry's filter.
  s.Client(0).Set(m, VectorClient::packetFilter, 4);
  s.Client(1).Set(m, VectorClient::packetFilter, 4);
  EXPECT_EQ(s.Mac().CallUpper(m, EntryKind::RequestConfirm, BoundVector::Id(X), s.MacId(), uint16_t{1},
                              kGeneralFailure, kSetPacketFilter),
            kSuccess);
  EXPECT_EQ(s.Client(0).Get(m, VectorClient::packetFilter), 0);
  EXPECT_EQ(s.Client(1).Get(m, VectorClient::packetFilter), 4);
}

// TransmitChain, TransferData, ReceiveRelease and a Request passed on reach the MAC by
// hand-over: the MAC takes the protocol's own frame, finds every word as pushed but targetDS,
// which is its own data segment, removes the arguments and returns straight to the protocol,
// whose stack is balanced and whose DS is its own again.
TEST_F(PathsTest, CallsPassedOnAreHandedOverOnTheStack) {
  struct Case {
    EntryKind entry;
    std::vector<uint16_t> args;  // in the order pushed, targetDS not included
    uint16_t macAnswer;
  };
  const std::vector<Case> cases = {
      {EntryKind::TransmitChain, {BoundVector::Id(Y), 0x0C0D, 0x3344, 0x1122}, 0x0021},
      {EntryKind::TransferData, {0x5566, 0x7788, 0x0040, 0x99AA, 0xBBCC}, 0x0022},
      {EntryKind::ReceiveRelease, {0x0E0F}, 0x0023},
      {EntryKind::Request, {BoundVector::Id(Y), 0x0A0B, 0x0001, 0x0000, 0x0000, 3}, 0x0042},
  };
  NetworkModule& mac = s.Mac();
  for (const Case& c : cases) {
    SCOPED_TRACE(interface::EntryName(c.entry));
    s.ClearCalls();
    // The vector's entry, as YARROW found it in the table the vector gave it.
    const platform::Rec<interface::UpperDispatch> upper{
        s.Record().Sub(VectorRecord::upperDispatch).ptr};
    const FarPtr entry = upper.Get(m, c.entry == EntryKind::TransmitChain   ? interface::UpperDispatch::TransmitChain
                                      : c.entry == EntryKind::TransferData  ? interface::UpperDispatch::TransferData
                                      : c.entry == EntryKind::ReceiveRelease ? interface::UpperDispatch::ReceiveRelease
                                                                        : interface::UpperDispatch::Request);
    const uint16_t bytes = interface::ArgumentBytes(c.entry);
    ASSERT_EQ(bytes, 2 * (c.args.size() + 1));
    platform::Cpu& cpu = m.cpu();
    m.LoadDs(s.Proto(Y).DataSelector());
    const uint16_t sp = cpu.sp;
    for (const uint16_t w : c.args) m.PushArg(w);
    m.PushArg(s.bench.ManagerDs());
    const FarPtr pushedAt = m.StackTop();
    EXPECT_EQ(m.CallFar(entry, sp), c.macAnswer);
    EXPECT_EQ(cpu.sp, sp);
    EXPECT_EQ(cpu.ds, s.Proto(Y).DataSelector());

    const auto calls = mac.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, c.entry);
    EXPECT_EQ(calls[0].frame, pushedAt);
    std::vector<uint16_t> words = c.args;
    words.push_back(mac.DataSelector());
    EXPECT_EQ(calls[0].args, FrameOf(words));
    EXPECT_EQ(calls[0].targetDS, mac.DataSelector());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(s.Proto(i).Calls().empty());
  }

  // The same through the protocol's own code.
  s.ClearCalls();
  const uint16_t sp = m.cpu().sp;
  const auto r = s.Proto(X).CallLower(m, EntryKind::TransmitChain, BoundVector::Id(X), uint16_t{7},
                                      FarPtr{0x0010, s.Proto(X).DataSelector()});
  EXPECT_EQ(r.status, 0x0021);
  EXPECT_EQ(m.cpu().sp, sp);
  ASSERT_EQ(mac.Calls().size(), 1u);
  EXPECT_EQ(mac.Calls()[0].frame.offset, sp - interface::TransmitChainFrame::kSize);
  EXPECT_EQ(mac.Calls()[0].args,
            FrameOf({BoundVector::Id(X), 7, s.Proto(X).DataSelector(), 0x0010, mac.DataSelector()}));
}

// The MAC is told once for all clients: its IndicationOff when the count goes from 0 to 1,
// its IndicationOn when it goes from 1 to 0; every other call answers Success. The count
// wraps at 0, and ResetMac clears it. Each call returns, or enters the MAC, with
// interrupts disabled; the protocol then enables them again.
TEST_F(PathsTest, IndicationOffAndOnTellTheMacOnceForAllClients) {
  struct Step {
    const char* name;
    std::size_t who;
    EntryKind entry;  // IndicationOff or IndicationOn, or Request for ResetMac
    bool macCalled;
    uint16_t status;
    uint16_t count;
  };
  const std::vector<Step> steps = {
      {"X off", X, EntryKind::IndicationOff, true, 0x0025, 1},
      {"Y off", Y, EntryKind::IndicationOff, false, kSuccess, 2},
      {"X on", X, EntryKind::IndicationOn, false, kSuccess, 1},
      {"Y on", Y, EntryKind::IndicationOn, true, 0x0024, 0},
      {"Z on at 0", Z, EntryKind::IndicationOn, false, kSuccess, 0xFFFF},
      {"Z off back to 0", Z, EntryKind::IndicationOff, false, kSuccess, 0},
      {"X off", X, EntryKind::IndicationOff, true, 0x0025, 1},
      {"Y off", Y, EntryKind::IndicationOff, false, kSuccess, 2},
      {"ResetMac", Z, EntryKind::Request, true, 0x0042, 0},
      {"X on after the reset", X, EntryKind::IndicationOn, false, kSuccess, 0xFFFF},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    s.ClearCalls();
    ASSERT_TRUE(m.cpu().interruptFlag);
    const auto r = st.entry == EntryKind::Request ? s.Request(st.who, kResetMac, 0)
                                              : s.Proto(st.who).CallLower(m, st.entry);
    EXPECT_EQ(r.status, st.status);
    EXPECT_EQ(s.OffCount(), st.count);
    const auto calls = s.Mac().Calls();
    ASSERT_EQ(calls.size(), st.macCalled ? 1u : 0u);
    if (st.entry == EntryKind::Request) continue;
    if (st.macCalled) {
      EXPECT_EQ(calls[0].entry, st.entry);
      EXPECT_EQ(calls[0].args, FrameOf({s.Mac().DataSelector()}));
      EXPECT_FALSE(calls[0].interruptsEnabled);  // the MAC is entered with them disabled
    }
    EXPECT_FALSE(r.interruptsOnReturn);  // the protocol gets control back with them disabled
    EXPECT_TRUE(m.cpu().interruptFlag);  // and enables them again
  }

  // A protocol that had interrupts disabled keeps them so.
  m.Cli();
  EXPECT_FALSE(s.Proto(X).CallLower(m, EntryKind::IndicationOff).interruptsOnReturn);
  EXPECT_FALSE(m.cpu().interruptFlag);
  m.Sti();
}

// The interrupt flag crosses the call: an interrupt that arrives inside IndicationOff once
// the vector has disabled interrupts is held until the protocol enables them again after the
// call has returned.
TEST_F(PathsTest, AnInterruptInsideIndicationOffWaitsForTheProtocol) {
  const platform::Rec<interface::UpperDispatch> upper{s.Record().Sub(VectorRecord::upperDispatch).ptr};
  const FarPtr entry = upper.Get(m, interface::UpperDispatch::IndicationOff);
  std::vector<std::size_t> depths;
  s.Mac().OnInterrupt([&](Machine& mm) { depths.push_back(mm.CallDepth()); });
  // Where the MAC's entry is reached, counted in a first call.
  uint64_t start = m.Steps();
  m.Call(entry, s.bench.ManagerDs());
  ASSERT_EQ(s.Mac().Calls().size(), 1u);
  const uint64_t macStep = s.Mac().Calls()[0].step - start;
  m.Sti();
  s.SetOffCount(0);

  start = m.Steps();
  m.ArmInterrupt(start + macStep, s.Mac().InterruptEntry());
  EXPECT_EQ(m.Call(entry, s.bench.ManagerDs()), 0x0025);
  EXPECT_FALSE(m.cpu().interruptFlag);
  EXPECT_TRUE(m.InterruptPending());
  EXPECT_TRUE(depths.empty());
  m.Sti();
  // STI lets one more instruction run first; the interrupt arrives before the next one.
  (void)m.Read16(FarPtr{0, s.Proto(X).DataSelector()});
  EXPECT_TRUE(depths.empty());
  (void)m.Read16(FarPtr{0, s.Proto(X).DataSelector()});
  EXPECT_EQ(depths, std::vector<std::size_t>{1});  // the handler's own frame, nothing below
  EXPECT_FALSE(m.InterruptPending());
}

// ---- the upward path ------------------------------------------------------------------------

// RequestConfirm and TransmitConfirm are handed over to the client whose module ID they
// carry, with the MAC's frame as it was pushed but for targetDS, and the client's status goes
// straight back to the MAC; a failed SetPacketFilter has cleared the client's filter before
// the client hears of it. A confirmation for no client is refused and calls nobody.
TEST(VectorConfirm, AConfirmationReachesTheClientWhoseModuleIdItCarries) {
  struct Case {
    const char* name;
    EntryKind entry;
    uint16_t protocolId;
    uint16_t opcode;  // RequestConfirm only
    uint16_t status;
    int reached;  // the protocol, or -1 for none
    std::array<uint16_t, 3> filters;
  };
  const uint16_t x = BoundVector::Id(X), y = BoundVector::Id(Y), z = BoundVector::Id(Z);
  const std::vector<Case> cases = {
      {"RequestConfirm for Y", EntryKind::RequestConfirm, y, 3, kSuccess, Y, {4, 1, 2}},
      {"a failed SetPacketFilter of Y", EntryKind::RequestConfirm, y, kSetPacketFilter, kGeneralFailure, Y, {4, 0, 2}},
      {"a failed SetPacketFilter of X", EntryKind::RequestConfirm, x, kSetPacketFilter, 0x0031, X, {0, 1, 2}},
      {"SetPacketFilter confirmed", EntryKind::RequestConfirm, y, kSetPacketFilter, kSuccess, Y, {4, 1, 2}},
      {"another request failed", EntryKind::RequestConfirm, z, 3, kGeneralFailure, Z, {4, 1, 2}},
      {"RequestConfirm for a stranger", EntryKind::RequestConfirm, kStranger, kSetPacketFilter, kGeneralFailure, -1, {4, 1, 2}},
      {"TransmitConfirm for Z", EntryKind::TransmitConfirm, z, 0, 0x0013, Z, {4, 1, 2}},
      {"TransmitConfirm for X", EntryKind::TransmitConfirm, x, 0, kSuccess, X, {4, 1, 2}},
      {"TransmitConfirm for a stranger", EntryKind::TransmitConfirm, kStranger, 0, kSuccess, -1, {4, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundVector s(ScriptedMac(), ThreeProtocols());
    Machine& m = s.m;
    const std::array<uint16_t, 3> before = {4, 1, 2};
    for (std::size_t i = 0; i < 3; ++i) s.ClientOf(i).Set(m, VectorClient::packetFilter, before[i]);
    std::vector<uint16_t> filterOnArrival;
    for (std::size_t i = 0; i < 3; ++i)
      s.Proto(i).OnCall(c.entry, [&, i](Machine&, const ModuleCall&) {
        filterOnArrival.push_back(s.FilterOf(i));
        return static_cast<uint16_t>(0x0060 + i);
      });
    const uint16_t sp = m.cpu().sp;
    const uint16_t result =
        c.entry == EntryKind::RequestConfirm
            ? s.Mac().CallUpper(m, c.entry, c.protocolId, s.MacId(), uint16_t{0x0B0C}, c.status, c.opcode)
            : s.Mac().CallUpper(m, c.entry, c.protocolId, s.MacId(), uint16_t{0x0B0C}, c.status);
    EXPECT_EQ(m.cpu().sp, sp);
    EXPECT_EQ((std::array<uint16_t, 3>{s.FilterOf(X), s.FilterOf(Y), s.FilterOf(Z)}), c.filters);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(s.Proto(i).Calls().size(), static_cast<int>(i) == c.reached ? 1u : 0u) << i;
    if (c.reached < 0) {
      EXPECT_EQ(result, kInvalidParameter);
      continue;
    }
    NetworkModule& p = s.Proto(static_cast<std::size_t>(c.reached));
    EXPECT_EQ(result, 0x0060 + c.reached);
    const ModuleCall& call = p.Calls()[0];
    std::vector<uint16_t> words = {c.protocolId, s.MacId(), 0x0B0C, c.status};
    if (c.entry == EntryKind::RequestConfirm) words.push_back(c.opcode);
    words.push_back(p.DataSelector());
    EXPECT_EQ(call.args, FrameOf(words));
    EXPECT_EQ(call.frame.offset, sp - interface::ArgumentBytes(c.entry));  // the MAC's own frame
    EXPECT_EQ(filterOnArrival, std::vector<uint16_t>{c.filters[static_cast<std::size_t>(c.reached)]});
  }
}

// A received frame is offered to the clients in priority order, passing over those with
// filter 0, until one answers other than FrameNotRecognized or ForwardFrame; the MAC gets the
// last offered client's status, or GeneralFailure when none was offered. Each client offered
// it is marked for IndicationComplete; each 0 left in an indicate byte counts as one
// indication-off request; the MAC's byte is cleared when any is outstanding at the end.
// ReceiveLookahead and ReceiveChain alike.
TEST(VectorFrames, AFrameIsOfferedInPriorityOrderUntilAClientTakesIt) {
  struct Script {
    uint16_t filter;
    uint16_t answer;
    bool leavesZero = false;
  };
  struct Case {
    const char* name;
    std::array<Script, 3> clients;
    uint16_t countBefore;
    std::vector<std::size_t> offered;
    uint16_t result;
    uint16_t countAfter;
  };
  const uint16_t FNR = kFrameNotRecognized, FWD = kForwardFrame;
  const std::vector<Case> cases = {
      {"X does not recognize it, Y takes it", {{{1, FNR}, {1, kSuccess}, {1, kSuccess}}}, 0, {X, Y}, kSuccess, 0},
      {"forwarded by X and Y, not recognized by Z", {{{1, FWD}, {1, FWD}, {1, FNR}}}, 0, {X, Y, Z}, FNR, 0},
      {"only Z has a filter", {{{0, kSuccess}, {0, kSuccess}, {8, 0x0013}}}, 0, {Z}, 0x0013, 0},
      {"filter 0 is passed over in the middle", {{{1, FNR}, {0, kSuccess}, {1, FWD}}}, 0, {X, Z}, FWD, 0},
      {"no client has a filter", {{{0, FNR}, {0, FNR}, {0, FNR}}}, 0, {}, kGeneralFailure, 0},
      {"no filter, a request outstanding", {{{0, FNR}, {0, FNR}, {0, FNR}}}, 1, {}, kGeneralFailure, 1},
      {"Success from X ends it at once", {{{1, kSuccess}, {1, FNR}, {1, FNR}}}, 0, {X}, kSuccess, 0},
      {"an error status ends it too", {{{1, kInvalidParameter}, {1, kSuccess}, {1, kSuccess}}}, 0, {X},
       kInvalidParameter, 0},
      {"X asks indications off", {{{1, FNR, true}, {1, kSuccess}, {1, kSuccess}}}, 0, {X, Y}, kSuccess, 1},
      {"two ask indications off", {{{1, FNR, true}, {1, FWD, true}, {1, 0x0044}}}, 0, {X, Y, Z}, 0x0044, 2},
      {"an earlier request outstanding", {{{1, kSuccess}, {1, kSuccess}, {1, kSuccess}}}, 2, {X}, kSuccess, 2},
      {"the count wrapped is not 0", {{{1, kSuccess}, {1, kSuccess}, {1, kSuccess}}}, 0xFFFF, {X}, kSuccess, 0xFFFF},
  };
  for (const EntryKind kind : {EntryKind::ReceiveLookahead, EntryKind::ReceiveChain}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << interface::EntryName(kind) << ": " << c.name);
      BoundVector s(ScriptedMac(), ThreeProtocols());
      Machine& m = s.m;
      for (std::size_t i = 0; i < 3; ++i) {
        s.ClientOf(i).Set(m, VectorClient::packetFilter, c.clients[i].filter);
        s.Proto(i).answers().dispatch[At(kind)] = c.clients[i].answer;
        s.Proto(i).answers().leaveIndicateZero[At(kind)] = c.clients[i].leavesZero;
      }
      s.SetOffCount(c.countBefore);
      const uint16_t sp = m.cpu().sp;
      const uint16_t result = kind == EntryKind::ReceiveLookahead ? s.Lookahead() : s.Chain(0x0707);
      EXPECT_EQ(m.cpu().sp, sp);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(s.Reached(kind), c.offered);
      EXPECT_EQ(s.OffCount(), c.countAfter);
      EXPECT_EQ(s.MacIndicate(), c.countAfter != 0 ? 0x00 : 0xFF);
      for (std::size_t i = 0; i < 3; ++i) {
        const bool offered = std::find(c.offered.begin(), c.offered.end(), i) != c.offered.end();
        EXPECT_EQ(s.IndicatedOf(i), offered ? 1 : 0) << i;
        for (const ModuleCall& call : s.Proto(i).CallsOf(kind)) {
          // The MAC's arguments but indicate and targetDS: a byte of the vector's own on the
          // stack, never the MAC's, set to 0xFF before the call.
          const FarPtr own = call.Far(interface::ReceiveLookaheadFrame::indicate.offset);
          EXPECT_EQ(own.selector, m.cpu().ss);
          EXPECT_NE(own, s.Mac().IndicateByte());
          EXPECT_EQ(call.indicateByte, std::optional<uint8_t>{0xFF});
          const uint16_t third = kind == EntryKind::ReceiveLookahead ? BoundVector::kBytesAvailable : 0x0707;
          EXPECT_EQ(call.args, FrameOf({s.MacId(), BoundVector::kFrameSize, third,
                                        s.MacBuffer().selector, s.MacBuffer().offset, own.selector,
                                        own.offset, s.Proto(i).DataSelector()}));
          EXPECT_LT(own.offset, sp - interface::ReceiveLookaheadFrame::kSize);  // below the MAC's frame
        }
      }
    }
  }
}

// The vector writes the MAC's indicate byte only to clear it: with no request outstanding,
// whatever the MAC left there stays.
TEST_F(PathsTest, TheMacsIndicateByteIsWrittenOnlyToClearIt) {
  SetFilters({1, 1, 1});
  for (const uint8_t mine : {uint8_t{0x5A}, uint8_t{0x00}, uint8_t{0x01}}) {
    SCOPED_TRACE(static_cast<int>(mine));
    m.Write8(s.Mac().IndicateByte(), mine);
    EXPECT_EQ(s.Mac().CallUpper(m, EntryKind::ReceiveLookahead, s.MacId(), uint16_t{1}, uint16_t{1},
                                s.MacBuffer(), s.Mac().IndicateByte()),
              kSuccess);
    EXPECT_EQ(s.MacIndicate(), mine);
  }
}

// A client that leaves its indicate byte at 0 has asked for indications to stay off: the
// count rises and the MAC's byte is cleared; its later IndicationOn takes the count back to 0
// and reaches the MAC's IndicationOn.
TEST_F(PathsTest, AnIndicateByteLeftAtZeroIsCancelledByIndicationOn) {
  SetFilters({1, 1, 1});
  s.Proto(X).answers().dispatch[At(EntryKind::ReceiveLookahead)] = kFrameNotRecognized;
  s.Proto(X).answers().leaveIndicateZero[At(EntryKind::ReceiveLookahead)] = true;
  EXPECT_EQ(s.Lookahead(), kSuccess);
  EXPECT_EQ(s.OffCount(), 1);
  EXPECT_EQ(s.MacIndicate(), 0);
  EXPECT_EQ(s.Reached(EntryKind::ReceiveLookahead), (std::vector<std::size_t>{X, Y}));

  s.ClearCalls();
  EXPECT_EQ(s.Proto(X).CallLower(m, EntryKind::IndicationOn).status, 0x0024);
  EXPECT_EQ(s.OffCount(), 0);
  ASSERT_EQ(s.Mac().Calls().size(), 1u);
  EXPECT_EQ(s.Mac().Calls()[0].entry, EntryKind::IndicationOn);
}

// The private indicate byte belongs to the call: while X handles a frame it asks for
// indications off and the MAC indicates again; the inner fan-out sets and reads a byte of
// its own, so X's 0 in the outer byte is still there to be counted.
TEST_F(PathsTest, ANestedIndicationKeepsItsOwnIndicateByte) {
  SetFilters({1, 1, 0});
  std::vector<FarPtr> bytes;
  bool nested = false;
  s.Proto(X).OnCall(EntryKind::ReceiveLookahead, [&](Machine& mm, const ModuleCall& call) {
    const FarPtr own = call.Far(interface::ReceiveLookaheadFrame::indicate.offset);
    bytes.push_back(own);
    if (nested) return kFrameNotRecognized;  // the inner offer: X leaves its byte alone
    nested = true;
    mm.Write8(own, 0);
    EXPECT_EQ(s.Lookahead(), kSuccess);  // X, then Y, which takes it
    return kFrameNotRecognized;
  });
  EXPECT_EQ(s.Lookahead(), kSuccess);
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_NE(bytes[0], bytes[1]);
  EXPECT_EQ(s.OffCount(), 1);
  EXPECT_EQ(s.MacIndicate(), 0);
  EXPECT_EQ(s.Reached(EntryKind::ReceiveLookahead), (std::vector<std::size_t>{X, X, Y, Y}));
}

// A status reaches every client in table order, whatever its filter, and the MAC gets the
// status of the client in the last position; an interrupt status reaches only the clients
// that asked for one, each request taken away as it is delivered, and the last position's
// status only when that client was one of them.
TEST(VectorStatus, AStatusReachesEveryClientAndAnInterruptStatusThoseThatAsked) {
  struct Case {
    const char* name;
    uint16_t opcode;
    std::array<uint8_t, 3> asked;
    std::array<bool, 3> leavesZero;
    std::vector<std::size_t> reached;
    uint16_t result;
    uint16_t count;
  };
  const std::vector<Case> cases = {
      {"opcode 2 to everyone", 2, {0, 0, 0}, {}, {X, Y, Z}, 0x0013, 0},
      {"opcode 2 with requests pending", 2, {1, 0, 1}, {}, {X, Y, Z}, 0x0013, 0},
      {"an interrupt status for Y", kInterruptStatus, {0, 1, 0}, {}, {Y}, kSuccess, 0},
      {"an interrupt status for the last client", kInterruptStatus, {0, 0, 1}, {}, {Z}, 0x0013, 0},
      {"an interrupt status for X and Z", kInterruptStatus, {1, 0, 1}, {}, {X, Z}, 0x0013, 0},
      {"an interrupt status nobody asked for", kInterruptStatus, {0, 0, 0}, {}, {}, kSuccess, 0},
      {"X asks indications off", 2, {0, 0, 0}, {true, false, false}, {X, Y, Z}, 0x0013, 1},
      {"all ask indications off", 9, {0, 0, 0}, {true, true, true}, {X, Y, Z}, 0x0013, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundVector s(ScriptedMac(), ThreeProtocols());
    Machine& m = s.m;
    const std::array<uint16_t, 3> filters = {1, 0, 1};  // Y has filter 0
    for (std::size_t i = 0; i < 3; ++i) {
      s.ClientOf(i).Set(m, VectorClient::packetFilter, filters[i]);
      s.ClientOf(i).Set(m, VectorClient::interruptRequested, c.asked[i]);
      s.Proto(i).answers().dispatch[At(EntryKind::Status)] = static_cast<uint16_t>(0x0011 + i);
      s.Proto(i).answers().leaveIndicateZero[At(EntryKind::Status)] = c.leavesZero[i];
    }
    const uint16_t sp = m.cpu().sp;
    EXPECT_EQ(s.StatusIndication(c.opcode, 0x0055), c.result);
    EXPECT_EQ(m.cpu().sp, sp);
    EXPECT_EQ(s.Reached(EntryKind::Status), c.reached);
    EXPECT_EQ(s.OffCount(), c.count);
    EXPECT_EQ(s.MacIndicate(), c.count != 0 ? 0 : 0xFF);
    for (std::size_t i = 0; i < 3; ++i) {
      const bool reached = std::find(c.reached.begin(), c.reached.end(), i) != c.reached.end();
      EXPECT_EQ(s.IndicatedOf(i), reached ? 1 : 0) << i;
      // An interrupt status takes the request away; any other status leaves it.
      EXPECT_EQ(s.InterruptRequestedOf(i), c.opcode == kInterruptStatus ? 0 : c.asked[i]) << i;
      for (const ModuleCall& call : s.Proto(i).CallsOf(EntryKind::Status)) {
        const FarPtr own = call.Far(interface::StatusFrame::indicate.offset);
        EXPECT_EQ(own.selector, m.cpu().ss);
        EXPECT_EQ(call.indicateByte, std::optional<uint8_t>{0xFF});
        EXPECT_EQ(call.args, FrameOf({s.MacId(), 0x0055, own.selector, own.offset, c.opcode,
                                      s.Proto(i).DataSelector()}));
      }
    }
  }
}

// IndicationComplete reaches exactly the clients given an indication since their last one,
// and those that asked for an interrupt status; it takes both flags away and answers Success
// whatever the clients answer.
TEST_F(PathsTest, IndicationCompleteReachesOnlyTheClientsGivenAnIndication) {
  SetFilters({1, 1, 1});
  s.Proto(X).answers().dispatch[At(EntryKind::ReceiveLookahead)] = kFrameNotRecognized;
  for (std::size_t i = 0; i < 3; ++i)
    s.Proto(i).answers().dispatch[At(EntryKind::IndicationComplete)] = static_cast<uint16_t>(0x44 + i);
  EXPECT_EQ(s.Lookahead(), kSuccess);
  EXPECT_EQ(s.IndicationComplete(), kSuccess);
  EXPECT_EQ(s.Reached(EntryKind::IndicationComplete), (std::vector<std::size_t>{X, Y}));
  for (const std::size_t i : {X, Y})
    EXPECT_EQ(s.Proto(i).CallsOf(EntryKind::IndicationComplete)[0].args,
              FrameOf({s.MacId(), s.Proto(i).DataSelector()}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.ClientOf(i).Get(m, VectorClient::flagsWord), 0);
  s.ClearCalls();
  EXPECT_EQ(s.IndicationComplete(), kSuccess);
  EXPECT_TRUE(s.Reached(EntryKind::IndicationComplete).empty());
}

// Y asks for an interrupt status: the interrupt status reaches Y alone and marks it, and the
// IndicationComplete after it reaches Y. An IndicationComplete that comes first reaches Y and
// takes its request away, so that the interrupt status then reaches nobody.
TEST_F(PathsTest, AnInterruptRequestEndsWithItsStatusOrWithIndicationComplete) {
  s.Request(Y, kRequestInterrupt, 0);
  EXPECT_EQ(s.InterruptRequestedOf(Y), 1);
  EXPECT_EQ(s.StatusIndication(kInterruptStatus), kSuccess);
  EXPECT_EQ(s.Reached(EntryKind::Status), std::vector<std::size_t>{Y});
  EXPECT_EQ(s.InterruptRequestedOf(Y), 0);
  EXPECT_EQ(s.IndicatedOf(Y), 1);
  EXPECT_EQ(s.IndicationComplete(), kSuccess);
  EXPECT_EQ(s.Reached(EntryKind::IndicationComplete), std::vector<std::size_t>{Y});

  s.ClearCalls();
  s.Request(Y, kRequestInterrupt, 0);
  EXPECT_EQ(s.IndicationComplete(), kSuccess);
  EXPECT_EQ(s.Reached(EntryKind::IndicationComplete), std::vector<std::size_t>{Y});
  EXPECT_EQ(s.InterruptRequestedOf(Y), 0);
  EXPECT_EQ(s.StatusIndication(kInterruptStatus), kSuccess);
  EXPECT_TRUE(s.Reached(EntryKind::Status).empty());
}

// A vector whose MAC bound to it before any protocol did calls nobody from any entry.
TEST(VectorWithoutClients, CallsNobody) {
  BoundVector s(ScriptedMac(), {BindingProtocol("XANTHE", 1)}, 0);
  Machine& m = s.m;
  EXPECT_EQ(s.Mac().CallUpper(m, EntryKind::RequestConfirm, BoundVector::Id(X), s.MacId(), uint16_t{1},
                              uint16_t{0}, uint16_t{3}),
            kInvalidParameter);
  EXPECT_EQ(s.Mac().CallUpper(m, EntryKind::TransmitConfirm, BoundVector::Id(X), s.MacId(), uint16_t{1},
                              uint16_t{0}),
            kInvalidParameter);
  EXPECT_EQ(s.Lookahead(), kGeneralFailure);
  EXPECT_EQ(s.Chain(), kGeneralFailure);
  EXPECT_EQ(s.StatusIndication(2), kSuccess);
  EXPECT_EQ(s.StatusIndication(kInterruptStatus), kSuccess);
  EXPECT_EQ(s.IndicationComplete(), kSuccess);
  EXPECT_EQ(s.MacIndicate(), 0xFF);
  EXPECT_TRUE(s.Proto(X).Calls().empty());
}

}  // namespace
}  // namespace quillor
