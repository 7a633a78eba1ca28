// The PROTOCOL.INI parser: one pass over the text in the arena's upper half, building the
// image in its lower half through ImageAlloc. Initialization only.
//
// The text is read one character at a time: a byte 0 to 255, a CR delivered as LF, and the
// end marker at the end of the counted bytes or at the first ^Z. Comment lines begin with
// ";", section headers with "[", keyword lines with a letter; everything else the main loop
// drops character by character. The first error ends the parse.
#pragma once

#include <cstdint>

#include "machine/machine.h"

namespace quillor::config {

// Parses the `byteCount` bytes of text at offset 32000 of the build mapping (the mapping
// of the whole arena whose offset 0 allocNext holds on entry) and returns parseError, 0
// when the image is complete. On return imageHead and lastKeyword are valid, and textNext
// is where reading stopped.
//
// A value text longer than ValueLine holds (149 characters) is refused with error 5 as
// soon as its 150th character is read; it is never cut and never written past ValueLine.
uint16_t ParseConfigText(platform::Machine& m, uint16_t byteCount);

}  // namespace quillor::config
