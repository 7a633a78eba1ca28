// The parts of an exploration (`run --explore --json --shard I/N`) joined into the report one
// run of the whole gives (`quillor explore-merge`). A part is read as hostile input: its
// nesting is bounded before it is parsed, every number is checked to be a whole number in its
// range before it is taken, nothing is sized by a count a part gives, and a part that cannot
// come from one exploration of one scenario is refused, naming the file and the field: a
// scenario or module libraries of other contents (the parts' digests), counts that are
// negative, not whole or above their runs, totals that disagree with the cells, runs not
// clean that are not the part's, a part count or index out of range, a part given twice or
// missing.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillor::show {

// A part refused: `file` as given, `field` the path into its document ("cells[3].broken",
// empty for the document as a whole).
struct MergeError : std::runtime_error {
  MergeError(std::string file, std::string field, const std::string& message);
  std::string file;
  std::string field;
};

struct ExplorePart {
  std::string file;  // its name, as given
  std::string text;  // its bytes
};

// The report of the whole, as the exploration's JSON is; throws MergeError.
[[nodiscard]] nlohmann::json MergeExploreParts(const std::vector<ExplorePart>& parts);

}  // namespace quillor::show
