/*
 * Writes a played scenario as DOT text: nodes for modules and vectors first, then the bindings
 * that stand in the final state, then those that only the call trace shows, and last the
 * binding-list names nobody answers to. Nodes are named by kind and index (m0, v1, x0), and every
 * edge refers to them by these names. The trace pass skips what the state pass has drawn, so the
 * two must keep the same idea of which binds belong to a vector. All edges go through one helper
 * that drops repeats.
 */
#include "show/graph.h"

#include <cctype>
#include <set>
#include <sstream>
#include <tuple>

#include "inspect/json_text.h"
#include "inspect/module_names.h"
#include "machine/hex.h"
#include "show/quote.h"

namespace quillor::show {

using bench::ClientView;
using bench::ModuleState;
using bench::Party;
using bench::Played;
using bench::Scenario;
using bench::ScenarioModule;
using bench::SlotView;
using bench::StatusText;
using bench::TracedArg;
using bench::TracedCall;
using bench::VectorView;

using inspect::JsonText;

namespace {

// A DOT string of the machine's bytes: bytes as Latin-1, a backslash escaped, every other
// control character but the line end as \\xNN (which DOT shows as \xNN); then quoted.
std::string DotText(std::string_view text) {
  std::string out;
  // The cast matters for bytes from 0x80 up: as a signed char they would be negative and pass for
  // control characters.
  for (const char c : JsonText(text)) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (b < 0x20 && c != '\n') {
      out += "\\\\x" + platform::Hex(b, 2);
    } else {
      out += c;
    }
  }
  return Quote(out);
}

// Any party that is not a vector gets an "m" name, so other kinds have to be sorted out before
// this is called.
std::string NodeId(const Party& p) {
  return (p.kind == Party::Kind::Vector ? "v" : "m") + std::to_string(p.index);
}


}  // namespace

