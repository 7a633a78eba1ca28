/*
 * Builds the HTML of the boot and check pages from finished reports, and gathers the notes shown
 * beside the steps of a scenario run. The helpers append markup to one growing string, so the
 * order of calls is the order on the page, and each closes the elements it opens. Text is escaped
 * where it joins the markup: HtmlText for one-line machine bytes, HtmlLines inside a pre, HtmlUtf8
 * for host paths. The two page functions share the image, message and console pieces, and hand the
 * body to PageText, which adds the frame.
 */
#include "show/pages.h"

#include <string_view>
#include <variant>
#include <vector>

#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "kernel/packets.h"
#include "machine/hex.h"
#include "play/verifier.h"
#include "show/html.h"

namespace quillor::show {

using platform::Hex;

namespace {

// ---- Pieces of a start's report.

void AppendConsole(std::string& out, const std::string& console) {
  // The heading is written before the empty check, so a silent console still gets its section and
  // a sentence saying so. HtmlLines keeps the line breaks, which the pre then shows.
  out += "<h3>Console</h3>\n";
  if (console.empty()) {
    out += "<p class=\"muted\">The console got nothing.</p>\n";
    return;
  }
  out += "<pre class=\"console\">";
  out += HtmlLines(console);
  out += "</pre>\n";
}

void AppendMessages(std::string& out, const std::vector<inspect::ShownMessage>& messages) {
  out += "<h3>Messages</h3>\n";
  if (messages.empty()) {
    out += "<p class=\"muted\">No message was retrieved.</p>\n";
    return;
  }
  out += "<table class=\"messages\"><tr><th>number</th><th>insertions</th><th>text</th></tr>\n";
  // Insertions go through HtmlText, which shows a line break inside one as an escape, while the
  // message text goes through HtmlLines and keeps its lines. Insertions A and B come out as "A",
  // "B": the separator is written before every item but the first.
  for (const inspect::ShownMessage& m : messages) {
    out += "<tr><td>" + std::to_string(m.number) + "</td><td>";
    for (std::size_t i = 0; i < m.insertions.size(); ++i)
      out += (i ? ", &quot;" : "&quot;") + HtmlText(m.insertions[i]) + "&quot;";
    out += "</td><td><pre>" + HtmlLines(m.text) + "</pre></td></tr>\n";
  }
  out += "</table>\n";
}

std::string ParamMarkup(const inspect::ParamView& p) {
  // A number is written bare and a text in quotes, so the number 5 and the text "5" look different
  // on the page. The value must hold one of these two types, since std::get throws on any other.
  if (const auto* n = std::get_if<int32_t>(&p.value)) return std::to_string(*n);
  return "&quot;" + HtmlText(std::get<std::string>(p.value)) + "&quot;";
}

// The image's modules with their keywords, and with `values` each keyword's values.
void AppendImage(std::string& out, const std::optional<inspect::ImageSnapshot>& image, bool values) {
  out += "<h3>Configuration image</h3>\n";
  // A missing image and an image without modules are separate cases: the first gets a sentence
  // instead of counts, the second gets its byte count and "0 modules, 0 keywords" and then no
  // table.
  if (!image) {
    out += "<p class=\"muted\">No parse began: there is no image.</p>\n";
    return;
  }
  std::size_t keywords = 0;
  for (const auto& mod : image->view.modules) keywords += mod.keywords.size();
  out += "<p>" + std::to_string(image->bytes.size()) + " bytes, " +
         std::to_string(image->view.modules.size()) +
         (image->view.modules.size() == 1 ? " module, " : " modules, ") + std::to_string(keywords) +
         (keywords == 1 ? " keyword" : " keywords") + (image->view.truncated ? " (cut short)" : "") + "</p>\n";
  if (image->view.modules.empty()) return;
  // The values heading, the blank cell of a module without keywords and the cell of each keyword
  // all depend on the same flag; they must change together, or rows and heading differ in their
  // number of columns.
  out += "<table class=\"image\"><tr><th>module</th><th>keyword</th>";
  if (values) out += "<th>values</th>";
  out += "</tr>\n";
  for (const auto& mod : image->view.modules) {
    // The keyword loop below writes no row for such a module, so without this row it would be
    // missing from the table though the summary counts it.
    if (mod.keywords.empty()) {
      out += "<tr class=\"module\"><td>[" + HtmlText(mod.name) + "]</td><td class=\"muted\">none</td>";
      if (values) out += "<td></td>";
      out += "</tr>\n";
    }
    for (std::size_t k = 0; k < mod.keywords.size(); ++k) {
      const auto& kw = mod.keywords[k];
      out += "<tr class=\"keyword\"><td>";
      // The module name stands in the first of its rows alone. A module with three keywords gives
      // three rows, the second and third with an empty first cell.
      if (k == 0) out += "[" + HtmlText(mod.name) + "]";
      out += "</td><td>" + HtmlText(kw.name) + "</td>";
      if (values) {
        out += "<td>";
        for (std::size_t i = 0; i < kw.params.size(); ++i) out += (i ? ", " : "") + ParamMarkup(kw.params[i]);
        out += "</td>";
      }
      out += "</tr>\n";
    }
  }
  out += "</table>\n";
}

void AppendFileWrites(std::string& out, const std::vector<inspect::FileWritten>& writes) {
  // Unlike the console and the messages, nothing at all is written when there were no writes, not
  // even the heading.
  if (writes.empty()) return;
  out += "<h3>Files written</h3>\n";
  for (const inspect::FileWritten& w : writes) {
    out += "<p><code>" + HtmlText(w.name) + "</code>: ";
    // A nonzero value is the error number of the write. The bytes are shown below in both cases,
    // so after a failure the block holds what the program tried to write, not what the file
    // received.
    if (w.failed) {
      out += "<span class=\"bad\">a write of " + std::to_string(w.bytes.size()) + " bytes failed (error " +
             std::to_string(w.failed) + "); nothing of it was appended</span></p>\n";
    } else {
      out += std::to_string(w.bytes.size()) + " bytes appended</p>\n";
    }
    out += "<pre>" + HtmlLines(w.bytes) + "</pre>\n";
  }
}

std::string ArgMarkup(const platform::CallArg& a) {
  // The argument is a number, a text or a list of texts, tried in that order. A list of A and B
  // becomes ["A", "B"] and an empty list [], which keeps it apart from an empty text, written as
  // "".
  if (const auto* n = std::get_if<int64_t>(&a.value)) return std::to_string(*n);
  if (const auto* s = std::get_if<std::string>(&a.value)) return "&quot;" + HtmlText(*s) + "&quot;";
  std::string out = "[";
  const auto& list = std::get<std::vector<std::string>>(a.value);
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", &quot;" : "&quot;") + HtmlText(list[i]) + "&quot;";
  return out + "]";
}

void AppendServiceCalls(std::string& out, const inspect::BootReport& r) {
  out += "<details class=\"services\"><summary>" + std::to_string(r.serviceCalls.size()) +
         " service calls</summary>\n<table><tr><th>service</th><th>arguments and answers</th><th>result</th></tr>\n";
  for (const platform::Event& e : r.serviceCalls) {
    out += "<tr><td>";
    out += platform::ServiceName(e.service);
    out += "</td><td>";
    for (std::size_t i = 0; i < e.args.size(); ++i)
      out += (i ? ", " : "") + HtmlText(e.args[i].name) + " " + ArgMarkup(e.args[i]);
    out += "</td><td>" + std::to_string(e.result) + "</td></tr>\n";
  }
  out += "</table></details>\n";
}

void AppendLogRequests(std::string& out, const inspect::BootReport& r) {
  if (r.logRequests.empty()) return;
  out += "<details class=\"log\"><summary>" + std::to_string(r.logRequests.size()) +
         " requests of the logging device</summary>\n<table><tr><th>message</th><th>component</th>"
         "<th>message file</th><th>insertions</th><th>status</th></tr>\n";
  // An absent text is marked as unreadable, while a present but empty one is shown as a pair of
  // quotes, so the two cannot be confused. The markup returned is already escaped and goes into
  // the cells as it is.
  const auto text = [](const std::optional<std::string>& s) {
    return s ? "&quot;" + HtmlText(*s) + "&quot;" : std::string("<span class=\"muted\">unreadable</span>");
  };
  for (const platform::LoggedRequest& q : r.logRequests) {
    out += "<tr><td>" + std::to_string(q.messageNumber) + "</td><td>" + text(q.component) + "</td><td>" +
           text(q.messageFile) + "</td><td>";
    for (std::size_t i = 0; i < q.insertions.size(); ++i) out += (i ? ", " : "") + text(q.insertions[i]);
    out += "</td><td>" + Hex(q.status, 4) + "</td></tr>\n";
  }
  out += "</table></details>\n";
}

// Both the name and the markup are written without escaping. Callers must escape outside text
// before they pass it, and may therefore include tags such as code and span.
void AppendRow(std::string& out, const char* name, const std::string& markup) {
  out += "<tr><th>";
  out += name;
  out += "</th><td>";
  out += markup;
  out += "</td></tr>\n";
}

}  // namespace

