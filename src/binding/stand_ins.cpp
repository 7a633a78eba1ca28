#include "binding/stand_ins.h"

#include <algorithm>
#include <set>
#include <utility>

#include "checker/check.h"
#include "show/escape.h"
#include "interface/records.h"
#include "interface/request.h"
#include "registry/registry_state.h"

namespace quillor::binding {

namespace {

using show::QuotedText;

constexpr std::string_view kDriverName = "DRIVERNAME";
constexpr std::string_view kBindings = "BINDINGS";

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  return out;
}

// The bytes of a section header from its "[": up to its "]", or to the line's end.
std::size_t HeaderLength(std::string_view text, std::size_t at, const TextLines& lines) {
  const std::size_t end = lines.End(lines.LineOf(at));
  const std::size_t close = text.substr(at, end - at).find(']');
  return close == std::string_view::npos ? end - at : close + 1;
}

// The index of a module's first keyword of that name.
std::optional<std::size_t> KeywordIndex(const inspect::ModuleView& m, std::string_view name) {
  for (std::size_t i = 0; i < m.keywords.size(); ++i)
    if (SameModuleName(m.keywords[i].name, name)) return i;
  return std::nullopt;
}

// The DEVICE= lines of a CONFIG.SYS, in order: the file name of each line's first word,
// without its directory, in capitals; the line number from 1.
struct DeviceFile {
  std::string file;
  std::size_t line = 0;
};

std::vector<DeviceFile> DeviceFiles(std::string_view configSys) {
  std::vector<DeviceFile> out;
  const TextLines lines(configSys);
  for (std::size_t n = 0; n < lines.Count(); ++n) {
    const std::string_view line = configSys.substr(lines.Start(n), lines.End(n) - lines.Start(n));
    const std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || Upper(line.substr(at, 6)) != "DEVICE") continue;
    const std::size_t eq = line.find_first_not_of(" \t", at + 6);
    if (eq == std::string_view::npos || line[eq] != '=') continue;
    const std::size_t from = line.find_first_not_of(" \t", eq + 1);
    if (from == std::string_view::npos) continue;
    const std::string_view path = line.substr(from, line.find_first_of(" \t", from) - from);
    const std::size_t cut = path.find_last_of("\\/:");
    out.push_back({Upper(cut == std::string_view::npos ? path : path.substr(cut + 1)), n + 1});
  }
  return out;
}

// The driver file's name without its extension that loads a driver of this device name: the
// name without its trailing "$" (KESTREL$ is loaded by KESTREL.SYS, KESTREL.OS2, ...).
std::string DriverFileStem(std::string_view driver) {
  while (!driver.empty() && driver.back() == '$') driver.remove_suffix(1);
  return Upper(driver);
}

std::string FileStem(std::string_view file) { return std::string(file.substr(0, file.find('.'))); }

// Puts the stand-ins in the order their drivers register: by the DEVICE= line that loads each
// after the manager's line; those no such line loads are marked and go last.
void OrderByConfigSys(std::vector<StandIn>& standIns, std::string_view configSys,
                      std::string_view managerFile) {
  const std::vector<DeviceFile> files = DeviceFiles(configSys);
  std::size_t manager = 0;  // the lines before it load drivers before the manager
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].file == Upper(managerFile)) {
      manager = i + 1;
      break;
    }
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (line index, stand-in)
  for (std::size_t s = 0; s < standIns.size(); ++s) {
    StandIn& in = standIns[s];
    const std::string stem = DriverFileStem(in.driver);
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < files.size() && !at; ++i)
      if (FileStem(files[i].file) == stem) at = i;
    if (!at) {
      in.registers = false;
      in.notLoaded = "no DEVICE= line of CONFIG.SYS loads its driver " + QuotedText(in.driver) +
                     " (a driver file " + QuotedText(stem + ".*") + ")";
    } else if (*at + 1 < manager) {
      in.registers = false;
      in.notLoaded = "CONFIG.SYS loads its driver at line " + std::to_string(files[*at].line) +
                     ", before the manager (line " + std::to_string(files[manager - 1].line) +
                     "), so it finds no " + interface::kDeviceName + " to register with";
    }
    order.emplace_back(in.registers ? *at : files.size(), s);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StandIn> sorted;
  sorted.reserve(standIns.size());
  for (const auto& [line, s] : order) sorted.push_back(std::move(standIns[s]));
  standIns = std::move(sorted);
}

