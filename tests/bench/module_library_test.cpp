// Module libraries and the modules of their kinds: a library is loaded and registers its
// kinds, or is refused with what is wrong (another kit's stamp, no stamp, no kind, a kind
// twice or one another library gives, a symbol nobody gives, a registration that throws,
// no file); a scenario's modules of a kind are checked before anything runs and played as
// scripted ones are, their own init-time code reading their section of PROTOCOL.INI and
// failing where they choose; a scenario built in C++ with kinds registered by the program
// plays too; and a scenario played through the library gives the results, trace and state
// that `quillor run --json --modules` gives.
#include "bench/module_libraries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/module_test.h"
#include "cli/program.h"
#include "judge/expect.h"
#include "play/play.h"
#include "scenario/scenario.h"
#include "show/graph.h"
#include "show/run_page.h"
#include "show/run_text.h"
#include "support/played_scenarios.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using bench::LibraryError;
using bench::ModuleLibraries;
using nlohmann::json;

const std::string kSeabirds = QUILLOR_TEST_LIBRARY_SEABIRDS;

// What Load threw, or "" when it took the library.
std::string Refusal(ModuleLibraries& libraries, const fs::path& file) {
  try {
    libraries.Load(file);
  } catch (const LibraryError& e) {
    EXPECT_EQ(e.library, file.string());
    EXPECT_EQ(std::string(e.what()), e.library + ": " + e.message);
    return e.message;
  }
  return "";
}

TEST(ModuleLibraries, ALibraryRegistersItsKindsAndIsLoadedOnce) {
  ModuleLibraries libraries;
  EXPECT_EQ(Refusal(libraries, kSeabirds), "");
  EXPECT_EQ(libraries.kinds().Names(), "GANNET, PUFFIN");
  for (const auto& k : libraries.kinds().All()) EXPECT_EQ(k.library, kSeabirds);
  // The same file by another name adds nothing.
  const fs::path other = fs::path(kSeabirds).parent_path() / "." / fs::path(kSeabirds).filename();
  EXPECT_EQ(Refusal(libraries, other), "");
  EXPECT_EQ(libraries.kinds().All().size(), 2u);
  EXPECT_EQ(bench::ReadStamp(kSeabirds).text, "quillor kit " + bench::KitVersion());
}

TEST(ModuleLibraries, ARefusedLibraryRegistersNothingAndSaysWhy) {
  const testing::TempDir dir("libraries");
  testing::WriteHostFile(dir.path() / "text.so", "not a library\n");
  const std::string v = bench::KitVersion();
  struct Case {
    std::string file;
    std::string message;  // the whole message, or its beginning when it ends with "..."
  };
  const std::vector<Case> cases = {
      {QUILLOR_TEST_LIBRARY_WRONG_VERSION,
       "was built against quillor kit 0.9.0; this program is kit " + v + " (rebuild the library against it)"},
      {QUILLOR_TEST_LIBRARY_NO_KINDS, "registers no module kind"},
      {QUILLOR_TEST_LIBRARY_KIND_TWICE, "registers kind \"SKUA\" twice"},
      {QUILLOR_TEST_LIBRARY_SAME_KIND,
       "registers kind \"GANNET\", which " + kSeabirds + " registered already"},
      {QUILLOR_TEST_LIBRARY_NO_STAMP,
       "is no quillor module library: it carries no kit stamp (a module library names its "
       "registration function with QUILLOR_MODULE_LIBRARY, modules/module_library.h)"},
      {QUILLOR_TEST_LIBRARY_UNRESOLVED, "cannot be loaded: ..."},
      {QUILLOR_TEST_LIBRARY_THROWS, "failed while it registered its kinds: no adapter found"},
      {(dir.path() / "text.so").string(), "cannot be loaded: ..."},
      {(dir.path() / "none.so").string(), "no such file"},
      {dir.path().string(), "is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ModuleLibraries libraries;
    ASSERT_EQ(Refusal(libraries, kSeabirds), "");
    const std::string got = Refusal(libraries, c.file);
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.message);
    }
    EXPECT_EQ(libraries.kinds().Names(), "GANNET, PUFFIN");
  }
  // The loader's own words come through: the symbol nobody gives, the file that is no ELF.
  ModuleLibraries libraries;
  EXPECT_NE(Refusal(libraries, QUILLOR_TEST_LIBRARY_UNRESOLVED).find("quillor_test_missing_function"),
            std::string::npos);
  EXPECT_FALSE(bench::ReadStamp(dir.path() / "text.so").elf);
  EXPECT_EQ(bench::ReadStamp(QUILLOR_TEST_LIBRARY_WRONG_VERSION).text, "quillor kit 0.9.0");
  const bench::LibraryStamp none = bench::ReadStamp(QUILLOR_TEST_LIBRARY_NO_STAMP);
  EXPECT_TRUE(none.elf);
  EXPECT_FALSE(none.text.has_value());
}

