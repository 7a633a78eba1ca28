// The shorebirds scenario played through the bench library, with this project's module
// library loaded as `quillor run --modules` loads it: the run is the one kept beside the
// scenario (shorebirds.expected.json, which `quillor run --expect ... --update` writes), the
// run printed when it is not; what the modules did shows in its results and state; and swept
// over step 11 it keeps the vector's invariants.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/module_libraries.h"
#include "bench/module_test.h"
#include "judge/expect.h"
#include "judge/sweep.h"
#include "play/play.h"
#include "play/verifier.h"
#include "scenario/scenario.h"
#include "show/run_text.h"

namespace {

namespace fs = std::filesystem;
namespace bench = quillor::bench;
namespace show = quillor::show;

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Shorebirds : ::testing::Test {
  const fs::path dir = SHOREBIRDS_DIR;
  bench::ModuleLibraries libraries;
  bench::Scenario s;

  Shorebirds() {
    libraries.Load(PLOVER_LIBRARY);
    s = bench::ParseScenario(ReadFile(dir / "shorebirds.json"));
    bench::CheckKinds(s, libraries.kinds());
  }
  // A play of the scenario on a copy of its boot tree.
  bench::Played Play(bench::PlayOptions options = {}) {
    const bench::BootDrive drive = bench::BootDrive::CopyOf(dir / *s.root);
    options.kinds = &libraries.kinds();
    return bench::Play(s, drive.Setup(), options);
  }
};

TEST_F(Shorebirds, PlaysAsItsExpectedRun) {
  const bench::Played p = Play();
  const bench::ShowRunOnFailure show(s, p);
  ASSERT_TRUE(p.managerInstalled);
  EXPECT_TRUE(p.Clean());
  const auto expected = bench::ParseExpectedRun(ReadFile(dir / "shorebirds.expected.json"));
  for (const bench::Difference& d : bench::CompareRuns(s, expected, bench::ExpectedRun(s, p)))
    ADD_FAILURE() << bench::FormatDifference("shorebirds.json", d);

  // KNOT found no section and never registered; the three others are the vector's clients
  // in the order of their InterfaceFlags.
  EXPECT_EQ(p.results[4].installed, false);
  EXPECT_FALSE(p.results[4].status.has_value());
  ASSERT_EQ(p.state.vectors.size(), 1u);
  std::vector<std::string> clients;
  for (const bench::ClientView& c : p.state.vectors[0].clients) clients.push_back(p.moduleNames.at(*c.module));
  EXPECT_EQ(clients, (std::vector<std::string>{"DUNLIN", "SANDERLING", "WAGTAIL"}));
  // PLOVER refused the request it does not serve; DUNLIN turned indications on again.
  EXPECT_EQ(p.results[10].status, 0x0009);
  EXPECT_EQ(p.state.vectors[0].indicationOffCount, 0);
  // PLOVER and DUNLIN keep the module contract, as the verifier watched them.
  EXPECT_TRUE(p.verified);
  for (const bench::ContractWarning& w : p.warnings) ADD_FAILURE() << bench::FormatContractWarning(p, w);
}

// A config built in C++ holds its numbers as signed ones, a scenario's JSON as unsigned: the
// kit takes both for a kind's declared number, and refuses a negative one.
TEST_F(Shorebirds, AConfigBuiltInCppIsTakenAsTheScenariosIs) {
  const auto* dunlin = libraries.kinds().Find("DUNLIN");
  const auto* plover = libraries.kinds().Find("PLOVER");
  ASSERT_TRUE(dunlin && plover);
  using quillor::modules::ModuleArguments;
  EXPECT_NE(dunlin->Make(ModuleArguments{"DUNLIN", 2, std::nullopt, {{"interfaceFlags", 2}}}), nullptr);
  EXPECT_NE(plover->Make(ModuleArguments{"PLOVER", 1, std::nullopt, {{"binds", 1}}}), nullptr);
  EXPECT_THROW((void)dunlin->Make(ModuleArguments{"DUNLIN", 2, std::nullopt, {{"interfaceFlags", -2}}}),
               std::invalid_argument);
}

TEST_F(Shorebirds, SweptOverStep11ItKeepsTheInvariants) {
  const bench::SweepReport r = bench::Sweep(s, 11, [&](const bench::PlayOptions& o) { return Play(o); });
  EXPECT_TRUE(r.Clean()) << show::SweepText(s, r);
  EXPECT_GT(r.runs.size(), 20u);
}

}  // namespace
