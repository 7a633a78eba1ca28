// A module file as the platform's loader takes it: the bytes of its code and data segments,
// the routines bound to entry offsets of its code segment, and its import fixups. A device
// driver's data segment starts with its device header.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "machine/machine.h"

namespace quillor::platform {

// An import fixup names a code offset at which the loader stores the far address of a
// named service (the names of kDosCallNames, kernel/services.h). A data-selector fixup
// names a code offset at which the loader stores the selector it gives the module's own
// data segment, a 16-bit word: the segment relocation by which the module's code refers
// to its own data segment.
struct ModuleImage {
  std::string name;
  std::vector<uint8_t> code;
  std::vector<std::pair<uint16_t, Routine>> entries;
  std::vector<uint8_t> data;
  std::vector<std::pair<uint16_t, std::string>> imports;
  std::vector<uint16_t> dataSelectorFixups;
};

}  // namespace quillor::platform
