// `--html FILE` of run, boot and check, as a user runs them, and the pages in a real browser
// (headless Chromium: skipped with a message where it is not installed; the test command
// installs it). The run's page holds its report beside the usual output, says where a
// renderer is missing and keeps the rest, and --states gives the JSON the state after each
// step. In the browser: every shipped scenario's page loads with no console message and
// asks for nothing outside the file; every step, call and state is in the DOM; #step=N shows
// the state after step N; the folds, the filter and the stepping work; names that hold
// markup, quotes, control bytes and 0xFF are text; a sweep's page lists its runs; and the
// page of a run of ten thousand steps is written and stepped through.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli/host_trees.h"
#include "cli/program.h"
#include "support/browser.h"
#include "support/page_scenarios.h"
#include "support/played_scenarios.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ProgramRun;
using testing::RunQuillor;

// The path is absolute, built from the source tree the test was compiled for, so the working
// directory does not matter. NAME is given without its .json ending. Nothing here looks whether
// the file exists: a wrong name shows up as a failed run or copy in the test that uses it.
std::string Scenario(const std::string& name) {
  return (fs::path(QUILLOR_SOURCE_DIR) / "examples" / "scenarios" / (name + ".json")).string();
}

// The names are written out, not read from the directory, so a scenario added under
// examples/scenarios gets its page loaded in the browser once it is named here too.
const std::vector<std::string> kShipped = {"shared-adapter", "three-levels", "bind-failure", "equal-flags",
                                           "interrupt-in-indication-off"};

// Counts occurrences that do not overlap, since each search resumes behind the last match: "aa" is
// found once in "aaa". The searched text must not be empty, because the search would then resume
// where it stood and never end.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool Installed(const char* program) { return testing::OnPath(program); }

// ---- Without a browser: the command and its files.