// The levels of the stand-ins, from the binding lists: the strongly connected parts of the
// graph of bindings (Tarjan's, without recursion), each part with its successors done before
// it. A part of more than one stand-in, or one that binds to itself, is a cycle.
class Levels {
 public:
  explicit Levels(BindPlan& plan) : plan_(plan), n_(plan.standIns.size()) {
    for (std::size_t v = 0; v < n_; ++v) {
      const StandIn& s = plan.standIns[v];
      std::vector<std::size_t> out;
      if (s.levelFrom != LevelFrom::Given && s.bindings)
        for (const BindingName& b : *s.bindings)
          if (b.target) out.push_back(*b.target);
      edges_.push_back(std::move(out));
    }
  }

  void Run() {
    index_.assign(n_, kNone);
    low_.assign(n_, 0);
    onStack_.assign(n_, false);
    blocked_.assign(n_, false);
    for (std::size_t v = 0; v < n_; ++v)
      if (index_[v] == kNone) Visit(v);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void Visit(std::size_t root) {
    std::vector<std::pair<std::size_t, std::size_t>> frames{{root, 0}};  // (vertex, next edge)
    Open(root);
    while (!frames.empty()) {
      auto& [v, e] = frames.back();
      if (e < edges_[v].size()) {
        const std::size_t w = edges_[v][e++];
        if (index_[w] == kNone) {
          Open(w);
          frames.emplace_back(w, 0);
        } else if (onStack_[w]) {
          low_[v] = std::min(low_[v], index_[w]);
        }
        continue;
      }
      const std::size_t done = v;
      frames.pop_back();
      if (!frames.empty()) low_[frames.back().first] = std::min(low_[frames.back().first], low_[done]);
      if (low_[done] == index_[done]) Close(done);
    }
  }

  void Open(std::size_t v) {
    index_[v] = low_[v] = next_++;
    stack_.push_back(v);
    onStack_[v] = true;
  }

  // The part whose first vertex is v, taken off the stack: every vertex of it is done once
  // the parts it binds to are.
  void Close(std::size_t v) {
    std::vector<std::size_t> part;
    std::size_t w = 0;
    do {
      w = stack_.back();
      stack_.pop_back();
      onStack_[w] = false;
      part.push_back(w);
    } while (w != v);
    const bool selfBound = std::find(edges_[v].begin(), edges_[v].end(), v) != edges_[v].end();
    if (part.size() > 1 || selfBound) {
      plan_.cycles.push_back(CycleIn(part));
      for (std::size_t x : part) Block(x, "its bindings go round in a cycle");
      return;
    }
    StandIn& s = plan_.standIns[v];
    if (s.levelFrom != LevelFrom::Above) return;
    // One above the highest module it binds to, and never below 2: a protocol; 2 when it
    // binds to none that a section gives.
    unsigned level = 0;
    for (std::size_t t : edges_[v]) {
      if (blocked_[t]) {
        Block(v, "it binds to " + show::EscapedText(plan_.standIns[t].name) + ", which has none");
        return;
      }
      if (!s.above || plan_.standIns[t].level + 1u > level) {
        level = plan_.standIns[t].level + 1u;
        s.above = t;
      }
    }
    level = std::max(level, 2u);
    if (level > 255) {
      plan_.tooDeep.push_back({v});
      Block(v, "it would be 256, past the 255 a module has");
      return;
    }
    s.level = static_cast<uint8_t>(level);
    s.levelFrom = LevelFrom::Above;
  }

  // A stand-in that no level can be given: it is in a cycle, or binds to one that has none.
  void Block(std::size_t v, std::string why) {
    blocked_[v] = true;
    plan_.standIns[v].leveled = false;
    plan_.standIns[v].unleveled = std::move(why);
  }

  // A cycle through a part: from its first vertex, the bindings that stay in the part are
  // followed until a stand-in comes again; the cycle is the walk from its first coming.
  Cycle CycleIn(const std::vector<std::size_t>& part) const {
    const std::set<std::size_t> in(part.begin(), part.end());
    std::vector<std::size_t> walk;
    std::vector<std::size_t> seenAt(n_, kNone);
    std::size_t v = part.front();
    while (seenAt[v] == kNone) {
      seenAt[v] = walk.size();
      walk.push_back(v);
      for (std::size_t w : edges_[v])
        if (in.count(w)) {
          v = w;
          break;
        }
    }
    std::vector<std::size_t> cycle(walk.begin() + static_cast<std::ptrdiff_t>(seenAt[v]), walk.end());
    // Told from the stand-in that registers first.
    std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
    return Cycle{std::move(cycle)};
  }

  BindPlan& plan_;
  std::size_t n_;
  std::vector<std::vector<std::size_t>> edges_;
  std::vector<std::size_t> index_, low_, stack_;
  std::vector<bool> onStack_, blocked_;
  std::size_t next_ = 0;
};

// The scenario that plays the stand-ins: one module each, registered in order, the registry
// asked for one more than it holds, then BindAndStart from the program.
void MakeScenario(BindPlan& plan) {
  bench::Scenario& s = plan.scenario;
  s.description = "The stand-ins of the sections that name a driver, registered in order, then BindAndStart.";
  std::set<std::string> keys{std::string(bench::kProgramName)};
  for (std::size_t i = 0; i < plan.standIns.size(); ++i) {
    const StandIn& in = plan.standIns[i];
    if (!in.registers || plan.played.size() > registry::kSlotCount) continue;
    bench::ScenarioModule m;
    m.name = in.name;
    // Each module's key is its own: a name given twice, an empty one or the program's gets
    // the section's number beside it.
    if (!keys.insert(in.name).second || in.name.empty()) {
      m.label = in.name + " (section " + std::to_string(in.section + 1) + ")";
      keys.insert(m.label);
    }
    m.level = in.level;
    if (in.bindings) {
      std::vector<std::string> names;
      for (const BindingName& b : *in.bindings) names.push_back(b.name);
      m.bindings = std::move(names);
    }
    bench::ScenarioStep reg;
    reg.action = bench::Action::Register;
    reg.module = s.modules.size();
    s.modules.push_back(std::move(m));
    s.steps.push_back(reg);
    plan.played.push_back(i);
  }
  bench::ScenarioStep bind;
  bind.action = bench::Action::BindAndStart;
  bind.byProgram = true;
  bind.module = s.modules.size();
  s.steps.push_back(bind);
  s.Index();  // made in order, each module registered before BindAndStart
}

}  // namespace

