/*
 * Puts together the HTML reports and hands each finished text to one writer. A run's page first
 * has its graph and chart drawn by outside programs; a drawing that cannot be had becomes a
 * sentence saying why, so the page is still written. The other pages pass a ready report or table
 * straight to their builder.
 */
#include "cli/html_pages.h"

#include <vector>

#include "cli/draw.h"
#include "cli/outputs.h"
#include "cli/status.h"
#include "show/graph.h"
#include "show/html.h"
#include "show/pages.h"
#include "show/sequence.h"

namespace quillor::cli {

namespace {

// ---- The drawings.

show::PageDrawing PageDrawingOf(const char* program, std::vector<std::string> args, std::string source,
                                 const char* what, const char* package) {
  // Gives back a drawing with either svg or missing set, and with the source text kept in both
  // cases.
  show::PageDrawing d;
  d.source = std::move(source);
  const auto found = FindProgram(program);
  if (!found) {
    d.missing = std::string("Not drawn: ") + program + " is not installed here (the Debian package " + package +
                "); the text it would draw " + what + " from is below.";
    return d;
  }
  try {
    // The parameter was moved into d above, so the text is read from d.source and must not be read
    // from the parameter again.
    const std::string svg = DrawnText(*found, std::move(args), d.source, what);
    std::string why;
    // The SVG goes inline into the page, so what PlainSvg turns down leaves svg empty and gives
    // its reason in why.
    d.svg = show::PlainSvg(svg, &why);
    if (!d.svg) d.missing = "Not shown: what " + found->string() + " drew is not plain SVG (" + why + ").";
  } catch (const OutputError& e) {
    // An OutputError costs the page one drawing; an exception of another type passes on to the
    // caller.
    d.missing = std::string("Not drawn: ") + e.what() + ".";
  }
  return d;
}

void WritePage(const std::string& file, const std::string& text) {
  WriteWholeFile(file, text, "--html " + file);
}

}  // namespace

show::PageDrawing PageGraph(const bench::Scenario& s, const bench::Played& p) {
  if (!p.managerInstalled) return {std::nullopt, "Not drawn: the manager did not initialize.", {}};
  std::string graph = show::BindingGraph(s, p);
  // The limit itself is still drawn: 400 modules go to dot, 401 leave the text. The graph's text
  // is built before this test, so the page has it either way.
  if (s.modules.size() > kPageGraphModules) {
    show::PageDrawing d{std::nullopt, {}, std::move(graph)};
    d.missing = "Not drawn on the page: " + std::to_string(s.modules.size()) + " modules are more than " +
                std::to_string(kPageGraphModules) + "; the DOT text is below (--svg draws it).";
    return d;
  }
  return PageDrawingOf("dot", {"-Tsvg"}, std::move(graph), "the graph", "graphviz");
}

show::PageDrawing PageChart(const bench::Scenario& s, const bench::Played& p) {
  if (!p.managerInstalled) return {std::nullopt, "Not drawn: the manager did not initialize.", {}};
  // 2000 calls are drawn, 2001 are not. Unlike the graph, the chart's text is not built here and
  // the source stays empty.
  if (p.trace.size() > kPageChartCalls)
    return {std::nullopt,
            "Not drawn on the page: " + std::to_string(p.trace.size()) + " calls are more than " +
                std::to_string(kPageChartCalls) +
                " make a chart to be read; --sequence FILE.svg draws it, FILE.msc writes its text.",
            {}};
  // Each "-" stands for a standard stream: mscgen writes the SVG to its output and reads the chart
  // from its input.
  return PageDrawingOf("mscgen", {"-T", "svg", "-o", "-", "-i", "-"}, show::SequenceChart(s, p), "the chart",
                       "mscgen");
}

void WriteRunPage(const std::string& file, const std::string& scenarioFile, const bench::Scenario& s,
                  const bench::Played& p, const show::BootContext& context,
                  const bench::FactsChecked& facts) {
  show::RunPageParts parts;
  parts.scenarioFile = scenarioFile;
  parts.bootMarkup = show::BootMarkup(p.boot, context);
  parts.graph = PageGraph(s, p);
  parts.chart = PageChart(s, p);
  parts.notes = show::RunPageNotes(s, p, facts);
  WritePage(file, show::RunPage(s, p, parts));
}

void WriteSweepPage(const std::string& file, const std::string& scenarioFile, const bench::Scenario& s,
                    const bench::SweepReport& r) {
  WritePage(file, show::SweepPage(s, scenarioFile, show::TableOfSweep(r)));
}

void WriteInterruptPage(const std::string& file, const std::string& scenarioFile, const bench::Scenario& s,
                        const show::InterruptTable& t) {
  WritePage(file, show::SweepPage(s, scenarioFile, t));
}

void WriteBootPage(const std::string& file, const inspect::BootReport& r, const show::BootContext& c) {
  WritePage(file, show::BootPage(r, c));
}

void WriteCheckPage(const std::string& file, const std::string& checked, const show::CheckOutcome& o,
                    const inspect::BootReport& r, bool warningsFail) {
  WritePage(file, show::CheckPage(checked, o, r, warningsFail));
}

}  // namespace quillor::cli