// Returns a fragment without page frame or section, headed by h3 titles, so that it fits under an
// h2 of the caller, as in BootPage.
std::string BootMarkup(const inspect::BootReport& r, const BootContext& c) {
  std::string out;
  const auto& d = r.driver;
  out += "<p class=\"outcome\">QUILLOR$ ";
  out += d.installed ? "<span class=\"ok\">installed</span>" : "<span class=\"bad\">not installed</span>";
  out += ": packet status " + Hex(d.status, 4) + " (" + PacketStatusMeaning(d.status) + "), unit count " +
         std::to_string(d.unitCount) + "</p>\n";
  if (r.trap) out += "<p class=\"bad\">The machine trapped: " + HtmlText(*r.trap) + "</p>\n";
  out += "<table class=\"kv\">\n";
  // The same two end offsets are worded by outcome: after an installation they are what stays
  // resident, measured against the full segment sizes; otherwise they are just the values
  // reported, and nothing stays.
  if (d.installed) {
    AppendRow(out, "resident", "code 0x" + Hex(d.codeEnd, 4) + " of 0x" + Hex(driver::kCodeSize, 4) +
                                   " bytes, data 0x" + Hex(d.dataEnd, 4) + " of 0x" +
                                   Hex(driver::ManagerData::kSize, 4) + " bytes; the rest is given back");
  } else {
    AppendRow(out, "ends", "code end 0x" + Hex(d.codeEnd, 4) + ", data end 0x" + Hex(d.dataEnd, 4) +
                               "; nothing of the driver stays");
  }
  AppendRow(out, "root",
            HtmlUtf8(c.root.string()) + (c.copied ? " <span class=\"muted\">(booted from a temporary copy, "
                                                    "removed again)</span>"
                                                  : ""));
  // Collected into one row, with drives separated by commas; the row is left out when there are
  // none.
  std::string drives;
  for (const auto& drive : c.drives)
    drives += (drives.empty() ? "" : ", ") + std::string(1, drive.letter) + ": " + HtmlUtf8(drive.dir.string());
  if (!drives.empty()) AppendRow(out, "drives", drives);
  AppendRow(out, "load line", "<code>" + HtmlText(c.loadLine) + "</code> <span class=\"muted\">(" +
                                  HtmlText(c.loadLineFrom) + ")</span>");
  for (const auto& [service, n] : c.failures)
    AppendRow(out, "made to fail", "call " + std::to_string(n) + " of " + platform::ServiceName(service));
  if (const auto opened = ConfigFileOpened(r)) {
    AppendRow(out, "PROTOCOL.INI", "<code>" + HtmlText(*opened) + "</code>, " +
                                       std::to_string(r.loader.byteCount) + " bytes read");
  } else {
    AppendRow(out, "PROTOCOL.INI", "not opened");
  }
  if (r.loader.parsed && r.loader.parseError != 0) {
    std::string stop = "error " + std::to_string(r.loader.parseError) + " at line " +
                       std::to_string(r.loader.stop.line) + ", column " + std::to_string(r.loader.stop.column);
    if (!r.loader.lastKeyword.empty()) stop += ", after keyword " + HtmlText(r.loader.lastKeyword);
    AppendRow(out, "the parse stopped", "<span class=\"bad\">" + stop + "</span>");
  }
  out += "</table>\n";
  AppendConsole(out, r.console);
  AppendMessages(out, r.messages);
  AppendImage(out, r.image, true);
  AppendFileWrites(out, r.fileWrites);
  out += "<h3>Calls of the platform</h3>\n";
  AppendServiceCalls(out, r);
  AppendLogRequests(out, r);
  return out;
}

