// Host allocations made by the benchmark program: every operator new of the program is
// counted, with the bytes it holds, so that a benchmark can report how many allocations a
// measured operation makes and how much heap it needs at its peak.
#pragma once

#include <cstdint>

namespace quillor::benchmarks {

// The number of operator new calls of the program so far.
[[nodiscard]] uint64_t Allocations();

// The bytes that operator new has handed out and that are not deleted yet (as the allocator
// sized the blocks), and the most they came to since the last ResetPeakHeapBytes.
[[nodiscard]] uint64_t HeapBytes();
[[nodiscard]] uint64_t PeakHeapBytes();
void ResetPeakHeapBytes();

}  // namespace quillor::benchmarks
