// The sixteen "VECTOR" multiplexers: their start-up fill and their interposition in front of
// a MAC.
#pragma once

#include <cstdint>

#include "platform/machine.h"

namespace quillor::vector {

// Fills all sixteen vector records with their start-up contents, record 0 first.
// Initialization only.
void InitVectorRecords(platform::Machine& m);

}  // namespace quillor::vector