// A scenario with the seabirds' kinds: two PUFFINs share GANNET through a vector, one
// reading its largest frame from TALLOW's SESSIONS (32) in the example's PROTOCOL.INI; a
// third fails its initialization before it registers, a fourth after.
constexpr const char* kSeabirdScenario = R"({
  "description": "seabirds",
  "modules": [
    {"name": "GANNET", "level": 1, "kind": "GANNET"},
    {"name": "TALLOW", "level": 2, "kind": "PUFFIN", "bindings": ["GANNET"], "config": {"keyword": "SESSIONS"}},
    {"name": "OSPREY", "level": 2, "kind": "PUFFIN", "bindings": ["GANNET"], "config": {"interfaceFlags": 3}},
    {"name": "HERON", "level": 2, "kind": "PUFFIN", "config": {"failAt": "before"}},
    {"name": "MARLIN", "level": 2, "kind": "PUFFIN", "config": {"failAt": "after"}}
  ],
  "steps": [
    {"register": "GANNET"}, {"register": "TALLOW"}, {"register": "OSPREY"},
    {"register": "HERON"}, {"register": "MARLIN"},
    {"bindAndStart": "OSPREY"},
    {"request": "TALLOW", "opcode": 7, "param1": 1},
    {"receiveLookahead": "GANNET", "frameSize": 60},
    {"receiveLookahead": "GANNET", "frameSize": 20},
    {"interrupt": {"receiveLookahead": "GANNET"}, "during": 10, "beforeStep": 12},
    {"request": "OSPREY", "opcode": 7, "param1": 4}
  ]
})";

struct SeabirdRun {
  ModuleLibraries libraries;
  bench::Scenario s = bench::ParseScenario(kSeabirdScenario);
  bench::Played p;
  SeabirdRun() {
    libraries.Load(kSeabirds);
    bench::CheckKinds(s, libraries.kinds());
    bench::PlayOptions o;
    o.kinds = &libraries.kinds();
    p = testing::PlayOnExample(s, o);
  }
};

// A library without section headers (they are not needed to load it): its stamp is read from
// the bytes its program headers load, so a library of another kit is still refused before
// any of its code runs, and one of this kit loads.
TEST(ModuleLibraries, TheStampIsReadWithoutSectionHeaders) {
  const testing::TempDir dir("libraries-stripped");
  const auto stripped = [&](const std::string& from, const std::string& name) {
    std::string bytes = testing::ReadHostFile(from);
    // e_shoff (8 bytes at 0x28), e_shnum and e_shstrndx (2 bytes each at 0x3C and 0x3E): none.
    for (std::size_t at : {0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x3C, 0x3D, 0x3E, 0x3F}) bytes.at(at) = '\0';
    const fs::path file = dir.path() / name;
    testing::WriteHostFile(file, bytes);
    return file;
  };
  const fs::path old = stripped(QUILLOR_TEST_LIBRARY_WRONG_VERSION, "old.so");
  EXPECT_EQ(bench::ReadStamp(old).text, "quillor kit 0.9.0");
  ModuleLibraries libraries;
  EXPECT_EQ(Refusal(libraries, old.string()),
            "was built against quillor kit 0.9.0; this program is kit " + bench::KitVersion() +
                " (rebuild the library against it)");
  const fs::path current = stripped(kSeabirds, "seabirds.so");
  EXPECT_EQ(bench::ReadStamp(current).text, "quillor kit " + bench::KitVersion());
  EXPECT_EQ(Refusal(libraries, current.string()), "");
  EXPECT_EQ(libraries.kinds().Names(), "GANNET, PUFFIN");
}

