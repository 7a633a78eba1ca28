// One pass over the text of a JSON document before it is read into values, for the files the
// tools read (scenarios, expected runs): it refuses what the values would hide or what would
// be unsafe to build, and finds where things begin, for people.
//  * A document nested deeper than kMaxJsonDepth lists and objects is refused at the first
//    list or object beyond the limit: the values, and every walk of them, are built and taken
//    apart by recursion, so a document nested without bound would exhaust the stack.
//  * An object that gives a member twice is refused at the second: a reader of values sees
//    only one of the two, and a user's edit of the other would be lost without a word.
//  * The line on which each element of each top-level member's list begins is kept
//    (nlohmann-json keeps no positions): `quillor run` names a step by the line of its
//    scenario, `FILE:LINE:`.
// The pass is nlohmann-json's own parser driven as a stream of events (SAX), which keeps its
// nesting on a list of its own and builds no value; the grammar is the one the values are
// later read by, so both agree on what the document is.
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillor::bench {

// The deepest nesting of lists and objects a document may have: the document's own object
// is depth 1. A scenario needs up to 10 (a fact of a vector's client's filter, a rule's
// `when`) and an expected run 6; 64 is far beyond what any file written by hand or by the
// tools holds.
constexpr std::size_t kMaxJsonDepth = 64;

// A text that the pass refuses, and where: `place` is a path into the document in the form
// the readers' own errors use ("steps[3]", "modules[1].answers.Bind", empty for the document
// as a whole), `line` the line of the text (from 1) where the fault lies, 0 for a text that
// is no JSON document. The message itself names the line.
struct JsonShapeError : std::runtime_error {
  JsonShapeError(std::string place, std::string message, std::size_t line);
  std::string place;
  std::string message;
  std::size_t line = 0;
};

// What the pass found: for each member of the document's top-level object whose value is a
// list, the line (from 1) of the first character of each of the list's elements, in order. A
// document that is no object has no members. A CR LF pair and a lone CR or LF each end one
// line.
using ElementLines = std::map<std::string, std::vector<std::size_t>>;

// The pass over `text`: throws JsonShapeError for a text that is no JSON document ("not a
// JSON document: ..." with the parser's own words, place empty), one nested deeper than
// `maxDepth` ("nested deeper than 64 lists and objects (line N)" at the first list or object
// beyond) and one whose object gives a member twice ("\"KEY\" given twice (lines M and N)"
// at the object).
[[nodiscard]] ElementLines ListElementLines(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// Where the top-level members of a document and the elements of its lists lie in the text,
// for a reader that takes each as it needs it: [begin, end) byte offsets of an object or a
// list (an element that is neither has begin == end), and its line.
struct ElementSpan {
  std::size_t begin = 0, end = 0, line = 0;
};
struct DocumentSpans {
  bool object = false;  // the document is an object
  std::map<std::string, char> kinds;  // each top-level member: 'l' a list, 'o' an object, 's' anything else
  std::map<std::string, std::vector<ElementSpan>> lists;  // the elements of each top-level list
  std::map<std::string, ElementSpan> members;             // each top-level object
};
// The pass of ListElementLines, with the same refusals, giving the spans.
[[nodiscard]] DocumentSpans ListElementSpans(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// The line (from 1) of an element named by `place` ("steps[3]...", "modules[1]..."): the
// line of that top-level list element, or 0 when the place names none.
[[nodiscard]] std::size_t LineOfPlace(const ElementLines& lines, std::string_view place);

}  // namespace quillor::bench
