// The verifier of the module contract: each rule caught by the scenario that breaks it
// (tests/play/contract/RULE.bad.json) and silent on its twin that keeps it (RULE.good.json),
// the modules' own code given as a module library gives it (the kit's hooks); the shipped
// scenarios kept; the rule list of --no-warn; a trap named with the module and entry it
// struck in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "play/play.h"
#include "play/verifier.h"
#include "plover.h"
#include "scenario/scenario.h"
#include "support/played_scenarios.h"

namespace quillor {
namespace {

using bench::ContractRule;
using bench::Played;
using interface::EntryKind;
using modules::ModuleCall;
using modules::NetworkModule;
using platform::FarPtr;
using platform::Machine;
using Modules = std::span<const std::unique_ptr<NetworkModule>>;
using Behave = std::function<void(Modules)>;

bench::Scenario ContractScenario(const std::string& file) {
  const auto path = std::filesystem::path(QUILLOR_SOURCE_DIR) / "tests" / "play" / "contract" / file;
  return bench::ParseScenario(testing::ReadHostFile(path));
}

Played PlayContract(const std::string& file, const Behave& behave) {
  bench::PlayOptions o;
  o.behave = behave;
  return testing::PlayOnExample(ContractScenario(file), o);
}

std::string Lines(const Played& p) {
  std::string out;
  for (const bench::ContractWarning& w : p.warnings) out += bench::FormatContractWarning(p, w) + "\n";
  return out;
}

// The module's code of the hooks: TALLOW is module 1 of every contract scenario.
constexpr std::size_t kTallow = 1;
constexpr uint16_t kIndicateAt = interface::ReceiveLookaheadFrame::indicate.offset;

// TALLOW calls KESTREL's Request from its InitiateBind, before or after it binds.
Behave RequestWhileBinding(bool bindFirst) {
  return [bindFirst](Modules mods) {
    NetworkModule& t = *mods[kTallow];
    t.OnCall(EntryKind::SystemRequest, [&t, bindFirst](Machine& m, const ModuleCall& call) {
      if (call.Word(interface::SystemRequestFrame::opcode.offset) != interface::system_request::kInitiateBind)
        return t.OwnAnswer(m, call);
      uint16_t status = 0;
      if (bindFirst) status = t.OwnAnswer(m, call);
      // Its lower table is the one it was told of, bound or not.
      m.WriteFar(t.Data().Addr(modules::ModuleData::lowerTable),
                 call.Far(interface::SystemRequestFrame::param2.offset));
      (void)t.CallLower(m, EntryKind::Request, uint16_t{2}, uint16_t{1}, uint16_t{1}, FarPtr{},
                        interface::request::kSetPacketFilter);
      if (!bindFirst) status = t.OwnAnswer(m, call);
      return status;
    });
  };
}

// KESTREL's table of the module above it names TALLOW, which bound to MARLIN.
Behave UpperNeverBound() {
  return [](Modules mods) {
    NetworkModule& t = *mods[2];
    NetworkModule& kestrel = *mods[0];
    t.OnCall(EntryKind::SystemRequest, [&t, &kestrel](Machine& m, const ModuleCall& call) {
      const uint16_t status = t.OwnAnswer(m, call);
      m.WriteFar(kestrel.Data().Addr(modules::ModuleData::upperTable), t.Characteristics());
      return status;
    });
  };
}

// TALLOW's ReceiveLookahead writes `value` into its indicate byte.
Behave LeaveIndicate(uint8_t value) {
  return [value](Modules mods) {
    NetworkModule& t = *mods[kTallow];
    t.OnCall(EntryKind::ReceiveLookahead, [&t, value](Machine& m, const ModuleCall& call) {
      m.Write8(call.Far(kIndicateAt), value);
      return t.OwnAnswer(m, call);
    });
  };
}

// TALLOW keeps the byte lent with a frame (or a status) and writes 0 into it later, in its
// IndicationComplete (late), or writes it only within the call that lent it.
Behave KeepIndicate(bool late, EntryKind with = EntryKind::ReceiveLookahead) {
  return [late, with](Modules mods) {
    NetworkModule& t = *mods[kTallow];
    auto kept = std::make_shared<FarPtr>();
    t.OnCall(with, [&t, kept, late](Machine& m, const ModuleCall& call) {
      *kept = call.Far(*interface::IndicateOffset(call.entry));
      if (!late) m.Write8(*kept, 0xFF);
      return t.OwnAnswer(m, call);
    });
    t.OnCall(EntryKind::IndicationComplete, [&t, kept, late](Machine& m, const ModuleCall& call) {
      if (late) m.Write8(*kept, 0);
      return t.OwnAnswer(m, call);
    });
  };
}

// TALLOW's Status sends KESTREL a Request whose param2 names 6 bytes of its own (an
// address); KESTREL keeps the pointer and reads the address in its next Request (late), or
// reads it while the Request that lent it lasts.
Behave KeepAddress(bool late) {
  return [late](Modules mods) {
    NetworkModule& t = *mods[kTallow];
    NetworkModule& k = *mods[0];
    t.OnCall(EntryKind::Status, [&t](Machine& m, const ModuleCall& call) {
      const uint16_t id = t.Table().Get(m, interface::ModuleCharacteristics::moduleId);
      (void)t.CallLower(m, EntryKind::Request, id, uint16_t{1}, uint16_t{0}, t.FailingModulesBuffer(), uint16_t{20});
      return t.OwnAnswer(m, call);
    });
    auto kept = std::make_shared<FarPtr>();
    k.OnCall(EntryKind::Request, [&k, kept, late](Machine& m, const ModuleCall& call) {
      const FarPtr address = call.Far(interface::RequestFrame::param2.offset);
      uint8_t bytes[6];
      if (!address.IsNull()) *kept = address;
      if (!address.IsNull() && !late) m.ReadBlock(address, bytes, 6);
      if (address.IsNull() && late && !kept->IsNull()) m.ReadBlock(*kept, bytes, 6);
      return k.OwnAnswer(m, call);
    });
  };
}

// TALLOW keeps the lookahead buffer of a frame and reads it in its IndicationComplete.
Behave KeepLookahead() {
  return [](Modules mods) {
    NetworkModule& t = *mods[kTallow];
    auto kept = std::make_shared<FarPtr>();
    t.OnCall(EntryKind::ReceiveLookahead, [&t, kept](Machine& m, const ModuleCall& call) {
      *kept = call.Far(interface::ReceiveLookaheadFrame::buffer.offset);
      return t.OwnAnswer(m, call);
    });
    t.OnCall(EntryKind::IndicationComplete, [&t, kept](Machine& m, const ModuleCall& call) {
      (void)m.Read32(*kept + 20);
      return t.OwnAnswer(m, call);
    });
  };
}

// TALLOW's ReceiveLookahead asks the manager for the next MAC.
Behave RequestFromLookahead() {
  return [](Modules mods) {
    NetworkModule& t = *mods[kTallow];
    t.OnCall(EntryKind::ReceiveLookahead, [&t](Machine& m, const ModuleCall& call) {
      (void)t.SendRequest(m, interface::opcode::kGetNextMac);
      return t.OwnAnswer(m, call);
    });
  };
}

struct ContractCase {
  ContractRule rule;
  const char* bad;
  Behave badCode;
  const char* good;  // none: the rule's other case shares a twin
  Behave goodCode;
};

std::vector<ContractCase> Cases() {
  return {
      {ContractRule::IndicationOn, "indication-on.bad.json", {}, "indication-on.good.json", {}},
      {ContractRule::IndicationsLeftOff, "indications-left-off.bad.json", {}, "indications-left-off.good.json", {}},
      {ContractRule::IndicatingWhileOff, "indicating-while-off.bad.json", {}, "indicating-while-off.good.json", {}},
      {ContractRule::IndicatingWhileOff, "indicating-while-off-vector.bad.json", {},
       "indicating-while-off-vector.good.json", {}},
      {ContractRule::IndicationComplete, "indication-complete.bad.json", {}, "indication-complete.good.json", {}},
      {ContractRule::Confirmation, "confirmation.bad.json", {}, "confirmation.good.json", {}},
      {ContractRule::ProtocolId, "protocol-id.bad.json", {}, "protocol-id.good.json", {}},
      {ContractRule::UnboundCall, "unbound-call.bad.json", RequestWhileBinding(false), "unbound-call.good.json",
       RequestWhileBinding(true)},
      {ContractRule::UnboundCall, "unbound-call-upper.bad.json", UpperNeverBound(), nullptr, {}},
      {ContractRule::BindTwice, "bind-twice.bad.json", {}, "bind-twice.good.json", {}},
      {ContractRule::IndicateByte, "indicate-byte.bad.json", LeaveIndicate(0x7F), "indicate-byte.good.json",
       LeaveIndicate(0)},
      {ContractRule::IndicateLate, "indicate-late.bad.json", KeepIndicate(true), "indicate-late.good.json",
       KeepIndicate(false)},
      {ContractRule::IndicateLate, "indicate-late-vector.bad.json", KeepIndicate(true, EntryKind::Status),
       "indicate-late-vector.good.json", KeepIndicate(false, EntryKind::Status)},
      {ContractRule::UseAfterReturn, "use-after-return.bad.json", KeepAddress(true), "use-after-return.good.json",
       KeepAddress(false)},
      {ContractRule::UseAfterReturn, "use-after-return-lookahead.bad.json", KeepLookahead(), nullptr, {}},
      {ContractRule::TaskTime, "task-time.bad.json", RequestFromLookahead(), "task-time.good.json",
       RequestFromLookahead()},
  };
}

TEST(Contract, EachRuleIsCaughtByItsScenarioAndSilentOnItsTwin) {
  std::vector<bool> covered(bench::kContractRuleCount);
  for (const ContractCase& c : Cases()) {
    const std::string name(bench::InfoOf(c.rule).name);
    SCOPED_TRACE(c.bad);
    const Played bad = PlayContract(c.bad, c.badCode);
    ASSERT_TRUE(bad.Clean()) << (bad.trap ? *bad.trap : "a step was not played");
    ASSERT_TRUE(bad.verified);
    ASSERT_FALSE(bad.warnings.empty());
    for (const bench::ContractWarning& w : bad.warnings) {
      EXPECT_EQ(w.rule, c.rule) << Lines(bad);
      const std::string line = bench::FormatContractWarning(bad, w);
      EXPECT_TRUE(line.starts_with("steps[" + std::to_string(w.at.step) + "] call ")) << line;
      EXPECT_TRUE(line.ends_with(" [" + name + "]")) << line;
    }
    // Silenced, the rule says nothing.
    bench::PlayOptions quiet;
    quiet.behave = c.badCode;
    quiet.verify = bench::ContractRuleSet::All().Without(bench::ContractRuleSet::Of(c.rule));
    EXPECT_TRUE(testing::PlayOnExample(ContractScenario(c.bad), quiet).warnings.empty());
    covered[static_cast<std::size_t>(c.rule)] = true;
    if (!c.good) continue;
    SCOPED_TRACE(c.good);
    const Played good = PlayContract(c.good, c.goodCode);
    ASSERT_TRUE(good.Clean());
    EXPECT_TRUE(good.warnings.empty()) << Lines(good);
  }
  for (std::size_t r = 0; r < covered.size(); ++r) EXPECT_TRUE(covered[r]) << bench::ContractRules()[r].name;
}

// The warning names the call and the earlier one it conflicts with.
TEST(Contract, IndicationOnOnceTooOftenIsNamedAtThatCall) {
  const Played p = PlayContract("indication-on.bad.json", {});
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_EQ(bench::FormatContractWarning(p, p.warnings[0]),
            "steps[10] call 1 TALLOW -> VECTOR#0 IndicationOn: warning: TALLOW has no indication-off "
            "request outstanding at VECTOR#0; the count of requests would pass below 0; the IndicationOn "
            "that cancelled the last at steps[8] call 1 (TALLOW -> VECTOR#0 IndicationOn) [indication-on]");
  EXPECT_EQ(p.state.vectors.at(0).indicationOffCount, 0xFFFF);
  // Off, the verifier watches nothing and says nothing.
  bench::PlayOptions off;
  off.verify.reset();
  const Played quiet = testing::PlayOnExample(ContractScenario("indication-on.bad.json"), off);
  EXPECT_FALSE(quiet.verified);
  EXPECT_TRUE(quiet.warnings.empty());
  EXPECT_TRUE(quiet.watch.arrived.empty());
  EXPECT_EQ(quiet.trace.size(), p.trace.size());
}

TEST(Contract, TheShippedScenariosKeepIt) {
  for (const char* name :
       {"shared-adapter", "three-levels", "bind-failure", "equal-flags", "interrupt-in-indication-off"}) {
    SCOPED_TRACE(name);
    const Played p = testing::PlayOnExample(testing::ShippedScenario(name));
    EXPECT_TRUE(p.verified);
    EXPECT_TRUE(p.warnings.empty()) << Lines(p);
  }
}

// The external module, PLOVER, with its own code on the bench: two protocols share it
// through a vector, set their filters, transmit and are offered a frame.
TEST(Contract, TheExternalModuleKeepsIt) {
  const bench::Scenario s = bench::ParseScenario(R"({"modules": [
      {"name": "PLOVER", "level": 1},
      {"name": "TALLOW", "level": 2, "bindings": ["PLOVER"], "interfaceFlags": 2},
      {"name": "OSPREY", "level": 2, "bindings": ["PLOVER"], "interfaceFlags": 4}],
    "steps": [{"register": "PLOVER"}, {"register": "TALLOW"}, {"register": "OSPREY"},
      {"bindAndStart": "OSPREY"},
      {"request": "TALLOW", "opcode": 7, "param1": 1}, {"request": "OSPREY", "opcode": 7, "param1": 4},
      {"transmitChain": "TALLOW", "handle": 1}, {"receiveLookahead": "PLOVER"},
      {"indicationComplete": "PLOVER"}]})");
  std::unique_ptr<plover::Plover> code;
  bench::PlayOptions o;
  o.behave = [&code](Modules mods) {
    code = std::make_unique<plover::Plover>();
    code->Attach(*mods[0]);
  };
  const Played p = testing::PlayOnExample(s, o);
  ASSERT_TRUE(p.Clean());
  EXPECT_EQ(code->bindsAccepted(), 1);
  EXPECT_EQ(code->filters(), (std::vector<uint16_t>{1, 5}));
  EXPECT_TRUE(p.verified);
  EXPECT_TRUE(p.warnings.empty()) << Lines(p);
}

