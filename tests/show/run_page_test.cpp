// The run as one page: the player keeps the state after every step without changing the run,
// the page holds every step and call (the nested calls folded under the call that made them),
// its data block gives back the state after every step exactly, the final state and each
// step's changes stand in the markup for a reader without scripts, texts from the scenario
// are text whatever they hold, and a sweep's page lists its runs.
#include "show/run_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "play/run_json.h"
#include "show/html.h"
#include "support/page_scenarios.h"
#include "support/played_scenarios.h"

namespace quillor {
namespace {

using bench::Played;
using bench::Scenario;
using nlohmann::json;

const std::vector<std::string> kShipped = {"shared-adapter", "three-levels", "bind-failure", "equal-flags",
                                           "interrupt-in-indication-off"};

Played PlayWithStates(const Scenario& s) {
  bench::PlayOptions o;
  o.states = true;
  return testing::PlayOnExample(s, o);
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

json PageData(const std::string& page) {
  const std::string open = R"(<script type="application/json" id="quillor-data">)";
  const std::size_t begin = page.find(open);
  if (begin == std::string::npos) return nullptr;
  const std::size_t end = page.find("</script>", begin);
  return json::parse(page.substr(begin + open.size(), end - begin - open.size()));
}

// The cells of a state as the page's data gives them: key -> text.
std::map<std::string, std::string> Texts(const std::vector<show::StateCell>& cells) {
  std::map<std::string, std::string> out;
  for (const show::StateCell& c : cells) out[c.key] = show::ScriptText(c.text);
  return out;
}

TEST(PlayStates, KeptAfterEveryStepWithoutChangingTheRun) {
  for (const std::string& name : kShipped) {
    SCOPED_TRACE(name);
    const Scenario s = testing::ShippedScenario(name);
    const Played plain = testing::PlayOnExample(s);
    const Played p = PlayWithStates(s);
    EXPECT_TRUE(plain.states.empty());
    ASSERT_EQ(p.states.size(), s.steps.size());
    EXPECT_EQ(bench::ResultsJson(s, p), bench::ResultsJson(s, plain));
    EXPECT_EQ(bench::TraceJson(p), bench::TraceJson(plain));
    EXPECT_EQ(bench::StateJson(p, p.states.back()), bench::StateJson(p));
    EXPECT_EQ(p.stateBefore.moduleCount, 0);
    EXPECT_TRUE(p.stateBefore.slots.empty());
    // Each register step adds its slot as it comes.
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      if (s.steps[i].action == bench::Action::Register && p.results[i].moduleId && *p.results[i].moduleId != 0) {
        EXPECT_EQ(p.states[i].moduleCount, *p.results[i].moduleId) << i;
      }
    }
  }
}

TEST(RunPage, HoldsEveryStepCallAndStateOfEachShippedScenario) {
  for (const std::string& name : kShipped) {
    SCOPED_TRACE(name);
    const Scenario s = testing::ShippedScenario(name);
    const Played p = PlayWithStates(s);
    const std::string page = show::RunPage(s, p, {});
    for (std::size_t i = 0; i < s.steps.size(); ++i)
      EXPECT_NE(page.find("<li class=\"step\" id=\"step=" + std::to_string(i) + "\""), std::string::npos) << i;
    EXPECT_EQ(Count(page, "<li class=\"call\""), p.trace.size());
    // A call that made calls holds them folded beneath it.
    std::vector<std::size_t> children(p.trace.size());
    for (const bench::TracedCall& c : p.trace)
      if (c.parent) ++children[*c.parent];
    EXPECT_EQ(Count(page, "<details><summary class=\"ln\">"),
              static_cast<std::size_t>(std::count_if(children.begin(), children.end(), [](std::size_t n) { return n > 0; })));

    // The data block gives back the state after every step, cell for cell.
    const json data = PageData(page);
    ASSERT_TRUE(data.is_object());
    const auto& keys = data["keys"];
    ASSERT_EQ(data["steps"].size(), s.steps.size());
    std::vector<json> values(keys.size());
    const auto apply = [&](const json& diff) {
      for (std::size_t k = 0; k + 1 < diff.size(); k += 2) values[diff[k].get<std::size_t>()] = diff[k + 1];
    };
    const auto state = [&] {
      std::map<std::string, std::string> out;
      for (std::size_t id = 0; id < keys.size(); ++id)
        if (!values[id].is_null()) out[keys[id].get<std::string>()] = values[id].get<std::string>();
      return out;
    };
    apply(data["before"]);
    EXPECT_EQ(state(), Texts(show::StateCells(p, p.stateBefore)));
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      apply(data["steps"][i]);
      EXPECT_EQ(state(), Texts(show::StateCells(p, p.states[i]))) << "after step " << i;
    }

    // Without scripts: the final state in the tables, every row of any step among them.
    for (const show::StateCell& c : show::StateCells(p, p.state)) {
      if (c.key == "registry" || c.key.ends_with("]")) continue;  // a row's own cell
      const std::string text = ">" + show::HtmlText(c.text) + "</td>";
      EXPECT_TRUE(page.find("data-k=\"" + c.key + "\"" + text) != std::string::npos ||
                  page.find("data-k=\"" + c.key + "\" class=\"chg\"" + text) != std::string::npos)
          << c.key;
    }
  }
}

TEST(RunPage, ListsWhatEachStepChanged) {
  const Scenario s = testing::ShippedScenario("shared-adapter");
  const Played p = PlayWithStates(s);
  const std::string page = show::RunPage(s, p, {});
  // Step 5: OSPREY asks for its filter; the vector's second client takes it.
  const std::size_t at = page.find("id=\"step=5\"");
  const std::string step = page.substr(at, page.find("id=\"step=6\"") - at);
  EXPECT_NE(step.find("<code>vectors[0].clients[1]</code> OSPREY: packetFilter 0x0000 &rarr; <b>0x0004</b>"),
            std::string::npos)
      << step;
  // Step 0 registers KESTREL: its slot and its module come.
  const std::string first = page.substr(page.find("id=\"step=0\""), page.find("id=\"step=1\"") - page.find("id=\"step=0\""));
  EXPECT_NE(first.find("<code>registry.slots[0]</code> KESTREL: <span class=\"ok\">new</span>"), std::string::npos);
  EXPECT_NE(first.find("registry</code>: moduleCount 0 &rarr; <b>1</b>"), std::string::npos);
}

TEST(RunPage, ShowsTextsFromTheScenarioAsText) {
  const Scenario s = bench::ParseScenario(testing::HostileScenarioText());
  const Played p = PlayWithStates(s);
  ASSERT_TRUE(p.Clean());
  const std::string page = show::RunPage(s, p, {});
  // The page's own two scripts, no other; the texts escaped wherever they stand.
  EXPECT_EQ(Count(page, "<script"), 2);
  EXPECT_EQ(Count(page, "</script>"), 2);
  EXPECT_EQ(page.find("alert(1)</"), std::string::npos);
  EXPECT_EQ(page.find("<b>not bold"), std::string::npos);
  EXPECT_EQ(page.find("<!--"), std::string::npos);
  const std::string mac = "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;<span class=\"ctl\">\\x01</span>"
                          "<span class=\"ctl\">\\x1B</span>\xC3\xBF";
  EXPECT_GE(Count(page, mac), 5u);
  EXPECT_NE(page.find("&lt;b&gt;not bold&lt;/b&gt; <span class=\"ctl\">\\x1B</span>[2J &amp; &quot;quoted&quot; \xC3\xBF"),
            std::string::npos);
  EXPECT_NE(page.find("&lt;/script&gt;&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
  // The data block holds the names as Latin-1 text.
  const json data = PageData(page);
  ASSERT_TRUE(data.is_object());
  EXPECT_NE(std::find(data["parties"].begin(), data["parties"].end(), show::ScriptText(testing::kHostileMacBytes)),
            data["parties"].end());
}

TEST(RunPage, ShowsFactsWarningsAndDrawingsWhereTheRunHasThem) {
  const Scenario s = testing::ShippedScenario("three-levels");
  const Played p = PlayWithStates(s);
  show::RunPageParts parts;
  parts.scenarioFile = "three-levels.json";
  parts.graph.svg = "<svg width=\"1\"></svg>";
  parts.graph.source = "digraph <x>";
  parts.chart.missing = "Not drawn: mscgen is not installed here";
  parts.notes.resize(2);
  parts.notes[1].facts = {{"the slot is taken", true, ""}, {"the <vector> is used", false, "none"}};
  parts.notes[1].warnings = {"a call with interrupts disabled"};
  const std::string page = show::RunPage(s, p, parts);
  EXPECT_NE(page.find("<div class=\"drawing graph\"><svg width=\"1\"></svg></div>"), std::string::npos);
  EXPECT_NE(page.find("<pre>digraph &lt;x&gt;</pre>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"muted missing\">Not drawn: mscgen is not installed here</p>"), std::string::npos);
  const std::size_t step = page.find("id=\"step=1\"");
  const std::size_t fact = page.find("<li class=\"fact failed\">&#10007; the &lt;vector&gt; is used");
  EXPECT_LT(step, fact);
  EXPECT_LT(fact, page.find("id=\"step=2\""));
  EXPECT_NE(page.find("<li class=\"fact held\">&#10003; the slot is taken</li>"), std::string::npos);
  EXPECT_NE(page.find("<li class=\"warn\">&#9888; a call with interrupts disabled</li>"), std::string::npos);
  EXPECT_NE(page.find("<title>quillor run three-levels.json</title>"), std::string::npos);
}

TEST(RunPage, APlayThatTrappedOrNeverBeganSaysSo) {
  const Scenario s = testing::ShippedScenario("three-levels");
  Played p = PlayWithStates(s);
  // As a trap in step 3 leaves it: no state after the steps from there.
  p.states.resize(4);
  p.trap = "a protection fault";
  std::string page = show::RunPage(s, p, {});
  EXPECT_NE(page.find("The machine trapped: a protection fault"), std::string::npos);
  EXPECT_EQ(Count(page, "(the machine trapped before it)"), s.steps.size() - 4);
  ASSERT_TRUE(PageData(page).is_object());
  EXPECT_EQ(PageData(page)["steps"].size(), 4u);

  Played none;
  none.moduleNames = p.moduleNames;
  page = show::RunPage(s, none, {});
  EXPECT_NE(page.find("The manager did not initialize; no step was played."), std::string::npos);
  EXPECT_TRUE(PageData(page).is_null());
}

TEST(SweepPage, ListsEveryRunAndOpensThoseThatBrokeSomething) {
  const Scenario s = testing::ShippedScenario("interrupt-in-indication-off");
  const std::size_t swept = s.steps.at(6).during;
  const bench::SweepReport r =
      bench::Sweep(s, swept, [&](const bench::PlayOptions& o) { return testing::PlayOnExample(s, o); });
  show::InterruptTable t = show::TableOfSweep(r);
  ASSERT_EQ(t.cells.size(), 1u);
  // One run made to break something, as a fault would.
  ASSERT_EQ(t.cells[0].runs.at(2).outcome, bench::Outcome::Clean);
  t.cells[0].runs.at(2).broken = {"VECTOR#0: indicationOffCount is 3, the calls give <2>"};
  t.cells[0].runs.at(2).outcome = bench::Outcome::Broken;
  std::size_t clean = 0;
  for (const bench::SweepRun& run : t.cells[0].runs) clean += run.outcome == bench::Outcome::Clean ? 1 : 0;
  const std::string page = show::SweepPage(s, "s.json", t);
  EXPECT_EQ(Count(page, "<tr class=\"run\""), r.runs.size());
  EXPECT_EQ(Count(page, "data-clean=\"0\""), 1u);
  EXPECT_NE(page.find("<details><summary class=\"bad\">broke 1 invariant</summary><ul class=\"broken\">"
                      "<li>VECTOR#0: indicationOffCount is 3, the calls give &lt;2&gt;</li>"),
            std::string::npos);
  const std::string counts = "data-runs=\"" + std::to_string(r.runs.size()) + "\" data-clean=\"" +
                             std::to_string(clean) + "\"";
  EXPECT_NE(page.find(counts), std::string::npos);
  EXPECT_NE(page.find("<span class=\"bad\">1 broken</span>"), std::string::npos);
  EXPECT_NE(page.find(std::to_string(r.runs.size() - 1) + " of " + std::to_string(r.runs.size()) + " runs not broken"),
            std::string::npos);
}

}  // namespace
}  // namespace quillor
