// Plays scenarios as `quillor run` plays them, for the tests of the scenario engine: the
// shipped example tree copied into a fresh directory as drive C:, the manager loaded from
// the load line its CONFIG.SYS gives, the scenario read from examples/scenarios or a text.
#pragma once

#include <filesystem>
#include <string>

#include "inspect/boot.h"
#include "inspect/play.h"
#include "inspect/scenario.h"
#include "support/temp_dir.h"

namespace quillor::testing {

inline std::filesystem::path ScenarioFile(const std::string& name) {
  return std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / "scenarios" / (name + ".json");
}

inline inspect::Scenario ShippedScenario(const std::string& name) {
  return inspect::ParseScenario(testing::ReadHostFile(ScenarioFile(name)));
}

// `fillSeed`: the pattern the machine's fresh memory holds.
inline inspect::Played PlayOnExample(const inspect::Scenario& s,
                                     const inspect::PlayOptions& options = {},
                                     uint32_t fillSeed = platform::kDefaultFillSeed) {
  const testing::TempDir tree("scenario");
  std::filesystem::copy(std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / "basic",
                        tree.path(), std::filesystem::copy_options::recursive);
  inspect::BootSetup setup;
  setup.drives.push_back(inspect::Drive{'C', tree.path()});
  setup.loadLine = inspect::DeviceLine(testing::ReadHostFile(tree.path() / "CONFIG.SYS"),
                                       "QUILLOR.SYS")
                       .value_or("QUILLOR.SYS");
  setup.fillSeed = fillSeed;
  return inspect::Play(s, setup, options);
}

}  // namespace quillor::testing