TEST(ModulesOfAKind, PlayWithTheirOwnCodeAndInitTime) {
  const SeabirdRun run;
  const bench::Played& p = run.p;
  const bench::ShowRunOnFailure show(run.s, p);
  ASSERT_TRUE(p.managerInstalled);
  EXPECT_FALSE(p.trap);
  // Each PUFFIN asked for the image before it registered; HERON never registered.
  std::vector<std::string> asked;
  for (const bench::TracedCall& c : p.trace)
    if (c.opcodeName == "GetManagerInfo") asked.push_back(p.Name(c.from));
  EXPECT_EQ(asked, (std::vector<std::string>{"TALLOW", "OSPREY", "HERON", "MARLIN"}));
  EXPECT_EQ(p.results[3].installed, false);
  EXPECT_FALSE(p.results[3].status);
  EXPECT_FALSE(p.results[3].error);
  EXPECT_EQ(p.results[4].status, 0);
  EXPECT_EQ(p.results[4].installed, false);
  EXPECT_EQ(p.state.moduleCount, 4);
  EXPECT_FALSE(p.state.modules[3].moduleId);
  EXPECT_NE(show::PlayedText(run.s, p).find("[3] register HERON: did not register, discarded by the loader"),
            std::string::npos);
  // The page and the graph say the same of it.
  const std::string page = show::RunPage(run.s, p, show::RunPageParts{});
  EXPECT_NE(page.find("register HERON</span>: did not register, discarded by the loader"), std::string::npos);
  EXPECT_NE(show::BindingGraph(run.s, p).find(R"(level 2\ndid not register, discarded", style=dashed)"),
            std::string::npos)
      << show::BindingGraph(run.s, p);
  // GANNET's own Request answered the vector's filter; TALLOW takes frames of 32 bytes and
  // less, OSPREY (InterfaceFlags 3, from its config) every frame up to 1514.
  EXPECT_EQ(p.results[6].status, 0);
  EXPECT_EQ(p.results[7].status, 3);
  EXPECT_EQ(p.results[8].status, 0);
  ASSERT_EQ(p.state.vectors.size(), 1u);
  ASSERT_EQ(p.state.vectors[0].clients.size(), 2u);
  EXPECT_EQ(p.state.vectors[0].clients[0].interfaceFlags, 1u);
  EXPECT_EQ(p.state.vectors[0].clients[1].interfaceFlags, 3u);
  EXPECT_TRUE(p.Clean());
  // Swept over step 10, the kinds keep the vector's invariants as scripted modules do.
  const bench::SweepReport sweep = bench::Sweep(run.s, 10, [&](bench::PlayOptions o) {
    o.kinds = &run.libraries.kinds();
    return testing::PlayOnExample(run.s, o);
  });
  EXPECT_TRUE(sweep.Clean()) << show::SweepText(run.s, sweep);
  EXPECT_GT(sweep.runs.size(), 10u);
}

TEST(ModulesOfAKind, AStepOfAModuleThatFailedItsOwnInitializationIsNotPlayed) {
  std::string text = kSeabirdScenario;
  text.replace(text.find(R"({"request": "OSPREY", "opcode": 7, "param1": 4})"),
               std::string(R"({"request": "OSPREY", "opcode": 7, "param1": 4})").size(),
               R"({"bindAndStart": "HERON"}, {"request": "MARLIN", "opcode": 7})");
  ModuleLibraries libraries;
  libraries.Load(kSeabirds);
  const bench::Scenario s = bench::ParseScenario(text);
  bench::PlayOptions o;
  o.kinds = &libraries.kinds();
  const bench::Played p = testing::PlayOnExample(s, o);
  EXPECT_FALSE(p.trap);
  EXPECT_EQ(p.results[10].error, "module HERON failed its initialization and is gone");
  EXPECT_EQ(p.results[11].error, "module MARLIN failed its initialization and is gone");
}

