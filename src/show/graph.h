// The modules of a played scenario and their bindings as a Graphviz graph: each module a
// box, each vector in use an ellipse between its MAC and its clients, the clients' edges in
// priority order (entry 0 first), and every binding that failed as a dashed edge with its
// status. A binding-list name that no module registered is a dashed box of its own.
#pragma once

#include <string>

#include "play/play.h"
#include "scenario/scenario.h"

namespace quillor::show {

[[nodiscard]] std::string BindingGraph(const bench::Scenario& s, const bench::Played& p);

}  // namespace quillor::show
