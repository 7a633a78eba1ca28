/*
 * Builds the HTML page of a played scenario and the page of its swept or explored interrupts, both
 * as strings handed to PageText. For a run, the rows of all its states are united first and each
 * row and column gets one fixed id. Every state is then flattened to texts under those ids, and
 * two neighbouring states compared by id give the step's change list, the JSON for the page's
 * script and the marks in the state panel. The calls of a step come from one forward pass over the
 * trace, so results and trace must be in step order. The interrupt page shares only small helpers
 * with this path; a single sweep is first put into the form of a table with one cell.
 */
#include "show/run_page.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "machine/hex.h"
#include "show/graph.h"
#include "show/html.h"
#include "show/page_files.h"

namespace quillor::show {

using bench::Action;
using bench::ActionKey;
using bench::ClientView;
using bench::FarText;
using bench::ModuleState;
using bench::OrderName;
using bench::Outcome;
using bench::OutcomeName;
using bench::Party;
using bench::PlayOptions;
using bench::Played;
using bench::Scenario;
using bench::ScenarioStep;
using bench::SlotView;
using bench::StatusText;
using bench::StepResult;
using bench::SweepReport;
using bench::SweepRun;
using bench::SystemState;
using bench::TracedArg;
using bench::TracedCall;
using bench::VectorView;


namespace {

// Only the low 16 bits are shown, so 0x12345 is written as the number 0x2345. Hex2 below does the
// same with the low 8 bits.
std::string Hex4(unsigned v) { return platform::HexNumber(v & 0xFFFF, 4); }
std::string Hex2(unsigned v) { return platform::HexNumber(v & 0xFF, 2); }
std::string Far(platform::FarPtr p) { return p.IsNull() ? "null" : FarText(p); }
std::string Yes(bool b) { return b ? "yes" : "no"; }
// Shows "?" both when there is no module and when the index lies past the names of the run, so
// callers can pass an optional straight from a state or a result without checking it.
std::string ModuleText(const Played& p, std::optional<std::size_t> m) {
  return m && *m < p.moduleNames.size() ? p.moduleNames[*m] : std::string("?");
}
// A party that was never set and one whose kind is None both read "none"; only a real party is
// looked up by name.
std::string PartyText(const Played& p, const std::optional<Party>& party) {
  return party && party->kind != Party::Kind::None ? p.Name(*party) : std::string("none");
}

// ---- The state's tables: their rows and columns, as the page shows them.

struct Column {
  // Joined to the row's key with a dot, this must spell exactly the key that StateCells writes,
  // such as "registry.slots[0].level". A name that differs there raises no error: the text finds
  // no id and the cell stays blank on the page.
  const char* name;     // the field, as in the JSON state
  const char* heading;  // what the table's head says
};
struct TableLayout {
  const char* title;
  // The order here is the order of the table's columns and of the ids of a row's cells. StateCells
  // may write them in another order, since its texts are matched by key.
  std::vector<Column> columns;
  const char* label;  // the column that names a row in the changes, or null
};

// Each layout is a local static handed out by reference, so the pointers that Cells keeps to it
// and to its column names stay valid for the rest of the program.
const TableLayout& RegistryTable() {
  static const TableLayout t{"Registry",
                           {{"moduleCount", "modules"},
                            {"highestLevel", "highest level"},
                            {"started", "bind-and-start ran"},
                            {"vectorCount", "vectors"}},
                           nullptr};
  return t;
}
const TableLayout& SlotTable() {
  static const TableLayout t{"Registry slots",
                           {{"slot", "slot"},
                            {"name", "module"},
                            {"level", "level"},
                            {"binderCount", "binders"},
                            {"vectorIndex", "vector"},
                            {"table", "table"},
                            {"characteristics", "characteristics"},
                            {"bindingList", "binding list"}},
                           "name"};
  return t;
}
const TableLayout& VectorTable() {
  static const TableLayout t{"Vectors",
                           {{"index", "vector"},
                            {"mac", "in front of"},
                            {"macBindStatus", "MAC's bind status"},
                            {"indicationOffCount", "indications off"},
                            {"clientCount", "clients"}},
                           "index"};
  return t;
}
const TableLayout& ClientTable() {
  static const TableLayout t{"Vector clients",
                           {{"vector", "vector"},
                            {"entry", "entry"},
                            {"module", "module"},
                            {"moduleId", "module ID"},
                            {"interfaceFlags", "InterfaceFlags"},
                            {"packetFilter", "packet filter"},
                            {"indicated", "indicated"},
                            {"interruptRequested", "interrupt requested"}},
                           "module"};
  return t;
}
const TableLayout& ModuleTable() {
  static const TableLayout t{"Modules",
                           {{"module", "module"},
                            {"loaded", "loaded"},
                            {"installed", "installed"},
                            {"moduleId", "module ID"},
                            {"boundTo", "bound to"},
                            {"boundBy", "bound by"}},
                           "module"};
  return t;
}

// The row keys are built in these four functions for both Cells and StateCells, which keeps the
// two in agreement. The client of entry 0 at the second vector is "vectors[1].clients[0]". The
// indices are positions in the state's lists, not the slot or vector numbers shown in the cells.
std::string SlotRow(std::size_t i) { return "registry.slots[" + std::to_string(i) + "]"; }
std::string VectorRow(std::size_t i) { return "vectors[" + std::to_string(i) + "]"; }
std::string ClientRow(std::size_t v, std::size_t c) {
  return VectorRow(v) + ".clients[" + std::to_string(c) + "]";
}
std::string ModuleRow(std::size_t i) { return "modules[" + std::to_string(i) + "]"; }

// The rows of each table that any state of the run has, in the tables' order.
struct Rows {
  std::size_t slots = 0, vectors = 0, modules = 0;
  std::vector<std::size_t> clients;  // by vector
  // Keeps the largest count seen for each table, so the order in which states are taken does not
  // matter. States with 2 and then 3 slots give 3 slot rows, the third being absent while the
  // first state is shown.
  void Take(const SystemState& s) {
    slots = std::max(slots, s.slots.size());
    vectors = std::max(vectors, s.vectors.size());
    modules = std::max(modules, s.modules.size());
    // The list only grows: a later state with fewer vectors must not drop the client counts
    // already found for the others.
    if (clients.size() < s.vectors.size()) clients.resize(s.vectors.size());
    for (std::size_t v = 0; v < s.vectors.size(); ++v)
      clients[v] = std::max(clients[v], s.vectors[v].clients.size());
  }
};

// Every cell the run's states have, numbered in the order the tables show them.
class Cells {
 public:
  // The order of these loops fixes the ids for the whole page. The registry row is id 0 with its
  // four cells at 1 to 4; the first slot row is then id 5 with its eight cells at 6 to 13, and the
  // second slot row is id 14. The last argument is the table's index, which must match its place
  // in layouts.
  explicit Cells(const Rows& rows) {
    Row("registry", RegistryTable(), 0);
    for (std::size_t i = 0; i < rows.slots; ++i) Row(SlotRow(i), SlotTable(), 1);
    for (std::size_t i = 0; i < rows.vectors; ++i) Row(VectorRow(i), VectorTable(), 2);
    for (std::size_t v = 0; v < rows.clients.size(); ++v)
      for (std::size_t c = 0; c < rows.clients[v]; ++c) Row(ClientRow(v, c), ClientTable(), 3);
    for (std::size_t i = 0; i < rows.modules; ++i) Row(ModuleRow(i), ModuleTable(), 4);
  }

