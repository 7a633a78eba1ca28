/*
 * Turns the report of one start into output, as JSON objects for programs and as lines of text for
 * people. The boot functions show the whole report together with how the start was set up. A check
 * goes through CheckOutcomeOf first, which boils the report down to one error, its position and
 * the warnings; CheckJson and PrintCheck then show that outcome and take only the messages or the
 * image from the report. The report keeps no field for the loader's own open and close, so helpers
 * find them in the trace of service calls. Nothing here changes the report, and the functions
 * share no state.
 */
#include "show/start_report.h"

#include "checker/check_json.h"

#include <variant>

#include "config/image_records.h"
#include "config/loader.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "inspect/json_text.h"
#include "kernel/packets.h"
#include "machine/hex.h"
#include "report/messages.h"
#include "show/escape.h"

namespace quillor::show {

using nlohmann::json;
using platform::Event;
using platform::Service;

namespace {

using inspect::JsonText;
using platform::Hex;
using platform::HexBytes;
using platform::HexNumber;

// The messages of a start, in order, each with its insertions and text.
json MessagesJson(const std::vector<inspect::ShownMessage>& shown) {
  // Created as an explicit array, because a default json value is null: a start without messages
  // gives [] and readers can loop over it unchecked.
  json messages = json::array();
  for (const auto& msg : shown) {
    json insertions = json::array();
    for (const auto& s : msg.insertions) insertions.push_back(JsonText(s));
    // The json library reads a braced list as an object only when every element is a pair that
    // begins with a string. A row of another shape would silently turn the whole entry into an
    // array.
    messages.push_back(
        {{"number", msg.number}, {"insertions", insertions}, {"text", JsonText(msg.text)}});
  }
  return messages;
}

// An argument is a number, a text or a list of texts. The list is what remains after the first two
// tests, so a further alternative in the variant needs its own branch here, or std::get throws.
json ArgValue(const platform::CallArg& a) {
  if (const auto* n = std::get_if<int64_t>(&a.value)) return *n;
  if (const auto* s = std::get_if<std::string>(&a.value)) return JsonText(*s);
  json list = json::array();
  for (const std::string& s : std::get<std::vector<std::string>>(a.value)) list.push_back(JsonText(s));
  return list;
}

// Gives the first argument of that name, or null. The pointer leads into the event's own list and
// is good only while the event lives unchanged.
const platform::CallArg* Arg(const Event& e, std::string_view name) {
  for (const auto& a : e.args)
    if (a.name == name) return &a;
  return nullptr;
}
// Empty both when the argument is missing and when it holds another type. A comparison with a
// plain number is then simply false, which LoaderOpen relies on for opens without a numeric mode.
std::optional<int64_t> NumberArg(const Event& e, std::string_view name) {
  const platform::CallArg* a = Arg(e, name);
  if (!a || !std::holds_alternative<int64_t>(a->value)) return std::nullopt;
  return std::get<int64_t>(a->value);
}
std::optional<std::string> TextArg(const Event& e, std::string_view name) {
  const platform::CallArg* a = Arg(e, name);
  if (!a || !std::holds_alternative<std::string>(a->value)) return std::nullopt;
  return std::get<std::string>(a->value);
}

// The loader's open: the one DosOpen with its open mode.
const Event* LoaderOpen(const inspect::BootReport& r) {
  // The open is returned whether it succeeded or not; callers test its result. The pointer leads
  // into r.serviceCalls, and LoaderClose depends on that when it compares addresses.
  for (const Event& e : r.serviceCalls)
    if (e.service == Service::DosOpen && NumberArg(e, "mode") == config::kConfigOpenMode) return &e;
  return nullptr;
}

// The loader's close: the first DosClose of the handle its open gave, after that open.
const Event* LoaderClose(const inspect::BootReport& r) {
  const Event* open = LoaderOpen(r);
  if (!open || open->result != 0) return nullptr;
  const auto handle = NumberArg(*open, "handle");
  // Handle numbers can be used again, so the number alone does not identify the close. If handle 3
  // was closed earlier and the loader's open then also gives 3, the earlier close is passed over,
  // because matching starts only at the open itself, recognized by its address.
  bool after = false;
  for (const Event& e : r.serviceCalls) {
    if (&e == open) after = true;
    if (after && e.service == Service::DosClose && NumberArg(e, "handle") == handle) return &e;
  }
  return nullptr;
}

// Removes the whole run of CR and LF at the end, so "text\r\n\n" becomes "text"; line ends inside
// the text stay. It works on its own copy, and an empty text is fine.
std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

json ParamJson(const inspect::ParamView& p) {
  json out{{"offset", p.offset}, {"type", p.type}};
  if (const auto* n = std::get_if<int32_t>(&p.value)) {
    out["value"] = *n;
  } else {
    out["value"] = JsonText(std::get<std::string>(p.value));
  }
  return out;
}

std::string ParamText(const inspect::ParamView& p) {
  if (const auto* n = std::get_if<int32_t>(&p.value)) return std::to_string(*n);
  return QuotedText(std::get<std::string>(p.value));
}

// With values false each module takes one line that lists its keyword names; with values true each
// keyword gets a line of its own with its parameters. PrintBoot uses the short form, PrintCheck
// the long one.
void PrintImage(std::ostream& out, const inspect::ImageSnapshot& image, bool values) {
  std::size_t keywords = 0;
  for (const auto& mod : image.view.modules) keywords += mod.keywords.size();
  out << "  image: " << image.bytes.size() << " bytes, " << image.view.modules.size()
      << (image.view.modules.size() == 1 ? " module, " : " modules, ") << keywords
      << (keywords == 1 ? " keyword" : " keywords") << (image.view.truncated ? " (cut short)" : "")
      << "\n";
  for (const auto& mod : image.view.modules) {
    out << "    [" << EscapedText(mod.name) << "]";
    if (!values) {
      for (const auto& kw : mod.keywords) out << " " << EscapedText(kw.name);
      out << "\n";
      continue;
    }
    out << "\n";
    for (const auto& kw : mod.keywords) {
      out << "      " << EscapedText(kw.name);
      // Parameters 3 and 5 print as " = 3, 5"; a keyword without parameters prints its name alone,
      // with no equals sign.
      for (std::size_t i = 0; i < kw.params.size(); ++i)
        out << (i == 0 ? " = " : ", ") << ParamText(kw.params[i]);
      out << "\n";
    }
  }
}

}  // namespace

std::string PacketStatusMeaning(uint16_t status) {
  switch (status) {
    case platform::packet_status::kDone: return "done";
    case platform::packet_status::kGeneralFailure: return "failed initialization";
    case platform::packet_status::kUnknownCommand: return "command not recognized";
    default: return "unexpected";
  }
}

json ImageJson(const std::optional<inspect::ImageSnapshot>& image) {
  // Becomes JSON null, so a start that left no image differs from one whose image has an empty
  // module list.
  if (!image) return nullptr;
  json modules = json::array();
  for (const auto& mod : image->view.modules) {
    json keywords = json::array();
    for (const auto& kw : mod.keywords) {
      json params = json::array();
      for (const auto& p : kw.params) params.push_back(ParamJson(p));
      keywords.push_back({{"offset", kw.offset}, {"name", JsonText(kw.name)}, {"params", params}});
    }
    modules.push_back({{"offset", mod.offset}, {"name", JsonText(mod.name)}, {"keywords", keywords}});
  }
  return {{"size", image->bytes.size()},
          {"hex", HexBytes(image->bytes)},
          {"hasModule", image->hasModule},
          {"truncated", image->view.truncated},
          {"modules", modules}};
}

json BootJson(const inspect::BootReport& r, const BootContext& c) {
  // An explicit object, so that no drives gives {} and not null. The letter is the key: if one is
  // given twice, the later directory replaces the earlier.
  json drives = json::object();
  for (const auto& d : c.drives) drives[std::string(1, d.letter)] = d.dir.string();
  json failures = json::array();
  for (const auto& [service, n] : c.failures)
    failures.push_back({{"service", platform::ServiceName(service)}, {"call", n}});

  const json messages = MessagesJson(r.messages);
  json logRequests = json::array();
  for (const auto& q : r.logRequests) {
    json insertions = json::array();
    // A missing insertion is written as null and stays distinct from an empty one. Both arms are
    // wrapped in json because the conditional operator needs a common type.
    for (const auto& s : q.insertions) insertions.push_back(s ? json(JsonText(*s)) : json(nullptr));
    logRequests.push_back({{"messageNumber", q.messageNumber},
                           {"component", q.component ? json(JsonText(*q.component)) : json(nullptr)},
                           {"messageFile", q.messageFile ? json(JsonText(*q.messageFile)) : json(nullptr)},
                           {"insertionCount", q.insertionCount},
                           {"insertions", insertions},
                           {"readable", q.readable},
                           {"status", q.status}});
  }
  json calls = json::array();
  for (const Event& e : r.serviceCalls) {
    json args = json::object();
    // Arguments are keyed by name, so two of the same name in one call would leave only the last.
    for (const auto& a : e.args) args[a.name] = ArgValue(a);
    calls.push_back({{"name", platform::ServiceName(e.service)}, {"args", args}, {"result", e.result}});
  }
  json writes = json::array();
  for (const auto& w : r.fileWrites) {
    // A failed write appended nothing: its text is empty, and what it was to write is in
    // "failed" with its error.
    writes.push_back({{"file", JsonText(w.name)},
                      {"text", JsonText(w.failed ? std::string() : w.bytes)},
                      {"failed", w.failed ? json{{"error", w.failed}, {"text", JsonText(w.bytes)}}
                                          : json(nullptr)}});
  }

  // Stays null when no parse ran. An object with error 0 therefore means a parse that ran without
  // an error, which is something else.
  json parse = nullptr;
  if (r.loader.parsed)
    parse = {{"error", r.loader.parseError},
             {"line", r.loader.stop.line},
             {"column", r.loader.stop.column},
             {"lastKeyword", JsonText(r.loader.lastKeyword)},
             {"byteCount", r.loader.byteCount}};

  return {{"root", c.root.string()},
          {"copied", c.copied},
          {"drives", drives},
          {"loadLine", JsonText(c.loadLine)},
          {"loadLineFrom", c.loadLineFrom},
          {"failures", failures},
          {"installed", r.driver.installed},
          {"packetStatus", r.driver.status},
          {"unitCount", r.driver.unitCount},
          {"codeEnd", r.driver.codeEnd},
          {"dataEnd", r.driver.dataEnd},
          {"console", JsonText(r.console)},
          {"messages", messages},
          {"logRequests", logRequests},
          {"serviceCalls", calls},
          {"fileWrites", writes},
          {"configFile", ConfigFileOpened(r) ? json(JsonText(*ConfigFileOpened(r))) : json(nullptr)},
          {"parse", parse},
          {"image", ImageJson(r.image)},
          {"trap", r.trap ? json(*r.trap) : json(nullptr)}};
}

std::optional<std::string> ConfigFileOpened(const inspect::BootReport& r) {
  const Event* open = LoaderOpen(r);
  if (!open) return std::nullopt;
  return TextArg(*open, "fileName");
}

void PrintBoot(std::ostream& out, const inspect::BootReport& r, const BootContext& c) {
  out << EscapedLines(r.console);
  // Ends an unfinished last console line, so that the next statement gives a blank line and not
  // just that line's end.
  if (!r.console.empty() && r.console.back() != '\n') out << "\n";
  out << "\n";
  if (r.trap) out << "trap: " << *r.trap << "\n";
  const auto& d = r.driver;
  out << "QUILLOR$ " << (d.installed ? "installed" : "not installed") << ": packet status "
      << Hex(d.status, 4) << " (" << PacketStatusMeaning(d.status) << "), unit count "
      << unsigned{d.unitCount} << "\n";
  if (d.installed) {
    out << "  resident: code " << HexNumber(d.codeEnd, 4) << " of "
        << HexNumber(driver::kCodeSize, 4) << " bytes, data " << HexNumber(d.dataEnd, 4)
        << " of " << HexNumber(driver::ManagerData::kSize, 4)
        << " bytes; the rest is given back\n";
  } else {
    out << "  code end " << HexNumber(d.codeEnd, 4) << ", data end " << HexNumber(d.dataEnd, 4)
        << "; nothing of the driver stays\n";
  }
  out << "  load line (" << c.loadLineFrom << "): " << EscapedText(c.loadLine) << "\n";
  for (const auto& [service, n] : c.failures)
    out << "  made to fail: call " << n << " of " << platform::ServiceName(service) << "\n";
  if (const Event* open = LoaderOpen(r)) {
    out << "  PROTOCOL.INI: " << EscapedText(TextArg(*open, "fileName").value_or("?"));
    if (open->result != 0) {
      out << ", not opened (error " << open->result << ")\n";
    } else {
      out << ", " << r.loader.byteCount << " bytes read";
      // A close is mentioned only when it was traced and failed; when LoaderClose finds none, the
      // line says nothing about closing.
      if (const Event* close = LoaderClose(r); close && close->result != 0)
        out << "; closing it failed (error " << close->result << ")";
      out << "\n";
    }
  } else if (d.installed || !r.messages.empty()) {
    out << "  PROTOCOL.INI: not opened\n";
  }
  if (r.image) {
    PrintImage(out, *r.image, false);
    if (r.loader.parseError != 0) {
      out << "  the parse stopped with error " << r.loader.parseError << " at line "
          << r.loader.stop.line << ", column " << r.loader.stop.column;
      if (!r.loader.lastKeyword.empty()) out << ", after keyword " << EscapedText(r.loader.lastKeyword);
      out << "\n";
    }
  }
  for (const auto& w : r.fileWrites) {
    // The field is both flag and error number: 0 means the write succeeded.
    if (w.failed) {
      out << "  " << w.name << ": a write of " << w.bytes.size() << " bytes failed (error "
          << w.failed << "); nothing of it was appended\n";
    } else {
      out << "  " << w.name << ": " << w.bytes.size() << " bytes appended\n";
    }
    // Cuts the bytes into lines without copying the rest. For "a\r\nb" the first LF is at 2: the
    // piece "a\r" prints as "a" and three bytes are dropped; "b" has no LF, so all of it is taken
    // and the loop ends. A final LF adds no empty line.
    std::string_view rest = w.bytes;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string line(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      out << (w.failed ? "    ! " : "    | ") << EscapedText(WithoutLineEnd(line)) << "\n";
    }
  }
  if (c.copied)
    out << "  booted from a temporary copy of " << EscapedText(c.root.string())
        << ", removed again: the shipped tree is unchanged\n";
}

CheckOutcome CheckOutcomeOf(const inspect::BootReport& r, std::string_view fileText,
                            const checker::RuleSet& enabled) {
  CheckOutcome o;
  o.ok = r.driver.installed;
  // The warnings cover the text as far as the parser read it, with the image as far as it
  // got: after a failed parse they often explain the error.
  if (r.loader.parsed && r.image) {
    // If the parser consumed 120 bytes of a 300-byte text before it failed, only the first 120 are
    // checked, so no warning concerns text it never reached.
    const std::string_view read =
        o.ok ? fileText : fileText.substr(0, std::min<std::size_t>(r.loader.consumed, fileText.size()));
    o.warnings = checker::CheckText(read, r.image->view, enabled);
  }
  if (o.ok) return o;
  // The loader's message follows the three start-up messages.
  if (r.messages.size() > 3) {
    const auto& msg = r.messages.back();
    o.number = msg.number;
    o.text = WithoutLineEnd(msg.text);
    if (!msg.insertions.empty()) o.keyword = msg.insertions.front();
  }
  // The position is where the parse stopped, or where an oversized text stops fitting. For other
  // failures it stays empty: CheckJson then writes null for line and column, and PrintCheck prints
  // the file name alone.
  if (r.loader.parsed) {
    o.at = r.loader.stop;
  } else if (o.number == report::message::kFileTooLarge &&
             fileText.size() > config::kArenaSize - config::kImageLimit) {
    // Where the text stops fitting: its first byte beyond the text half.
    o.at = inspect::PositionInText(fileText, static_cast<uint16_t>(config::kArenaSize -
                                                                   config::kImageLimit + 1));
  }
  return o;
}

json CheckJson(const std::string& file, const CheckOutcome& o, const inspect::BootReport& r,
               bool warningsFail) {
  // Depends on loading alone. A file that loads but fails on its warnings gives ok false, loads
  // true and error null, so a reader must not take a null error for a pass.
  json error = nullptr;
  if (!o.ok) {
    error = {{"number", o.number},
             {"text", JsonText(o.text)},
             {"keyword", JsonText(o.keyword)},
             {"line", o.at ? json(o.at->line) : json(nullptr)},
             {"column", o.at ? json(o.at->column) : json(nullptr)}};
  }
  const json messages = MessagesJson(r.messages);
  return {{"file", file},
          {"ok", o.ok && !warningsFail},
          {"loads", o.ok},
          {"error", error},
          {"warnings", checker::WarningsJson(o.warnings)},
          {"messages", messages},
          {"image", ImageJson(r.image)}};
}

void PrintCheck(std::ostream& out, std::ostream& errors, const std::string& fileName,
                const CheckOutcome& o, const inspect::BootReport& r) {
  const std::string file = EscapedText(fileName);
  if (!o.ok) {
    errors << file;
    if (o.at) errors << ":" << o.at->line << ":" << o.at->column;
    errors << ": " << (o.text.empty() ? "the configuration was not loaded" : EscapedText(o.text));
    // The keyword is added only when the message does not already name it. Both strings are
    // compared before escaping, since escaping could alter one and hide the match.
    if (!o.keyword.empty() && o.text.find(o.keyword) == std::string::npos)
      errors << " (keyword " << EscapedText(o.keyword) << ")";
    errors << "\n";
  }
  // Placed before the return so that a file that failed to load still gets its warnings, after the
  // error line; out receives nothing in that case.
  for (const checker::Warning& w : o.warnings) errors << checker::FormatWarning(file, w) << "\n";
  if (!o.ok) return;
  out << file << ": loads\n";
  if (r.image) PrintImage(out, *r.image, true);
}

}  // namespace quillor::show
