// The trace of the calls between modules, watched on a vector stack: who called whom with
// which arguments and what came back, hand-overs, interrupts and the calls made in them,
// calls a fault unwound; and a traced run takes exactly the steps of one that is not.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "play/trace.h"
#include "support/bound_vector.h"

namespace quillor {
namespace {

using bench::CallTrace;
using bench::Party;
using bench::TracedCall;
using interface::EntryKind;
using testing::BindingProtocol;
using testing::BoundVector;

constexpr Party kMac{Party::Kind::Module, 0};
constexpr Party kVector{Party::Kind::Vector, 0};
constexpr Party Proto(uint16_t i) { return Party{Party::Kind::Module, static_cast<uint16_t>(i + 1)}; }

struct TracedBoundVector {
  BoundVector s{modules::Mac("KESTREL"), {BindingProtocol("TALLOW", 2), BindingProtocol("OSPREY", 4)}};
  CallTrace trace{s.m, s.bench.ManagerCs(), [this](uint16_t cs) -> std::optional<uint16_t> {
                    for (std::size_t i = 0; i < s.bench.modules.size(); ++i)
                      if (s.bench.modules[i]->CodeSelector() == cs) return static_cast<uint16_t>(i);
                    return std::nullopt;
                  }};
  [[nodiscard]] const std::vector<TracedCall>& calls() const { return trace.calls(); }
};

TEST(CallTrace, NamesTheCallerTheCalleeTheArgumentsAndTheResult) {
  TracedBoundVector t;
  t.s.Mac().answers().dispatch[static_cast<std::size_t>(EntryKind::Request)] = 2;
  t.s.SetFilter(0, 0x0004);
  ASSERT_EQ(t.calls().size(), 2u);
  const TracedCall& down = t.calls()[0];
  EXPECT_EQ(down.from, Proto(0));
  EXPECT_EQ(down.to, kVector);
  EXPECT_EQ(down.entry, "Request");
  EXPECT_EQ(down.opcodeName, "SetPacketFilter");
  EXPECT_EQ(down.Word("protocolId"), BoundVector::Id(0));
  EXPECT_EQ(down.Word("param1"), 0x0004);
  EXPECT_EQ(down.Word("targetDS"), t.s.bench.ManagerDs());
  ASSERT_NE(down.Arg("param2"), nullptr);
  EXPECT_TRUE(down.Arg("param2")->far);
  EXPECT_EQ(down.result, 2);
  EXPECT_TRUE(down.interruptsEnabled);
  EXPECT_EQ(down.depth, 0u);
  // The vector's own call to the MAC, inside the protocol's.
  const TracedCall& mac = t.calls()[1];
  EXPECT_EQ(mac.from, kVector);
  EXPECT_EQ(mac.to, kMac);
  EXPECT_FALSE(mac.handOver);
  EXPECT_EQ(mac.parent, std::optional<std::size_t>{0});
  EXPECT_EQ(mac.depth, 1u);
  EXPECT_EQ(mac.Word("targetDS"), t.s.Mac().DataSelector());
}

TEST(CallTrace, AHandOverIsACallOfItsOwnWithTheResultTheFrameReturned) {
  TracedBoundVector t;
  t.s.Mac().answers().dispatch[static_cast<std::size_t>(EntryKind::Request)] = 0x42;
  EXPECT_EQ(t.s.Request(1, 5, 0x1234).status, 0x42);
  ASSERT_EQ(t.calls().size(), 2u);
  EXPECT_EQ(t.calls()[0].result, 0x42);
  const TracedCall& passed = t.calls()[1];
  EXPECT_TRUE(passed.handOver);
  EXPECT_EQ(passed.from, kVector);
  EXPECT_EQ(passed.to, kMac);
  EXPECT_EQ(passed.result, 0x42);
  EXPECT_EQ(passed.depth, 0u);  // it continues the protocol's call at its place
  EXPECT_EQ(passed.Word("param1"), 0x1234);
  EXPECT_EQ(passed.Word("targetDS"), t.s.Mac().DataSelector());
}

TEST(CallTrace, AnInterruptAndTheCallsMadeInItAreMarked) {
  TracedBoundVector t;
  t.s.SetFilter(0, 1);
  t.s.Mac().OnInterrupt([&](platform::Machine&) { t.s.Lookahead(); });
  const std::size_t before = t.calls().size();
  // The frame arrives before the fourth step of OSPREY's ReceiveRelease.
  t.s.m.ArmInterrupt(t.s.m.Steps() + 4, t.s.Mac().InterruptEntry());
  t.s.Proto(1).CallLower(t.s.m, EntryKind::ReceiveRelease, uint16_t{3});
  t.s.m.DisarmInterrupt();
  std::vector<std::string> seen;
  for (std::size_t i = before; i < t.calls().size(); ++i) {
    const TracedCall& c = t.calls()[i];
    seen.push_back(c.entry + (c.interrupt ? " interrupt" : "") + (c.inInterrupt ? " in" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Interrupt interrupt", "ReceiveLookahead in",
                                            "ReceiveLookahead in", "ReceiveRelease",
                                            "ReceiveRelease"}));
  const TracedCall& irq = t.calls()[before];
  EXPECT_EQ(irq.to, kMac);
  EXPECT_FALSE(irq.interruptsEnabled);
  EXPECT_FALSE(irq.result.has_value());
  EXPECT_EQ(t.calls()[before + 2].indicateLeft, 0xFF);  // the client's private byte
}

TEST(CallTrace, ACallAFaultEndedIsMarkedUnwound) {
  TracedBoundVector t;
  t.s.Proto(0).OnCall(EntryKind::ReceiveLookahead, [](platform::Machine& m, const modules::ModuleCall&) {
    return m.Read16(platform::FarPtr{0, 0});  // a null selector
  });
  t.s.SetFilter(0, 1);
  EXPECT_THROW(t.s.Lookahead(), platform::ProtectionFault);
  const std::size_t n = t.calls().size();
  ASSERT_GE(n, 2u);
  EXPECT_TRUE(t.calls()[n - 1].unwound);
  EXPECT_TRUE(t.calls()[n - 2].unwound);
  EXPECT_FALSE(t.calls()[n - 1].result.has_value());
  // The trace goes on with the next call.
  t.s.IndicationComplete();
  EXPECT_EQ(t.calls()[n].entry, "IndicationComplete");
  EXPECT_EQ(t.calls()[n].depth, 0u);
  EXPECT_FALSE(t.calls()[n].unwound);
}

// The trace looks at memory without steps: the same calls take the same steps traced or not.
TEST(CallTrace, TakesNoStep) {
  auto stepsOf = [](BoundVector& s) {
    s.SetFilter(0, 1);
    s.SetFilter(1, 4);
    const uint64_t before = s.m.Steps();
    s.Lookahead();
    s.StatusIndication(2);
    s.IndicationComplete();
    s.Request(1, 5, 0);
    return s.m.Steps() - before;
  };
  BoundVector plain{modules::Mac("KESTREL"), {BindingProtocol("TALLOW", 2), BindingProtocol("OSPREY", 4)}};
  TracedBoundVector traced;
  EXPECT_EQ(stepsOf(plain), stepsOf(traced.s));
  EXPECT_FALSE(traced.calls().empty());
}

}  // namespace
}  // namespace quillor
