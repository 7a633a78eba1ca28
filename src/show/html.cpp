/*
 * Prepares text, data and drawings for an HTML page and puts the page together. Machine bytes are
 * read as Latin-1 and written as UTF-8 with control characters made visible, while text that is
 * already UTF-8 takes a path of its own that checks each character. An SVG drawing is parsed and
 * written anew from lists of allowed names, or given up whole with a reason. AppendPage escapes
 * the title and the JSON data itself but copies the body and the script as they stand, so their
 * makers must have passed any foreign text through the functions here.
 */
#include "show/html.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <pugixml.hpp>

#include "machine/hex.h"
#include "show/page_files.h"

namespace quillor::show {

namespace {

// Line shows line ends as escapes, Lines lets them through, and Attribute writes escapes without
// the span around them, as an attribute's value can hold no tags.
enum class Mode : uint8_t { Line, Lines, Attribute };

// The escape a control character is shown as, as the terminal report shows it.
std::string ControlEscape(unsigned char b) {
  switch (b) {
    case 0: return "\\0";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    default: break;
  }
  // Always two digits: byte 0x85 becomes \x85.
  return "\\x" + platform::Hex(b, 2);
}

// Takes in DEL and the range 0x80 to 0x9F, which are control characters in Latin-1; 0xA0 is the
// first printable one after them.
bool IsControl(unsigned char b) { return b < 0x20 || (b >= 0x7F && b < 0xA0); }

// Writes the code point as one to four bytes of UTF-8: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
// 0x29). It checks nothing, so callers must keep surrogates and values above 0x10FFFF out.
void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A character of text that HTML gives a meaning: its reference; else null.
const char* Reference(char c) {
  switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

void AppendText(std::string& out, std::string_view bytes, Mode mode) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    const auto b = static_cast<unsigned char>(c);
    // A carriage return passes only as part of a CR LF pair. In "a\r\nb\rc" the first line end is
    // kept and the lone \r later on is shown as an escape.
    if (mode == Mode::Lines &&
        (c == '\n' || (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))) {
      out.push_back(c);
    } else if (IsControl(b)) {
      if (mode == Mode::Attribute) {
        out += ControlEscape(b);
      } else {
        out += "<span class=\"ctl\">";
        out += ControlEscape(b);
        out += "</span>";
      }
    } else if (const char* ref = Reference(c)) {
      // References are written in every mode, quotes included, so one table serves both content
      // and attributes.
      out += ref;
    } else {
      AppendCodePoint(out, b);
    }
  }
}

// The length of the UTF-8 character at text[i] and its code point; 0 for a byte that begins
// none.
std::size_t Utf8At(std::string_view text, std::size_t i, uint32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  std::size_t n = 0;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A character cut off by the end of the text counts as none, which also keeps the loop below
  // within bounds.
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: for E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    cp = cp << 6 | (c & 0x3F);
  }
  // Overlong forms, surrogates and beyond Unicode begin no character either.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// `plain`: the escapes as plain letters, for a place that holds no markup (the title).
void AppendUtf8(std::string& out, std::string_view text, bool plain) {
  for (std::size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const std::size_t n = Utf8At(text, i, cp);
    // The value is compared with 0x100 before it is narrowed; otherwise U+0185 would be cut to
    // 0x85 and taken for a control character.
    if (n == 0 || (cp < 0x100 && IsControl(static_cast<unsigned char>(cp)))) {
      if (!plain) out += "<span class=\"ctl\">";
      // For a byte that begins no character, `cp` may hold nothing or a half-read value, so the
      // byte itself is shown.
      out += ControlEscape(n == 0 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(cp));
      if (!plain) out += "</span>";
      // A bad byte is passed alone, so a good character right after it is still read, and the loop
      // moves on in every case.
      i += n == 0 ? 1 : n;
    } else if (const char* ref = n == 1 ? Reference(text[i]) : nullptr) {
      out += ref;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
}

// ---- The plain SVG of a drawing.

// The elements a plain drawing of Graphviz or mscgen is made of.
bool AllowedElement(std::string_view name) {
  // The match is exact, case included. An element that is not listed, such as script, style, image
  // or foreignObject, makes the whole drawing be refused, not just the element.
  static constexpr std::string_view kNames[] = {"svg",     "g",        "title",   "desc",
                                                "path",    "polygon",  "polyline", "ellipse",
                                                "circle",  "rect",     "line",    "text",
                                                "tspan"};
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

// Their attributes of geometry and paint, kept; any other attribute is left out.
bool KeptAttribute(std::string_view name) {
  // Unlisted names such as id, class, style and xmlns are dropped without refusing the drawing.
  // The svg element needs no xmlns inside an HTML page.
  static constexpr std::string_view kNames[] = {
      "width",          "height",         "viewBox",           "preserveAspectRatio",
      "version",        "transform",      "fill",              "stroke",
      "stroke-width",   "stroke-dasharray", "stroke-opacity",  "fill-opacity",
      "opacity",        "stroke-linecap", "stroke-linejoin",   "stroke-miterlimit",
      "points",         "d",              "cx",                "cy",
      "r",              "rx",             "ry",                "x",
      "y",              "x1",             "y1",                "x2",
      "y2",             "dx",             "dy",                "text-anchor",
      "font-family",    "font-size",      "font-weight",       "font-style",
      "text-decoration", "textLength",    "lengthAdjust",      "shape-rendering",
      "text-rendering", "dominant-baseline"};
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool AllSpace(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return Space(c); });
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lowered, so `what` must be given in lower case: "URL(#a)" is found by "url(".
bool ContainsNoCase(std::string_view text, std::string_view what) {
  for (std::size_t i = 0; i + what.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < what.size() && Lower(text[i + k]) == what[k]) ++k;
    if (k == what.size()) return true;
  }
  return false;
}

// A drawing read by the XML parser (pugixml) and written again from an allow-list: the
// parser gives the tree, and everything in the tree that is not on the lists, or not plain,
// is a reason to leave the drawing out. The parser is asked for every kind of node
// (declarations, doctypes, comments, processing instructions, CDATA, text at the top) so
// that none passes unseen, and to leave references as they stand, which are read here: the
// parser would keep an entity it does not know as its text, where a plain drawing has none.
class PlainWriter {
 public:
  // `why` may be null and is written only on refusal. What was written to out_ before a refusal is
  // never handed out. The output and the reason pile up in the object, so each drawing needs a
  // writer of its own.
  std::optional<std::string> Write(std::string_view in, std::string* why) {
    if (!Read(in)) {
      if (why) *why = why_;
      return std::nullopt;
    }
    return out_;
  }

 private:
  static constexpr unsigned kParse = pugi::parse_cdata | pugi::parse_comments | pugi::parse_declaration |
                                     pugi::parse_doctype | pugi::parse_pi | pugi::parse_ws_pcdata |
                                     pugi::parse_fragment;
  // Bounds the recursion of Element. The svg element has depth 1, so 256 levels pass and the next
  // one is refused.
  static constexpr int kMaxDepth = 256;

  // Keeps the first reason given, and returns false so that a check can fail and report in one
  // statement.
  bool Fail(std::string reason) {
    if (why_.empty()) why_ = std::move(reason);
    return false;
  }

  bool Read(std::string_view in) {
    // Must come before parsing: a zero byte is refused here, and the names and values the parser
    // hands out end at a zero byte.
    if (!ValidUtf8(in)) return false;
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(in.data(), in.size(), kParse, pugi::encoding_utf8);
    if (!parsed) return Fail(ParseError(parsed, in.size()));
    // Before the drawing: blanks, the XML declaration, a doctype without declarations of its
    // own, comments; after it: blanks and comments.
    bool drawn = false;
    // `drawn` splits the top level in two: a declaration, a doctype or a second element is refused
    // once the drawing has been seen.
    for (const pugi::xml_node n : doc.children()) {
      switch (n.type()) {
        case pugi::node_pcdata:
          if (!AllSpace(n.value())) return Fail(drawn ? "text after the drawing's end" : "text before the drawing");
          break;
        case pugi::node_comment:
          if (!Comment(n)) return false;
          break;
        case pugi::node_declaration:
          if (drawn) return Fail("text after the drawing's end");
          break;
        case pugi::node_doctype:
          if (drawn) return Fail("text after the drawing's end");
          // A '[' opens the part of a doctype where entities could be declared.
          if (std::string_view(n.value()).find('[') != std::string_view::npos)
            return Fail("a doctype with declarations of its own");
          break;
        case pugi::node_element:
          if (drawn) return Fail("text after the drawing's end");
          if (std::string_view(n.name()) != "svg") return Fail("no <svg> element where the drawing begins");
          if (!Element(n, 1)) return false;
          drawn = true;
          break;
        default:
          // Processing instructions and CDATA at the top level end up here.
          return Fail(drawn ? "text after the drawing's end" : "markup other than elements before the drawing");
      }
    }
    // parse_fragment lets input without any element parse, so an empty text or one of comments
    // alone gets this far.
    if (!drawn) return Fail("no <svg> element where the drawing begins");
    return true;
  }

  static std::string ParseError(const pugi::xml_parse_result& r, std::size_t size) {
    switch (r.status) {
      case pugi::status_end_element_mismatch:
        // The parser has one status for a wrong closing tag and for input that ran out. An offset
        // at the last byte or past it is taken for the second.
        return static_cast<std::size_t>(r.offset) + 1 >= size ? "an element without its end"
                                                               : "an element closed by another element";
      case pugi::status_bad_attribute:
        return "an attribute that is no name and a quoted value (unquoted, or without a value)";
      case pugi::status_bad_comment:
        return "a comment without its end";
      case pugi::status_bad_cdata:
      case pugi::status_bad_pi:
        return "markup other than elements inside the drawing";
      default:
        return std::string("no plain XML: ") + r.description() + " at byte " + std::to_string(r.offset);
    }
  }

  bool ValidUtf8(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
      const auto b = static_cast<unsigned char>(in[i]);
      std::size_t n = 0;
      if (b < 0x80) {
        if (b < 0x20 && !Space(in[i])) return Fail("a control character in the drawing");
        ++i;
        continue;
      }
      // Here `n` counts the bytes after the first one, unlike in Utf8At, so the step at the end is
      // n + 1.
      if ((b & 0xE0) == 0xC0 && b >= 0xC2) n = 1;
      else if ((b & 0xF0) == 0xE0) n = 2;
      else if ((b & 0xF8) == 0xF0 && b <= 0xF4) n = 3;
      else return Fail("bytes that are no UTF-8");
      for (std::size_t k = 1; k <= n; ++k)
        if (i + k >= in.size() || (static_cast<unsigned char>(in[i + k]) & 0xC0) != 0x80)
          return Fail("bytes that are no UTF-8");
      i += n + 1;
    }
    return true;
  }

  // A comment is left out; one that XML does not allow is a reason to leave the drawing out.
  bool Comment(const pugi::xml_node& n) {
    const std::string_view body = n.value();
    // A body ending in "-" would have made the comment close with "--->", which XML does not
    // allow.
    if (body.find("--") != std::string_view::npos || body.starts_with(">") || body.starts_with("->") ||
        body.ends_with("-"))
      return Fail("a comment that is not plain XML");
    return true;
  }

  // The reference at text[at] (on its '&'), one of XML's five entities or a character, added
  // to `out` as the page writes text; `at` moves past it.
  bool Reference(std::string_view text, std::size_t& at, std::string& out) {
    const std::size_t end = text.find(';', at);
    // Leaves at most 11 characters between '&' and ';', enough for "#x10FFFF" with some leading
    // zeros, so a stray '&' is not paired with a ';' far away.
    if (end == std::string_view::npos || end - at > 12) return Fail("an & that begins no reference");
    const std::string_view name = text.substr(at + 1, end - at - 1);
    uint32_t cp = 0;
    if (name == "lt") cp = '<';
    else if (name == "gt") cp = '>';
    else if (name == "amp") cp = '&';
    else if (name == "quot") cp = '"';
    else if (name == "apos") cp = '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return Fail("an empty character reference");
      for (char c : digits) {
        uint32_t d = 0;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (hex && Lower(c) >= 'a' && Lower(c) <= 'f') d = static_cast<uint32_t>(Lower(c) - 'a' + 10);
        else return Fail("a character reference that is no number");
        // The limit is tested after every digit, so `cp` is at most 0x10FFFF before the next one
        // and 0x10FFFF * 16 + 15 still fits in 32 bits. "&#x41;" goes from 4 to 0x41.
        cp = cp * (hex ? 16 : 10) + d;
        if (cp > 0x10FFFF) return Fail("a character reference beyond Unicode");
      }
      // Text in the drawing has no visible escapes as the page's other text has, so a control
      // character is refused rather than shown.
      if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0xD800 && cp <= 0xDFFF) ||
          (cp >= 0x7F && cp < 0xA0))
        return Fail("a character reference to a control character");
    } else {
      // This takes in names HTML knows, such as &nbsp;, since XML does not define them by itself.
      return Fail("an entity other than XML's own");
    }
    std::string ch;
    AppendCodePoint(ch, cp);
    // A character that was written as a number is made a reference again: "&#60;" comes out as
    // "&lt;" and cannot open a tag. The `show::` is needed because the member of the same name
    // hides the free function.
    if (const char* ref = show::Reference(ch[0]); ref && ch.size() == 1) {
      out += ref;
    } else {
      out += ch;
    }
    at = end + 1;
    return true;
  }

  // Text as the page writes it: its references read, "<", ">" and "&" as references, and in
  // an attribute's value the quotes too.
  bool Escaped(std::string_view text, bool attribute, std::string& out) {
    // Appends as it reads, so after a failure `out` holds a part of the text. The input a&#60;"b"
    // becomes a&lt;"b" in content and a&lt;&quot;b&quot; in an attribute.
    for (std::size_t at = 0; at < text.size();) {
      const char c = text[at];
      if (c == '&') {
        if (!Reference(text, at, out)) return false;
        continue;
      }
      if (const char* ref = show::Reference(c); ref && (attribute || (c != '"' && c != '\''))) {
        out += ref;
      } else {
        out.push_back(c);
      }
      ++at;
    }
    return true;
  }

  // Writes the opening tag, the children and the closing tag straight to out_ as it goes down the
  // tree. The name needs no escaping, since by then it equals one on the list.
  bool Element(const pugi::xml_node& e, int depth) {
    if (depth > kMaxDepth) return Fail("a drawing nested too deep");
    const std::string_view name = e.name();
    if (!AllowedElement(name)) return Fail("an element <" + std::string(name) + "> that a plain drawing has not");
    out_ += "<";
    out_ += name;
    for (const pugi::xml_attribute a : e.attributes())
      if (!Attribute(a)) return false;
    if (!e.first_child()) {
      // An element written without content, as the drawing wrote it or as <x></x>.
      out_ += "/>";
      return true;
    }
    out_ += ">";
    for (const pugi::xml_node n : e.children()) {
      switch (n.type()) {
        case pugi::node_element:
          if (!Element(n, depth + 1)) return false;
          break;
        case pugi::node_pcdata:
          if (!Escaped(n.value(), false, out_)) return false;
          break;
        case pugi::node_comment:
          if (!Comment(n)) return false;
          break;
        default:
          return Fail("markup other than elements inside the drawing");
      }
    }
    out_ += "</";
    out_ += name;
    out_ += ">";
    return true;
  }

  // The checks that refuse come before the one that drops, so an attribute that would have been
  // left out can still cost the drawing: class="a" just goes, but onclick, or a style holding
  // url(, refuses it all.
  bool Attribute(const pugi::xml_attribute& a) {
    const std::string_view name = a.name();
    std::string value;
    // The value is decoded before it is searched, so "&#117;rl(" is seen as "url(" below.
    if (!Escaped(a.value(), true, value)) return false;
    std::string lower;
    for (char c : name) lower.push_back(Lower(c));
    if (lower.starts_with("on")) return Fail("an event handler (" + std::string(name) + ")");
    // Looking anywhere in the name catches a prefixed form such as xlink:href.
    if (lower.find("href") != std::string::npos) return Fail("a link (" + std::string(name) + ")");
    if (ContainsNoCase(value, "url(")) return Fail("a reference to another resource (url)");
    if (!KeptAttribute(name)) return true;
    out_ += " ";
    out_ += name;
    out_ += "=\"";
    out_ += value;
    out_ += "\"";
    return true;
  }

  // Complete only once Read has returned true.
  std::string out_;
  std::string why_;
};

}  // namespace