TEST(RunHtml, WritesThePageBesideTheUsualReport) {
  const testing::TempDir dir("html");
  const std::string page = (dir.path() / "run.html").string();
  // The same scenario is played once without a page, to have the usual report to compare with.
  const ProgramRun plain = RunQuillor({"run", Scenario("shared-adapter")});
  const ProgramRun run = RunQuillor({"run", Scenario("shared-adapter"), "--html", page});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The report is the one without the page, but for the temporary copy it booted.
  EXPECT_EQ(run.out.substr(0, 200), plain.out.substr(0, 200));
  const std::string text = testing::ReadHostFile(page);
  EXPECT_TRUE(text.starts_with("<!DOCTYPE html>"));
  // The closing quote belongs to the pattern. In the file as written no step is marked as the
  // current one, so all nine, 0 to 8, match. In a loaded page the script turns one of them into
  // "step cur", which is why the browser tests count without that quote.
  EXPECT_EQ(Count(text, "<li class=\"step\""), 9u);
  EXPECT_NE(text.find("QUILLOR$ Network Configuration and Binding Manager"), std::string::npos);
  // A drawing is demanded just where its renderer is on the path, so the test also passes on a
  // machine without dot or mscgen. The test after this one covers their absence.
  if (Installed("dot")) {
    EXPECT_NE(text.find("<div class=\"drawing graph\"><svg"), std::string::npos);
  }
  if (Installed("mscgen")) {
    EXPECT_NE(text.find("<div class=\"drawing chart\"><svg"), std::string::npos);
  }
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(RunHtml, WithoutTheRenderersThePageSaysSoAndKeepsTheRest) {
  const testing::TempDir dir("html");
  const std::string page = (dir.path() / "run.html").string();
  // The run is handed the temporary directory as well, which holds neither dot nor mscgen. The
  // checks below need both to be missing even on a machine that has them installed.
  const ProgramRun run = RunQuillor({"run", Scenario("shared-adapter"), "--html", page}, dir.path().string());
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::string text = testing::ReadHostFile(page);
  EXPECT_NE(text.find("Not drawn: dot is not installed here (the Debian package graphviz)"), std::string::npos);
  EXPECT_NE(text.find("Not drawn: mscgen is not installed here (the Debian package mscgen)"), std::string::npos);
  // What would have been drawn must still be there as the renderer's input text, so that a reader
  // can draw it elsewhere.
  EXPECT_NE(text.find("<summary>DOT text</summary><pre>digraph"), std::string::npos);
  EXPECT_NE(text.find("<summary>mscgen text</summary><pre>"), std::string::npos);
  EXPECT_NE(text.find("\nmsc {\n"), std::string::npos);
  EXPECT_EQ(Count(text, "<li class=\"step\""), 9u);
  // With both renderers missing, no drawing may be in the page at all, not even the start of one.
  EXPECT_EQ(text.find("<svg"), std::string::npos);
}

TEST(RunStates, GiveEachResultTheStateAfterItsStep) {
  const ProgramRun plain = RunQuillor({"run", Scenario("interrupt-in-indication-off"), "--json"});
  const ProgramRun run = RunQuillor({"run", Scenario("interrupt-in-indication-off"), "--json", "--states"});
  ASSERT_EQ(run.exit, 0) << run.err;
  const json out = run.Json();
  const json without = plain.Json();
  ASSERT_EQ(out["results"].size(), without["results"].size());
  for (std::size_t i = 0; i < out["results"].size(); ++i) {
    // This is a copy, so that taking the state out below leaves the report itself whole. The
    // comparison of the last result's state after the loop still needs it.
    json r = out["results"][i];
    ASSERT_TRUE(r.contains("state")) << i;
    // For a JSON object, size() is its number of members: each step's state must have as many
    // top-level members as the final one, so a step that lacks some is caught.
    EXPECT_EQ(r["state"].size(), out["state"].size());
    // With the added state removed, the result must equal the one from the run without --states:
    // the option adds to the results and changes nothing else in them.
    r.erase("state");
    EXPECT_EQ(r, without["results"][i]);
    EXPECT_FALSE(without["results"][i].contains("state"));
  }
  // The state after the last step and the report's final state describe the same moment, so they
  // must be equal. The two checks that follow pin the other end: after step 0 one module is
  // registered and no vector exists yet, which a copy of the final state in each result would not
  // satisfy.
  EXPECT_EQ(out["results"].back()["state"], out["state"]);
  EXPECT_EQ(out["results"][0]["state"]["registry"]["moduleCount"], 1);
  EXPECT_EQ(out["results"][0]["state"]["vectorCount"], 0);
  EXPECT_EQ(out["trace"], without["trace"]);
}

TEST(RunHtml, RefusesWhatItCannotWriteBeforeAnythingRuns) {
  const testing::TempDir dir("html");
  const std::string scenario = (dir.path() / "s.json").string();
  // The cases below name the scenario as an output file too. They work on a copy, so a command
  // that wrongly wrote to it would spoil the copy and not the shipped example.
  fs::copy_file(Scenario("shared-adapter"), scenario);
  const std::string page = (dir.path() / "p.html").string();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // The cases fall into three groups: options that exclude each other, an output that names an
  // input or another output, and an output that cannot be written because its directory is
  // missing, its name is empty or it is itself a directory. For the last group the text looked for
  // is just the option's name.
  const std::vector<Case> cases = {
      {{"run", scenario, "--states"}, "--states adds the state after each step to the JSON of --json"},
      {{"run", scenario, "--json", "--states", "--sweep", "7"}, "--sweep shows no steps' states"},
      {{"run", scenario, "--json", "--states", "--expect", scenario}, "--expect keeps no steps' states"},
      {{"run", scenario, "--html", scenario}, "--html " + scenario + " names the scenario"},
      {{"run", scenario, "--html", page, "--dot", page}, "name one file"},
      {{"run", scenario, "--html", (dir.path() / "none" / "p.html").string()}, "--html"},
      {{"run", scenario, "--html", ""}, "--html: an empty file name"},
      {{"boot", "--html", ""}, "--html: an empty file name"},
      {{"check", scenario, "--html", scenario}, "--html " + scenario + " names the file checked"},
      {{"boot", "--html", dir.path().string()}, "--html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProgramRun run = RunQuillor(c.args);
    // Status 2 is the refusal of the command line. It differs from the 1 that a failed start or a
    // file that does not load gives in the tests below, so a case that got as far as running would
    // be noticed.
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_TRUE(run.OneErrorLine()) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // The copy must still equal the shipped file byte for byte, after cases that named it as the
  // page to write. A refusal that came after the file was opened for writing would have emptied
  // it.
  EXPECT_EQ(testing::ReadHostFile(scenario), testing::ReadHostFile(Scenario("shared-adapter")));
  // This page was a valid name refused just because --dot named it as well, so its absence shows
  // that the refusal came before any output was created.
  EXPECT_FALSE(fs::exists(page));
}

TEST(BootHtml, ThePageHoldsTheStartsReport) {
  const testing::TempDir dir("html");
  const std::string page = (dir.path() / "boot.html").string();
  const ProgramRun run = RunQuillor({"boot", "--html", page});
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::string text = testing::ReadHostFile(page);
  EXPECT_NE(text.find("<span class=\"ok\">QUILLOR$ initialized.</span>"), std::string::npos);
  EXPECT_NE(text.find("QUILLOR$ Network Configuration and Binding Manager, Version 1.00"), std::string::npos);
  // The page must have a section for each of these modules, not just the driver's own lines.
  for (const char* module : {"[KESTREL]", "[MARLIN]", "[TALLOW]", "[OSPREY]", "[HERON]"})
    EXPECT_NE(text.find(module), std::string::npos) << module;
  EXPECT_NE(text.find("<td>IOADDRESS</td><td>"), std::string::npos);
  EXPECT_NE(text.find("<code>C:\\NETCFG\\QUILLOR.SYS /I:C:\\NETCFG</code>"), std::string::npos);

  // A start that fails: the page says so, and the status is boot's own.
  const testing::HostTree tree("missing-file");
  // The failed start writes to the same page as the good one before it. Finding the failure text
  // there shows that the old page was replaced and that a page is written even though the status
  // is 1.
  const ProgramRun failed = RunQuillor({"boot", "--root", tree.Root(), "--html", page});
  EXPECT_EQ(failed.exit, 1);
  EXPECT_NE(testing::ReadHostFile(page).find("QUILLOR$ did not initialize."), std::string::npos);
}

TEST(CheckHtml, ThePageHoldsTheErrorTheWarningsAndTheImage) {
  const testing::TempDir dir("html");
  const std::string ini = (dir.path() / "PROTOCOL.INI").string();
  testing::WriteHostFile(ini, "[CARD<1>]\n#PORT = 0x300\n[CARD2]\nPORT 0x310\n");
  const std::string page = (dir.path() / "check.html").string();
  const ProgramRun run = RunQuillor({"check", ini, "--html", page});
  EXPECT_EQ(run.exit, 1) << run.err;
  const std::string text = testing::ReadHostFile(page);
  EXPECT_NE(text.find("<span class=\"bad\">It does not load.</span>"), std::string::npos);
  EXPECT_NE(text.find("PROTOCOL.INI:4:"), std::string::npos);
  EXPECT_NE(text.find("<td>dropped-prefix</td>"), std::string::npos);
  EXPECT_NE(text.find("[CARD&lt;1&gt;]"), std::string::npos);

  // The second file loads without a warning, and its page overwrites the first. The value 0x300 is
  // shown in decimal, 3 * 256 = 768, and the string keeps its quotes, which the page writes as
  // &quot; around the escaped tag.
  testing::WriteHostFile(ini, "[CARD1]\nPORT = 0x300, \"a <b>\"\n");
  ASSERT_EQ(RunQuillor({"check", ini, "--html", page}).exit, 0);
  const std::string loads = testing::ReadHostFile(page);
  EXPECT_NE(loads.find("<span class=\"ok\">It loads.</span> 0 warnings."), std::string::npos);
  EXPECT_NE(loads.find("<td>PORT</td><td>768, &quot;a &lt;b&gt;&quot;</td>"), std::string::npos);
}

// ---- In the browser.

class InBrowser : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running, so the helpers below can dereference
  // chromium_ without looking whether it holds anything.
  void SetUp() override {
    chromium_ = testing::FindChromium();
    if (!chromium_)
      GTEST_SKIP() << "no Chromium to load the pages in (install Debian's chromium, or name one in "
                      "QUILLOR_CHROMIUM); scripts/test.sh installs it";
  }

  // Loads the page; it must load whole, log nothing to its console and ask for nothing.
  testing::BrowserRun Load(const fs::path& page, const std::string& fragment = {}) {
    // What comes back is the document after the page's scripts ran, not the file's text. That is
    // how the tests see the marks and states the script sets.
    testing::BrowserRun run = testing::DumpDom(*chromium_, testing::FileUrl(page, fragment));
    EXPECT_EQ(run.exit, 0) << run.log;
    // The message is built just when the check fails, so front() is not reached while the list is
    // empty.
    EXPECT_TRUE(run.ConsoleLines().empty()) << run.ConsoleLines().front();
    // The closing tag is looked for to make sure that the dump was not cut short; counts taken
    // from half a document would mislead.
    EXPECT_NE(run.dom.find("</html>"), std::string::npos) << run.log;
    return run;
  }

  // The page with a script of the test's own after the page's, which writes what it found
  // into <pre id="test-results"> as JSON.
  json LoadWithTest(const fs::path& page, const std::string& script) {
    // The added script stands last in the body, behind the page's own, so the handlers it clicks
    // and fires events at are already in place. It runs in a function of its own and fills the
    // object out, which becomes the JSON this method returns. A page without </body> makes insert
    // throw std::out_of_range.
    std::string text = testing::ReadHostFile(page);
    const std::size_t end = text.rfind("</body>");
    text.insert(end, "<pre id=\"test-results\"></pre><script>(function () {\n'use strict';\nvar out = {};\n" +
                         script + "\ndocument.getElementById('test-results').textContent = JSON.stringify(out);\n})();</script>\n");
    // The changed text goes into a second file beside the page, so the page the command wrote
    // stays as it was.
    const fs::path tested = page.parent_path() / ("tested-" + page.filename().string());
    testing::WriteHostFile(tested, text);
    const testing::BrowserRun run = Load(tested);
    // The browser writes the text of an element with < as &lt;, so the first raw < after the
    // opening tag is the end of the results. A script that stopped halfway leaves the element
    // empty: that still matches, and json::parse below then throws.
    static const std::regex results(R"(<pre id="test-results">([^<]*)</pre>)");
    std::smatch m;
    if (!std::regex_search(run.dom, m, results)) {
      ADD_FAILURE() << "the test's script wrote nothing: " << run.log;
      // The null returned here is why the callers assert that they got an object before they look
      // up members in it.
      return nullptr;
    }
    std::string found = m[1];
    // &amp; must come last. A result that holds the text &lt; is written by the browser as
    // &amp;lt; and has to come back as &lt;. Were &amp; replaced first, the result would be turned
    // once more, into <. The inner loop goes on behind each replacement, so what was just put in
    // is not searched again.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", " "}, {"&amp;", "&"}})
      for (std::size_t at = found.find(from); at != std::string::npos; at = found.find(from, at + to.size()))
        found.replace(at, from.size(), to);
    return json::parse(found);
  }

  std::optional<fs::path> chromium_;
};

// The text of the state panel's cell of that key, as the DOM holds it, tags left out.
std::string CellText(const std::string& dom, const std::string& key) {
  // The closing quote makes the key match whole: registry.slots[1] does not find
  // registry.slots[1].name.
  const std::string start = "data-k=\"" + key + "\"";
  const std::size_t at = dom.find(start);
  // The words returned for a missing cell match none of the values the tests expect, so the
  // failure message tells a missing cell from an empty one.
  if (at == std::string::npos) return "(no cell)";
  // The content begins behind the > that ends the cell's opening tag and runs to the next </td>.
  // Entities such as &amp; stay as they are written.
  const std::size_t open = dom.find('>', at) + 1;
  const std::size_t end = dom.find("</td>", open);
  std::string text;
  bool tag = false;
  // The order of the three checks drops both brackets: < sets the flag before the character could
  // be kept, and > clears it after it was passed over. So "<b>3</b> x" gives "3 x".
  for (char c : dom.substr(open, end - open)) {
    if (c == '<') tag = true;
    if (!tag) text.push_back(c);
    if (c == '>') tag = false;
  }
  return text;
}
// The page also holds rows for entries that the state at this step does not have, marked absent in
// their opening tag. A row counts as shown when it exists and its tag, read up to the first >, has
// no such mark.
bool RowShown(const std::string& dom, const std::string& key) {
  const std::size_t at = dom.find("<tr data-k=\"" + key + "\"");
  if (at == std::string::npos) return false;
  const std::string tag = dom.substr(at, dom.find('>', at) - at);
  return tag.find("absent") == std::string::npos;
}

TEST_F(InBrowser, EveryShippedScenariosPageLoadsWholeAndAsksForNothing) {
  const testing::TempDir dir("html");
  for (const std::string& name : kShipped) {
    SCOPED_TRACE(name);
    const fs::path page = dir.path() / (name + ".html");
    const ProgramRun run = RunQuillor({"run", Scenario(name), "--json", "--html", page.string()});
    ASSERT_EQ(run.exit, 0) << run.err;
    const json out = run.Json();
    const std::string text = testing::ReadHostFile(page);
    // No source and no link but to the page itself.
    EXPECT_EQ(Count(text, " src="), 0u);
    // The raw string needs a delimiter of its own, because the pattern contains )" and would
    // otherwise end there. An empty link fails the check below too, as its first character is not
    // #.
    static const std::regex href(R"re(href="([^"]*)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), href); it != std::sregex_iterator(); ++it)
      EXPECT_EQ((*it)[1].str().substr(0, 1), "#") << (*it)[1];
    const testing::BrowserRun loaded = Load(page);
    // Without the closing quote the pattern takes in the step marked as current, "step cur", along
    // with the others.
    EXPECT_EQ(Count(loaded.dom, "<li class=\"step"), out["results"].size());
    // Calls made within other calls are folded but still in the document, so the count must reach
    // the whole trace.
    EXPECT_EQ(Count(loaded.dom, "<li class=\"call\""), out["trace"].size());
    // The state shown is the last step's, as the JSON's.
    const std::size_t last = out["results"].size() - 1;
    EXPECT_NE(loaded.dom.find("<aside id=\"state\" data-step=\"" + std::to_string(last) + "\">"), std::string::npos);
    EXPECT_EQ(CellText(loaded.dom, "registry.moduleCount"), std::to_string(out["state"]["registry"]["moduleCount"].get<int>()));
    // One row is expected for each module. The bracket in the pattern keeps rows with other keys
    // out of the count.
    EXPECT_EQ(Count(loaded.dom, "<tr data-k=\"modules["), out["state"]["modules"].size());
  }
}

TEST_F(InBrowser, SteppingToStepNShowsTheStateAfterStepN) {
  const testing::TempDir dir("html");
  const fs::path page = dir.path() / "run.html";
  // The run reports the state after each step as JSON and writes the page from the same play, so
  // the page is checked against those states and not against values written into the test.
  const ProgramRun run =
      RunQuillor({"run", Scenario("shared-adapter"), "--json", "--states", "--html", page.string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  const json out = run.Json();
  // Steps 0 and 8 are the ends of the run; those between follow a registration, a bind and the
  // setting of a packet filter, so the slots, the bindings and the filters each change along the
  // way.
  for (const std::size_t n : {0u, 2u, 3u, 5u, 8u}) {
    SCOPED_TRACE(n);
    const json& state = out["results"][n]["state"];
    const testing::BrowserRun loaded = Load(page, "#step=" + std::to_string(n));
    EXPECT_NE(loaded.dom.find("<aside id=\"state\" data-step=\"" + std::to_string(n) + "\">"), std::string::npos);
    EXPECT_NE(loaded.dom.find("<li class=\"step cur\" id=\"step=" + std::to_string(n) + "\""), std::string::npos);
    EXPECT_EQ(CellText(loaded.dom, "registry.moduleCount"), std::to_string(state["registry"]["moduleCount"].get<int>()));
    EXPECT_EQ(CellText(loaded.dom, "registry.started"), state["registry"]["started"].get<bool>() ? "yes" : "no");
    // The run ends with three modules registered, and the page has a row for each slot from the
    // start. With two slots filled, rows 0 and 1 must be shown and row 2 must not.
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(RowShown(loaded.dom, "registry.slots[" + std::to_string(i) + "]"), i < state["registry"]["slots"].size()) << i;
    EXPECT_EQ(RowShown(loaded.dom, "vectors[0]"), state["vectorCount"] == 1);
    // The clients are looked up just when the vector exists; in the earlier steps the list of
    // vectors has no first entry to index.
    if (state["vectorCount"] == 1) {
      const json& clients = state["vectors"][0]["clients"];
      for (std::size_t c = 0; c < clients.size(); ++c) {
        char filter[8];
        // The page shows filters as four hexadecimal digits, so 5 is 0x0005. Six characters and
        // the terminating zero fit into the eight bytes.
        std::snprintf(filter, sizeof filter, "0x%04X", clients[c]["packetFilter"].get<unsigned>());
        EXPECT_EQ(CellText(loaded.dom, "vectors[0].clients[" + std::to_string(c) + "].packetFilter"), filter);
      }
    }
    for (std::size_t m = 0; m < state["modules"].size(); ++m) {
      // A module that is bound to nothing has null here, and the page writes "none" for it.
      const json& bound = state["modules"][m]["boundTo"];
      EXPECT_EQ(CellText(loaded.dom, "modules[" + std::to_string(m) + "].boundTo"),
                bound.is_null() ? "none" : bound.get<std::string>());
    }
  }
}

TEST_F(InBrowser, TheScriptFoldsFiltersAndStepsThroughTheRun) {
  const testing::TempDir dir("html");
  const fs::path page = dir.path() / "run.html";
  ASSERT_EQ(RunQuillor({"run", Scenario("shared-adapter"), "--html", page.string()}).exit, 0);
  // The script does the clicking and notes what it sees; the judging is done below, once its
  // results are back. Its parts build on one another: the filter starts from the state in which
  // all calls are folded, and the stepping starts with both filters cleared.
  const json found = LoadWithTest(page, R"js(
    // Seen: laid out, and not inside a folded <details> (whose content is not rendered).
    function shown(el) { return el.checkVisibility ? el.checkVisibility() : el.getClientRects().length > 0; }
    // Folding: a call that made calls holds them folded; its summary opens and folds them.
    var outer = document.querySelector('#steps .call > details');
    var inner = outer.querySelector('ul .call');
    out.foldedAtFirst = !outer.open && !shown(inner);
    outer.querySelector('summary').click();
    out.openedByClick = outer.open && shown(inner);
    outer.querySelector('summary').click();
    out.foldedByClick = !outer.open && !shown(inner);
    var buttons = Array.prototype.slice.call(document.querySelectorAll('#steps .bar button'));
    buttons.filter(function (b) { return b.textContent === 'open all'; })[0].click();
    out.allOpen = Array.prototype.every.call(document.querySelectorAll('#steps details'), function (d) { return d.open; });
    buttons.filter(function (b) { return b.textContent === 'fold all'; })[0].click();
    out.allFolded = Array.prototype.every.call(document.querySelectorAll('#steps details'), function (d) { return !d.open; });

    // The filter: the calls to or from OSPREY, then the ReceiveChain entry.
    var party = document.getElementById('filter-party');
    var entry = document.getElementById('filter-entry');
    out.filterShown = shown(party);
    var osprey = Array.prototype.filter.call(party.options, function (o) { return o.textContent === 'OSPREY'; })[0].value;
    party.value = osprey;
    party.dispatchEvent(new Event('change'));
    out.ospreySteps = Array.prototype.filter.call(document.querySelectorAll('.step'), function (s) { return shown(s); })
        .map(function (s) { return +s.getAttribute('data-step'); });
    out.ospreyCallsShown = Array.prototype.filter.call(document.querySelectorAll('.call'), function (c) {
      return (c.getAttribute('data-f') === osprey || c.getAttribute('data-t') === osprey) && shown(c.querySelector('.ln'));
    }).length;
    out.ospreyCalls = Array.prototype.filter.call(document.querySelectorAll('.call'), function (c) {
      return c.getAttribute('data-f') === osprey || c.getAttribute('data-t') === osprey;
    }).length;
    party.value = '';
    entry.value = Array.prototype.filter.call(entry.options, function (o) { return o.textContent === 'ReceiveChain'; })[0].value;
    entry.dispatchEvent(new Event('change'));
    out.chainSteps = Array.prototype.filter.call(document.querySelectorAll('.step'), function (s) { return shown(s); })
        .map(function (s) { return +s.getAttribute('data-step'); });
    entry.value = '';
    entry.dispatchEvent(new Event('change'));
    out.allStepsAgain = Array.prototype.filter.call(document.querySelectorAll('.step'), function (s) { return shown(s); }).length;

    // Stepping: the buttons, the arrow keys, a click on a step.
    var panel = document.getElementById('state');
    function press(what) { document.querySelector('#stepper button[data-go="' + what + '"]').click(); }
    function count() { return document.querySelector('[data-k="registry.moduleCount"]').textContent; }
    out.stepperShown = shown(document.getElementById('stepper'));
    press('first');
    out.first = [panel.getAttribute('data-step'), count(), location.hash];
    press('next');
    press('next');
    out.next = [panel.getAttribute('data-step'), count()];
    document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowLeft', bubbles: true}));
    out.left = [panel.getAttribute('data-step'), count()];
    press('prev');
    press('prev');
    out.prevAtFirst = panel.getAttribute('data-step');
    press('last');
    out.last = panel.getAttribute('data-step');
    document.getElementById('step=4').querySelector('.head').click();
    out.clicked = [panel.getAttribute('data-step'), document.getElementById('step=4').classList.contains('cur'),
                   document.getElementById('state-title').textContent];
    // What step 1 changed is marked; after step 2 the second slot is there, the third not.
    document.getElementById('step-input').value = '1';
    document.getElementById('step-input').dispatchEvent(new Event('change'));
    out.marked = Array.prototype.map.call(panel.querySelectorAll('td.chg'), function (td) { return td.getAttribute('data-k'); });
    out.rows = ['registry.slots[1]', 'registry.slots[2]'].map(function (k) { return shown(document.querySelector('tr[data-k="' + k + '"]')); });
  )js");
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["foldedAtFirst"], true);
  EXPECT_EQ(found["openedByClick"], true);
  EXPECT_EQ(found["foldedByClick"], true);
  EXPECT_EQ(found["allOpen"], true);
  EXPECT_EQ(found["allFolded"], true);
  EXPECT_EQ(found["filterShown"], true);
  // OSPREY registers (2), binds (3), sets its filter (5), is offered the frames (6, 8) and
  // told that the indications are complete (7).
  EXPECT_EQ(found["ospreySteps"], json({2, 3, 5, 6, 7, 8}));
  // All calls were folded just before the filter was set. For the two numbers to agree, the filter
  // has to open the calls that enclose a match, not merely hide the rest.
  EXPECT_EQ(found["ospreyCallsShown"], found["ospreyCalls"]);
  EXPECT_EQ(found["chainSteps"], json({8}));
  EXPECT_EQ(found["allStepsAgain"], 9);
  EXPECT_EQ(found["stepperShown"], true);
  // The values are strings because they are read from an attribute and from text: step 0, one
  // module registered, and an address that follows the step, so that it can be kept as a link to
  // it.
  EXPECT_EQ(found["first"], json({"0", "1", "#step=0"}));
  EXPECT_EQ(found["next"], json({"2", "3"}));
  EXPECT_EQ(found["left"], json({"1", "2"}));
  // The run stood at step 1 and "prev" was pressed twice. The first press leads to 0, and the
  // second must stay there.
  EXPECT_EQ(found["prevAtFirst"], "0");
  EXPECT_EQ(found["last"], "8");
  EXPECT_EQ(found["clicked"], json({"4", true, "State after step 4 request TALLOW"}));
  // Step 1 registers the second module, so the count goes from 1 to 2 and the second slot gets its
  // name. Both cells must carry the mark of a change.
  EXPECT_NE(std::find(found["marked"].begin(), found["marked"].end(), "registry.moduleCount"), found["marked"].end());
  EXPECT_NE(std::find(found["marked"].begin(), found["marked"].end(), "registry.slots[1].name"), found["marked"].end());
  EXPECT_EQ(found["rows"], json({true, false}));
}

TEST_F(InBrowser, NamesThatHoldMarkupQuotesAndControlBytesAreText) {
  const testing::TempDir dir("html");
  const fs::path scenario = dir.path() / "hostile.json";
  testing::WriteHostFile(scenario, testing::HostileScenarioText());
  const fs::path page = dir.path() / "hostile.html";
  const ProgramRun run = RunQuillor({"run", scenario.string(), "--html", page.string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  const json found = LoadWithTest(page, R"js(
    out.scripts = document.querySelectorAll('script').length;
    out.markup = document.querySelectorAll('.what *:not(.ctl), .note *, .description *:not(.ctl), .p *:not(.ctl), ' +
                                           '#state td *:not(.ctl), option *').length;
    var head = document.getElementById('step=0').querySelector('.what');
    out.head = head.textContent;
    out.escapes = Array.prototype.map.call(head.querySelectorAll('.ctl'), function (s) { return s.textContent; });
    out.note = document.getElementById('step=0').querySelector('.note').textContent;
    out.description = document.querySelector('.description').textContent;
    // The name as the page wrote it, and as the script writes it again when it steps.
    var cell = document.querySelector('[data-k="registry.slots[0].name"]');
    var written = cell.innerHTML;
    document.querySelector('#stepper button[data-go="first"]').click();
    document.querySelector('#stepper button[data-go="last"]').click();
    out.sameWhenStepped = cell.innerHTML === written;
    out.cell = cell.textContent;
    out.options = Array.prototype.map.call(document.getElementById('filter-party').options, function (o) { return o.textContent; });
  )js");
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["scripts"], 3);  // the page's two, and the test's
  // In the places that show names and notes, the page's own spans for control bytes are the one
  // kind of element allowed. Anything else would mean that a name was parsed as markup.
  EXPECT_EQ(found["markup"], 0);
  // The doubled backslashes are meant: control bytes are shown as four visible characters, such as
  // \x01. The last two bytes are the UTF-8 form of U+00FF, which is a printable character and is
  // shown as itself.
  const std::string mac = "<script>alert(1)</script>\"'&\\x01\\x1B\xC3\xBF";
  EXPECT_EQ(found["head"], "register " + mac);
  EXPECT_EQ(found["escapes"], json({"\\x01", "\\x1B"}));
  // The three bytes in front are an en dash in UTF-8. The note's </script> would end a script
  // element early if the page held it there unescaped.
  EXPECT_EQ(found["note"], "\xE2\x80\x93 </script><script>alert(2)</script>");
  EXPECT_EQ(found["description"], "<b>not bold</b> \\x1B[2J & \"quoted\" \xC3\xBF <!--");
  // The same cell is filled by two writers, the command when it makes the page and the script when
  // it steps. Their escaping must agree to the byte, or a name would change its look after the
  // first step back and forth.
  EXPECT_EQ(found["sameWhenStepped"], true);
  EXPECT_EQ(found["cell"], mac);
  EXPECT_NE(std::find(found["options"].begin(), found["options"].end(), mac), found["options"].end());
}

TEST_F(InBrowser, ASweepsPageListsItsRuns) {
  const testing::TempDir dir("html");
  const fs::path page = dir.path() / "sweep.html";
  const ProgramRun run =
      RunQuillor({"run", Scenario("interrupt-in-indication-off"), "--sweep", "7", "--json", "--html",
                  page.string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  const json out = run.Json();
  const testing::BrowserRun loaded = Load(page);
  EXPECT_EQ(Count(loaded.dom, "<tr class=\"run\""), out["runs"].size());
  // The same number stands on both sides, so the page must say that none of the sweep's runs was
  // broken, in line with the exit status 0.
  EXPECT_NE(loaded.dom.find(std::to_string(out["runs"].size()) + " of " + std::to_string(out["runs"].size()) +
                            " runs not broken"),
            std::string::npos);
}

TEST_F(InBrowser, AnExplorationsPageHasItsTableAndOpensItsBrokenRuns) {
  const testing::TempDir dir("html");
  const fs::path page = dir.path() / "explore.html";
  const std::string planted =
      (fs::path(QUILLOR_SOURCE_DIR) / "tests" / "judge" / "explore" / "indication-on-twice.json").string();
  const ProgramRun run = RunQuillor({"run", planted, "--explore", "--json", "-j", "4", "--html", page.string()});
  // The scenario has a mistake planted in it that breaks some of the runs, so here the status
  // expected is 1 and the page must be written all the same.
  ASSERT_EQ(run.exit, 1) << run.err;
  const json out = run.Json();
  const testing::BrowserRun loaded = Load(page);
  EXPECT_EQ(Count(loaded.dom, "<tr class=\"run\""), out["played"].get<std::size_t>());
  EXPECT_NE(loaded.dom.find("<th>receiveLookahead KESTREL</th>"), std::string::npos);
  // A broken run opens to what it broke.
  EXPECT_GT(out["counts"]["broken"].get<std::size_t>(), 0u);
  // The dump holds folded parts as well, so the text is found without opening the run's row.
  EXPECT_NE(loaded.dom.find("OSPREY has no indication-off request outstanding"), std::string::npos);
}

TEST_F(InBrowser, TheStartAndTheCheckLoadToo) {
  const testing::TempDir dir("html");
  const fs::path boot = dir.path() / "boot.html";
  ASSERT_EQ(RunQuillor({"boot", "--html", boot.string()}).exit, 0);
  EXPECT_NE(Load(boot).dom.find("[KESTREL]"), std::string::npos);
  const fs::path ini = dir.path() / "PROTOCOL.INI";
  testing::WriteHostFile(ini, "[CARD1]\n#PORT = 0x300\n");
  const fs::path check = dir.path() / "check.html";
  // A dropped prefix is a warning and the file still loads, hence the status 0.
  ASSERT_EQ(RunQuillor({"check", ini.string(), "--html", check.string()}).exit, 0);
  EXPECT_NE(Load(check).dom.find("<td>dropped-prefix</td>"), std::string::npos);
}

TEST_F(InBrowser, APageOfTenThousandStepsIsWrittenAndSteppedThrough) {
  const testing::TempDir dir("html");
  const fs::path scenario = dir.path() / "long.json";
  testing::WriteHostFile(scenario, testing::LongScenarioText(10000, true));
  const fs::path page = dir.path() / "long.html";
  const ProgramRun run = RunQuillor({"run", scenario.string(), "--html", page.string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  const auto size = fs::file_size(page);
  // The bound is 40 * 1048576 = 41943040 bytes, some 4190 for each step. A page that repeated the
  // whole state in full at each step would soon run into it.
  EXPECT_LT(size, 40u << 20) << "a page of 10000 steps holds " << size << " bytes";
  // Steps count from 0 to 9999, so 9998 is the last but one. The page opens at the last step when
  // no other is named, so a state for 9998 shows that the script really stepped there.
  const testing::BrowserRun loaded = Load(page, "#step=9998");
  EXPECT_NE(loaded.dom.find("<aside id=\"state\" data-step=\"9998\">"), std::string::npos);
  EXPECT_EQ(Count(loaded.dom, "<li class=\"step"), 10000u);
  EXPECT_EQ(CellText(loaded.dom, "registry.moduleCount"), "2");
  // Beyond 2000 calls the page must carry this notice, while the steps themselves, counted above,
  // are all still listed.
  EXPECT_NE(loaded.dom.find("calls are more than 2000"), std::string::npos);
}

}  // namespace
}  // namespace quillor
