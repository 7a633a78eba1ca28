// Five faults planted one at a time in modules of a module library (tests/bench/libraries/
// planted.h), each found by the bench with its step and call: a MAC that keeps the address a
// Request lent it, a protocol behind a vector that keeps its indicate byte, one that leaves
// its indications off, a MAC that confirms twice, a protocol that turns its indications on
// twice. The test program compiles the same sources in without the faults, as an author's
// test of the modules on a stack of one's own does: the library's kinds still run the
// library's code, and the program's own kinds, of the same names, keep the contract.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/module_libraries.h"
#include "cli/program.h"
#include "play/play.h"
#include "planted.h"
#include "scenario/scenario.h"
#include "support/played_scenarios.h"

namespace quillor {
namespace {

using bench::ContractRule;
using bench::Played;

const std::string kPlanted = QUILLOR_TEST_LIBRARY_PLANTED;

struct Fault {
  const char* name;
  std::string scenario;
  ContractRule rule;
  std::string at;  // how the warning begins: the call where the rule was broken
};

const std::string kRegister3 =
    R"({"register": "KESTREL"}, {"register": "TALLOW"}, {"register": "OSPREY"}, {"bindAndStart": "TALLOW"})";
const std::string kRegister2 = R"({"register": "KESTREL"}, {"register": "TALLOW"}, {"bindAndStart": "TALLOW"})";

std::string Modules(const std::string& kestrel, const std::string& tallow, bool osprey) {
  auto kind = [](const std::string& k) { return k.empty() ? std::string() : R"(, "kind": ")" + k + "\""; };
  return R"({"modules": [{"name": "KESTREL", "level": 1)" + kind(kestrel) +
         R"(}, {"name": "TALLOW", "level": 2, "bindings": ["KESTREL"], "interfaceFlags": 2)" + kind(tallow) + "}" +
         (osprey ? R"(, {"name": "OSPREY", "level": 2, "bindings": ["KESTREL"], "interfaceFlags": 4})" : "") + "], ";
}

std::vector<Fault> Faults() {
  return {
      {"a MAC that reads the address a Request lent it after the Request returned",
       Modules("HOARDER", "LISTENER", true) + R"("steps": [)" + kRegister3 +
           R"(, {"status": "KESTREL", "opcode": 2}, {"request": "OSPREY", "opcode": 1}]})",
       ContractRule::UseAfterReturn, "steps[5] call 2 VECTOR#0 -> KESTREL Request: warning: KESTREL read 6 bytes at "},
      {"a protocol behind a vector that writes its indicate byte after the Status returned",
       Modules("", "STASHER", true) + R"("steps": [)" + kRegister3 +
           R"(, {"status": "KESTREL", "opcode": 2}, {"indicationComplete": "KESTREL"}]})",
       ContractRule::IndicateLate, "steps[5] call 2 VECTOR#0 -> TALLOW IndicationComplete: warning: TALLOW wrote 1 byte at "},
      {"a protocol that leaves its indications off",
       Modules("", "SILENT", false) + R"("steps": [)" + kRegister2 +
           R"(, {"receiveLookahead": "KESTREL"}, {"indicationComplete": "KESTREL"}]})",
       ContractRule::IndicationsLeftOff, "steps[3] call 2 TALLOW -> KESTREL IndicationOff: note: TALLOW ends the run "},
      {"a MAC that confirms a queued request twice",
       Modules("REPEATER", "", false) + R"("steps": [)" + kRegister2 +
           R"(, {"request": "TALLOW", "opcode": 1, "handle": 5},
              {"interrupt": {"status": "KESTREL", "opcode": 4}, "during": 5, "beforeStep": 3},
              {"getNextMac": "TALLOW"}]})",
       ContractRule::Confirmation, "steps[5] call 3 KESTREL -> TALLOW RequestConfirm: warning: KESTREL confirmed the request "},
      {"a protocol that turns its indications on twice",
       Modules("", "BRACKETER", false) + R"("steps": [)" + kRegister2 + R"(, {"receiveLookahead": "KESTREL"}]})",
       ContractRule::IndicationOn, "steps[3] call 4 TALLOW -> KESTREL IndicationOn: warning: "},
  };
}

std::string Lines(const Played& p) {
  std::string out;
  for (const bench::ContractWarning& w : p.warnings) out += bench::FormatContractWarning(p, w) + "\n";
  return out;
}

TEST(PlantedFaults, EachIsFoundWithItsStepAndCallAndTheProgramsOwnCopyKeepsTheContract) {
  bench::ModuleLibraries library;
  library.Load(kPlanted);
  modules::ModuleKinds own;
  planted::RegisterPlanted(own);
  for (const Fault& f : Faults()) {
    SCOPED_TRACE(f.name);
    const bench::Scenario s = bench::ParseScenario(f.scenario);
    bench::PlayOptions o;
    o.kinds = &library.kinds();
    const Played faulty = testing::PlayOnExample(s, o);
    ASSERT_TRUE(faulty.Clean()) << (faulty.trap ? *faulty.trap : "");
    ASSERT_EQ(faulty.warnings.size(), 1u) << Lines(faulty);
    EXPECT_EQ(faulty.warnings[0].rule, f.rule) << Lines(faulty);
    EXPECT_TRUE(bench::FormatContractWarning(faulty, faulty.warnings[0]).starts_with(f.at)) << Lines(faulty);
    o.kinds = &own;
    const Played kept = testing::PlayOnExample(s, o);
    ASSERT_TRUE(kept.Clean());
    EXPECT_TRUE(kept.warnings.empty()) << Lines(kept);
  }
}

}  // namespace
}  // namespace quillor
