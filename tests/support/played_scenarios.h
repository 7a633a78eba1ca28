// Plays scenarios as `quillor run` plays them, for the tests of the scenario engine: the
// shipped example tree copied into a fresh directory as drive C:, the manager loaded from
// the load line its CONFIG.SYS gives, the scenario read from examples/scenarios or a text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "inspect/boot.h"
#include "play/play.h"
#include "scenario/scenario.h"
#include "support/temp_dir.h"

namespace quillor::testing {

inline std::filesystem::path ScenarioFile(const std::string& name) {
  return std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / "scenarios" / (name + ".json");
}

inline bench::Scenario ShippedScenario(const std::string& name) {
  return bench::ParseScenario(testing::ReadHostFile(ScenarioFile(name)));
}

// A scenario of `steps` steps for long runs: KESTREL and TALLOW register and bind, then TALLOW
// transmits and KESTREL indicates a frame by turns, each step making calls; with
// `interrupts`, every tenth step is an interrupt of KESTREL's that arrives in the step after
// it. With `without`, that step (one of TALLOW's transmits, not the first three) is left out,
// as if removed from the text.
inline std::string LongScenarioText(std::size_t steps, bool interrupts,
                                    std::optional<std::size_t> without = std::nullopt) {
  std::string out = R"({"modules": [{"name": "KESTREL", "level": 1},
                {"name": "TALLOW", "level": 2, "bindings": ["KESTREL"]}],
  "steps": [
    {"register": "KESTREL"}, {"register": "TALLOW"}, {"bindAndStart": "TALLOW"})";
  std::size_t index = 3;  // of the next step as the text gives it
  for (std::size_t i = 3; i < steps; ++i) {
    if (i == without) continue;
    std::string step;
    if (interrupts && i % 10 == 0 && i + 1 < steps && i + 1 != without) {
      step = R"({"interrupt": {"receiveLookahead": "KESTREL"}, "during": )" + std::to_string(index + 1) +
             R"(, "beforeStep": 5})";
    } else if (i % 2 == 1) {
      step = R"({"transmitChain": "TALLOW", "handle": )" + std::to_string(i % 65536) + "}";
    } else {
      step = R"({"receiveLookahead": "KESTREL"})";
    }
    out += ",\n    " + step;
    ++index;
  }
  return out + "]}\n";
}

// A bind-and-start of `macs` MACs and `protocols` protocols, protocol p bound to MAC p % macs:
// every module registers, then the last protocol sends BindAndStart, during which a frame of
// the first MAC's arrives (its step swept by the sweeps). The steps: the modules' registers,
// the interrupt, then the bindAndStart (BindAndStartStep).
inline std::size_t BindAndStartStep(std::size_t macs, std::size_t protocols) { return macs + protocols + 1; }
inline std::string BindAndStartText(std::size_t macs, std::size_t protocols) {
  std::string mods, steps;
  for (std::size_t m = 0; m < macs; ++m) {
    const std::string name = "QUERN" + std::to_string(m);
    mods += R"({"name": ")" + name + R"(", "level": 1}, )";
    steps += R"({"register": ")" + name + R"("}, )";
  }
  for (std::size_t p = 0; p < protocols; ++p) {
    const std::string name = "SPINDLE" + std::to_string(p);
    mods += R"({"name": ")" + name + R"(", "level": 2, "bindings": ["QUERN)" + std::to_string(p % macs) + R"("]})" +
            (p + 1 < protocols ? ", " : "");
    steps += R"({"register": ")" + name + R"("}, )";
  }
  const std::string last = "SPINDLE" + std::to_string(protocols - 1);
  steps += R"({"interrupt": {"receiveLookahead": "QUERN0"}, "during": )" +
           std::to_string(BindAndStartStep(macs, protocols)) + R"(, "beforeStep": 1}, )";
  steps += R"({"bindAndStart": ")" + last + R"("})";
  return R"({"modules": [)" + mods + R"(], "steps": [)" + steps + "]}";
}

// The shipped example tree copied into a fresh directory, and the setup that boots it as drive C:.
struct ExampleTreeCopy {
  testing::TempDir tree{"scenario"};
  inspect::BootSetup setup;
  explicit ExampleTreeCopy(uint32_t fillSeed = platform::kDefaultFillSeed) {
    std::filesystem::copy(std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / "basic",
                          tree.path(), std::filesystem::copy_options::recursive);
    setup.drives.push_back(inspect::Drive{'C', tree.path()});
    setup.loadLine = inspect::DeviceLine(testing::ReadHostFile(tree.path() / "CONFIG.SYS"),
                                         "QUILLOR.SYS")
                         .value_or("QUILLOR.SYS");
    setup.fillSeed = fillSeed;
  }
};

// `fillSeed`: the pattern the machine's fresh memory holds.
inline bench::Played PlayOnExample(const bench::Scenario& s,
                                     const bench::PlayOptions& options = {},
                                     uint32_t fillSeed = platform::kDefaultFillSeed) {
  const ExampleTreeCopy boot(fillSeed);
  return bench::Play(s, boot.setup, options);
}

}  // namespace quillor::testing