std::string BindingGraph(const Scenario& s, const Played& p) {
  std::ostringstream g;
  g << "digraph bindings {\n";
  g << "  graph [rankdir=TB, fontname=\"Helvetica\"];\n";
  g << "  node [shape=box, fontname=\"Helvetica\"];\n";
  g << "  edge [fontname=\"Helvetica\", fontsize=10];\n";

  // The modules that registered, in the scenario's order.
  for (std::size_t i = 0; i < s.modules.size(); ++i) {
    // The state's modules run parallel to the scenario's, index for index; `at` throws if the
    // state has fewer.
    const ModuleState& st = p.state.modules.at(i);
    if (!st.loaded) continue;
    const ScenarioModule& m = s.modules[i];
    std::string label = m.Key();
    // The key may be a label that hides the module's name, so the name is added when the two
    // differ.
    if (!m.label.empty() && m.label != m.name) label += "\nname " + m.name;
    label += m.IsMac() ? "\nMAC" : "\nlevel " + std::to_string(m.level);
    if (st.moduleId) label += ", module ID " + std::to_string(*st.moduleId);
    // A module ID tells the two failures apart: with one the module had registered before it was
    // discarded, without one it never did.
    if (!st.installed) label += st.moduleId ? "\ndiscarded after registering" : "\ndid not register, discarded";
    g << "  m" << i << " [label=" << DotText(label) << (st.installed ? "" : ", style=dashed") << "];\n";
  }
  for (const VectorView& v : p.state.vectors)
    g << "  v" << v.index << " [label=" << DotText("VECTOR#" + std::to_string(v.index))
      << ", shape=ellipse, ordering=in];\n";

  // An edge is known by its ends and label: a bind that fails twice with one status is drawn once,
  // with two different statuses twice.
  std::set<std::tuple<std::string, std::string, std::string>> drawn;
  auto edge = [&](const std::string& from, const std::string& to, const std::string& label,
                  bool failed) {
    if (!drawn.insert({from, to, label}).second) return;
    g << "  " << from << " -> " << to << " [label=" << DotText(label)
      << (failed ? ", style=dashed, color=red, fontcolor=red" : "") << "];\n";
  };

  // Each vector stands between its MAC and its clients, in priority order.
  for (const VectorView& v : p.state.vectors) {
    // The edge runs from the vector to its MAC and the clients' edges run into the vector, so the
    // top-to-bottom layout puts clients above and the MAC below.
    if (const auto mac = v.macSlot ? p.ModuleOfSlot(*v.macSlot) : std::nullopt)
      edge("v" + std::to_string(v.index), "m" + std::to_string(*mac),
           v.macBindStatus == 0 ? "Bind" : "Bind " + StatusText(v.macBindStatus), v.macBindStatus != 0);
    // The vector's node has ordering=in, which lays incoming edges out left to right as they are
    // written, so this loop must keep the order of the list. The number counts entries without a
    // module too: if the second of three has none, the labels are 1. and 3.
    for (std::size_t k = 0; k < v.clients.size(); ++k) {
      const ClientView& c = v.clients[k];
      if (!c.module) continue;
      std::string label = std::to_string(k + 1) + ".";
      if (c.interfaceFlags) label += " flags " + std::to_string(*c.interfaceFlags) + ",";
      label += " filter " + platform::HexNumber(c.packetFilter, 4);
      edge("m" + std::to_string(*c.module), "v" + std::to_string(v.index), label, false);
    }
  }

  // Binds between modules, and every Bind or InitiateBind that failed.
  for (std::size_t i = 0; i < p.trace.size(); ++i) {
    const TracedCall& c = p.trace[i];
    // A call without a result has no status to show.
    if (c.entry != "SystemRequest" || !c.opcodeName || !c.result) continue;
    const TracedArg* param1 = c.Arg("param1");
    const TracedArg* param2 = c.Arg("param2");
    if (*c.opcodeName == "Bind" && param1) {
      // The binder is found through the table whose far address it passes, since the call itself
      // names only its target.
      const auto binder = p.TableOwner(param1->Far());
      if (!binder || binder->kind == Party::Kind::Vector) continue;  // a vector's own Bind: above
      if (c.to.kind == Party::Kind::Vector && *c.result == 0) continue;  // a client: above
      // Only modules and vectors have nodes to draw to.
      if (c.to.kind != Party::Kind::Module && c.to.kind != Party::Kind::Vector) continue;
      edge(NodeId(*binder), NodeId(c.to), *c.result == 0 ? "Bind" : "Bind " + StatusText(*c.result),
           *c.result != 0);
    } else if (*c.opcodeName == "InitiateBind" && *c.result != 0 && param2 &&
               c.to.kind == Party::Kind::Module) {
      // If the module issued a Bind from within this InitiateBind, the branch above has dealt with
      // that Bind in its own turn. Only a failure before any Bind is drawn here.
      bool bound = false;
      for (const TracedCall& d : p.trace)
        bound = bound || (d.parent == i && d.opcodeName == std::optional<std::string>("Bind"));
      if (bound) continue;
      if (const auto lower = p.TableOwner(param2->Far()))
        edge(NodeId(c.to), NodeId(*lower), "InitiateBind " + StatusText(*c.result), true);
    }
  }

  // Binding-list names that no module registered, once bind-and-start has looked for them.
  if (p.state.started) {
    // A name's position here is the number of its x node, so entries are only ever appended.
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < s.modules.size(); ++i) {
      const ModuleState& st = p.state.modules.at(i);
      if (!st.installed || !s.modules[i].bindings || s.modules[i].IsMac()) continue;
      for (const std::string& name : *s.modules[i].bindings) {
        // The search goes through the slots' table names rather than the scenario's modules,
        // because being listed in the scenario does not mean a module is still registered.
        bool found = false;
        for (const SlotView& slot : p.state.slots)
          found = found || (slot.tableName && inspect::SameModuleName(*slot.tableName, name));
        if (found) continue;
        // A module of that name that registered and was discarded: its table is gone.
        std::optional<std::size_t> discarded;
        for (std::size_t j = 0; j < s.modules.size() && !discarded; ++j)
          if (p.state.modules.at(j).loaded && !p.state.modules.at(j).installed &&
              inspect::SameModuleName(s.modules[j].name, name))
            discarded = j;
        if (discarded) {
          edge("m" + std::to_string(i), "m" + std::to_string(*discarded),
               StatusText(interface::Code(interface::Status::IncompleteBinding)) + ": its table is gone", true);
          continue;
        }
        std::size_t at = 0;
        while (at < missing.size() && !inspect::SameModuleName(missing[at], name)) ++at;
        // The search ran off the end, so the name is new, and after the push `at` is its index.
        // Two modules that list the same absent name share box x0 with an edge each.
        if (at == missing.size()) {
          missing.push_back(name);
          g << "  x" << at << " [label=" << DotText(name + "\nnot registered") << ", style=dashed];\n";
        }
        edge("m" + std::to_string(i), "x" + std::to_string(at),
             StatusText(interface::Code(interface::Status::IncompleteBinding)), true);
      }
    }
  }
  g << "}\n";
  return g.str();
}

}  // namespace quillor::show