  struct Cell {
    std::string key;
    // For a row's own cell this is its own id, so At(id).row leads to the row from either kind of
    // cell.
    std::size_t row = 0;  // the id of its row's own cell
    const char* column = nullptr;  // null for the row's own cell
    std::size_t table = 0;
  };
  struct TableRows {
    std::vector<std::size_t> rows;  // the ids of the rows' own cells
  };

  [[nodiscard]] std::size_t Size() const { return cells_.size(); }
  [[nodiscard]] const Cell& At(std::size_t id) const { return cells_[id]; }
  [[nodiscard]] const std::vector<std::size_t>& RowsOf(std::size_t table) const { return tables_[table].rows; }
  // The id of a cell of the row `row` by column, in column order from the row's own id.
  [[nodiscard]] std::size_t CellOf(std::size_t row, std::size_t column) const { return row + 1 + column; }
  // Gives nothing for a key that was not numbered. That cannot be told apart from a misspelt
  // column name, which is why Flat passes over such a text silently.
  [[nodiscard]] std::optional<std::size_t> Find(const std::string& key) const {
    const auto it = ids_.find(key);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

  // The state as texts by id; none where the state has no such cell.
  [[nodiscard]] std::vector<std::optional<std::string>> Flat(const Played& p, const SystemState& s) const {
    // Starts with every cell absent and fills in what the state has. A row's own cell carries an
    // empty text, which is still a value: an engaged empty string means that the row exists, and
    // no value means that it does not. Code that tests for an empty text instead would lose the
    // difference.
    std::vector<std::optional<std::string>> out(cells_.size());
    for (StateCell& c : StateCells(p, s))
      if (const auto id = Find(c.key)) out[*id] = std::move(c.text);
    return out;
  }

  // Indexed by the table number stored in each cell, in parallel with tables_. A new table needs
  // an entry here, a larger size in both arrays and its own loop in the constructor.
  std::array<const TableLayout*, 5> layouts{&RegistryTable(), &SlotTable(), &VectorTable(), &ClientTable(),
                                        &ModuleTable()};

 private:
  // The row's id is taken before anything is added and its columns follow without a gap. CellOf
  // computes ids from that layout, so nothing else may be added between a row and its columns.
  void Row(const std::string& key, const TableLayout& layout, std::size_t table) {
    const std::size_t row = cells_.size();
    Add(key, row, nullptr, table);
    for (const Column& c : layout.columns) Add(key + "." + c.name, row, c.name, table);
    tables_[table].rows.push_back(row);
  }
  void Add(std::string key, std::size_t row, const char* column, std::size_t table) {
    // The map must get its entry first: the size before the push is the new cell's id, and the key
    // is copied here before the next line moves it away.
    ids_.emplace(key, cells_.size());
    cells_.push_back(Cell{std::move(key), row, column, table});
  }

  std::vector<Cell> cells_;
  std::unordered_map<std::string, std::size_t> ids_;
  std::array<TableRows, 5> tables_;
};

using Flat = std::vector<std::optional<std::string>>;

// What a step changed, id by id in the tables' order: a row that came or went once, with
// none of its cells.
std::vector<std::size_t> Changed(const Cells& cells, const Flat& before, const Flat& after) {
  std::vector<std::size_t> out;
  for (std::size_t id = 0; id < cells.Size(); ++id) {
    // Two absent cells compare equal, so a row that neither state has adds nothing. An absent cell
    // and an empty text compare unequal, and that is how the coming or going of a row is noticed.
    if (before[id] == after[id]) continue;
    const Cells::Cell& c = cells.At(id);
    // When a whole row appears, its cells differ as well, but only the row is kept. If the slot
    // row with id 14 is new, the result holds 14 and not 15 to 22. A cell whose row is in both
    // states is kept by itself.
    if (c.column && before[c.row].has_value() != after[c.row].has_value()) continue;
    out.push_back(id);
  }
  return out;
}

// The name of a row in the changes ("OSPREY"), from the state that has it.
std::string RowName(const Cells& cells, std::size_t row, const Flat& before, const Flat& after) {
  // The name is the text of the label column. The state after the step is asked first, so a
  // renamed row goes by its new name, and a row that is gone by the name it had before. The result
  // is empty for a table without a label, and a label must be one of the layout's column names.
  const Cells::Cell& c = cells.At(row);
  const TableLayout& layout = *cells.layouts[c.table];
  if (!layout.label) return {};
  for (std::size_t k = 0; k < layout.columns.size(); ++k)
    if (std::string_view(layout.columns[k].name) == layout.label) {
      const std::size_t id = cells.CellOf(row, k);
      return after[id] ? *after[id] : before[id].value_or("");
    }
  return {};
}

// Expects the ids from Changed for the same two states. The count in the summary is that of the
// list, so a new row with eight cells counts as one thing.
void AppendChanges(std::string& out, const Cells& cells, const std::vector<std::size_t>& changed,
                   const Flat& before, const Flat& after) {
  if (changed.empty()) {
    out += "<p class=\"muted changes-none\">The state is as it was before this step.</p>\n";
    return;
  }
  out += "<details class=\"delta\"><summary>changed ";
  out += std::to_string(changed.size());
  out += changed.size() == 1 ? " thing" : " things";
  out += " in the state</summary><ul class=\"changes\">";
  for (std::size_t id : changed) {
    const Cells::Cell& c = cells.At(id);
    const std::string name = RowName(cells, c.row, before, after);
    // The keys consist of fixed words, digits, dots and brackets put together in this file, so
    // they are written without escaping. The texts of the cells come from the run and go through
    // HtmlText.
    out += "<li data-c=\"";
    out += cells.At(c.row).key;
    out += "\"><code>";
    out += cells.At(c.row).key;
    out += "</code>";
    if (!name.empty()) {
      out += " ";
      out += HtmlText(name);
    }
    out += ": ";
    // An id without a column stands for the row itself, listed only because it came or went, so
    // the state after the step alone tells which. A changed cell shows both texts instead, for
    // example "registry: started no → yes".
    if (!c.column) {
      out += after[id] ? "<span class=\"ok\">new</span>" : "<span class=\"warn\">gone</span>";
    } else {
      out += c.column;
      out += " ";
      out += before[id] ? HtmlText(*before[id]) : std::string("<span class=\"muted\">none</span>");
      out += " &rarr; <b>";
      out += after[id] ? HtmlText(*after[id]) : std::string("<span class=\"muted\">none</span>");
      out += "</b>";
    }
    out += "</li>";
  }
  out += "</ul></details>\n";
}

// The state panel: every row any state has, showing `shown`, the cells of `marked` marked.
void AppendStateTables(std::string& out, const Cells& cells, const Flat& shown,
                       const std::vector<std::size_t>& marked) {
  // Changed leaves out the cells of a row that came or went, so they are added back here: the
  // marking has to cover the row's whole line in the table.
  std::vector<bool> mark(cells.Size());
  for (std::size_t id : marked) {
    mark[id] = true;
    const Cells::Cell& c = cells.At(id);
    if (!c.column)  // a row that came: all of it
      for (std::size_t k = 0; k < cells.layouts[c.table]->columns.size(); ++k) mark[cells.CellOf(id, k)] = true;
  }
  // Builds the attributes for a row or a cell. Only a row can be "absent"; a row that the last
  // step removed gets "absent chg". The key in data-k is the same text that stands at this id in
  // the script's list of keys.
  const auto attributes = [&](std::size_t id, bool row) {
    std::string a = " data-k=\"" + cells.At(id).key + "\"";
    std::string cls;
    if (row && !shown[id]) cls = "absent";
    if (mark[id]) cls += cls.empty() ? "chg" : " chg";
    if (!cls.empty()) a += " class=\"" + cls + "\"";
    return a;
  };
  for (std::size_t t = 0; t < cells.layouts.size(); ++t) {
    const TableLayout& layout = *cells.layouts[t];
    const std::vector<std::size_t>& rows = cells.RowsOf(t);
    out += "<h3>";
    out += layout.title;
    out += "</h3>\n";
    // Without rows there is no table element at all, only a line saying so. Whether a table has
    // rows is decided over the whole run and not by the state being shown.
    if (rows.empty()) {
      out += "<p class=\"muted\">none in this run</p>\n";
      continue;
    }
    out += "<table class=\"st\" data-table=\"";
    out += std::to_string(t);
    out += "\"><tr>";
    for (const Column& c : layout.columns) {
      out += "<th>";
      out += c.heading;
      out += "</th>";
    }
    out += "</tr>\n";
    for (std::size_t row : rows) {
      out += "<tr";
      out += attributes(row, true);
      out += ">";
      for (std::size_t k = 0; k < layout.columns.size(); ++k) {
        const std::size_t id = cells.CellOf(row, k);
        out += "<td";
        out += attributes(id, false);
        out += ">";
        // A cell that the shown state lacks still gets its element and its key, with no text in
        // it. Every cell of the run thus has a fixed place in the markup, whichever state is
        // shown.
        if (shown[id]) out += HtmlText(*shown[id]);
        out += "</td>";
      }
      out += "</tr>\n";
    }
    out += "</table>\n";
  }
}

// A step's changes for the page's script: [id, text or null, ...].
nlohmann::ordered_json Difference(const Flat& before, const Flat& after) {
  // Unlike Changed, this keeps every cell of a row that came or went, because applying the list to
  // the earlier state must give the later one in full. If cell 1 goes from "2" to "3" and cell 7
  // disappears, the list is [1, "3", 7, null]. Both states must come from the same Cells, so that
  // they have equal length.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::size_t id = 0; id < after.size(); ++id) {
    if (before[id] == after[id]) continue;
    out.push_back(id);
    out.push_back(after[id] ? nlohmann::ordered_json(ScriptText(*after[id])) : nlohmann::ordered_json(nullptr));
  }
  return out;
}

// ---- The steps and their calls.

// The parties and entries the calls name, numbered for the page's filter.
class CallNames {
 public:
  // Numbers everything before any markup is written, in order of first appearance with the caller
  // ahead of the called. Later lookups for the same trace therefore add nothing, and a number
  // written at a call is the index of its name in the lists given to the script.
  explicit CallNames(const Played& p) {
    for (const TracedCall& c : p.trace) {
      PartyId(p, c.from);
      PartyId(p, c.to);
      EntryId(c.entry);
    }
  }
  std::size_t PartyId(const Played& p, const Party& party) {
    // The kind goes above bit 16 and the index below it, so that parties of different kinds with
    // the same index keep separate numbers. The index has to stay under 65536, or it would run
    // into the kind.
    const uint32_t key = static_cast<uint32_t>(party.kind) << 16 | party.index;
    // The size is the next free number, and emplace leaves an existing entry as it was. The name
    // is appended only for a new party, which keeps each number equal to the name's position in
    // the list.
    const auto [it, added] = parties_.emplace(key, partyNames_.size());
    if (added) partyNames_.push_back(p.Name(party));
    return it->second;
  }
  std::size_t EntryId(const std::string& entry) {
    const auto [it, added] = entries_.emplace(entry, entryNames_.size());
    if (added) entryNames_.push_back(entry);
    return it->second;
  }
  [[nodiscard]] const std::vector<std::string>& parties() const { return partyNames_; }
  [[nodiscard]] const std::vector<std::string>& entries() const { return entryNames_; }

