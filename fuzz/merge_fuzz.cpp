// The parts of an exploration through explore-merge: the input is one or more part files,
// each after a line "--- part" (the first may stand without one), read as the command reads
// them. A part is refused with a MergeError that names its file, or the parts are joined; no
// input may crash the reader, exhaust its stack or its memory, overflow a number or throw
// anything else.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "show/explore_merge.h"
#include "start_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quillor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kSeparator = "\n--- part\n";
  std::vector<show::ExplorePart> parts;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(kSeparator, at);
    parts.push_back({"part" + std::to_string(parts.size()) + ".json",
                     std::string(text.substr(at, next == std::string_view::npos ? text.npos : next - at))});
    if (next == std::string_view::npos || parts.size() >= 16) break;
    at = next + kSeparator.size();
  }
  try {
    const nlohmann::json whole = show::MergeExploreParts(parts);
    if (whole["shard"]["count"] != 1) fuzzing::Finding("a join that is no whole");
  } catch (const show::MergeError& e) {
    if (std::string_view(e.what()).find(e.file) == std::string_view::npos) fuzzing::Finding("a refusal without its file");
  } catch (const std::exception& e) {
    fuzzing::Finding(std::string("explore-merge threw: ") + e.what());
  }
  return 0;
}
