// Layout tests of records: each field written alone through its layout into simulated memory
// and compared byte by byte with the offset and width a table of cases gives it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "machine/record.h"
#include "support/loaded_manager.h"

namespace quillor::testing {

using platform::FarPtr;
using platform::Field;
using platform::Machine;
using platform::Rec;
using platform::ScopedContext;

// One field as the interface table gives it, and a write of its sample value through the
// layout. The sample's bytes in memory are A1, A2, A3, ... whatever the field's type, so a
// wrong offset, width or byte order shows as bytes in the wrong place.
template <typename R>
struct FieldCase {
  const char* name;
  uint16_t offset;
  uint16_t width;
  std::function<void(Machine&, Rec<R>)> write;
};

inline constexpr uint8_t kSample = 0xA1;

template <typename R>
FieldCase<R> F(const char* name, uint16_t offset, uint16_t width, Field<uint8_t> f) {
  return {name, offset, width, [f](Machine& m, Rec<R> rec) { rec.Set(m, f, 0xA1); }};
}
template <typename R>
FieldCase<R> F(const char* name, uint16_t offset, uint16_t width, Field<uint16_t> f) {
  return {name, offset, width, [f](Machine& m, Rec<R> rec) { rec.Set(m, f, 0xA2A1); }};
}
template <typename R>
FieldCase<R> F(const char* name, uint16_t offset, uint16_t width, Field<uint32_t> f) {
  return {name, offset, width, [f](Machine& m, Rec<R> rec) { rec.Set(m, f, 0xA4A3A2A1); }};
}
template <typename R>
FieldCase<R> F(const char* name, uint16_t offset, uint16_t width, Field<FarPtr> f) {
  return {name, offset, width, [f](Machine& m, Rec<R> rec) {
            rec.Set(m, f, FarPtr{0xA2A1, 0xA4A3});
          }};
}
template <typename R, std::size_t N>
FieldCase<R> F(const char* name, uint16_t offset, uint16_t width, Field<platform::Bytes<N>> f) {
  return {name, offset, width, [f](Machine& m, Rec<R> rec) {
            std::array<uint8_t, N> v{};
            std::iota(v.begin(), v.end(), kSample);
            rec.SetBytes(m, f, v);
          }};
}

// Writes each field alone into zeroed memory with 4 guard bytes behind the record and
// compares every byte; the table's widths must add up to the record's size.
template <typename R>
void ExpectLayout(uint16_t size, const std::vector<FieldCase<R>>& fields) {
  EXPECT_EQ(R::kSize, size);
  uint32_t total = 0;
  for (const auto& f : fields) total += f.width;
  EXPECT_EQ(total, size) << "the table does not cover the record";
  LoadedManager mm;
  Machine& m = mm.m;
  ScopedContext in(m, mm.k.SysInitContext());
  const uint16_t span = static_cast<uint16_t>(size + 4);
  const FarPtr at = mm.k.NewSegment(mm.k.SysInitContext(), span, false);
  for (const auto& f : fields) {
    SCOPED_TRACE(f.name);
    m.FillBlock(at, 0, span);
    f.write(m, Rec<R>{at});
    std::vector<uint8_t> expected(span, 0);
    for (uint16_t i = 0; i < f.width; ++i)
      expected[f.offset + i] = static_cast<uint8_t>(kSample + i);
    std::vector<uint8_t> actual(span);
    m.ReadBlock(at, actual.data(), span);
    EXPECT_EQ(actual, expected);
  }
}

}  // namespace quillor::testing