 private:
  std::unordered_map<uint32_t, std::size_t> parties_;
  std::vector<std::string> partyNames_;
  std::unordered_map<std::string, std::size_t> entries_;
  std::vector<std::string> entryNames_;
};

// The text goes in as given, because the callers here pass fixed words and hexadecimal numbers; a
// text from the run would have to be escaped first. Pass an empty string for no further class, not
// null, since the first character is read.
void AppendBadge(std::string& out, const char* cls, const std::string& text) {
  out += "<span class=\"badge";
  if (*cls) {
    out += " ";
    out += cls;
  }
  out += "\">";
  out += text;
  out += "</span>";
}

void AppendCallLine(std::string& out, const Played& p, const TracedCall& c) {
  out += "<span class=\"p\">";
  out += HtmlText(p.Name(c.from));
  out += "</span> &rarr; <span class=\"p\">";
  out += HtmlText(p.Name(c.to));
  out += "</span> <span class=\"e\">";
  out += HtmlText(c.entry);
  out += "</span>";
  if (c.opcodeName) {
    out += " ";
    out += HtmlText(*c.opcodeName);
  }
  out += "(";
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const TracedArg& a = c.args[i];
    if (i) out += ", ";
    out += HtmlText(a.name);
    out += " ";
    // A far argument is shown through its pointer form, where a null pointer reads "null"; any
    // other argument is shown as its low 16 bits.
    out += a.far ? Far(a.Far()) : Hex4(a.value);
  }
  out += ")";
  if (c.result) {
    out += " = ";
    out += StatusText(*c.result);
  }
  if (c.interrupt) AppendBadge(out, "int", "interrupt");
  if (c.unwound) AppendBadge(out, "int", "unwound by a fault");
  if (c.handOver) AppendBadge(out, "", "handed over");
  if (c.inInterrupt) AppendBadge(out, "", "in the interrupt");
  if (c.indicateLeft) AppendBadge(out, "", "indicate left " + Hex2(*c.indicateLeft));
  if (c.packetStatus) AppendBadge(out, "", "packet status " + Hex4(*c.packetStatus));
  // The other badges appear only where they apply, but every call gets one of these two, so the
  // interrupt state can be read at each line of the tree.
  if (c.interruptsEnabled) {
    AppendBadge(out, "on", "interrupts enabled");
  } else {
    AppendBadge(out, "off", "interrupts disabled");
  }
}

// The calls [begin, end) of one step as a tree: each call a list item, the calls made in it
// folded beneath it.
void AppendCallTree(std::string& out, const Played& p, CallNames& names, std::size_t begin,
                    std::size_t end, const std::vector<uint32_t>& children) {
  out += "<ul class=\"tree\">";
  // A stack of indices into the trace. Every entry owes one closing of its list, its details and
  // its list item, which is written when the entry is popped.
  std::vector<std::size_t> open;  // the calls whose lists are open, innermost last
  for (std::size_t k = begin; k < end; ++k) {
    const TracedCall& c = p.trace[k];
    // A parent counts only while its list is open in this step. A call without a parent, or with
    // one that is not open, is placed at the top level. The test also guards the loop below, which
    // reads the parent only when there is one.
    const bool inside = c.parent && std::find(open.begin(), open.end(), *c.parent) != open.end();
    // Closes lists until the parent is innermost, or closes all of them for a top-level call. Take
    // call 0, call 1 made in it and call 2 made by no call: call 1 closes nothing and lands in the
    // list of 0, and call 2 first closes that list.
    while (!open.empty() && (!inside || open.back() != *c.parent)) {
      out += "</ul></details></li>";
      open.pop_back();
    }
    out += "<li class=\"call\" data-f=\"";
    out += std::to_string(names.PartyId(p, c.from));
    out += "\" data-t=\"";
    out += std::to_string(names.PartyId(p, c.to));
    out += "\" data-e=\"";
    out += std::to_string(names.EntryId(c.entry));
    out += "\">";
    // Only a call with children opens a list and goes on the stack; its item stays open until the
    // pop. A leaf is closed at once. The counts must cover every call that names this one as
    // parent, or its children would find no open list.
    if (children[k] > 0) {
      out += "<details><summary class=\"ln\">";
      AppendCallLine(out, p, c);
      out += " <span class=\"muted\">(";
      out += std::to_string(children[k]);
      out += children[k] == 1 ? " call in it)" : " calls in it)";
      out += "</span></summary><ul>";
      open.push_back(k);
    } else {
      out += "<span class=\"ln\">";
      AppendCallLine(out, p, c);
      out += "</span></li>";
    }
  }
  while (!open.empty()) {
    out += "</ul></details></li>";
    open.pop_back();
  }
  out += "</ul>";
}

// What the step is, as its head and the state panel's title show it.
std::string StepWhat(const Scenario& s, const Played& p, const StepResult& r) {
  const ScenarioStep& st = s.steps.at(r.step);
  // An interrupt is named together with the first action inside it, so an interrupt step must have
  // at least one inner step. A step number outside the scenario throws at the lookup above.
  std::string out = ActionKey(r.action);
  if (r.action == Action::Interrupt) out += std::string(" ") + ActionKey(st.inner.front().action);
  out += " ";
  out += HtmlText(ModuleText(p, r.module));
  return out;
}

void AppendResult(std::string& out, const Scenario& s, const Played& p, const StepResult& r,
                  bool played) {
  // The head shows what the scenario says of the step even if it was not played, but the results
  // follow only for a played one. Each result is optional and is left out where the step gave
  // none.
  const ScenarioStep& st = s.steps.at(r.step);
  out += "<span class=\"n\">[";
  out += std::to_string(r.step);
  out += "]</span><span class=\"what\">";
  out += StepWhat(s, p, r);
  out += "</span>";
  if (r.action == Action::Interrupt) {
    // Where the interrupt was aimed comes from the scenario and is shown in any case. Whether it
    // arrived is known only for a played step, and a missing answer counts as not arrived.
    out += ", during [" + std::to_string(st.during) + "] before its step " +
           std::to_string(st.beforeStep);
    if (played) out += r.delivered.value_or(false) ? ": arrived" : ": did not arrive";
  }
  out += ":";
  if (!played) {
    out += " <span class=\"bad\">not played</span> (the machine trapped before it)";
    return;
  }
  if (r.status) {
    out += *r.status == 0 ? " status <span class=\"ok\">" : " status <span class=\"warn\">";
    out += StatusText(*r.status);
    out += "</span>";
  }
  if (r.NotRegistered()) out += " did not register";
  if (r.moduleId) out += ", moduleId " + std::to_string(*r.moduleId);
  // Only an explicit "no" is reported. A step that says nothing about installing stays silent, and
  // the same holds for the interrupts on return further down.
  if (r.installed && !*r.installed) out += ", discarded by the loader";
  // The names are shown only beside a status other than 0. With status 0, or with no status, they
  // are left out even if the result has them.
  const bool failed = r.status && *r.status != 0;
  if (r.upperName && failed) out += ", upperName &quot;" + HtmlText(*r.upperName) + "&quot;";
  if (r.lowerName && failed) out += ", lowerName &quot;" + HtmlText(*r.lowerName) + "&quot;";
  if (r.pointer1Null) out += std::string(", pointer1 ") + (*r.pointer1Null ? "null" : "set");
  if (r.word1) out += ", word1 " + std::to_string(*r.word1);
  if (r.mac) out += " (" + HtmlText(ModuleText(p, *r.mac)) + ")";
  if (r.macIndicate) out += ", macIndicate " + Hex2(*r.macIndicate);
  if (r.interruptsOnReturn && !*r.interruptsOnReturn) out += ", interrupts disabled on return";
  if (r.error) out += " <span class=\"bad\">not played: " + HtmlText(*r.error) + "</span>";
  out += " <span class=\"muted\">(" + std::to_string(r.steps) + " steps)</span>";
  if (!st.note.empty()) out += " <span class=\"note\">&ndash; " + HtmlUtf8(st.note) + "</span>";
}

void AppendNotes(std::string& out, const PageStepNotes& notes) {
  if (!notes.facts.empty()) {
    out += "<ul class=\"facts\">";
    for (const PageFact& f : notes.facts) {
      out += f.held ? "<li class=\"fact held\">&#10003; " : "<li class=\"fact failed\">&#10007; ";
      out += HtmlText(f.text);
      if (!f.outcome.empty()) out += " <span class=\"muted\">(" + HtmlText(f.outcome) + ")</span>";
      out += "</li>";
    }
    out += "</ul>\n";
  }
  if (!notes.warnings.empty()) {
    out += "<ul class=\"warnings\">";
    for (const std::string& w : notes.warnings) out += "<li class=\"warn\">&#9888; " + HtmlText(w) + "</li>";
    out += "</ul>\n";
  }
}

// The drawing goes in as it stands because it is markup already, while the reason for its absence
// and the source text are escaped. The source is offered whether or not there is a drawing, so a
// reader without one still has the text to draw from.
void AppendDrawing(std::string& out, const char* id, const char* title, const char* kind,
                   const char* sourceName, const PageDrawing& d) {
  out += "<section id=\"";
  out += id;
  out += "\"><h2>";
  out += title;
  out += "</h2>\n";
  if (d.svg) {
    out += "<div class=\"drawing ";
    out += kind;
    out += "\">";
    out += *d.svg;
    out += "</div>\n";
  } else {
    out += "<p class=\"muted missing\">";
    out += HtmlText(d.missing);
    out += "</p>\n";
  }
  if (!d.source.empty()) {
    out += "<details><summary>";
    out += sourceName;
    out += "</summary><pre>";
    out += HtmlLines(d.source);
    out += "</pre></details>\n";
  }
  out += "</section>\n";
}

}  // namespace

