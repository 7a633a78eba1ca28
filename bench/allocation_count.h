// Host allocations made by the benchmark program: every operator new of the program is
// counted, so that a benchmark can report how many a measured operation makes.
#pragma once

#include <cstdint>

namespace quillor::bench {

// The number of operator new calls of the program so far.
[[nodiscard]] uint64_t Allocations();

}  // namespace quillor::bench
