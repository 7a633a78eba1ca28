// The pieces of the command's pages (`--html`): one self-contained HTML file that opens from a
// disk or a mail attachment and asks for nothing outside itself. Its style and its script
// are inline, and a Content-Security-Policy of its own forbids every other source, so that
// the page can load nothing even if a text in it tried.
//
// Texts from outside (names from PROTOCOL.INI and scenarios, the console, notes) are the
// machine's bytes: each byte is read as the JSON output reads it, 0x00 to 0x7F as
// themselves and 0x80 to 0xFF as U+0080 to U+00FF (Latin-1), and written as HTML text with
// "<", ">", "&" and the quotes as character references. A control character (below 0x20,
// 0x7F, and 0x80 to 0x9F) is shown as the terminal report shows it, "\0", "\t", "\n", "\r"
// or "\xNN", in a span of its own that the style marks, so that it is seen and cannot be
// taken for the same letters typed.
//
// A drawing from a renderer (the SVG of Graphviz or mscgen) goes into the page only as
// PlainSvg writes it again from the tree an XML parser (pugixml) read: its elements and attributes taken from a list of the plain
// drawing's own (shapes, text, titles, their geometry and paint), every text written
// afresh, and anything else (a script, an event handler, a link, a foreign object, an
// entity declaration) a reason to leave the drawing out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillor::show {

// Bytes from outside as HTML text of a line: every control character shown as an escape.
[[nodiscard]] std::string HtmlText(std::string_view bytes);
// The same for a block shown as it stands (a <pre>): LF, and CR directly before LF, kept.
[[nodiscard]] std::string HtmlLines(std::string_view bytes);
// Bytes from outside as the value of a quoted attribute or the text of an <option>, which
// hold no markup: a control character written out as its escape in plain letters.
[[nodiscard]] std::string HtmlAttribute(std::string_view bytes);

// A text that is UTF-8 already (a scenario's description and notes, which its JSON gave, and
// host paths) as HTML text of a line: each character as HtmlText writes it, and a byte that
// begins no UTF-8 character shown as its "\xNN" escape.
[[nodiscard]] std::string HtmlUtf8(std::string_view text);

// The bytes as text for the page's script, as the page writes them: Latin-1 read into UTF-8
// (the script shows control characters as HtmlText does).
[[nodiscard]] std::string ScriptText(std::string_view bytes);

// A JSON text made safe inside <script type="application/json">: "<", ">" and "&" as \u
// escapes, so that no "</script>" or comment opener can end the block early. The JSON
// means the same.
[[nodiscard]] std::string ScriptJson(std::string_view json);

// What a page is made of; the page adds the frame around it.
struct HtmlPage {
  std::string title;   // UTF-8 (HtmlUtf8), escaped by the page
  std::string body;    // markup
  std::string data;    // JSON for the page's script, or empty (the block id is "quillor-data")
  std::string script;  // the page's own script, or empty; the frame's script (folding) is always there
};

// The whole page: doctype, the policy that forbids every source but the page's own inline
// style and script, the style, the body, the data block and the script.
[[nodiscard]] std::string PageText(const HtmlPage& page);
// Appends the page to `out` (for long pages: one buffer, no copy).
void AppendPage(std::string& out, const HtmlPage& page);

// The drawing of a renderer as plain SVG markup for inline use (no XML declaration, no
// doctype, no comments, no ids or classes that could meet the page's), or none, with the
// reason in `why`.
[[nodiscard]] std::optional<std::string> PlainSvg(std::string_view svg, std::string* why = nullptr);

}  // namespace quillor::show