std::string BootPage(const inspect::BootReport& r, const BootContext& c) {
  // The data and script members stay empty, as this page brings neither a data block nor a script
  // of its own.
  HtmlPage page;
  page.title = "quillor boot";
  page.body = "<header><h1>quillor boot</h1>\n<p class=\"summary\">";
  page.body += r.driver.installed ? "<span class=\"ok\">QUILLOR$ initialized.</span>"
                                  : "<span class=\"bad\">QUILLOR$ did not initialize.</span>";
  page.body += "</p></header>\n<main data-folds>\n<section id=\"start\"><h2>The start</h2>\n";
  page.body += BootMarkup(r, c);
  page.body += "</section>\n</main>\n";
  return PageText(page);
}

std::string CheckPage(const std::string& checked, const CheckOutcome& o, const inspect::BootReport& r,
                      bool warningsFail) {
  HtmlPage page;
  // Left unescaped on purpose: the page escapes its title itself, and escaping here would show the
  // references as text. In the body the same name must go through HtmlUtf8.
  page.title = "quillor check " + checked;
  std::string& b = page.body;
  b = "<header><h1>quillor check " + HtmlUtf8(checked) + "</h1>\n<p class=\"summary\">";
  b += o.ok ? "<span class=\"ok\">It loads.</span>" : "<span class=\"bad\">It does not load.</span>";
  b += " " + std::to_string(o.warnings.size()) + (o.warnings.size() == 1 ? " warning" : " warnings");
  // The flag adds this remark and nothing else; the verdict above comes from the outcome's own ok.
  if (warningsFail) b += ", <span class=\"bad\">treated as errors (--werror)</span>";
  b += ".</p></header>\n<main data-folds>\n";
  if (!o.ok) {
    b += "<section id=\"error\"><h2>Error</h2>\n<p class=\"bad error\"><code>" + HtmlUtf8(checked);
    // The position follows the name directly, as in name:12:5, and is left out when the outcome
    // has none.
    if (o.at) b += ":" + std::to_string(o.at->line) + ":" + std::to_string(o.at->column);
    b += "</code>: " + (o.text.empty() ? std::string("the configuration was not loaded") : HtmlText(o.text));
    // The keyword is added only if the message does not already contain it. The search runs on the
    // unescaped text, so a keyword with characters that HTML escapes is still found.
    if (!o.keyword.empty() && o.text.find(o.keyword) == std::string::npos)
      b += " (keyword " + HtmlText(o.keyword) + ")";
    b += "</p></section>\n";
  }
  b += "<section id=\"warnings\"><h2>Warnings</h2>\n";
  if (o.warnings.empty()) {
    b += "<p class=\"muted\">None.</p>\n";
  } else {
    b += "<table class=\"warnings\"><tr><th>line</th><th>column</th><th>rule</th><th>warning</th></tr>\n";
    for (const checker::Warning& w : o.warnings)
      b += "<tr class=\"warning\"><td>" + std::to_string(w.line) + "</td><td>" + std::to_string(w.column) +
           "</td><td>" + HtmlText(checker::RuleName(w.rule)) + "</td><td>" + HtmlText(w.text) + "</td></tr>\n";
    b += "</table>\n";
  }
  // Written whether or not the configuration loaded; AppendImage copes with an absent image, so a
  // failed check still shows what was read up to then.
  b += "</section>\n<section id=\"image\"><h2>What the manager read</h2>\n";
  AppendImage(b, r.image, true);
  AppendMessages(b, r.messages);
  AppendConsole(b, r.console);
  b += "</section>\n</main>\n";
  return PageText(page);
}