// Gives the state as pairs of key and text: for every row first its own key with an empty text,
// then its cells. Cells has an id for such a key only if the state was counted in its Rows. A new
// field needs its cell here and its column in the layout, under the same name.
std::vector<StateCell> StateCells(const Played& p, const SystemState& s) {
  std::vector<StateCell> out;
  // One entry for each row and one for each of its columns, so 9 for a slot with eight columns.
  // Clients are not counted and may make the vector grow; the figure affects only allocation.
  out.reserve(8 + 9 * s.slots.size() + 6 * s.vectors.size() + 7 * s.modules.size());
  const auto row = [&](const std::string& key) { out.push_back({key, {}}); };
  const auto cell = [&](const std::string& key, const char* column, std::string text) {
    out.push_back({key + "." + column, std::move(text)});
  };
  row("registry");
  cell("registry", "moduleCount", std::to_string(s.moduleCount));
  cell("registry", "highestLevel", std::to_string(s.highestLevel));
  cell("registry", "started", Yes(s.started));
  cell("registry", "vectorCount", std::to_string(s.vectorCount));
  for (std::size_t i = 0; i < s.slots.size(); ++i) {
    const SlotView& v = s.slots[i];
    const std::string key = SlotRow(i);
    row(key);
    cell(key, "slot", std::to_string(v.slot));
    // The module's name is preferred. Without a known module the name in the slot's table is used,
    // and "?" stands where that is missing too.
    cell(key, "name", v.module ? ModuleText(p, v.module) : v.tableName.value_or("?"));
    cell(key, "level", std::to_string(v.level));
    cell(key, "binderCount", std::to_string(v.binderCount));
    cell(key, "vectorIndex", std::to_string(v.vectorIndex));
    // The table counts as present exactly when a name could be read from it; the view has no
    // separate flag here.
    cell(key, "table", v.tableName ? "present" : "gone");
    cell(key, "characteristics", Far(v.characteristics));
    cell(key, "bindingList", Far(v.bindingList));
  }
  for (std::size_t i = 0; i < s.vectors.size(); ++i) {
    const VectorView& v = s.vectors[i];
    const std::string key = VectorRow(i);
    row(key);
    cell(key, "index", "VECTOR#" + std::to_string(v.index));
    // The vector knows a slot and not a module, so the slot is resolved through the run. Both a
    // vector without a slot and a slot without a module read "?".
    cell(key, "mac", v.macSlot ? ModuleText(p, p.ModuleOfSlot(*v.macSlot)) : std::string("?"));
    cell(key, "macBindStatus", StatusText(v.macBindStatus));
    cell(key, "indicationOffCount", std::to_string(v.indicationOffCount));
    cell(key, "clientCount", std::to_string(v.clientCount));
  }
  // A second pass over the vectors, so that all vector rows come before the first client row, as
  // in the tables. The key uses the vector's position in the list, while the text shows the
  // vector's own number.
  for (std::size_t i = 0; i < s.vectors.size(); ++i) {
    const VectorView& v = s.vectors[i];
    for (std::size_t k = 0; k < v.clients.size(); ++k) {
      const ClientView& c = v.clients[k];
      const std::string key = ClientRow(i, k);
      row(key);
      cell(key, "vector", "VECTOR#" + std::to_string(v.index));
      cell(key, "entry", std::to_string(k));
      cell(key, "module", ModuleText(p, c.module));
      cell(key, "moduleId", std::to_string(c.moduleId));
      cell(key, "interfaceFlags", c.interfaceFlags ? std::to_string(*c.interfaceFlags) : "none");
      cell(key, "packetFilter", Hex4(c.packetFilter));
      cell(key, "indicated", std::to_string(c.indicated));
      cell(key, "interruptRequested", std::to_string(c.interruptRequested));
    }
  }
  for (std::size_t i = 0; i < s.modules.size(); ++i) {
    const ModuleState& m = s.modules[i];
    const std::string key = ModuleRow(i);
    row(key);
    // Modules have no name in the state: the position in this list is also the index into the
    // names of the run.
    cell(key, "module", ModuleText(p, i));
    cell(key, "loaded", Yes(m.loaded));
    cell(key, "installed", Yes(m.installed));
    cell(key, "moduleId", m.moduleId ? std::to_string(*m.moduleId) : "none");
    cell(key, "boundTo", PartyText(p, m.boundTo));
    cell(key, "boundBy", PartyText(p, m.boundBy));
  }
  return out;
}

