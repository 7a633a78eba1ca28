// Facts a scenario expects of a step (`expect` beside it, docs/cli.md): its status, the
// MAC's indicate byte, calls that must be made during it in a given order (other calls may
// stand between them), and any part of the state after it; step counts only where asked.
// Read and checked with the scenario before anything runs (a fact of no field the output has,
// a module the scenario does not name, is refused with its place), and checked against the
// run once it is played (judge/fact_check.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenario/scenario.h"
#include "scenario/values.h"

namespace quillor::bench {

// A call the step must make: to whom (a module by its key, "QUILLOR$", "VECTOR#n",
// "PROGRAM"), which entry, and, where given, from whom, some of its arguments and its
// result.
struct CallFact {
  std::optional<std::string> from;
  std::string to;
  std::string entry;
  std::vector<ArgCondition> args;
  std::optional<Match> result;
  std::string place;  // "expect.calls[1]"
};

// A part of the state as the output names it: an object's members, a list's elements (each
// matched with the element at its position, or with the element of its module where it
// names one), or one value.
struct StateFact {
  enum class Kind : uint8_t { Object, List, Number, Boolean, Text, Far, Null };
  Kind kind = Kind::Object;
  std::vector<std::string> keys;       // Object: the members given, in order
  std::vector<StateFact> values;       // Object: theirs; List: the elements
  std::optional<std::string> byModule;  // a list element: the module it is of (JSON text)
  Match number;
  bool boolean = false;
  std::string text;  // a name, as JSON text
  platform::FarPtr far;
};

struct StepFacts {
  std::optional<Match> status, macIndicate, steps;
  std::vector<CallFact> calls;
  std::optional<StateFact> state;
};

// The facts of a step's `expect` at `place` ("steps[4].expect"), for a step of `action`.
// Throws ScenarioError.
[[nodiscard]] std::shared_ptr<const StepFacts> ReadFacts(const nlohmann::json& v,
                                                         const std::string& place, Action action,
                                                         const Scenario& s);

}  // namespace quillor::bench