std::string HtmlText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  AppendText(out, bytes, Mode::Line);
  return out;
}

std::string HtmlLines(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  AppendText(out, bytes, Mode::Lines);
  return out;
}

// Gives the value alone; the caller writes the quotes around it, of either kind, as both are
// escaped.
std::string HtmlAttribute(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  AppendText(out, bytes, Mode::Attribute);
  return out;
}

// For text that is UTF-8 already. The functions above take each byte for a character, so a
// two-byte letter given to them would come out as two characters or escapes.
std::string HtmlUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendUtf8(out, text, false);
  return out;
}

// Only turns Latin-1 into UTF-8: byte 0xE9 becomes two bytes, while '<' and control characters
// stay as they are. Escaping them is left to the steps that follow.
std::string ScriptText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) AppendCodePoint(out, static_cast<unsigned char>(c));
  return out;
}

std::string ScriptJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void AppendPage(std::string& out, const HtmlPage& page) {
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Nothing but the page itself: no request can leave the file, whatever a text holds.
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta name=\"generator\" content=\"quillor\">\n<title>";
  // A title holds text alone, so a span would show as letters; hence the plain form.
  AppendUtf8(out, page.title, true);
  out += "</title>\n<style>\n";
  out += kPageStyle;
  out += "</style>\n</head>\n<body>\n";
  out += page.body;
  // The data stands before the script element because the script runs as soon as the browser has
  // read it and would not find elements further down.
  if (!page.data.empty()) {
    out += "<script type=\"application/json\" id=\"quillor-data\">";
    out += ScriptJson(page.data);
    out += "</script>\n";
  }
  out += "<script>\n";
  out += kPageScript;
  // Shares one script element with kPageScript and follows it, so it can use what that declares; a
  // syntax error in either would stop both.
  out += page.script;
  out += "</script>\n</body>\n</html>\n";
}

std::string PageText(const HtmlPage& page) {
  std::string out;
  // Only spares the string from growing step by step; if escapes need more room, it still grows.
  out.reserve(page.body.size() + page.data.size() + page.script.size() + 8192);
  AppendPage(out, page);
  return out;
}

std::optional<std::string> PlainSvg(std::string_view svg, std::string* why) {
  // A fresh writer for each call, so no output or reason is left over from another drawing.
  return PlainWriter().Write(svg, why);
}

}  // namespace quillor::show
