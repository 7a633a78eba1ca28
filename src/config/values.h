// The values of one keyword line: the text after "=" as the parser has copied it into
// ValueLine, turned into ConfigParam records behind the keyword. Initialization only.
//
// Numbers are hexadecimal ("0x", optionally signed) or decimal (optionally signed), range
// tested after every digit on their true magnitude: the accumulator is checked before it is
// multiplied, so a number beyond the 32-bit signed range is error 6 however many digits it
// has and never wraps into a valid value. Strings are quoted (up to the next double quote)
// or bare (up to the next separator), stored with their case and a NUL.
#pragma once

#include <cstdint>

#include "machine/machine.h"

namespace quillor::config {

// The error numbers that stop a parse; the loader shows the message of the same number.
namespace parse_error {
constexpr uint16_t kNone = 0;
constexpr uint16_t kKeywordBeforeSection = 4;
constexpr uint16_t kNoRoomForValue = 5;  // also: a value text longer than ValueLine holds
constexpr uint16_t kIntegerOverflow = 6;
constexpr uint16_t kInvalidHexDigit = 7;
constexpr uint16_t kInvalidDecimalDigit = 8;
constexpr uint16_t kMissingEndQuote = 9;
constexpr uint16_t kMissingEqualSign = 11;
constexpr uint16_t kNoRoom = 255;
}  // namespace parse_error

// A position in ValueLine (or a count of values), or the error that stopped the step.
struct ValueStep {
  uint16_t value = 0;
  uint16_t error = parse_error::kNone;
  [[nodiscard]] bool Failed() const { return error != parse_error::kNone; }
};

// Turns the NUL-terminated text in ValueLine into ConfigParams; value = their number. At an
// error the records of the values before it stay in the image.
[[nodiscard]] ValueStep ParseValues(platform::Machine& m);

// Each is given the position of a value in ValueLine and the head of its ConfigParam,
// stores the value bytes (allocated right behind the head) and `length`, and returns the
// position of the next value or of the terminating NUL. They are reached only through
// ParseValues, which checks on entry that the initialization code is still there, and lie
// in the same part of the code, so they do not check again for every value.
[[nodiscard]] ValueStep ParseHexNumber(platform::Machine& m, uint16_t at, platform::FarPtr head);
[[nodiscard]] ValueStep ParseDecimalNumber(platform::Machine& m, uint16_t at,
                                           platform::FarPtr head);
[[nodiscard]] ValueStep ParseString(platform::Machine& m, uint16_t at, platform::FarPtr head);

}  // namespace quillor::config
