// Typed access to a record that lies in simulated memory. A Rec<R> is only a far pointer
// with the record's layout attached: every read or write goes through the machine's
// checked access, by field name.
//
//   Rec<ManagerRequest> req{ptr};
//   uint16_t op = req.Get(m, ManagerRequest::opcode);
//   req.Set(m, ManagerRequest::status, 0);
#pragma once

#include <array>
#include <cstdint>

#include "platform/layout.h"
#include "platform/machine.h"

namespace quillor::platform {

template <typename R>
struct Rec {
  FarPtr ptr{};

  [[nodiscard]] bool IsNull() const { return ptr.IsNull(); }

  template <typename T>
  [[nodiscard]] FarPtr Addr(Field<T> f) const {
    return ptr + f.offset;
  }

  [[nodiscard]] uint8_t Get(Machine& m, Field<uint8_t> f) const { return m.Read8(Addr(f)); }
  [[nodiscard]] uint16_t Get(Machine& m, Field<uint16_t> f) const { return m.Read16(Addr(f)); }
  [[nodiscard]] uint32_t Get(Machine& m, Field<uint32_t> f) const { return m.Read32(Addr(f)); }
  [[nodiscard]] FarPtr Get(Machine& m, Field<FarPtr> f) const { return m.ReadFar(Addr(f)); }

  void Set(Machine& m, Field<uint8_t> f, uint8_t v) const { m.Write8(Addr(f), v); }
  void Set(Machine& m, Field<uint16_t> f, uint16_t v) const { m.Write16(Addr(f), v); }
  void Set(Machine& m, Field<uint32_t> f, uint32_t v) const { m.Write32(Addr(f), v); }
  void Set(Machine& m, Field<FarPtr> f, FarPtr v) const { m.WriteFar(Addr(f), v); }

  // A byte field read or written whole.
  template <std::size_t N>
  [[nodiscard]] std::array<uint8_t, N> GetBytes(Machine& m, Field<Bytes<N>> f) const {
    std::array<uint8_t, N> out{};
    m.ReadBlock(Addr(f), out.data(), static_cast<uint16_t>(N));
    return out;
  }
  template <std::size_t N>
  void SetBytes(Machine& m, Field<Bytes<N>> f, const std::array<uint8_t, N>& v) const {
    m.WriteBlock(Addr(f), v.data(), static_cast<uint16_t>(N));
  }

  template <typename S>
  [[nodiscard]] Rec<S> Sub(Field<platform::Sub<S>> f) const {
    return Rec<S>{ptr + f.offset};
  }
  template <typename S, std::size_t N>
  [[nodiscard]] Rec<S> Elem(Field<Array<S, N>> f, std::size_t i) const {
    return Rec<S>{ptr + (f.offset + static_cast<uint32_t>(i * S::kSize))};
  }
};

}  // namespace quillor::platform