// The places of the image's sections and keywords in the text: the outline of the text
// paired with the image's records in file order, as long as kind and name agree.
std::vector<SectionPlaces> PlacesOf(std::string_view text, const inspect::ImageView& image) {
  std::vector<SectionPlaces> out(image.modules.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i].keywords.resize(image.modules[i].keywords.size());
  std::size_t module = 0, keyword = 0;
  bool inModule = false;
  for (const checker::TextPlace& p : checker::TextOutline(text)) {
    if (p.kind == checker::TextPlace::Kind::Section) {
      if (inModule) ++module;
      if (module >= out.size() || image.modules[module].name != p.name) break;
      out[module].header = p.offset;
      inModule = true;
      keyword = 0;
    } else {
      if (!inModule || keyword >= out[module].keywords.size() ||
          image.modules[module].keywords[keyword].name != p.name)
        break;
      out[module].keywords[keyword++] = p.offset;
    }
  }
  return out;
}

std::optional<std::size_t> BindPlan::Find(std::string_view name) const {
  std::optional<std::size_t> idle;
  for (std::size_t i = 0; i < standIns.size(); ++i) {
    if (!SameModuleName(standIns[i].name, name)) continue;
    if (standIns[i].registers) return i;
    if (!idle) idle = i;
  }
  return idle;
}