TEST(Contract, RuleListsNameKnownRules) {
  const bench::ContractRuleList two = bench::ParseContractRuleList("indication-on,bind-twice");
  ASSERT_TRUE(two.Ok());
  EXPECT_EQ(two.rules, bench::ContractRuleSet::Of(ContractRule::IndicationOn) |
                           bench::ContractRuleSet::Of(ContractRule::BindTwice));
  EXPECT_EQ(bench::ParseContractRuleList("all").rules, bench::ContractRuleSet::All());
  const bench::ContractRuleList unknown = bench::ParseContractRuleList("indication-on,nope");
  EXPECT_FALSE(unknown.Ok());
  EXPECT_TRUE(unknown.error.starts_with("unknown warning \"nope\"; known: all, indication-on, ")) << unknown.error;
  EXPECT_FALSE(bench::ParseContractRuleList("indication-on,").Ok());
  for (const bench::ContractRuleInfo& r : bench::ContractRules())
    EXPECT_EQ(bench::FindContractRule(r.name), r.rule);
}

// A use after return names the access, the memory and the call that lent it.
TEST(Contract, AUseAfterReturnNamesTheAccessAndTheLoan) {
  const Played p = PlayContract("use-after-return.bad.json", KeepAddress(true));
  ASSERT_EQ(p.warnings.size(), 1u) << Lines(p);
  EXPECT_EQ(bench::FormatContractWarning(p, p.warnings[0]),
            "steps[5] call 2 VECTOR#0 -> KESTREL Request: warning: KESTREL read 6 bytes at 00A8:0107, in the "
            "param2 lent it (1 byte at 00A8:0107), after the call that lent it returned; the call that lent it at "
            "steps[4] call 4 (VECTOR#0 -> KESTREL Request) [use-after-return]");
  // Behind a vector, the indicate byte lent with a status lies in the vector's frame, and the
  // write lands there long after.
  const Played late = PlayContract("indicate-late-vector.bad.json", KeepIndicate(true, EntryKind::Status));
  ASSERT_EQ(late.warnings.size(), 1u) << Lines(late);
  EXPECT_EQ(bench::FormatContractWarning(late, late.warnings[0]),
            "steps[5] call 2 VECTOR#0 -> TALLOW IndicationComplete: warning: TALLOW wrote 1 byte at 0070:1FEC, "
            "the indicate byte lent it, after the call that lent it returned; the call that lent it at steps[4] "
            "call 2 (VECTOR#0 -> TALLOW Status) [indicate-late]");
}

