// A scenario file through quillor run: the input is read as a scenario (refused with a
// message naming the place, or taken), and a scenario that is taken is played on the
// shipped example machine. The play ends with every step played or with the step that could
// not be, but never in a fault of the machine, an unbalanced call or an exception that
// escapes: the modules are the kit's, and whatever the scenario scripts them to do, the
// manager and its vectors must take it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "inspect/boot.h"
#include "play/play.h"
#include "play/snapshot.h"
#include "scenario/scenario.h"
#include "start_rig.h"

namespace {

namespace fs = std::filesystem;
using namespace quillor;
using fuzzing::Finding;

// The shipped example tree, copied once for the whole run without its log, so that nothing
// grows from one input to the next.
class ExampleTree {
 public:
  ExampleTree() {
    fs::copy(fs::path(QUILLOR_SOURCE_DIR) / "examples" / "basic", dir_.path(),
             fs::copy_options::recursive);
    fs::remove(dir_.path() / "morvane.log");
  }
  [[nodiscard]] const fs::path& root() const { return dir_.path(); }

 private:
  testing::TempDir dir_{"scenario-fuzz"};
};

// Long scenarios only repeat what short ones reach.
constexpr std::size_t kMaxSteps = 48;
constexpr std::size_t kMaxModules = 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const ExampleTree tree;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bench::Scenario scenario;
  try {
    scenario = bench::ParseScenario(text);
  } catch (const bench::ScenarioError& e) {
    if (std::string_view(e.what()).empty()) Finding("a scenario refused without a message");
    return 0;
  }
  if (scenario.steps.size() > kMaxSteps || scenario.modules.size() > kMaxModules) return 0;
  // A module of a kind needs a module library, and the fuzzer loads none: the command
  // refuses such a scenario before anything runs, as CheckKinds does here.
  try {
    bench::CheckKinds(scenario, modules::ModuleKinds{});
  } catch (const bench::ScenarioError&) {
    return 0;
  }

  // The scenario's own boot tree is not taken: the fuzzer plays on the example machine, with
  // the scenario's load line when it gives one.
  inspect::BootSetup setup;
  setup.drives.push_back(inspect::Drive{'C', tree.root()});
  if (scenario.loadLine) {
    // What the machine cannot take is refused with the scenario, before anything runs.
    if (scenario.loadLine->size() > inspect::kMaxLoadLine)
      Finding("a scenario with a load line no segment holds was taken");
    setup.loadLine = *scenario.loadLine;
  } else {
    setup.loadLine = "C:\\NETCFG\\QUILLOR.SYS /I:C:\\NETCFG";
  }
  // The machine booted with the usual load line is kept and put back for each input that
  // takes it; a scenario with a load line of its own boots.
  static std::unique_ptr<bench::KeptBoot> kept;
  bench::Played played;
  try {
    if (scenario.loadLine) {
      played = bench::Play(scenario, setup);
    } else {
      if (!kept) kept = std::make_unique<bench::KeptBoot>(setup);
      played = kept->Play(scenario);
    }
  } catch (const std::exception& e) {
    Finding(std::string("the play threw: ") + e.what());
  }
  if (played.trap) Finding("the play trapped: " + *played.trap);
  if (played.results.size() > scenario.steps.size()) Finding("more results than steps");
  return 0;
}
