// The call frames of a module's entries as the callee finds them at SS:SP+4: the
// last-pushed argument, targetDS, first; a far pointer lies offset first. Each frame's kSize
// is the bytes of arguments its entry removes. Beside its fields each frame lists its
// arguments in the order they are pushed, as a trace names them (`kArgs`), and a check at
// compile time finds that list naming every field once, from the frame's end down to
// targetDS, with the field's width. The entry kinds that take these frames are the rows of
// interface/entry_kinds.h. The lists of TransmitChain, TransferData and ReceiveRelease
// beyond targetDS are this system's own, and so is the buffer descriptor they pass.
//
// A far pointer among the arguments names memory of the caller's, which it lends the callee
// for the duration of the call (the calling convention: the arguments are the caller's);
// each pointer's Lending says how much: a byte where the convention says one (`indicate`), a
// 32-bit location (Bind's answer), as many bytes as another argument gives (the lookahead),
// a buffer descriptor and, where the callee works in them during the call, its buffers; and
// where it says no size, the byte it names. A pointer to a table the callee keeps (Bind's
// caller, InitiateBind's module) lends nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "interface/records.h"
#include "machine/layout.h"

namespace quillor::interface {

using platform::FarPtr;
using platform::Field;
using platform::Tiles;

// What a far-pointer argument lends the callee for the duration of the call.
struct Lending {
  enum class Size : uint8_t {
    Nothing,     // a table the callee may keep: no loan for the call
    Bytes,       // `bytes` bytes (1 where the size is not said: the byte it names)
    SizedBy,     // as many bytes as the word argument `sizedBy` gives
    Descriptor,  // a buffer descriptor (BufferDescriptor): its head and entries
  };
  Size size = Size::Bytes;
  uint16_t bytes = 1;
  std::string_view sizedBy;
  // Descriptor: the buffers it names are lent too, for the call (the callee fills or reads
  // them before it returns); else the callee may keep them beyond the call (a chain a
  // protocol releases later, a transmit confirmed later).
  bool buffers = false;
  // Lent only by the call of this opcode (a SystemRequest's param2, Bind's answer location);
  // none: by every call.
  std::optional<uint16_t> onlyOpcode;

  static constexpr Lending Nothing() { return Lending{Size::Nothing, 0, {}, false, {}}; }
  static constexpr Lending Bytes(uint16_t n) { return Lending{Size::Bytes, n, {}, false, {}}; }
  static constexpr Lending SizedBy(std::string_view arg) { return Lending{Size::SizedBy, 0, arg, false, {}}; }
  static constexpr Lending Descriptor(bool withBuffers) {
    return Lending{Size::Descriptor, 0, {}, withBuffers, {}};
  }
  static constexpr Lending ByOpcode(uint16_t opcode, uint16_t n) { return Lending{Size::Bytes, n, {}, false, opcode}; }
};

// One argument of an entry: its name, where it lies in the frame and whether it is a far
// pointer (else a word), taken from the frame's own field.
struct FrameArg {
  std::string_view name;
  uint16_t offset = 0;
  bool far = false;
  Lending lends = Lending::Nothing();  // a far pointer's loan to the callee

