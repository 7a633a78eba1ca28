// The program's operator new and delete: the standard library's behaviour over malloc and
// free, with every allocation counted.
#include "allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialized, so the count is already valid when a static initializer elsewhere in the
// program calls operator new.
std::atomic<uint64_t> allocations{0};

void* Allocate(std::size_t size) {
  // Relaxed order is enough: the increment is atomic, so no call is lost between threads, and the
  // count publishes no other data. A request counts even when malloc then returns null.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the throwing forms would turn into bad_alloc; one byte gives
  // an empty request a pointer of its own.
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment, as aligned_alloc expects: size 20 at alignment 16
  // gives 35 / 16 * 16 = 32. Size 0 stays 0 and becomes one whole alignment unit below.
  const std::size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

}  // namespace

namespace quillor::bench {
uint64_t Allocations() { return allocations.load(std::memory_order_relaxed); }
}  // namespace quillor::bench

void* operator new(std::size_t size) {
  // The throwing forms must not return null, so failure becomes bad_alloc here; the nothrow forms
  // pass the null on.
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

// free accepts blocks from both malloc and aligned_alloc, and ignores null, so every form ends the
// same way and the size and alignment arguments go unused.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