// What the bench's steps lend is memory of the acting module's own, of the size the step
// says: a MAC's lookahead and its chain's descriptor naming a frame, a protocol's descriptor
// naming its buffer for TransmitChain and TransferData; the callee may use all of it while
// the call lasts.
TEST(Contract, TheBenchsStepsLendRealMemoryOfTheActingModule) {
  const bench::Scenario s = bench::ParseScenario(R"({"modules": [
      {"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2, "bindings": ["KESTREL"]}],
    "steps": [{"register": "KESTREL"}, {"register": "TALLOW"}, {"bindAndStart": "TALLOW"},
      {"receiveLookahead": "KESTREL", "bytesAvailable": 24}, {"receiveChain": "KESTREL", "frameSize": 100},
      {"transmitChain": "TALLOW", "frameSize": 50}, {"transferData": "TALLOW", "length": 40}]})");
  struct Seen {
    uint16_t owner = 0;  // the data segment the memory lies in
    uint16_t length = 0;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  bench::PlayOptions o;
  o.behave = [seen](Modules mods) {
    NetworkModule& k = *mods[0];
    NetworkModule& t = *mods[kTallow];
    // The buffers a descriptor names, read to their last byte.
    auto described = [seen](Machine& m, FarPtr d) {
      const platform::Rec<interface::BufferDescriptor> desc{d};
      ASSERT_EQ(desc.Get(m, interface::BufferDescriptor::count), 1);
      const auto e = desc.Elem(interface::BufferDescriptor::buffers, 0);
      const uint16_t length = e.Get(m, interface::BufferEntry::length);
      const FarPtr buffer = e.Get(m, interface::BufferEntry::pointer);
      (void)m.Read8(buffer + (length - 1u));
      seen->push_back({buffer.selector, length});
    };
    t.OnCall(EntryKind::ReceiveLookahead, [&t, seen](Machine& m, const ModuleCall& call) {
      const FarPtr buffer = call.Far(interface::ReceiveLookaheadFrame::buffer.offset);
      const uint16_t bytes = call.Word(interface::ReceiveLookaheadFrame::bytesAvailable.offset);
      (void)m.Read8(buffer + (bytes - 1u));
      seen->push_back({buffer.selector, bytes});
      return t.OwnAnswer(m, call);
    });
    t.OnCall(EntryKind::ReceiveChain, [&t, described](Machine& m, const ModuleCall& call) {
      described(m, call.Far(interface::ReceiveChainFrame::bufferDescriptor.offset));
      return t.OwnAnswer(m, call);
    });
    k.OnCall(EntryKind::TransmitChain, [&k, described](Machine& m, const ModuleCall& call) {
      described(m, call.Far(interface::TransmitChainFrame::bufferDescriptor.offset));
      return k.OwnAnswer(m, call);
    });
    k.OnCall(EntryKind::TransferData, [&k, described](Machine& m, const ModuleCall& call) {
      described(m, call.Far(interface::TransferDataFrame::bufferDescriptor.offset));
      return k.OwnAnswer(m, call);
    });
  };
  const Played p = testing::PlayOnExample(s, o);
  ASSERT_TRUE(p.Clean()) << (p.trap ? *p.trap : "");
  EXPECT_TRUE(p.warnings.empty()) << Lines(p);
  const auto toKestrel = std::find_if(p.trace.begin(), p.trace.end(), [](const bench::TracedCall& c) {
    return c.kind && c.to == bench::Party{bench::Party::Kind::Module, 0};
  });
  ASSERT_NE(toKestrel, p.trace.end());
  const uint16_t kestrel = toKestrel->Word("targetDS").value_or(0);
  ASSERT_EQ(seen->size(), 4u);
  const std::vector<uint16_t> lengths = {24, 100, 50, 40};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*seen)[i].length, lengths[i]);
    EXPECT_EQ((*seen)[i].owner == kestrel, i < 2) << i;
  }
}