  constexpr FrameArg(std::string_view n, Field<uint16_t> f) : name(n), offset(f.offset) {}
  constexpr FrameArg(std::string_view n, Field<FarPtr> f, Lending l)
      : name(n), offset(f.offset), far(true), lends(l) {}
  [[nodiscard]] constexpr uint16_t Width() const { return far ? 4 : 2; }
};

// True when the arguments, in the order they are pushed, lie back to back from the end of a
// frame of `size` bytes down to its start, the last one targetDS: the first pushed lies last.
template <std::size_t N>
constexpr bool PushedInOrder(uint16_t size, const std::array<FrameArg, N>& args) {
  // Where the next argument has to stop: first the frame's end, then the start of each argument in
  // turn. For TransmitChainFrame it goes 10, 8, 6, 2, 0.
  uint32_t end = size;
  for (const FrameArg& a : args) {
    // A gap, an overlap, an argument left out before another or two entries swapped breaks this
    // equality, even when the swapped fields have the same width, since their offsets differ.
    if (a.offset + a.Width() != end) return false;
    end = a.offset;
  }
  // Reaching 0 shows that nothing is missing at the low end. Of the names, just the last is read
  // here; for the others the check rests on offsets and widths.
  return end == 0 && args[N - 1].name == "targetDS";
}

// The kit's buffer descriptor, which TransmitChain, TransferData and ReceiveChain pass: a
// count of buffers, then for each its length and a far pointer to it; at most kMaxBuffers.
struct BufferEntry {
  static constexpr Field<uint16_t> length{0x00};
  static constexpr Field<FarPtr> pointer{0x02};
  static constexpr uint16_t kSize = 6;
};
static_assert(Tiles(BufferEntry::kSize, BufferEntry::length, BufferEntry::pointer));
struct BufferDescriptor {
  static constexpr uint16_t kMaxBuffers = 8;
  static constexpr Field<uint16_t> count{0x00};
  static constexpr Field<platform::Array<BufferEntry, kMaxBuffers>> buffers{0x02};
  static constexpr uint16_t kSize = 2 + BufferEntry::kSize * kMaxBuffers;
  // The bytes a descriptor of `count` buffers takes (at most kMaxBuffers are read).
  static constexpr uint16_t SizeOf(uint16_t entries) {
    return static_cast<uint16_t>(2 + BufferEntry::kSize * (entries < kMaxBuffers ? entries : kMaxBuffers));
  }
};
static_assert(Tiles(BufferDescriptor::kSize, BufferDescriptor::count, BufferDescriptor::buffers));

// SystemRequest: param1 (far), param2 (far), param3, opcode, targetDS.
struct SystemRequestFrame {
  static constexpr Field<uint16_t> targetDS{0x00};
  static constexpr Field<uint16_t> opcode{0x02};
  static constexpr Field<uint16_t> param3{0x04};
  static constexpr Field<FarPtr> param2{0x06};
  static constexpr Field<FarPtr> param1{0x0A};
  static constexpr uint16_t kSize = 14;
  // InitiateBind's param2 and Bind's param1 are tables the callee keeps; Bind's param2 is
  // the 32-bit location the callee stores its table into.
  static constexpr std::array kArgs{FrameArg{"param1", param1, Lending::Nothing()},
                                    FrameArg{"param2", param2, Lending::ByOpcode(system_request::kBind, 4)},
                                    FrameArg{"param3", param3}, FrameArg{"opcode", opcode},
                                    FrameArg{"targetDS", targetDS}};
};
// The fields are given here from offset 0 upward, while kArgs runs downward; a new field has to be
// entered in both lists and counted in kSize.
static_assert(Tiles(SystemRequestFrame::kSize, SystemRequestFrame::targetDS,
                    SystemRequestFrame::opcode, SystemRequestFrame::param3,
                    SystemRequestFrame::param2, SystemRequestFrame::param1));
static_assert(PushedInOrder(SystemRequestFrame::kSize, SystemRequestFrame::kArgs));

// ---- the entries of an UpperDispatch ------------------------------------------------------

struct RequestFrame {
  static constexpr Field<uint16_t> targetDS{0x00};
  static constexpr Field<uint16_t> opcode{0x02};
  static constexpr Field<FarPtr> param2{0x04};
  static constexpr Field<uint16_t> param1{0x08};
  static constexpr Field<uint16_t> requestHandle{0x0A};
  static constexpr Field<uint16_t> protocolId{0x0C};
  static constexpr uint16_t kSize = 14;
  static constexpr std::array kArgs{
      FrameArg{"protocolId", protocolId}, FrameArg{"requestHandle", requestHandle},
      FrameArg{"param1", param1},         FrameArg{"param2", param2, Lending::Bytes(1)},
      FrameArg{"opcode", opcode},         FrameArg{"targetDS", targetDS}};
};
static_assert(Tiles(RequestFrame::kSize, RequestFrame::targetDS, RequestFrame::opcode,
                    RequestFrame::param2, RequestFrame::param1, RequestFrame::requestHandle,
                    RequestFrame::protocolId));
static_assert(PushedInOrder(RequestFrame::kSize, RequestFrame::kArgs));

struct TransmitChainFrame {
  static constexpr Field<uint16_t> targetDS{0x00};
  static constexpr Field<FarPtr> bufferDescriptor{0x02};
  static constexpr Field<uint16_t> requestHandle{0x06};
  static constexpr Field<uint16_t> protocolId{0x08};
  static constexpr uint16_t kSize = 10;
  static constexpr std::array kArgs{
      FrameArg{"protocolId", protocolId}, FrameArg{"requestHandle", requestHandle},
      FrameArg{"bufferDescriptor", bufferDescriptor, Lending::Descriptor(false)},
      FrameArg{"targetDS", targetDS}};
};
static_assert(Tiles(TransmitChainFrame::kSize, TransmitChainFrame::targetDS,
                    TransmitChainFrame::bufferDescriptor, TransmitChainFrame::requestHandle,
                    TransmitChainFrame::protocolId));
static_assert(PushedInOrder(TransmitChainFrame::kSize, TransmitChainFrame::kArgs));

struct TransferDataFrame {
  static constexpr Field<uint16_t> targetDS{0x00};
  static constexpr Field<FarPtr> bufferDescriptor{0x02};
  static constexpr Field<uint16_t> frameOffset{0x06};
  static constexpr Field<FarPtr> bytesCopied{0x08};
  static constexpr uint16_t kSize = 12;
  static constexpr std::array kArgs{
      FrameArg{"bytesCopied", bytesCopied, Lending::Bytes(2)}, FrameArg{"frameOffset", frameOffset},
      FrameArg{"bufferDescriptor", bufferDescriptor, Lending::Descriptor(true)},
      FrameArg{"targetDS", targetDS}};
};
static_assert(Tiles(TransferDataFrame::kSize, TransferDataFrame::targetDS,
                    TransferDataFrame::bufferDescriptor, TransferDataFrame::frameOffset,
                    TransferDataFrame::bytesCopied));
static_assert(PushedInOrder(TransferDataFrame::kSize, TransferDataFrame::kArgs));

// One word above targetDS, the same layout as IndicationCompleteFrame, where that word is macId;
// the entry kind, not the bytes, tells which is meant.
struct ReceiveReleaseFrame {
  static constexpr Field<uint16_t> targetDS{0x00};
  static constexpr Field<uint16_t> requestHandle{0x02};
  static constexpr uint16_t kSize = 4;
  static constexpr std::array kArgs{FrameArg{"requestHandle", requestHandle},
                                    FrameArg{"targetDS", targetDS}};
};
static_assert(Tiles(ReceiveReleaseFrame::kSize, ReceiveReleaseFrame::targetDS,
                    ReceiveReleaseFrame::requestHandle));
static_assert(PushedInOrder(ReceiveReleaseFrame::kSize, ReceiveReleaseFrame::kArgs));

// IndicationOn and IndicationOff take targetDS alone.
struct IndicationFrame {
  static constexpr Field<uint16_t> targetDS{0x00};
  static constexpr uint16_t kSize = 2;
  // The one argument is both the first pushed and the last, so the walk in PushedInOrder goes from
  // 2 to 0 in a single step.
  static constexpr std::array kArgs{FrameArg{"targetDS", targetDS}};
};
static_assert(Tiles(IndicationFrame::kSize, IndicationFrame::targetDS));
static_assert(PushedInOrder(IndicationFrame::kSize, IndicationFrame::kArgs));

// ---- the entries of a LowerDispatch -------------------------------------------------------

struct RequestConfirmFrame {
  static constexpr Field<uint16_t> targetDS{0x00};
  static constexpr Field<uint16_t> opcode{0x02};
  static constexpr Field<uint16_t> status{0x04};
  static constexpr Field<uint16_t> requestHandle{0x06};
  static constexpr Field<uint16_t> macId{0x08};
  static constexpr Field<uint16_t> protocolId{0x0A};
  // Six words and no far pointer, so each offset is twice the argument's place counted from
  // targetDS, and the size is 6 * 2 = 12.
  static constexpr uint16_t kSize = 12;
  static constexpr std::array kArgs{FrameArg{"protocolId", protocolId},
                                    FrameArg{"macId", macId},
                                    FrameArg{"requestHandle", requestHandle},
                                    FrameArg{"status", status},
                                    FrameArg{"opcode", opcode},
                                    FrameArg{"targetDS", targetDS}};
};
static_assert(Tiles(RequestConfirmFrame::kSize, RequestConfirmFrame::targetDS,
                    RequestConfirmFrame::opcode, RequestConfirmFrame::status,
                    RequestConfirmFrame::requestHandle, RequestConfirmFrame::macId,
                    RequestConfirmFrame::protocolId));
static_assert(PushedInOrder(RequestConfirmFrame::kSize, RequestConfirmFrame::kArgs));

// RequestConfirmFrame without its opcode, which moves everything above targetDS two bytes down:
// status from 0x04 to 0x02, protocolId from 0x0A to 0x08. Read with the other frame's offsets, a
// field would give its neighbour's value.
struct TransmitConfirmFrame {
  static constexpr Field<uint16_t> targetDS{0x00};
  static constexpr Field<uint16_t> status{0x02};
  static constexpr Field<uint16_t> requestHandle{0x04};
  static constexpr Field<uint16_t> macId{0x06};
  static constexpr Field<uint16_t> protocolId{0x08};
  static constexpr uint16_t kSize = 10;
  static constexpr std::array kArgs{FrameArg{"protocolId", protocolId}, FrameArg{"macId", macId},
                                    FrameArg{"requestHandle", requestHandle},
                                    FrameArg{"status", status}, FrameArg{"targetDS", targetDS}};
};
static_assert(Tiles(TransmitConfirmFrame::kSize, TransmitConfirmFrame::targetDS,
                    TransmitConfirmFrame::status, TransmitConfirmFrame::requestHandle,
                    TransmitConfirmFrame::macId, TransmitConfirmFrame::protocolId));
static_assert(PushedInOrder(TransmitConfirmFrame::kSize, TransmitConfirmFrame::kArgs));

struct ReceiveLookaheadFrame {
  static constexpr Field<uint16_t> targetDS{0x00};
  static constexpr Field<FarPtr> indicate{0x02};
  static constexpr Field<FarPtr> buffer{0x06};
  static constexpr Field<uint16_t> bytesAvailable{0x0A};
  static constexpr Field<uint16_t> frameSize{0x0C};
  static constexpr Field<uint16_t> macId{0x0E};
  static constexpr uint16_t kSize = 16;
  static constexpr std::array kArgs{FrameArg{"macId", macId},
                                    FrameArg{"frameSize", frameSize},
                                    FrameArg{"bytesAvailable", bytesAvailable},
                                    FrameArg{"buffer", buffer, Lending::SizedBy("bytesAvailable")},
                                    FrameArg{"indicate", indicate, Lending::Bytes(1)},
                                    FrameArg{"targetDS", targetDS}};
};
static_assert(Tiles(ReceiveLookaheadFrame::kSize, ReceiveLookaheadFrame::targetDS,
                    ReceiveLookaheadFrame::indicate, ReceiveLookaheadFrame::buffer,
                    ReceiveLookaheadFrame::bytesAvailable, ReceiveLookaheadFrame::frameSize,
                    ReceiveLookaheadFrame::macId));
static_assert(PushedInOrder(ReceiveLookaheadFrame::kSize, ReceiveLookaheadFrame::kArgs));

// Has no `indicate`, so IndicateIn gives nothing for it, unlike ReceiveLookaheadFrame,
// ReceiveChainFrame and StatusFrame.
struct IndicationCompleteFrame {
  static constexpr Field<uint16_t> targetDS{0x00};
  static constexpr Field<uint16_t> macId{0x02};
  static constexpr uint16_t kSize = 4;
  static constexpr std::array kArgs{FrameArg{"macId", macId}, FrameArg{"targetDS", targetDS}};
};
static_assert(Tiles(IndicationCompleteFrame::kSize, IndicationCompleteFrame::targetDS,
                    IndicationCompleteFrame::macId));
static_assert(PushedInOrder(IndicationCompleteFrame::kSize, IndicationCompleteFrame::kArgs));

struct ReceiveChainFrame {
  static constexpr Field<uint16_t> targetDS{0x00};
  static constexpr Field<FarPtr> indicate{0x02};
  static constexpr Field<FarPtr> bufferDescriptor{0x06};
  static constexpr Field<uint16_t> requestHandle{0x0A};
  static constexpr Field<uint16_t> frameSize{0x0C};
  static constexpr Field<uint16_t> macId{0x0E};
  static constexpr uint16_t kSize = 16;
  static constexpr std::array kArgs{FrameArg{"macId", macId},
                                    FrameArg{"frameSize", frameSize},
                                    FrameArg{"requestHandle", requestHandle},
                                    FrameArg{"bufferDescriptor", bufferDescriptor, Lending::Descriptor(false)},
                                    FrameArg{"indicate", indicate, Lending::Bytes(1)},
                                    FrameArg{"targetDS", targetDS}};
};
static_assert(Tiles(ReceiveChainFrame::kSize, ReceiveChainFrame::targetDS,
                    ReceiveChainFrame::indicate, ReceiveChainFrame::bufferDescriptor,
                    ReceiveChainFrame::requestHandle, ReceiveChainFrame::frameSize,
                    ReceiveChainFrame::macId));
static_assert(PushedInOrder(ReceiveChainFrame::kSize, ReceiveChainFrame::kArgs));

struct StatusFrame {
  static constexpr Field<uint16_t> targetDS{0x00};
  static constexpr Field<uint16_t> opcode{0x02};
  static constexpr Field<FarPtr> indicate{0x04};
  static constexpr Field<uint16_t> param1{0x08};
  static constexpr Field<uint16_t> macId{0x0A};
  static constexpr uint16_t kSize = 12;
  static constexpr std::array kArgs{FrameArg{"macId", macId}, FrameArg{"param1", param1},
                                    FrameArg{"indicate", indicate, Lending::Bytes(1)},
                                    FrameArg{"opcode", opcode}, FrameArg{"targetDS", targetDS}};
};
static_assert(Tiles(StatusFrame::kSize, StatusFrame::targetDS, StatusFrame::opcode,
                    StatusFrame::indicate, StatusFrame::param1, StatusFrame::macId));
// The walk goes 12, 10, 8, 4, 2, 0; the step of four bytes, from 8 to 4, is indicate.
static_assert(PushedInOrder(StatusFrame::kSize, StatusFrame::kArgs));

}  // namespace quillor::interface