TEST(ModulesOfAKind, AreCheckedBeforeAnythingRuns) {
  ModuleLibraries libraries;
  libraries.Load(kSeabirds);
  struct Case {
    std::string module;  // the module element
    std::string error;   // what CheckKinds (or ParseScenario) says
  };
  const std::vector<Case> cases = {
      {R"({"name": "A", "level": 1, "kind": "ALBATROSS"})",
       R"(modules[0].kind: no module library gives kind "ALBATROSS" (the kinds: GANNET, PUFFIN))"},
      {R"({"name": "A", "level": 2, "kind": "PUFFIN", "config": {"sections": "X"}})",
       R"(modules[0].config: kind "PUFFIN" refused the module: unknown config field sections)"},
      {R"({"name": "A", "level": 2, "kind": "PUFFIN", "config": {"failAt": "during"}})",
       R"(modules[0].config: kind "PUFFIN" refused the module: failAt is "before" or "after", not "during")"},
      {R"({"name": "A", "level": 2, "config": {}})",
       R"(modules[0].config: is for a module of a kind (give kind with it))"},
      {R"({"name": "A", "level": 2, "kind": ""})", R"(modules[0].kind: must not be empty)"},
      {R"({"name": "A", "level": 2, "kind": "PUFFIN", "config": []})",
       R"(modules[0].config: must be an object, not [])"},
      // GANNET declares its config, and the kit holds a module to it by the member's place.
      {R"({"name": "A", "level": 1, "kind": "GANNET", "config": {"filterAnswr": 1}})",
       R"(modules[0].config.filterAnswr: GANNET takes no config filterAnswr (its config: filterAnswer, refusesBinds))"},
      {R"({"name": "A", "level": 1, "kind": "GANNET", "config": {"filterAnswer": "0x09"}})",
       R"(modules[0].config.filterAnswer: must be a number, not "0x09")"},
      {R"({"name": "A", "level": 1, "kind": "GANNET", "config": {"filterAnswer": -1}})",
       R"(modules[0].config.filterAnswer: must be a number, not -1)"},
      {R"({"name": "A", "level": 1, "kind": "GANNET", "config": {"refusesBinds": 1}})",
       R"(modules[0].config.refusesBinds: must be true or false, not 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const std::string text = R"({"modules": [)" + c.module + R"(], "steps": []})";
    try {
      bench::CheckKinds(bench::ParseScenario(text), libraries.kinds());
      ADD_FAILURE() << "taken";
    } catch (const bench::ScenarioError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.line, 1u);
    }
  }
  try {
    bench::CheckKinds(bench::ParseScenario(R"({"modules": [{"name": "A", "level": 1, "kind": "X"}], "steps": []})"),
                      modules::ModuleKinds{});
    ADD_FAILURE() << "taken";
  } catch (const bench::ScenarioError& e) {
    EXPECT_EQ(std::string(e.what()), R"(modules[0].kind: no module library gives kind "X" (no module library is loaded))");
  }
  const bench::Scenario s = bench::ParseScenario(
      R"({"moduleLibraries": ["lib/a.so", "/b.so"], "modules": [], "steps": []})");
  EXPECT_EQ(s.moduleLibraries, (std::vector<std::string>{"lib/a.so", "/b.so"}));
}

// A kind the program registers itself, in a scenario built in C++: its code is made by the
// factory and sees the scenario's arguments.
class CountingMac : public modules::ModuleCode {
 public:
  explicit CountingMac(int& count) : count_(count) {}
  void Describe(modules::ModuleDescription& d) override {
    d.moduleName = "RENAMED";  // stays the scenario's
    d.serviceFlags = 0;        // offers no OpenAdapter
  }
  void Attach(modules::NetworkModule& module) override {
    module.OnCall(interface::EntryKind::TransmitChain, [this](platform::Machine&, const modules::ModuleCall&) {
      ++count_;
      return uint16_t{2};  // RequestQueued
    });
  }

