// The program's operator new and delete: the standard library's behaviour over malloc and
// free, with every allocation counted and the bytes of every block (malloc_usable_size) added
// when it is handed out and taken off when it is freed.
#include "allocation_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> allocations{0};
// Rises in Counted and falls in Free by the same measure, the block's usable size, which may
// exceed the size requested.
std::atomic<uint64_t> heapBytes{0};
std::atomic<uint64_t> peakHeapBytes{0};

// Takes the fresh result of malloc or aligned_alloc and returns it unchanged. A null result passes
// through before any counter moves, so failed requests are not counted.
void* Counted(void* p) {
  if (p == nullptr) return p;
  allocations.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the total before the addition, so the size is added again to get the total
  // with this block: 100 bytes in use and a block of 24 give 124. A separate load could already
  // include other threads' changes.
  const uint64_t now = heapBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  uint64_t peak = peakHeapBytes.load(std::memory_order_relaxed);
  // Raises the peak without ever lowering it. A failed exchange reloads peak, so with now at 124
  // the loop retries while the stored peak is lower and stops if another thread has stored 130.
  while (now > peak && !peakHeapBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void* Allocate(std::size_t size) { return Counted(std::malloc(size == 0 ? 1 : size)); }

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc expects a multiple of the alignment: 70 bytes at 64 become 133 / 64 * 64 = 128.
  const std::size_t rounded = (size + a - 1) / a * a;
  return Counted(std::aligned_alloc(a, rounded == 0 ? a : rounded));
}

void Free(void* p) {
  if (p == nullptr) return;
  // The size has to be read while the block is still allocated, so this precedes free.
  heapBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace quillor::benchmarks {
uint64_t Allocations() { return allocations.load(std::memory_order_relaxed); }
uint64_t HeapBytes() { return heapBytes.load(std::memory_order_relaxed); }
uint64_t PeakHeapBytes() { return peakHeapBytes.load(std::memory_order_relaxed); }
// The peak restarts from the bytes now in use, not from zero, so a caller that noted HeapBytes
// just before can subtract it to get the extra heap an operation needed.
void ResetPeakHeapBytes() { peakHeapBytes.store(heapBytes.load(std::memory_order_relaxed), std::memory_order_relaxed); }
}  // namespace quillor::benchmarks

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = AllocateAligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* p = AllocateAligned(size, align)) return p;
  throw std::bad_alloc();
}

// Every form goes through Free, never straight to free, or heapBytes would keep counting the
// block. The size passed to the sized forms is ignored because it is the requested size, not the
// usable size that was added.
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
