// Expected runs: what a played scenario did, kept as a document (the results, the trace and
// the state, values of the simulated machine only, the same on every run), and the
// differences between such a document and a later run, told as a person reads them: the
// step, the call, the field, the old and the new value, and the scenario line of the step.
// `quillor run --expect` compares, `--update` writes the document (docs/cli.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "play/play.h"
#include "scenario/json_lines.h"
#include "scenario/scenario.h"

namespace quillor::bench {

// A text that is no expected run, and where: `place` is a path into the document, empty for
// the document as a whole; `line` the line of the text (from 1) where its shape is wrong
// (nested too deep, a member given twice), 0 for none.
struct ExpectedError : std::runtime_error {
  ExpectedError(std::string place, std::string message, std::size_t line = 0);
  std::string place;
  std::string message;
  std::size_t line = 0;
};

// {results, trace, state} of a played scenario, as `quillor run --json` gives them.
[[nodiscard]] nlohmann::json ExpectedRun(const Scenario& s, const Played& p);

// The text of an expected-run file: each result and each call on a line of its own (so that
// a change to the file reads line by line), the state indented; a line end at the end.
[[nodiscard]] std::string ExpectedRunText(const nlohmann::json& run);
// The same text of a played run, made a result and a call at a time (no values of the whole).
[[nodiscard]] std::string ExpectedRunText(const Scenario& s, const Played& p);

// Reads the text of an expected-run file: an object of exactly `results` (a list of objects
// with a `step`), `trace` (the same) and `state` (an object), nested no deeper than
// kMaxJsonDepth and no member given twice (bench/json_lines.h). Throws ExpectedError.
[[nodiscard]] nlohmann::json ParseExpectedRun(std::string_view text);

// An expected run as its file gives it, read without values of the whole: the text's shape is
// checked as ParseExpectedRun checks it, every result and call is read once for its step and
// its key, and each is taken again from its place in the text when it is compared. So a
// comparison costs per step what it costs in a run of a thousand steps however long the
// file is. Refuses what ParseExpectedRun refuses, with the same ExpectedError.
struct Difference;
class ExpectedFile {
 public:
  static ExpectedFile Parse(std::string text);
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  friend std::vector<Difference> CompareRuns(const Scenario& s, const ExpectedFile& expected, const Played& run);
  std::string text_;
  DocumentSpans spans_;
  bool ordered_ = true;  // results and trace in the order of their steps (else read as values)
  std::vector<std::size_t> resultSteps_, callSteps_;  // the step of each result and call
};

struct Difference {
  enum class Kind : uint8_t {
    Changed,  // a field has another value, or is given on one side only
    Gone,     // a step, call or element of the state the expected run has and the run has not
    New,      // one the run has and the expected run has not
  };
  Kind kind = Kind::Changed;
  std::optional<std::size_t> step;  // the step it belongs to; none for the state
  std::size_t line = 0;             // the line of the scenario it came from; 0: none
  // A call of the step, counted from 1 among the step's calls (of the expected run for a
  // call that is gone, else of the run).
  std::optional<std::size_t> call;
  // What differs: "steps[6] receiveLookahead KESTREL", "steps[6] receiveLookahead KESTREL,
  // call 2 VECTOR#0 -> TALLOW ReceiveLookahead", "state.vectors[0].clients[1] OSPREY".
  std::string place;
  std::string field;  // "status", "args.param1", "registry.moduleCount"; empty: all of it
  std::optional<nlohmann::json> was, now;  // none: not there
  // As a person reads it: "result was 0x0003 FrameNotRecognized, now 0x0000 Success".
  std::string text;
};

// The differences of a run from the expected one (both as ExpectedRun gives them), step by
// step (steps matched by action and module, calls by who called whom and which entry, so a
// step or call more or less is one difference), each step's result and then its calls, then
// the state. Empty: the run is the expected one. Steps and calls are paired by CommonRun,
// whose cost grows with the lists and the number of differences, O((N + M) D).
[[nodiscard]] std::vector<Difference> CompareRuns(const Scenario& s, const nlohmann::json& expected,
                                                  const nlohmann::json& run);
// The same with the run as it was played: each of its steps made into values only while it is
// compared (the cost of a step the same in a run of a hundred thousand as of a thousand).
[[nodiscard]] std::vector<Difference> CompareRuns(const Scenario& s, const nlohmann::json& expected,
                                                  const Played& run);
// The same with the expected run as its file gives it.
[[nodiscard]] std::vector<Difference> CompareRuns(const Scenario& s, const ExpectedFile& expected, const Played& run);

// The pairing CompareRuns makes of two lists of steps or of calls, the elements as numbers
// (equal where the elements are): for each element of `a`, the element of `b` it is paired
// with, or none. The pairs keep the order of both lists and are as many as the longest run of
// elements the two have in common, for up to 8192 differences however long the lists; beyond
// that, close to it.
[[nodiscard]] std::vector<std::optional<std::size_t>> CommonRun(std::vector<uint32_t> a,
                                                                std::vector<uint32_t> b);

// A value of the field as the text output writes it: statuses with their names, bytes and
// words of the machine in hexadecimal ("macIndicate", "packetFilter", "args.param1"), the
// rest as JSON. The field is named by its last part.
[[nodiscard]] std::string ShownValue(const std::string& field, const nlohmann::json& v);

// "FILE:LINE: PLACE: TEXT" ("FILE: PLACE: TEXT" where there is no line).
[[nodiscard]] std::string FormatDifference(std::string_view scenarioFile, const Difference& d);
// {kind, step, line, call, place, field, was, now, text}; step, line, call and field null
// where there is none, was and now left out where the value is not there.
[[nodiscard]] nlohmann::json DifferenceJson(const Difference& d);

}  // namespace quillor::bench
