// The configuration image: the arena allocator, the export to callers and the release.
//
// The image lies in the lower half of the 64000-byte arena, records back to back from
// offset 0; every link in it holds the selector through which the arena is addressed. While
// the image is built that is the build mapping; the first GetManagerInfo that finds an image
// maps the arena into the calling process and rewrites the links' selector words once.
#pragma once

#include <cstdint>

#include "interface/request.h"
#include "machine/machine.h"
#include "machine/record.h"

namespace quillor::config {

// Initialization only: `size` bytes of the image half at allocNext, or null (and nothing
// changed) when they would reach past allocLimit; an allocation that ends exactly there
// succeeds. No rounding: records follow each other directly. It is reached only through the
// parser's routines, which check on entry that the initialization code is still there, so it
// does not check again for every record.
[[nodiscard]] platform::FarPtr ImageAlloc(platform::Machine& m, uint16_t size);

// Rewrites the selector word of every non-null next and prev link of every module and
// keyword to `selector`, walking the image through that selector by offsets alone.
void SetImageSelector(platform::Machine& m, uint16_t selector);

// Opcode 1: pointer1 = the first module as the calling process addresses it (null when the
// file gave no module), word1 = 1. Returns the status. The first call that finds an image
// maps the arena into the calling process and rewrites the links; every later call hands
// out the same pointer. When that mapping fails, or once the image has been released,
// pointer1 is null and the status is GeneralFailure; nothing is mapped or walked. A file
// that gave no module answers null and Success on every call, released or not.
uint16_t GetManagerInfo(platform::Machine& m, platform::Rec<interface::ManagerRequest> req);

// Opcode 5: frees the arena the first time; the flag is set before the attempt, so a
// refused release is not tried again. GeneralFailure when the kernel refuses, else Success.
// The block's pointers and word1 are not touched.
uint16_t ReleaseConfigImage(platform::Machine& m, platform::Rec<interface::ManagerRequest> req);

}  // namespace quillor::config
