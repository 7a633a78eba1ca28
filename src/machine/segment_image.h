// The initial bytes of a segment, as a module file holds them, written by field of the
// record that lays the segment out:
//
//   std::vector<uint8_t> bytes(ManagerData::kSize, 0);
//   SegmentImage<ManagerData> image{bytes};
//   image.At(ManagerData::header).Put(DeviceHeader::attribute, 0x80C0);
//   image.PutText(ManagerData::iniName, kIniName);
//
// Words are stored little-endian; a text is stored with its terminator and the rest of its
// field zero. A text given as a literal must fit its field, which the compiler checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "machine/layout.h"
#include "machine/types.h"

namespace quillor::platform {

template <typename R>
class SegmentImage {
 public:
  explicit SegmentImage(std::vector<uint8_t>& bytes, uint16_t base = 0)
      : bytes_(bytes), base_(base) {
    if (std::size_t{base} + R::kSize > bytes.size())
      throw std::out_of_range("record beyond the segment image");
  }

  void Put(Field<uint8_t> f, uint8_t v) const { Store(f.offset, v, 1); }
  void Put(Field<uint16_t> f, uint16_t v) const { Store(f.offset, v, 2); }
  void Put(Field<uint32_t> f, uint32_t v) const { Store(f.offset, v, 4); }
  void Put(Field<FarPtr> f, FarPtr v) const { Store(f.offset, v.Raw(), 4); }

  // A literal text and its terminator; the field is at least as large.
  template <std::size_t N, std::size_t L>
  void PutText(Field<Bytes<N>> f, const char (&text)[L]) const {
    static_assert(L <= N, "the text and its terminator do not fit the field");
    PutBytes(f, std::string_view(text, L - 1));
  }
  // As much of `text` as fits the field, the rest of the field zero (a text that fills the
  // field has no terminator).
  template <std::size_t N>
  void PutBytes(Field<Bytes<N>> f, std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i)
      bytes_.at(base_ + f.offset + i) = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
  }

  // The image of a nested record.
  template <typename S>
  [[nodiscard]] SegmentImage<S> At(Field<Sub<S>> f) const {
    return SegmentImage<S>(bytes_, static_cast<uint16_t>(base_ + f.offset));
  }
  template <typename S, std::size_t N>
  [[nodiscard]] SegmentImage<S> Elem(Field<Array<S, N>> f, std::size_t i) const {
    if (i >= N) throw std::out_of_range("element beyond its array");
    return SegmentImage<S>(bytes_, static_cast<uint16_t>(base_ + f.offset + i * S::kSize));
  }
  // A record of type S laid at `offset` of this one (a record that follows a variable part).
  template <typename S>
  [[nodiscard]] SegmentImage<S> At(uint16_t offset) const {
    return SegmentImage<S>(bytes_, static_cast<uint16_t>(base_ + offset));
  }

 private:
  void Store(uint16_t offset, uint32_t v, uint16_t width) const {
    for (uint16_t i = 0; i < width; ++i)
      bytes_.at(base_ + offset + i) = static_cast<uint8_t>(v >> (8 * i));
  }

  std::vector<uint8_t>& bytes_;
  uint16_t base_;
};

}  // namespace quillor::platform
