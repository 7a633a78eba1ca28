// What a configuration asks of the manager before it is booted: a stand-in network module
// for every section of PROTOCOL.INI that names a driver (DRIVERNAME), each with the level it
// registers with and the binding list its BINDINGS give, in the order the drivers would
// register, and the scenario of the bench that registers them all and sends BindAndStart, so
// that the manager itself, on the simulated machine, answers what the configuration turns
// into (binding/outcome.h). docs/cli.md, "quillor bind", gives the rules.
//
// The levels come from the configuration alone: a section without BINDINGS is a MAC (level
// 1); a section with BINDINGS is a protocol one level above the highest module it binds to;
// a level given for a section (`LevelGiven`) takes the place of both. Bindings that go round
// in a circle among sections whose levels are not given leave no level to give: such a cycle
// is named before anything is played.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scenario/scenario.h"
#include "binding/text_places.h"
#include "inspect/image_view.h"
#include "inspect/module_names.h"

namespace quillor::binding {

// How a stand-in's level was found.
enum class LevelFrom : uint8_t {
  NoBindings,  // a MAC: the section has no BINDINGS, or none with a value
  Above,       // one above the highest module it binds to (`above`), or 2 when it binds to none
  Given,       // given for the section (--level, or the language server's levels)
};

// A binding a stand-in asks for: the name as BINDINGS writes it and where it stands.
struct BindingName {
  std::string name;
  TextPlace place;
  std::optional<std::size_t> target;  // the stand-in of that name, if a section gives one
};

struct StandIn {
  std::size_t section = 0;  // the section in the image, from 0 in file order
  std::string name;         // the section's name as the image holds it: the module's name
  std::string driver;       // DRIVERNAME's value
  TextPlace header;         // the section's "[" and name
  std::optional<TextPlace> bindingsKeyword;  // where BINDINGS stands, when the section has it
  // The binding list; none when the section has no BINDINGS (the module registers none).
  std::optional<std::vector<BindingName>> bindings;
  uint8_t level = 1;
  LevelFrom levelFrom = LevelFrom::NoBindings;
  std::optional<std::size_t> above;  // LevelFrom::Above: the stand-in it is one above
  // False when no level can be given: it is in a cycle, binds to one, or would pass 255.
  bool leveled = true;
  std::string unleveled;  // why not
  // Whether its driver is loaded and registers (a CONFIG.SYS may load it at no line, or
  // before the manager), and when not, why.
  bool registers = true;
  std::string notLoaded;

  [[nodiscard]] bool IsMac() const { return level == 1; }
};

// A fault in the configuration that leaves no stand-in to make of it, with its place.
struct ConfigFault {
  TextPlace place;
  std::string text;
};

// Bindings in a circle: each stand-in binds to the next, the last to the first, and no
// level can be given to one before the others.
struct Cycle {
  std::vector<std::size_t> standIns;
};

// A stand-in whose level would pass 255, the most a module's level holds.
struct TooDeep {
  std::size_t standIn = 0;
};

struct BindInputs {
  // The levels given by section name (compared without regard to the case of a to z).
  std::map<std::string, uint8_t> levels;
  // The CONFIG.SYS of the tree, when it has one: the drivers register in the order of its
  // DEVICE= lines after the manager's line (the one of `managerFile`); none: in the order of
  // the sections.
  std::optional<std::string> configSys;
  std::string managerFile = "QUILLOR.SYS";
};

struct BindPlan {
  // Every section that names a driver, in the order they register: those that register
  // first, then those that do not, in the order of their sections.
  std::vector<StandIn> standIns;
  std::vector<ConfigFault> faults;
  std::vector<Cycle> cycles;
  std::vector<TooDeep> tooDeep;
  // A level given for a section that names no driver (`levels`' names): said, not played.
  std::vector<std::string> unusedLevels;
  bool orderFromConfigSys = false;
  // The stand-ins played (at most one more than the registry has slots: the one it refuses),
  // each registered in order, then BindAndStart from a program that is no module. Empty when
  // a fault, a cycle or a level past 255 leaves nothing to play.
  bench::Scenario scenario;
  std::vector<std::size_t> played;  // the stand-in of each scenario module

  [[nodiscard]] bool Playable() const { return faults.empty() && cycles.empty() && tooDeep.empty(); }
  // The stand-in of that name, as the manager would find it: the first that registers, else
  // the first that does not.
  [[nodiscard]] std::optional<std::size_t> Find(std::string_view name) const;
};

// The plan of the configuration whose text is `text` and whose image (as the manager's parse
// built it) is `image`. The section of the manager's own device (DRIVERNAME = QUILLOR$) is
// no network module and gets no stand-in.
[[nodiscard]] BindPlan PlanBind(std::string_view text, const inspect::ImageView& image,
                                const BindInputs& inputs = {});

// Where the image's sections and keywords stand in the text: the outline of the text (as
// the check scans it) paired with the image's records in file order, as long as kind and
// name agree. By section: the offset of its "[", and of each keyword's first letter, none
// where the pairing ended.
struct SectionPlaces {
  std::size_t header = 0;
  std::vector<std::optional<std::size_t>> keywords;  // by the module's keyword, from 0
};
[[nodiscard]] std::vector<SectionPlaces> PlacesOf(std::string_view text, const inspect::ImageView& image);

using inspect::SameModuleName;  // module names as the manager compares them

// "MAC", "level 2, one above KESTREL", "level 3, given", ... for a stand-in of the plan.
[[nodiscard]] std::string LevelText(const BindPlan& plan, const StandIn& s);

}  // namespace quillor::binding
