// The modules of a played scenario and their bindings as a Graphviz graph: each module a
// box, each vector in use an ellipse between its MAC and its clients, the clients' edges in
// priority order (entry 0 first), and every binding that failed as a dashed edge with its
// status. A binding-list name that no module registered is a dashed box of its own.
#pragma once

#include <string>

#include "bench/play.h"
#include "bench/scenario.h"

namespace quillor::bench {

// "Success", "GeneralFailure", ... for the status codes the modules and the manager share.
[[nodiscard]] std::string StatusName(uint16_t status);
// "0x0021 IncompleteBinding", or "0x0031" for a status without a name.
[[nodiscard]] std::string StatusText(uint16_t status);

[[nodiscard]] std::string BindingGraph(const Scenario& s, const Played& p);

}  // namespace quillor::bench
