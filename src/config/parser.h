// The PROTOCOL.INI parser: one pass over the text in the arena's upper half, building the
// image in its lower half through ImageAlloc. Initialization only.
//
// The text is read one character at a time: a byte 0 to 255, a CR delivered as LF, and the
// end marker at the end of the counted bytes or at the first ^Z. Comment lines begin with
// ";", section headers with "[", keyword lines with a letter; everything else the main loop
// drops character by character. The first error ends the parse.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/machine.h"
#include "platform/record.h"
#include "shell/data_segment.h"

namespace quillor::config {

// Parses the `byteCount` bytes of text at offset 32000 of the build mapping (the mapping
// of the whole arena whose offset 0 allocNext holds on entry) and returns parseError, 0
// when the image is complete. On return imageHead and lastKeyword are valid, and textNext
// is where reading stopped.
//
// A value text longer than ValueLine holds (149 characters) is refused with error 5 as
// soon as its 150th character is read; it is never cut and never written past ValueLine.
uint16_t ParseConfigText(platform::Machine& m, uint16_t byteCount);

// Where a parse stopped, for people: the line (from 1) and column (from 1, in bytes) of the
// last character the parser read, or 1:1 when it read none. A CR LF pair and a lone CR or
// LF each end one line here (the parser itself reads a CR LF pair as two line ends).
struct TextPosition {
  uint16_t line = 1;
  uint16_t column = 1;
  friend constexpr bool operator==(TextPosition, TextPosition) = default;
};

// The position of the last of the first `consumed` bytes of `text`.
[[nodiscard]] TextPosition PositionInText(std::string_view text, uint16_t consumed);

// After a parse, host side: reads textNext and arenaAddress through `data` (a selector that
// maps the whole data segment, as during initialization) and the text the parser consumed
// from the arena's physical memory, so that it works after the build mapping has ended, as
// long as the arena is not freed. Nothing of this is kept in the driver.
[[nodiscard]] TextPosition ParseStopPosition(platform::Machine& m,
                                             platform::Rec<shell::ManagerData> data);

}  // namespace quillor::config
