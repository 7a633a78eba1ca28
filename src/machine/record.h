// Typed access to a record that lies in simulated memory. A Rec<R> is only a far pointer
// with the record's layout attached: every read or write goes through the machine's
// checked access, by field name.
//
//   Rec<ManagerRequest> req{ptr};
//   uint16_t op = req.Get(m, ManagerRequest::opcode);
//   req.Set(m, ManagerRequest::status, 0);
#pragma once

#include <array>
#include <cassert>
#include <cstdint>

#include "machine/layout.h"
#include "machine/machine.h"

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

// A short run of a routine's accesses to the fields of one record that lie from `first` to
// `last`, with nothing else taking a step until the run ends (the Held goes out of scope).
// When the machine can hold that span for the run (Machine::HoldRange: no interrupt point
// among its steps, the span inside what its selector allows, checked as a string move's
// range is) the accesses go to the span's host bytes, and their steps are taken together
// at the end; else every access is a checked one, as through a Rec. Either way each access
// is one step, memory ends the same, and an interrupt point or a refused access falls where
// it would fall one by one. `steps` is the most accesses the run makes; `write` whether it
// writes.
//
//   Held<ImageState> image(m, rec, ImageState::allocNext, ImageState::allocLimit, 3, true);
//   const FarPtr next = image.Get(ImageState::allocNext);
template <typename R>
class Held {
 public:
  template <typename A, typename B>
  QUILLOR_HOT_INLINE Held(Machine& m, Rec<R> rec, Field<A> first, Field<B> last, uint32_t steps,
                          bool write)
      : m_(m),
        rec_(rec),
        from_(first.offset),
        at_(m.HoldRange(rec.Addr(first), static_cast<uint16_t>(last.End() - first.offset), steps,
                        write)),
        to_(last.End()),
        steps_(steps),
        write_(write),
        stepsAtStart_(m.Steps()) {
    assert(last.End() > first.offset);
  }
  QUILLOR_HOT_INLINE ~Held() {
    if (at_ == nullptr) return;
    assert(m_.Steps() == stepsAtStart_ && "nothing else takes a step while a run is held");
    m_.TakeHeldSteps(taken_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  [[nodiscard]] QUILLOR_HOT_INLINE uint16_t Get(Field<uint16_t> f) { return Load(f); }
  [[nodiscard]] QUILLOR_HOT_INLINE uint32_t Get(Field<uint32_t> f) { return Load(f); }
  [[nodiscard]] QUILLOR_HOT_INLINE FarPtr Get(Field<FarPtr> f) {
    if (at_ == nullptr) return rec_.Get(m_, f);
    return FarPtr::FromRaw(little_endian::Load<uint32_t>(Take(f, false)));
  }
  QUILLOR_HOT_INLINE void Set(Field<uint16_t> f, uint16_t v) { Store(f, v); }
  QUILLOR_HOT_INLINE void Set(Field<uint32_t> f, uint32_t v) { Store(f, v); }
  QUILLOR_HOT_INLINE void Set(Field<FarPtr> f, FarPtr v) {
    if (at_ == nullptr) return rec_.Set(m_, f, v);
    little_endian::Store<uint32_t>(Take(f, true), v.Raw());
  }

 private:
  template <typename T>
  QUILLOR_HOT_INLINE T Load(Field<T> f) {
    if (at_ == nullptr) return rec_.Get(m_, f);
    return little_endian::Load<T>(Take(f, false));
  }
  template <typename T>
  QUILLOR_HOT_INLINE void Store(Field<T> f, T v) {
    if (at_ == nullptr) return rec_.Set(m_, f, v);
    little_endian::Store<T>(Take(f, true), v);
  }
  // The host bytes of a field of the held span, counting the access's step.
  template <typename T>
  QUILLOR_HOT_INLINE uint8_t* Take(Field<T> f, [[maybe_unused]] bool write) {
    assert(f.offset >= from_ && f.End() <= to_ && taken_ < steps_ && (write_ || !write));
    ++taken_;
    return at_ + (f.offset - from_);
  }

  Machine& m_;
  Rec<R> rec_;
  uint16_t from_;
  uint8_t* at_;
  uint32_t taken_ = 0;
  // What the checks of a debug build test; a release build drops them.
  [[maybe_unused]] uint16_t to_;
  [[maybe_unused]] uint32_t steps_;
  [[maybe_unused]] bool write_;
  [[maybe_unused]] uint64_t stepsAtStart_;
};

}  // namespace quillor::platform