// A MAC with interrupt handling of its own handles the scenario's interrupt steps with it,
// and keeps it after them; an interrupt it arms itself that arrives where no module's code
// runs (the bench's own, before the MAC's next step) is traced from the MAC, not from no one.
TEST(Contract, AMacsOwnInterruptHandlingHandlesTheScenariosInterrupts) {
  const bench::Scenario s = bench::ParseScenario(R"({"modules": [
      {"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2, "bindings": ["KESTREL"]}],
    "steps": [{"register": "KESTREL"}, {"register": "TALLOW"}, {"bindAndStart": "TALLOW"},
      {"interrupt": {"receiveLookahead": "KESTREL"}, "during": 4, "beforeStep": 3},
      {"request": "TALLOW", "opcode": 1},
      {"request": "TALLOW", "opcode": 2, "note": "KESTREL arms an interrupt of its own"},
      {"receiveLookahead": "KESTREL"}]})");
  auto handled = std::make_shared<int>(0);
  auto after = std::make_shared<uint64_t>(0);
  bench::PlayOptions o;
  o.behave = [handled, after](Modules mods) {
    NetworkModule& k = *mods[0];
    k.OnInterrupt([&k, handled](Machine& m) {
      ++*handled;
      m.Write8(k.IndicateByte(3), 0xFF);
      (void)k.CallUpper(m, EntryKind::Status, uint16_t{1}, uint16_t{0}, k.IndicateByte(3), uint16_t{2});
    });
    k.OnCall(EntryKind::Request, [&k, after](Machine& m, const ModuleCall& call) {
      if (call.Word(interface::RequestFrame::opcode.offset) == 2) m.ArmInterrupt(m.Steps() + *after, k.InterruptEntry());
      return k.OwnAnswer(m, call);
    });
  };
  bool outside = false;
  for (*after = 1; *after < 40 && !outside; ++*after) {
    *handled = 0;
    const Played p = testing::PlayOnExample(s, o);
    ASSERT_TRUE(p.Clean()) << (p.trap ? *p.trap : "");
    EXPECT_TRUE(p.warnings.empty()) << Lines(p);
    // The scenario's interrupt, handled by KESTREL's own code: a status, no frame.
    ASSERT_EQ(p.results[3].delivered, true);
    ASSERT_GE(*handled, 1);
    const auto in4 = std::find_if(p.trace.begin(), p.trace.end(), [](const bench::TracedCall& c) {
      return c.step == 4 && c.from.kind == bench::Party::Kind::Module && c.from.index == 0;
    });
    ASSERT_NE(in4, p.trace.end());
    EXPECT_EQ(in4->entry, "Status");
    for (const bench::TracedCall& c : p.trace)
      if (c.interrupt && !c.parent && c.step == 6) {
        outside = true;
        EXPECT_EQ(*handled, 2);
        EXPECT_EQ(p.Name(c.from), "KESTREL");
        EXPECT_EQ(p.Name(c.to), "KESTREL");
      }
  }
  EXPECT_TRUE(outside) << "no k made the interrupt arrive outside every call";
}

// A fault of the machine stays a trap, named with the module and the entry it struck in.
TEST(Contract, ATrapNamesTheModuleAndEntry) {
  const Played p = PlayContract("indicate-byte.bad.json", [](Modules mods) {
    NetworkModule& t = *mods[kTallow];
    t.OnCall(EntryKind::ReceiveLookahead, [](Machine& m, const ModuleCall& call) {
      return m.Read16(FarPtr{0xFFF0, call.targetDS});  // beyond its data segment
    });
  });
  ASSERT_TRUE(p.trap.has_value());
  EXPECT_EQ(bench::TrapPlaceText(p), "in TALLOW's ReceiveLookahead (steps[3] call 1, called by KESTREL)");
}

}  // namespace
}  // namespace quillor