// Returns one entry for each step, at the step's own index, also for steps without notes. The
// texts are stored as they come, without HTML escaping, so whoever puts them into markup must
// escape them.
std::vector<PageStepNotes> RunPageNotes(const bench::Scenario& s, const bench::Played& p,
                                        const bench::FactsChecked& facts) {
  // The facts of each step's `expect` (those that did not hold one by one, with what came),
  // and the warnings of the module contract, each beside the step it was given at.
  std::vector<PageStepNotes> notes(s.steps.size());
  std::vector<bool> failedAt(s.steps.size(), false);
  for (const bench::FactFailure& f : facts.failed)
    if (f.step < notes.size()) {
      // The step number is checked against the list first, so a failure that names a step outside
      // the scenario is skipped instead of writing past the end.
      notes[f.step].facts.push_back({f.fact + ": expected " + f.expected, false, f.came});
      failedAt[f.step] = true;
    }
  // One line stands for all facts of a step that has an expect and no failure. With expects on
  // steps 0 and 2 and two failures at step 2, step 0 gets this line, step 1 no fact, and step 2
  // its two failures. It must run after the failures have been marked.
  for (std::size_t i = 0; i < s.steps.size(); ++i)
    if (s.steps[i].expect && !failedAt[i]) notes[i].facts.push_back({"every fact of the step's expect", true, ""});
  for (const bench::ContractWarning& w : p.warnings)
    if (w.at.step < notes.size()) notes[w.at.step].warnings.push_back(bench::FormatContractWarning(p, w));
  return notes;
}

}  // namespace quillor::show
