// The facts a scenario expects of its steps (scenario/facts.h) held against a played run:
// each fact that does not hold is one line with the step's line in the scenario, what was
// expected and what came.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "play/play.h"
#include "scenario/facts.h"
#include "scenario/scenario.h"

namespace quillor::bench {

// A fact that does not hold.
struct FactFailure {
  std::size_t step = 0;
  std::size_t line = 0;  // of the step in the scenario's text; 0: none
  std::string fact;      // "expect.status", "expect.state.vectors[0].clients[TALLOW].packetFilter"
  std::string expected, came;
};

struct FactsChecked {
  std::size_t checked = 0;  // facts given (each value of a state fact one)
  std::vector<FactFailure> failed;
};

// Every step's facts against the run, in the order of the steps. A step that was not reached
// (the machine trapped before it) has facts that do not hold.
[[nodiscard]] FactsChecked CheckFacts(const Scenario& s, const Played& p);

// "FILE:LINE: steps[N]: FACT: expected E, came C".
[[nodiscard]] std::string FormatFact(std::string_view scenarioFile, const FactFailure& f);
// {step, line, fact, expected, came, text}; line null where there is none.
[[nodiscard]] nlohmann::json FactJson(const FactFailure& f);

}  // namespace quillor::bench