std::string RunPage(const Scenario& s, const Played& p, const RunPageParts& parts) {
  const bool hasStates = !p.states.empty();
  Rows rows;
  // The state before the first step, each state after a step and the final state all have to be
  // counted before Cells is built, since ids cannot be added later and a row missed here would be
  // dropped from every table.
  rows.Take(p.stateBefore);
  for (const SystemState& st : p.states) rows.Take(st);
  rows.Take(p.state);
  const Cells cells(rows);
  CallNames names(p);

  // The calls each call made, and where each step's calls begin.
  std::vector<uint32_t> children(p.trace.size());
  // Counts direct calls only: if 0 calls 1 and 1 calls 2, both 0 and 1 have one. A parent index
  // outside the trace is ignored.
  for (const TracedCall& c : p.trace)
    if (c.parent && *c.parent < children.size()) ++children[*c.parent];

  std::string body;
  body.reserve(4096 + 600 * p.trace.size() + 400 * s.steps.size());

  body += "<header><h1>quillor run ";
  body += HtmlUtf8(parts.scenarioFile);
  body += "</h1>\n";
  if (!s.description.empty()) body += "<p class=\"description\">" + HtmlUtf8(s.description) + "</p>\n";
  body += "<p class=\"summary\">";
  body += std::to_string(s.steps.size());
  body += s.steps.size() == 1 ? " step" : " steps";
  body += ", " + std::to_string(s.modules.size()) + (s.modules.size() == 1 ? " module" : " modules");
  body += ", " + std::to_string(p.trace.size()) + (p.trace.size() == 1 ? " call" : " calls");
  // The order matters: without the manager nothing was played, so that is said before all else,
  // and a trap is reported with its text before the general verdict on the steps.
  if (!p.managerInstalled) {
    body += ". <span class=\"bad\">The manager did not initialize; no step was played.</span>";
  } else if (p.trap) {
    body += ". <span class=\"bad\">The machine trapped: " + HtmlText(*p.trap) + "</span>";
  } else if (p.Clean()) {
    body += ". <span class=\"ok\">Every step was played.</span>";
  } else {
    body += ". <span class=\"bad\">A step could not be played.</span>";
  }
  body += "</p>\n<nav><a href=\"#steps\">steps</a><a href=\"#state\">state</a><a href=\"#graph\">bindings</a>"
          "<a href=\"#chart\">sequence chart</a>";
  if (!parts.bootMarkup.empty()) body += "<a href=\"#start\">the start</a>";
  body += "</nav></header>\n<main>\n<div class=\"run\">\n<section id=\"steps\" data-folds>\n<h2>Steps</h2>\n";
  body += "<div class=\"bar\" id=\"filter\" hidden>calls of <select id=\"filter-party\" aria-label=\"module\">"
          "<option value=\"\">any module</option></select> to or from, entry "
          "<select id=\"filter-entry\" aria-label=\"entry\"><option value=\"\">any entry</option></select>"
          " <span id=\"filter-count\" class=\"muted\"></span></div>\n";
  // A long run's steps are laid out only where they are seen.
  body += s.steps.size() > 200 ? "<ol class=\"steps long\">\n" : "<ol class=\"steps\">\n";

  // The data block of the page's script: the cells' keys, the state before the first step
  // and each step's changes to the state before it, and the names the filter offers.
  const Flat none(cells.Size());
  Flat before = cells.Flat(p, p.stateBefore);
  nlohmann::ordered_json data;
  data["keys"] = nlohmann::ordered_json::array();
  for (std::size_t id = 0; id < cells.Size(); ++id) data["keys"].push_back(cells.At(id).key);
  data["before"] = Difference(none, before);
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();

  // The same limit of 200 steps as for the "long" class above: with 200 steps the calls are
  // unfolded, with 201 each step's calls start folded.
  const bool openCalls = s.steps.size() <= 200;
  std::vector<std::size_t> lastChanged;
  // A single cursor for the whole loop. Each step takes the calls that follow it as long as they
  // carry its number, so the trace must be sorted by step; a call left behind under an earlier
  // number would stop the cursor for all later steps.
  std::size_t call = 0;
  for (std::size_t i = 0; i < p.results.size(); ++i) {
    const StepResult& r = p.results[i];
    // Without the states (a Played of no PlayOptions::states) every step counts as played.
    const bool played = p.managerInstalled && (!hasStates || i < p.states.size());
    body += "<li class=\"step\" id=\"step=" + std::to_string(i) + "\" data-step=\"" + std::to_string(i) + "\">";
    body += "<div class=\"head\">";
    AppendResult(body, s, p, r, played);
    if (i < p.states.size()) body += " <a class=\"show\" href=\"#step=" + std::to_string(i) + "\">state after it</a>";
    body += "</div>\n";
    // The notes are matched to the results by position, and the list may be shorter: steps beyond
    // its end simply show none.
    if (i < parts.notes.size()) AppendNotes(body, parts.notes[i]);
    const std::size_t begin = call;
    while (call < p.trace.size() && p.trace[call].step == i) ++call;
    if (call > begin) {
      body += openCalls ? "<details class=\"calls\" open><summary>" : "<details class=\"calls\"><summary>";
      body += std::to_string(call - begin);
      body += call - begin == 1 ? " call" : " calls";
      body += "</summary>";
      AppendCallTree(body, p, names, begin, call, children);
      body += "</details>\n";
    }
    // A step beyond the stored states was not played, so it gets no change list and no entry for
    // the script. The entries thus line up with the states from step 0 on.
    if (i < p.states.size()) {
      Flat after = cells.Flat(p, p.states[i]);
      lastChanged = Changed(cells, before, after);
      AppendChanges(body, cells, lastChanged, before, after);
      steps.push_back(Difference(before, after));
      // Must come last, as the comparisons above still need the earlier state. After the loop this
      // holds the state after the last step that has one, which the state panel then shows
      // together with that step's changes.
      before = std::move(after);
    }
    body += "</li>\n";
  }
  body += "</ol>\n</section>\n";
  data["steps"] = std::move(steps);
  data["parties"] = nlohmann::ordered_json::array();
  for (const std::string& name : names.parties()) data["parties"].push_back(ScriptText(name));
  data["entries"] = nlohmann::ordered_json::array();
  for (const std::string& name : names.entries()) data["entries"].push_back(ScriptText(name));

  // The state panel: as it stood after the last step played, with what that step changed.
  body += "<aside id=\"state\">\n<h2 id=\"state-title\">";
  if (hasStates) {
    // Needs at least one state, as the subtraction would wrap around at zero, and a result for
    // that step, or the lookup throws.
    const std::size_t lastStep = p.states.size() - 1;
    body += "State after step " + std::to_string(lastStep) + " <span class=\"what\">" +
            StepWhat(s, p, p.results.at(lastStep)) + "</span>";
  } else {
    body += "State";
  }
  body += "</h2>\n";
  body += "<div class=\"bar\" id=\"stepper\" hidden><button type=\"button\" data-go=\"first\">first</button>"
          "<button type=\"button\" data-go=\"prev\">&larr; step</button>"
          "<input id=\"step-input\" type=\"number\" min=\"0\" value=\"0\" aria-label=\"step\" size=\"6\">"
          "<button type=\"button\" data-go=\"next\">step &rarr;</button>"
          "<button type=\"button\" data-go=\"last\">last</button></div>\n";
  if (hasStates) {
    body += "<p class=\"muted\">Marked: what the step changed. Each step lists its changes; "
            "with scripts, choose a step to see the state after it.</p>\n";
    AppendStateTables(body, cells, before, lastChanged);
  } else if (!p.managerInstalled) {
    body += "<p class=\"muted\">No step was played: the manager did not initialize.</p>\n";
  } else {
    body += "<p class=\"muted\">The states of the steps were not kept.</p>\n";
  }
  body += "</aside>\n</div>\n";

  AppendDrawing(body, "graph", "Bindings", "graph", "DOT text", parts.graph);
  AppendDrawing(body, "chart", "Sequence chart", "chart", "mscgen text", parts.chart);
  if (!parts.bootMarkup.empty()) {
    body += "<section id=\"start\"><h2>The start</h2>\n<details><summary>the machine's start with the "
            "manager, before the first step</summary>\n";
    body += parts.bootMarkup;
    body += "</details></section>\n";
  }
  body += "</main>\n";

  HtmlPage page;
  page.title = "quillor run " + parts.scenarioFile;
  page.body = std::move(body);
  // The data block is attached only if states were kept, and the names for the filter go with it.
  // By default dump() throws on text that is not valid UTF-8; the keys are plain ASCII, and the
  // other texts went through ScriptText.
  if (hasStates) page.data = data.dump();
  page.script = "\n";
  page.script += kRunPageScript;
  return PageText(page);
}

