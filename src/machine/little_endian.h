// Words of simulated memory, which lie little-endian as on the 80286.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillor::platform {

// One host load or store where the host is little-endian as well.
namespace little_endian {
template <typename T>
[[nodiscard]] inline T Load(const uint8_t* at) {
  if constexpr (std::endian::native == std::endian::little) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
  } else {
    T v = 0;
    for (std::size_t i = 0; i < sizeof v; ++i) v = static_cast<T>(v | (T{at[i]} << (8 * i)));
    return v;
  }
}
template <typename T>
inline void Store(uint8_t* at, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
}  // namespace little_endian

}  // namespace quillor::platform
