// The argument frames of the Dos services as a service finds them at SS:SP+4: the
// last-pushed argument first, a far pointer offset first, a 32-bit value low word first.
// Each frame's kSize is stated once here: the bytes the service removes when it returns,
// and, in words, what its call gate copies to the inner stack (ArgumentWords). The calls as
// a program makes them (services.h, dos::) push the same arguments in the reverse order, and
// a check at compile time finds them filling the frame.
#pragma once

#include <cstdint>
#include <type_traits>

#include "machine/layout.h"
#include "machine/machine.h"
#include "machine/types.h"

namespace quillor::platform {

// DosOpen: name, handle, action, size, attribute, flags, mode, reserved, pushed in this order.
struct DosOpenFrame {
  static constexpr Field<uint32_t> reserved{0};
  static constexpr Field<uint16_t> mode{4};
  static constexpr Field<uint16_t> flags{6};
  static constexpr Field<uint16_t> attribute{8};
  static constexpr Field<uint32_t> size{10};
  static constexpr Field<FarPtr> actionOut{14};
  static constexpr Field<FarPtr> handleOut{18};
  static constexpr Field<FarPtr> name{22};
  static constexpr uint16_t kSize = 26;
};
static_assert(Tiles(DosOpenFrame::kSize, DosOpenFrame::reserved, DosOpenFrame::mode,
                    DosOpenFrame::flags, DosOpenFrame::attribute, DosOpenFrame::size,
                    DosOpenFrame::actionOut, DosOpenFrame::handleOut, DosOpenFrame::name));

// DosRead and DosWrite: handle, buffer, length, count.
struct DosTransferFrame {
  static constexpr Field<FarPtr> countOut{0};
  static constexpr Field<uint16_t> length{4};
  static constexpr Field<FarPtr> buffer{6};
  static constexpr Field<uint16_t> handle{10};
  static constexpr uint16_t kSize = 12;
};
static_assert(Tiles(DosTransferFrame::kSize, DosTransferFrame::countOut,
                    DosTransferFrame::length, DosTransferFrame::buffer,
                    DosTransferFrame::handle));

// DosClose: handle.
struct DosCloseFrame {
  static constexpr Field<uint16_t> handle{0};
  static constexpr uint16_t kSize = 2;
};
static_assert(Tiles(DosCloseFrame::kSize, DosCloseFrame::handle));

// DosDevIOCtl: data, parameters, function, category, handle.
struct DosDevIOCtlFrame {
  static constexpr Field<uint16_t> handle{0};
  static constexpr Field<uint16_t> category{2};
  static constexpr Field<uint16_t> function{4};
  static constexpr Field<FarPtr> parameters{6};
  static constexpr Field<FarPtr> data{10};
  static constexpr uint16_t kSize = 14;
};
static_assert(Tiles(DosDevIOCtlFrame::kSize, DosDevIOCtlFrame::handle,
                    DosDevIOCtlFrame::category, DosDevIOCtlFrame::function,
                    DosDevIOCtlFrame::parameters, DosDevIOCtlFrame::data));

// DosGetMessage, the toolkit routine: insertion table, insertion count, buffer, buffer
// size, number, file name, length.
struct DosGetMessageFrame {
  static constexpr Field<FarPtr> lengthOut{0};
  static constexpr Field<FarPtr> fileName{4};
  static constexpr Field<uint16_t> number{8};
  static constexpr Field<uint16_t> bufferSize{10};
  static constexpr Field<FarPtr> buffer{12};
  static constexpr Field<uint16_t> insertionCount{16};
  static constexpr Field<FarPtr> insertionTable{18};
  static constexpr uint16_t kSize = 22;
};
static_assert(Tiles(DosGetMessageFrame::kSize, DosGetMessageFrame::lengthOut,
                    DosGetMessageFrame::fileName, DosGetMessageFrame::number,
                    DosGetMessageFrame::bufferSize, DosGetMessageFrame::buffer,
                    DosGetMessageFrame::insertionCount, DosGetMessageFrame::insertionTable));

// DosTrueGetMessage, which the toolkit routine calls: its arguments passed on, with the far
// address of the bound-message segment pushed last.
struct DosTrueGetMessageFrame {
  static constexpr Field<FarPtr> boundSegment{0};
  static constexpr Field<FarPtr> lengthOut{4};
  static constexpr Field<FarPtr> fileName{8};
  static constexpr Field<uint16_t> number{12};
  static constexpr Field<uint16_t> bufferSize{14};
  static constexpr Field<FarPtr> buffer{16};
  static constexpr Field<uint16_t> insertionCount{20};
  static constexpr Field<FarPtr> insertionTable{22};
  static constexpr uint16_t kSize = 26;
};
static_assert(Tiles(DosTrueGetMessageFrame::kSize, DosTrueGetMessageFrame::boundSegment,
                    DosTrueGetMessageFrame::lengthOut, DosTrueGetMessageFrame::fileName,
                    DosTrueGetMessageFrame::number, DosTrueGetMessageFrame::bufferSize,
                    DosTrueGetMessageFrame::buffer, DosTrueGetMessageFrame::insertionCount,
                    DosTrueGetMessageFrame::insertionTable));

// DosPutMessage: handle, length, text.
struct DosPutMessageFrame {
  static constexpr Field<FarPtr> text{0};
  static constexpr Field<uint16_t> length{4};
  static constexpr Field<uint16_t> handle{6};
  static constexpr uint16_t kSize = 8;
};
static_assert(Tiles(DosPutMessageFrame::kSize, DosPutMessageFrame::text,
                    DosPutMessageFrame::length, DosPutMessageFrame::handle));

// DosChgFilePtr: handle, distance (a signed 32-bit number), method, position.
struct DosChgFilePtrFrame {
  static constexpr Field<FarPtr> positionOut{0};
  static constexpr Field<uint16_t> method{4};
  static constexpr Field<uint32_t> distance{6};
  static constexpr Field<uint16_t> handle{10};
  static constexpr uint16_t kSize = 12;
};
static_assert(Tiles(DosChgFilePtrFrame::kSize, DosChgFilePtrFrame::positionOut,
                    DosChgFilePtrFrame::method, DosChgFilePtrFrame::distance,
                    DosChgFilePtrFrame::handle));

// The words of a frame that a call gate copies from the caller's stack to the inner one.
template <typename Frame>
constexpr uint8_t ArgumentWords() {
  static_assert(Frame::kSize % 2 == 0 && Frame::kSize / 2 <= 0x1F,
                "a gate copies whole words, at most 31");
  return static_cast<uint8_t>(Frame::kSize / 2);
}

// A field of the running service's frame, read as code reads [BP+n]: a word or a far
// pointer from the stack in one step (Machine::Arg16, ArgFar), a 32-bit value through SS.
[[nodiscard]] inline uint16_t Arg(Machine& m, Field<uint16_t> f) { return m.Arg16(f.offset); }
[[nodiscard]] inline FarPtr Arg(Machine& m, Field<FarPtr> f) { return m.ArgFar(f.offset); }
[[nodiscard]] inline uint32_t Arg(Machine& m, Field<uint32_t> f) {
  return m.Read32(m.Args() + f.offset);
}

// The bytes one argument takes when it is pushed (Machine::PushArg).
template <typename A>
constexpr uint16_t PushedBytes() {
  if constexpr (std::is_same_v<A, FarPtr> || std::is_same_v<A, DWord>) {
    return 4;
  } else {
    static_assert(std::is_same_v<A, uint16_t>, "an argument is a word, a far pointer or a DWord");
    return 2;
  }
}

// A far call of a service whose frame is `Frame`, as code makes it: the arguments pushed in
// the order given; they must fill the frame exactly.
template <typename Frame, typename... A>
uint16_t CallService(Machine& m, FarPtr entry, A... args) {
  static_assert((PushedBytes<A>() + ... + 0) == Frame::kSize,
                "the arguments pushed fill the service's frame");
  return m.Call(entry, args...);
}

}  // namespace quillor::platform
