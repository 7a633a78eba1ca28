// The sequence chart of a played scenario, as mscgen text: the lifelines in stack order, an
// arrow per traced call in the trace's order under its step's separator, the interrupt and
// the interrupt flag marked, and names of any bytes written as plain ASCII.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "show/graph.h"
#include "show/sequence.h"
#include "support/played_scenarios.h"

namespace quillor {
namespace {

using bench::Played;
using bench::Scenario;

// Splits at each newline and drops it, so a row can be compared without its line end. A newline at
// the very end of the text adds no empty last line, and empty text gives no lines.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The chart's arrows and separators, in order: "FROM ARROW TO LABEL" and "--- LABEL".
std::vector<std::string> Rows(const std::string& chart) {
  // The label pattern stops at the first quote, so an arrow whose label holds an escaped quote is
  // not matched and drops out of the rows. Whatever follows the label, such as colours, is
  // accepted and ignored here.
  static const std::regex arc(R"re(^  (\w+) (=>>|=>|:>|>>|-x) (\w+) \[label="([^"]*)".*$)re");
  static const std::regex separator(R"re(^  --- \[label="([^"]*)"\];$)re");
  std::vector<std::string> out;
  for (const std::string& line : LinesOf(chart)) {
    std::smatch m;
    // The whole line must match. Lines that are neither arrow nor separator, such as the lifeline
    // declarations or an "abox" row, are passed over without an error.
    if (std::regex_match(line, m, arc)) {
      out.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str());
    } else if (std::regex_match(line, m, separator)) {
      out.push_back("--- " + m[1].str());
    }
  }
  return out;
}

TEST(SequenceChart, DrawsEachCallInTraceOrderUnderItsStep) {
  const Scenario s = testing::ShippedScenario("shared-adapter");
  const Played p = testing::PlayOnExample(s);
  const std::string chart = show::SequenceChart(s, p);
  // The manager, the protocols, the vector before its MAC.
  EXPECT_NE(chart.find("  q [label=\"QUILLOR$\"], m1 [label=\"TALLOW\\nlevel 2\"], m2 [label=\"OSPREY\\nlevel 2\"], "
                       "v0 [label=\"VECTOR#0\\nfor KESTREL\"], m0 [label=\"KESTREL\\nMAC\"];\n"),
            std::string::npos)
      << chart;
  // Gives the lifeline name the chart uses for a party: vector 0 is "v0", module 0 is "m0", and
  // the manager is "q" without an index.
  auto id = [](const bench::Party& party) {
    return party.kind == bench::Party::Kind::Manager ? std::string("q")
           : party.kind == bench::Party::Kind::Vector ? "v" + std::to_string(party.index)
                                                         : "m" + std::to_string(party.index);
  };
  std::vector<std::string> want;
  // One cursor runs over the trace for all steps and is never reset, so each call is expected
  // once, under the step it belongs to.
  std::size_t call = 0;
  for (const bench::StepResult& r : p.results) {
    // A step with an empty note gets no trailing " - ". The status is dereferenced unchecked, so
    // each step of the scenario must have one.
    want.push_back("--- [" + std::to_string(r.step) + "] " + bench::ActionKey(r.action) + " " +
                   p.moduleNames[r.module] + ": " + bench::StatusText(*r.status) +
                   (s.steps[r.step].note.empty() ? "" : " - " + s.steps[r.step].note));
    for (; call < p.trace.size() && p.trace[call].step == r.step; ++call) {
      const bench::TracedCall& c = p.trace[call];
      want.push_back(id(c.from) + (c.handOver ? " =>> " : " => ") + id(c.to) + " " + c.entry +
                     (c.opcodeName ? " " + *c.opcodeName : "") + " = " + bench::StatusText(*c.result) +
                     (c.handOver ? ", handed over" : ""));
    }
  }
  // Comparing whole lists catches a missing, extra or misplaced row, which separate searches would
  // not.
  EXPECT_EQ(Rows(chart), want);
  EXPECT_EQ(chart.find("interrupts disabled\""), std::string::npos);  // none in this run
}

TEST(SequenceChart, MarksTheInterruptAndTheInterruptFlag) {
  const Scenario s = testing::ShippedScenario("interrupt-in-indication-off");
  const std::string chart = show::SequenceChart(s, testing::PlayOnExample(s));
  const std::vector<std::string> lines = LinesOf(chart);
  // Only the start of the separator is matched. Step 6's separator also mentions [7], but further
  // along its label, so it is not taken for this one.
  const auto from = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("  --- [label=\"[7] "); });
  ASSERT_NE(from, lines.end()) << chart;
  // Takes the 11 lines after the separator, as many as the expected list has; a line added to one
  // needs the other bound moved too.
  const std::vector<std::string> got(from + 1, std::min(from + 12, lines.end()));
  // The tail of an arrow drawn while interrupts are disabled, from just after the label's closing
  // quote to the end of the line.
  const std::string orange = ", linecolour=\"#B35900\", textcolour=\"#B35900\"];";
  // The box marking the flag appears only where the flag changes. It stays off past "interrupt
  // handled", and the enabled box comes under step 8's separator, before that step's plain arrow.
  const std::vector<std::string> want = {
      "  m1 => v0 [label=\"IndicationOff = 0x0000 Success\"];",
      "  v0 :> m0 [label=\"Interrupt\", linecolour=\"#CC0000\", textcolour=\"#CC0000\"];",
      "  q abox m0 [label=\"interrupts disabled\", textbgcolour=\"#FFE0C0\", linecolour=\"#B35900\"];",
      "  m0 => v0 [label=\"ReceiveLookahead = 0x0000 Success, indicate left 0x00\"" + orange,
      "  v0 => m1 [label=\"ReceiveLookahead = 0x0003 FrameNotRecognized\"" + orange,
      "  v0 => m2 [label=\"ReceiveLookahead = 0x0000 Success, indicate left 0x00\"" + orange,
      "  m0 >> v0 [label=\"interrupt handled\", linecolour=\"#CC0000\", textcolour=\"#CC0000\"];",
      "  --- [label=\"[8] indicationOn TALLOW: 0x0000 Success\"];",
      "  q abox m0 [label=\"interrupts enabled\", textbgcolour=\"#E4F2E4\"];",
      "  m1 => v0 [label=\"IndicationOn = 0x0000 Success\"];",
      "  --- [label=\"[9] indicationOn OSPREY: 0x0000 Success\"];",
  };
  EXPECT_EQ(got, want);
  EXPECT_NE(chart.find("  --- [label=\"[6] interrupt receiveLookahead KESTREL, during [7] before its step 10: arrived\"];"),
            std::string::npos);
  EXPECT_NE(chart.find("  v0 =>> m0 [label=\"IndicationOn = 0x0000 Success, handed over\"" + orange), std::string::npos);
}

TEST(SequenceChart, WritesNamesOfAnyBytesAsPlainAscii) {
  const Scenario s = bench::ParseScenario(R"({
    "modules": [{"name": "KESTREL", "level": 1},
                {"name": "A\"B\\C\u0001", "level": 2, "bindings": ["KESTREL"]}],
    "steps": [{"register": "KESTREL"}, {"register": "A\"B\\C\u0001", "note": "a \"quoted\" n\u00f6te\n"},
              {"bindAndStart": "KESTREL"}]})");
  const std::string chart = show::SequenceChart(s, testing::PlayOnExample(s));
  // Where char is signed, a byte from 0x80 up is negative and fails the lower bound; where it is
  // unsigned, it fails the upper one.
  for (const char c : chart) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << static_cast<int>(c);
  // The name's own backslash becomes \x5C, so it cannot be read as the start of an escape, while
  // the \n before "level 2" is the chart's own line break.
  EXPECT_NE(chart.find("m1 [label=\"A\\\"B\\x5CC\\x01\\nlevel 2\"]"), std::string::npos) << chart;
  // The note's text as UTF-8 bytes; a line end in it is no line break of the label.
  EXPECT_NE(chart.find("register A\\\"B\\x5CC\\x01: 0x0000 Success - a \\\"quoted\\\" n\\xC3\\xB6te\\x0A\"]"),
            std::string::npos)
      << chart;
}

}  // namespace
}  // namespace quillor
