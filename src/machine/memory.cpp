// Physical memory: the machine made, the blocks it gives out, with the fill that the
// platform leaves in them, and physical access for the platform itself.
#include "machine/machine.h"

#include <algorithm>

namespace quillor::platform {

namespace {

constexpr uint32_t kLowStart = 0x20000;   // first byte given out below the first megabyte
constexpr uint32_t kLowEnd = 0xA0000;     // end of conventional memory
constexpr uint32_t kHighStart = kFirstMegabyte;
constexpr uint32_t kBlockAlign = 16;

// The pattern AllocPhys leaves in a block: a xorshift sequence from the seed and the
// address, each byte in 1..255.
void FillPattern(uint8_t* at, uint32_t size, uint32_t seed, uint32_t address) {
  uint32_t x = seed ^ (address * 0x9E3779B9u);
  if (x == 0) x = 0x2545F491u;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    at[i] = static_cast<uint8_t>(1 + x % 255);
  }
}

}  // namespace

Machine::Machine(uint32_t fillSeed) : mem_(kPhysSize, 0) {
  s_.fillSeed = fillSeed;
  gdt_.physBase = kGdtBase;
  gdt_.cache.resize(kGdtEntries);
  gdt_.rights.resize(kSelectorIndices);
  gdt_.marked.resize(kSelectorIndices);
  rights_[0] = gdt_.rights.data();
  SetPrivilege(0);
  frames_.reserve(64);
  writtenPages_.reserve(kPhysSize >> kPageBits);  // a mark never allocates
  contexts_.reserve(16);
  Context& kernel = CreateContext("kernel", 0, 0x4000);
  current_ = &kernel;
  rights_[1] = kernel.ldt.rights.data();
  SetSs(kernel.ss);
  s_.cpu.sp = kernel.sp;
  // The platform's interrupt manager: the code that calls a handler.
  const auto code = AllocPhys(16, true);
  if (!code) throw std::runtime_error("no memory for the interrupt manager");
  s_.interruptCode = AllocGdt(*code, 15, SegmentType::CodeExecuteRead, 0);
}

Machine::~Machine() = default;

std::optional<uint32_t> Machine::AllocPhys(uint32_t size, bool below) {
  const uint32_t start = below ? kLowStart : kHighStart;
  const uint32_t end = below ? kLowEnd : kPhysSize;
  // Refused before rounding, so that no size wraps around to a small block.
  if (size == 0 || size > end - start) return std::nullopt;
  const uint32_t want = (size + kBlockAlign - 1) & ~(kBlockAlign - 1);
  uint32_t at = start;
  for (auto it = blocks_.lower_bound(0); it != blocks_.end(); ++it) {
    const uint32_t bEnd = it->first + ((it->second + kBlockAlign - 1) & ~(kBlockAlign - 1));
    if (bEnd <= at) continue;
    if (it->first >= end) break;
    if (it->first >= at + want) break;
    at = std::max(at, bEnd);
  }
  if (at + want > end) return std::nullopt;
  blocks_[at] = size;
  FillPattern(&mem_[at], want, s_.fillSeed, at);
  MarkWritten(at, want);
  return at;
}

bool Machine::FreePhys(uint32_t address) {
  auto it = blocks_.find(address);
  if (it == blocks_.end()) return false;
  const uint32_t end = address + it->second;
  blocks_.erase(it);
  auto invalidate = [&](DescriptorTable& t) {
    for (uint16_t i = 0; i < t.cache.size(); ++i) {
      const Descriptor& d = t.cache[i];
      if (!d.present || d.gate) continue;
      const uint32_t dEnd = d.base + uint32_t{d.limit} + 1;
      if (d.base < end && address < dEnd) WriteDescriptor(t, i, Descriptor{});
    }
  };
  invalidate(gdt_);
  for (auto& c : contexts_) invalidate(c->ldt);
  return true;
}

bool Machine::IsAllocated(uint32_t address) const { return blocks_.count(address) != 0; }

std::optional<uint32_t> Machine::BlockSize(uint32_t address) const {
  auto it = blocks_.find(address);
  if (it == blocks_.end()) return std::nullopt;
  return it->second;
}

void Machine::PhysRead(uint32_t address, void* dst, uint32_t size) const {
  if (address > kPhysSize || size > kPhysSize - address)
    throw std::out_of_range("physical read beyond memory");
  std::memcpy(dst, &mem_[address], size);
}

void Machine::PhysWrite(uint32_t address, const void* src, uint32_t size) {
  if (address > kPhysSize || size > kPhysSize - address)
    throw std::out_of_range("physical write beyond memory");
  if (size != 0) MarkWritten(address, size);
  std::memcpy(&mem_[address], src, size);
}

}  // namespace quillor::platform
