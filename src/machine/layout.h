// Declarations of record layouts. A record is declared once as a struct of constexpr
// fields, each with its offset and, through its type, its width:
//
//   struct ManagerRequest {
//     static constexpr Field<uint16_t> opcode{0x00};
//     ...
//     static constexpr uint16_t kSize = 14;
//   };
//   static_assert(Tiles(ManagerRequest::kSize, ManagerRequest::opcode, ...));
//
// `Tiles` checks at compile time that the fields lie back to back from offset 0 and end
// exactly at the record size, so a wrong offset or a forgotten field does not compile.
// The driver reads and writes records only by such fields (see record.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/types.h"

namespace quillor::platform {

// A run of N raw bytes (names, reserved space).
template <std::size_t N>
struct Bytes {
  static constexpr std::size_t kWidth = N;
};

// A nested record of type R.
template <typename R>
struct Sub {
  static constexpr std::size_t kWidth = R::kSize;
};

// N nested records of type R back to back.
template <typename R, std::size_t N>
struct Array {
  static constexpr std::size_t kWidth = R::kSize * N;
  static constexpr std::size_t kCount = N;
};

template <typename T>
struct FieldWidth {
  static constexpr std::size_t value = T::kWidth;
};
template <>
struct FieldWidth<uint8_t> {
  static constexpr std::size_t value = 1;
};
template <>
struct FieldWidth<uint16_t> {
  static constexpr std::size_t value = 2;
};
template <>
struct FieldWidth<uint32_t> {
  static constexpr std::size_t value = 4;
};
template <>
struct FieldWidth<FarPtr> {
  static constexpr std::size_t value = 4;
};

template <typename T>
struct Field {
  using Type = T;
  uint16_t offset;
  static constexpr uint16_t kWidth = static_cast<uint16_t>(FieldWidth<T>::value);
  [[nodiscard]] constexpr uint16_t End() const { return static_cast<uint16_t>(offset + kWidth); }
};

// True when the fields, in the order given, lie back to back from offset 0 and end at size.
template <typename... F>
constexpr bool Tiles(uint16_t size, F... fields) {
  uint32_t at = 0;
  bool ok = true;
  ((ok = ok && fields.offset == at, at += fields.kWidth), ...);
  return ok && at == size;
}

}  // namespace quillor::platform
