/*
 * Lays out the segment's initial bytes, then reads the Dos service addresses back once the loader
 * has filled the import block.
 */
#include "driver/code_segment.h"

#include <algorithm>

namespace quillor::driver {

std::vector<uint8_t> BuildCodeImage() {
  std::vector<uint8_t> code(kCodeSize, 0xCC);
  std::fill_n(code.begin() + OffsetOf(RoutineId::Imports), RoutineSize(RoutineId::Imports), 0);
  std::fill_n(code.begin() + OffsetOf(RoutineId::DataSelector),
              RoutineSize(RoutineId::DataSelector), 0);
  const uint16_t texts = OffsetOf(RoutineId::Texts);
  std::copy(kVersionText.begin(), kVersionText.end(), code.begin() + texts);
  // The NUL is the segment's last byte: Texts comes last and its size counts one more than the
  // text.
  code[texts + kVersionText.size()] = 0;
  return code;
}

// Reads through the current CS, so the manager's own code segment must be running; entry 2 comes
// from offset 8.
platform::DosImports ImportsOf(platform::Machine& m) {
  platform::DosImports out;
  for (std::size_t k = 0; k < platform::kDosCallCount; ++k)
    out.entry[k] = m.ReadFar(platform::FarPtr{
        static_cast<uint16_t>(OffsetOf(RoutineId::Imports) + 4 * k), m.cpu().cs});
  return out;
}

}  // namespace quillor::driver
