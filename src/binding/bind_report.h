// What `quillor bind` shows of a configuration (docs/cli.md): the modules its sections make
// with their levels and module IDs, the bindings the manager made and through which
// vectors, the vectors with their clients in priority order, and every failure with the
// manager's status and names; as text, as one JSON object, and each finding as a line with
// its place ("FILE:LINE:COLUMN: error: ...", as a compiler gives it).
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "binding/outcome.h"
#include "binding/stand_ins.h"

namespace quillor::binding {

// The report on `out`; `outcome` none when the plan could not be played.
void PrintBind(std::ostream& out, const BindPlan& plan, const BindOutcome* outcome);

// "FILE:LINE:COLUMN: error: TEXT [CODE]", the file name escaped as the other lines are.
[[nodiscard]] std::string FindingLine(std::string_view file, const Finding& f);

// {order, standIns, faults, cycles, tooDeep, bindAndStart, bindings, vectors, failures, fails}.
[[nodiscard]] nlohmann::json BindJson(const BindPlan& plan, const BindOutcome* outcome);

// One sentence of what the manager made of a stand-in: its level and module ID, who binds to
// it and through which vector, what it binds to. For the language server's hover.
[[nodiscard]] std::string StandInText(const BindPlan& plan, const BindOutcome* outcome, std::size_t standIn);

// The manager's answer in one line: "0x0021 IncompleteBinding, upperName "TALLOW", lowerName
// "EGRET"", or why there is none.
[[nodiscard]] std::string AnswerText(const BindOutcome& outcome);

}  // namespace quillor::binding