BindPlan PlanBind(std::string_view text, const inspect::ImageView& image, const BindInputs& inputs) {
  BindPlan plan;
  const TextLines lines(text);
  const std::vector<SectionPlaces> places = PlacesOf(text, image);
  auto keywordPlace = [&](std::size_t section, std::size_t keyword) {
    const auto at = places[section].keywords[keyword];
    return at ? lines.Place(*at, KeywordLength(text, *at)) : lines.Place(places[section].header);
  };

  for (std::size_t i = 0; i < image.modules.size(); ++i) {
    const inspect::ModuleView& m = image.modules[i];
    const auto driverAt = KeywordIndex(m, kDriverName);
    if (!driverAt) continue;
    const inspect::KeywordView& driver = m.keywords[*driverAt];
    const TextPlace driverPlace = keywordPlace(i, *driverAt);
    const std::vector<TextPlace> driverValues =
        places[i].keywords[*driverAt] ? ValuePlaces(text, *places[i].keywords[*driverAt], lines)
                                      : std::vector<TextPlace>{};
    if (!driver.Text()) {
      plan.faults.push_back({driverValues.empty() ? driverPlace : driverValues.front(),
                             "DRIVERNAME of section " + QuotedText(m.name) +
                                 (driver.params.empty() ? " has no value" : " is a number") +
                                 ": it names the driver by its device name, as DRIVERNAME = KESTREL$"});
      continue;
    }
    if (SameModuleName(*driver.Text(), interface::kDeviceName)) continue;  // the manager itself

    StandIn s;
    s.section = i;
    s.name = m.name;
    s.driver = *driver.Text();
    s.header = lines.Place(places[i].header, HeaderLength(text, places[i].header, lines));
    if (const auto bindingsAt = KeywordIndex(m, kBindings)) {
      const inspect::KeywordView& kw = m.keywords[*bindingsAt];
      s.bindingsKeyword = keywordPlace(i, *bindingsAt);
      const std::vector<TextPlace> values =
          places[i].keywords[*bindingsAt] ? ValuePlaces(text, *places[i].keywords[*bindingsAt], lines)
                                          : std::vector<TextPlace>{};
      std::vector<BindingName> names;
      for (std::size_t v = 0; v < kw.params.size(); ++v) {
        const TextPlace at = v < values.size() ? values[v] : *s.bindingsKeyword;
        const auto name = kw.Text(v);
        const std::string which = "BINDINGS value " + std::to_string(v + 1) + " of section " + QuotedText(m.name);
        if (!name) {
          plan.faults.push_back({at, which + " is a number; a binding names a module by its section's name"});
        } else if (name->empty()) {
          plan.faults.push_back({at, which + " is empty; a binding names a module by its section's name"});
        } else if (name->size() > interface::kNameSize) {
          plan.faults.push_back({at, which + ", " + QuotedText(*name) + ", has " + std::to_string(name->size()) +
                                         " characters; a binding list's names have at most " +
                                         std::to_string(interface::kNameSize)});
        } else {
          names.push_back({*name, at, std::nullopt});
        }
      }
      // A BINDINGS without a value binds to nothing: the module registers an empty list and
      // is a MAC unless a level is given.
      if (!kw.params.empty()) s.levelFrom = LevelFrom::Above;
      s.bindings = std::move(names);
    }
    plan.standIns.push_back(std::move(s));
  }

  std::set<std::string> usedLevels;
  for (StandIn& s : plan.standIns)
    for (const auto& [name, level] : inputs.levels)
      if (SameModuleName(s.name, name)) {
        s.level = level;
        s.levelFrom = LevelFrom::Given;
        usedLevels.insert(name);
      }
  for (const auto& [name, level] : inputs.levels)
    if (!usedLevels.count(name)) plan.unusedLevels.push_back(name);

  if (inputs.configSys) {
    plan.orderFromConfigSys = true;
    OrderByConfigSys(plan.standIns, *inputs.configSys, inputs.managerFile);
  }
  for (StandIn& s : plan.standIns)
    if (s.bindings)
      for (BindingName& b : *s.bindings) b.target = plan.Find(b.name);

  Levels(plan).Run();
  if (plan.Playable()) MakeScenario(plan);
  return plan;
}

std::string LevelText(const BindPlan& plan, const StandIn& s) {
  if (!s.leveled) return "no level: " + s.unleveled;
  switch (s.levelFrom) {
    case LevelFrom::NoBindings:
      return s.bindings ? "MAC (level 1): its BINDINGS has no value" : "MAC (level 1): no BINDINGS";
    case LevelFrom::Given:
      return (s.level == 1 ? "MAC (level 1)" : "level " + std::to_string(s.level)) + ", as given";
    case LevelFrom::Above:
      if (s.above)
        return "level " + std::to_string(s.level) + ": one above " +
               show::EscapedText(plan.standIns[*s.above].name);
      return "level " + std::to_string(s.level) + ": it binds to no module a section gives";
  }
  return "";
}

}  // namespace quillor::binding