InterruptTable TableOfSweep(const SweepReport& r) {
  InterruptTable t;
  t.baseline = r.baseline;
  t.steps = r.steps;
  // The call's name stays empty, which makes SweepPage name the cell after the interrupting step
  // of the scenario.
  t.cells.push_back(InterruptCell{r.step, r.interrupt, {}, r.runs});
  return t;
}

std::string SweepPage(const Scenario& s, const std::string& scenarioFile, const InterruptTable& t) {
  // The result is markup with the module's key already escaped, so it must not be escaped again.
  // As on the run's page, an interrupt step needs at least one inner step.
  const auto stepName = [&](std::size_t i) {
    const ScenarioStep& st = s.steps.at(i);
    std::string out = "[" + std::to_string(i) + "] " + ActionKey(st.action);
    if (st.action == Action::Interrupt) out += std::string(" ") + ActionKey(st.inner.front().action);
    return out + " " + HtmlText(s.modules.at(st.module).Key());
  };
  // An empty call name falls back to the name of the scenario step that interrupts. The table
  // columns are told apart by this text, so cells with equal names share a column.
  const auto callName = [&](const InterruptCell& c) { return c.call.empty() ? stepName(c.interrupt) : HtmlText(c.call); };
  // The cell's position is found by subtracting addresses, so the argument must be a reference to
  // an element of t.cells and never a copy. The third cell with step 4 becomes "cell-4-2". The
  // position keeps ids distinct when several cells have the same step.
  const auto cellId = [&](const InterruptCell& c) {
    return "cell-" + std::to_string(c.step) + "-" +
           std::to_string(static_cast<std::size_t>(&c - t.cells.data()));
  };
  std::vector<std::size_t> steps;
  std::vector<std::string> calls;
  // Rows and columns appear in the order in which the cells first mention them, each once. Not
  // every pair of a step and a call needs a cell.
  for (const InterruptCell& c : t.cells) {
    if (std::find(steps.begin(), steps.end(), c.step) == steps.end()) steps.push_back(c.step);
    if (std::find(calls.begin(), calls.end(), callName(c)) == calls.end()) calls.push_back(callName(c));
  }
  std::size_t runs = 0, clean = 0;
  for (const InterruptCell& c : t.cells)
    for (const SweepRun& run : c.runs) {
      ++runs;
      // Everything but Broken counts here, also outcomes that are neither clean nor broken. One
      // clean, one broken and one other run read "2 of 3 runs not broken". With no runs at all the
      // line reads "0 of 0" and is marked good.
      clean += run.outcome == Outcome::Broken ? 0 : 1;
    }

  std::string body;
  body += "<header><h1>quillor run ";
  body += HtmlUtf8(scenarioFile);
  body += t.exploration ? ": interrupts explored</h1>\n" : ": interrupts swept</h1>\n";
  if (!s.description.empty()) body += "<p class=\"description\">" + HtmlUtf8(s.description) + "</p>\n";
  body += "<p class=\"summary\">";
  body += runs == clean ? "<span class=\"ok\">" : "<span class=\"bad\">";
  body += std::to_string(clean) + " of " + std::to_string(runs) + " runs not broken</span>";
  const std::string without = t.exploration ? "the scenario as written" : "the run without the interrupt";
  // The baseline lists what broke in the run that the others are compared with, so an empty list
  // means that it is clean.
  body += t.baseline.empty() ? "; " + without + " is clean."
                             : "; <span class=\"bad\">" + without + " is not clean.</span>";
  body += "</p>\n<nav><a href=\"#table\">table</a><a href=\"#runs\">runs</a></nav></header>\n<main>\n";

  body += "<section id=\"table\"><h2>Steps and the calls that interrupt them</h2>\n<table class=\"grid\"><tr><th>step</th>";
  for (const std::string& c : calls) body += "<th>" + c + "</th>";
  body += "</tr>\n";
  for (std::size_t st : steps) {
    body += "<tr><th>" + stepName(st) + "</th>";
    for (const std::string& c : calls) {
      // Takes the first cell for this step and call, compared by the same text as the column
      // heading. A pair that has no cell is shown as a dash, which differs from a cell with zero
      // runs.
      const auto cell = std::find_if(t.cells.begin(), t.cells.end(),
                                     [&](const InterruptCell& x) { return x.step == st && callName(x) == c; });
      if (cell == t.cells.end()) {
        body += "<td class=\"muted\">&ndash;</td>";
        continue;
      }
      bench::OutcomeCounts counts;
      for (const SweepRun& run : cell->runs) counts.Add(run.outcome);
      const std::size_t n = counts.Total();
      // Here data-clean is the number of runs whose outcome is Clean. In the rows of the runs
      // below, the attribute of the same name is a flag for a run that is not broken.
      body += "<td class=\"counts\" data-runs=\"" + std::to_string(n) + "\" data-clean=\"" +
              std::to_string(counts[Outcome::Clean]) + "\"><a href=\"#" + cellId(*cell) + "\">" +
              std::to_string(n) + " runs</a>: ";
      // Each outcome's count; the clean ones marked good, broken ones (where there are) bad.
      for (const Outcome o : bench::kOutcomes) {
        if (o != bench::kOutcomes.front()) body += ", ";
        const std::string count = std::to_string(counts[o]) + " " + OutcomeName(o);
        if (o == Outcome::Clean) {
          body += "<span class=\"ok\">" + count + "</span>";
        } else if (o == Outcome::Broken && counts[o] != 0) {
          body += "<span class=\"bad\">" + count + "</span>";
        } else {
          body += count;
        }
      }
      body += "</td>";
    }
    body += "</tr>\n";
  }
  body += "</table>\n";
  body += t.exploration ? std::string("<p>As written: ")
                        : "<p>Without the interrupt (" + std::to_string(t.steps) + " steps): ";
  if (t.baseline.empty()) {
    body += "<span class=\"ok\">clean</span></p>\n";
  } else {
    body += "<span class=\"bad\">broken</span></p>\n<ul class=\"broken\">";
    for (const std::string& b : t.baseline) body += "<li>" + HtmlText(b) + "</li>";
    body += "</ul>\n";
  }
  body += "</section>\n<section id=\"runs\" data-folds><h2>Runs</h2>\n";
  // The loop must go by reference, since the heading's id is computed from the cell's address and
  // has to equal the link in the table above.
  for (const InterruptCell& c : t.cells) {
    body += "<h3 id=\"" + cellId(c) + "\">" + stepName(c.step) + " with " + callName(c) +
            " arriving before its step k</h3>\n";
    body += "<table class=\"runs\"><tr><th>k</th><th>arrived</th><th>outcome</th></tr>\n";
    for (const SweepRun& run : c.runs) {
      body += "<tr class=\"run\" data-k=\"" + std::to_string(run.k) + "\" data-clean=\"" +
              (run.outcome == Outcome::Broken ? "0" : "1") + "\" data-outcome=\"" + OutcomeName(run.outcome) +
              "\"><td>" + std::to_string(run.k) + "</td><td>" + Yes(run.delivered) + "</td><td>";
      // Three ways to show a run: a clean one with its order if that is known, a broken one with
      // its invariants folded under their count, and any other outcome muted, with its reasons
      // following after colons.
      if (run.outcome == Outcome::Clean) {
        body += "<span class=\"ok\">clean</span>";
        if (run.order) body += std::string(" (the order ") + OrderName(*run.order) + ")";
      } else if (run.outcome != Outcome::Broken) {
        body += std::string("<span class=\"muted\">") + OutcomeName(run.outcome) + "</span>";
        for (const std::string& w : run.why) body += ": " + HtmlText(w);
      } else {
        body += "<details><summary class=\"bad\">broke " + std::to_string(run.broken.size()) +
                (run.broken.size() == 1 ? " invariant" : " invariants") + "</summary><ul class=\"broken\">";
        for (const std::string& b : run.broken) body += "<li>" + HtmlText(b) + "</li>";
        body += "</ul></details>";
      }
      body += "</td></tr>\n";
    }
    body += "</table>\n";
  }
  body += "</section>\n</main>\n";

  // Neither data nor a script is set for this page: the table, the links and the folded lists are
  // all plain markup.
  HtmlPage page;
  page.title = "quillor run " + scenarioFile + (t.exploration ? " (exploration)" : " (sweep)");
  page.body = std::move(body);
  return PageText(page);
}

}  // namespace quillor::show