 private:
  int& count_;
};

// A kind that declares its config gets it checked and completed with the defaults of the
// members left out; one that declares none gets the config as it was given.
TEST(ModulesOfAKind, ADeclaredConfigReachesTheFactoryWithItsDefaults) {
  using modules::ConfigMember;
  modules::ModuleKinds kinds;
  nlohmann::json seen;
  const auto keep = [&](const modules::ModuleArguments& a) {
    seen = a.config;
    return std::unique_ptr<modules::ModuleCode>();
  };
  kinds.Add("TERN", keep,
            {"a kind of the test's",
             std::vector<ConfigMember>{{"depth", ConfigMember::Type::Number, 3, ""},
                                       {"label", ConfigMember::Type::Text, std::nullopt, ""}}});
  kinds.Add("SKUA", keep);
  (void)kinds.Find("TERN")->Make({"A", 1, std::nullopt, {{"label", "x"}}});
  EXPECT_EQ(seen, nlohmann::json({{"depth", 3}, {"label", "x"}}));
  try {
    (void)kinds.Find("TERN")->Make({"A", 1, std::nullopt, {{"depth", 4}}});
    ADD_FAILURE() << "taken";
  } catch (const modules::ConfigError& e) {
    EXPECT_EQ(e.member, "label");
    EXPECT_EQ(std::string(e.what()), "is missing (TERN needs it)");
  }
  (void)kinds.Find("SKUA")->Make({"A", 1, std::nullopt, {{"anything", true}}});
  EXPECT_EQ(seen, nlohmann::json({{"anything", true}}));
}

TEST(ModulesOfAKind, AScenarioBuiltInCppPlaysWithTheProgramsOwnKinds) {
  int transmitted = 0;
  std::vector<modules::ModuleArguments> made;
  modules::ModuleKinds kinds;
  kinds.Add("COUNTER", [&](const modules::ModuleArguments& a) {
    made.push_back(a);
    return std::make_unique<CountingMac>(transmitted);
  });
  bench::Scenario s;
  bench::ScenarioModule mac;
  mac.name = "KESTREL";
  mac.kind = "COUNTER";
  mac.config = json{{"queue", 4}};
  bench::ScenarioModule proto;
  proto.name = "TALLOW";
  proto.level = 2;
  proto.bindings = std::vector<std::string>{"KESTREL"};
  s.modules = {mac, proto};
  auto step = [](bench::Action a, std::size_t module) {
    bench::ScenarioStep st;
    st.action = a;
    st.module = module;
    return st;
  };
  s.steps = {step(bench::Action::Register, 0), step(bench::Action::Register, 1),
             step(bench::Action::BindAndStart, 1), step(bench::Action::TransmitChain, 1),
             step(bench::Action::TransmitChain, 1)};
  bench::CheckSteps(s);
  bench::CheckKinds(s, kinds);
  bench::PlayOptions o;
  o.kinds = &kinds;
  const bench::Played p = testing::PlayOnExample(s, o);
  const bench::ShowRunOnFailure show(s, p);
  EXPECT_TRUE(p.Clean());
  EXPECT_EQ(transmitted, 2);
  EXPECT_EQ(p.results[3].status, 2);
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(made.back().name, "KESTREL");
  EXPECT_EQ(made.back().level, 1);
  EXPECT_EQ(made.back().config, (json{{"queue", 4}}));
  EXPECT_EQ(p.state.slots[0].tableName, "KESTREL");

  // Steps out of order are refused as in a scenario file.
  std::swap(s.steps[0], s.steps[3]);
  try {
    bench::CheckSteps(s);
    ADD_FAILURE() << "taken";
  } catch (const bench::ScenarioError& e) {
    EXPECT_EQ(std::string(e.what()), R"(steps[0].transmitChain: module "TALLOW" has not registered before this step)");
  }
  s.steps[0].module = 7;
  EXPECT_THROW(bench::CheckSteps(s), bench::ScenarioError);
}

// The scenario played through the library and by the command gives the same results, trace
// and state.
TEST(ModulesOfAKind, ThroughTheLibraryAsThroughTheCommand) {
  const testing::TempDir dir("kinds-run");
  const fs::path file = dir.path() / "seabirds.json";
  testing::WriteHostFile(file, kSeabirdScenario);
  const testing::ProgramRun run =
      testing::RunQuillor({"run", file.string(), "--json", "--modules", kSeabirds});
  ASSERT_EQ(run.exit, 0) << run.err;
  const json out = run.Json();
  const SeabirdRun played;
  const json library = bench::ExpectedRun(played.s, played.p);
  for (const char* part : {"results", "trace", "state"}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(out[part], library[part]);
  }
  EXPECT_TRUE(bench::CompareRuns(played.s, json{{"results", out["results"]}, {"trace", out["trace"]},
                                                {"state", out["state"]}},
                                 library)
                  .empty());
}

// The test support: a boot drive of one's own, the vectors' clients of a stack read from the
// manager, and the calls of a stack traced.
TEST(ModuleTestSupport, ABootDriveAStackWatchAndTheVectorsClients) {
  fs::path kept;
  {
    platform::Machine m;
    platform::Kernel k{m};
    const bench::BootDrive drive;
    kept = drive.path();
    EXPECT_TRUE(fs::is_regular_file(drive.path() / "TARVIK" / "PROTOCOL.INI"));
    drive.Map(k);
    auto stack = modules::LoadStack(k, {modules::Mac("KESTREL"), modules::Protocol("TALLOW", 2, {"KESTREL"}),
                                        modules::Protocol("OSPREY", 2, {"KESTREL"})});
    ASSERT_TRUE(stack.manager.installed);
    const bench::StackWatch watch(m, stack);
    const platform::ScopedContext in(m, k.SysInitContext());
    const auto reply = stack[1].SendRequest(m, interface::opcode::kBindAndStart);
    EXPECT_EQ(reply.status, 0);
    (void)stack[2].CallLower(m, interface::EntryKind::IndicationOff);
    const std::vector<bench::ClientView> clients = bench::VectorClients(m, stack.manager, 0);
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].moduleId, 2);
    EXPECT_EQ(clients[1].moduleId, 3);
    const bench::Played seen = watch.Seen();
    ASSERT_FALSE(seen.trace.empty());
    EXPECT_EQ(seen.Name(seen.trace.front().from), "TALLOW");
    EXPECT_EQ(seen.trace.front().entry, "ManagerRequest");
    ASSERT_EQ(seen.state.vectors.size(), 1u);
    EXPECT_EQ(seen.state.vectors[0].clients[1].module, 2u);
    EXPECT_EQ(seen.ModuleOfSlot(1), 0u);
    // The registry as the manager holds it, and each call the test made a step of its own.
    EXPECT_TRUE(seen.state.started);
    EXPECT_EQ(seen.state.highestLevel, 2);
    EXPECT_EQ(seen.trace.back().step, 1u);
    EXPECT_EQ(seen.trace.front().step, 0u);
    std::ostringstream state;
    show::PrintState(state, seen);
    EXPECT_NE(state.str().find("highest level 2, bind-and-start has run"), std::string::npos) << state.str();
  }
  EXPECT_FALSE(fs::exists(kept));
  const bench::BootDrive copy =
      bench::BootDrive::CopyOf(fs::path(QUILLOR_SOURCE_DIR) / "examples" / "basic");
  EXPECT_TRUE(fs::is_regular_file(copy.path() / "CONFIG.SYS"));
  EXPECT_EQ(copy.Setup().loadLine, "C:\\NETCFG\\QUILLOR.SYS /I:C:\\NETCFG");
}

}  // namespace
}  // namespace quillor
