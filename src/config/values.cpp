#include "config/values.h"

#include "config/grammar.h"
#include "config/image.h"
#include "config/image_records.h"
#include "config/parser_state.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"

namespace quillor::config {

using platform::FarPtr;
using platform::Machine;
using platform::Rec;
using driver::RoutineId;

namespace {

constexpr uint32_t kLargestPositive = 0x7FFFFFFF;
constexpr uint32_t kLargestNegative = 0x80000000;  // the magnitude of -2^31

// ValueLine as the running code addresses it.
FarPtr ValueLine(Machine& m) {
  return driver::Data(m).Sub(driver::ManagerData::parser).Addr(ParserState::valueLine);
}

using grammar::IsDigit;
using grammar::IsHexMark;
using grammar::IsNumberTerminator;
using grammar::IsSeparator;

// The digit's value in base 16, or 16 when it is none.
constexpr uint8_t HexDigit(uint8_t c) {
  if (IsDigit(c)) return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 16;
}

// The digit's value in base 10, or 10 when it is none.
constexpr uint8_t DecimalDigit(uint8_t c) {
  return IsDigit(c) ? static_cast<uint8_t>(c - '0') : uint8_t{10};
}

// Reads the bytes of ValueLine from `at` on through the run until stop(c) holds, and
// returns the position of that byte (which is read too). Every byte is one read, one step,
// each seen by stop in order; the reads before the run's next interrupt point and inside the
// segment are made as a stretch (Machine::ReadRun::Clear), the others one by one.
template <typename Stop>
uint16_t Scan(Machine::ReadRun& run, FarPtr line, uint16_t at, Stop&& stop) {
  for (;;) {
    const auto offset = static_cast<uint16_t>(line.offset + at);
    const uint32_t n = run.Clear(offset);
    if (n == 0) {
      if (stop(run.Read8(offset))) return at;
      ++at;
      continue;
    }
    const uint8_t* bytes = run.Bytes() + offset;
    uint32_t i = 0;
    bool stopped = false;
    do {
      stopped = stop(bytes[i++]);
    } while (!stopped && i < n);
    run.Took(i);
    at = static_cast<uint16_t>(at + i);
    if (stopped) return static_cast<uint16_t>(at - 1);
  }
}

// What tells the two kinds of number apart.
struct NumberForm {
  uint8_t base;
  uint16_t badDigit;    // a character that is neither digit nor terminator
  uint16_t noRoom;      // the value bytes do not fit
};
constexpr NumberForm kHex{16, parse_error::kInvalidHexDigit, parse_error::kNoRoom};
constexpr NumberForm kDecimal{10, parse_error::kInvalidDecimalDigit,
                              parse_error::kNoRoomForValue};

// Reads the digits from `at` on, tests the range after every digit, stores the value behind
// the head and skips the separators that follow.
ValueStep ParseNumber(Machine& m, FarPtr line, uint16_t at, bool minus, FarPtr head,
                      const NumberForm& form) {
  const uint32_t limit = minus ? kLargestNegative : kLargestPositive;
  uint32_t magnitude = 0;
  {
    // The digits are one run of reads, up to a terminator or the first wrong one.
    Machine::ReadRun run(m, line.selector);
    uint16_t error = parse_error::kNone;
    at = Scan(run, line, at, [&](uint8_t c) {
      if (IsNumberTerminator(c)) return true;
      const uint8_t digit = form.base == 16 ? HexDigit(c) : DecimalDigit(c);
      if (digit >= form.base) {
        error = form.badDigit;
        return true;
      }
      // magnitude * base + digit > limit, in 64 bits, where it cannot wrap: magnitude is at
      // most the limit.
      if (uint64_t{magnitude} * form.base + digit > limit) {
        error = parse_error::kIntegerOverflow;
        return true;
      }
      magnitude = magnitude * form.base + digit;
      return false;
    });
    if (error != parse_error::kNone) return ValueStep{at, error};
  }
  const FarPtr value = ImageAlloc(m, ConfigParam::kNumberLength);
  if (value.IsNull()) return ValueStep{at, form.noRoom};
  const Rec<ConfigParam> param{head};
  param.Set(m, ConfigParam::length, ConfigParam::kNumberLength);
  // Two's complement of the magnitude when negative; -2^31 is its own negation.
  m.Write32(value, minus ? 0u - magnitude : magnitude);
  while (IsSeparator(m.Read8(line + at))) ++at;
  return ValueStep{at};
}

}  // namespace

ValueStep ParseHexNumber(Machine& m, uint16_t at, FarPtr head) {
  const FarPtr line = ValueLine(m);
  const uint8_t first = m.Read8(line + at);
  const bool hasSign = first == '+' || first == '-';
  // The value was chosen as hexadecimal by its sign (if any), "0" and "x".
  return ParseNumber(m, line, static_cast<uint16_t>(at + (hasSign ? 3 : 2)), first == '-', head,
                     kHex);
}

ValueStep ParseDecimalNumber(Machine& m, uint16_t at, FarPtr head) {
  const FarPtr line = ValueLine(m);
  const uint8_t first = m.Read8(line + at);
  const bool hasSign = first == '+' || first == '-';
  return ParseNumber(m, line, static_cast<uint16_t>(at + (hasSign ? 1 : 0)), first == '-', head,
                     kDecimal);
}

ValueStep ParseString(Machine& m, uint16_t at, FarPtr head) {
  const FarPtr line = ValueLine(m);
  uint16_t start = at;
  uint16_t end = at;
  {
    // The text's characters are one run of reads.
    Machine::ReadRun run(m, line.selector);
    if (run.Read8(static_cast<uint16_t>(line.offset + at)) == '"') {
      start = static_cast<uint16_t>(at + 1);
      bool unterminated = false;
      end = Scan(run, line, start, [&](uint8_t c) {
        if (c == 0) unterminated = true;
        return c == '"' || c == 0;
      });
      if (unterminated) return ValueStep{end, parse_error::kMissingEndQuote};
      at = static_cast<uint16_t>(end + 1);  // past the closing quote
    } else {
      end = Scan(run, line, at, [](uint8_t c) { return IsNumberTerminator(c); });
      at = end;
    }
  }
  const uint16_t length = static_cast<uint16_t>(end - start);
  const FarPtr value = ImageAlloc(m, static_cast<uint16_t>(length + 1));
  if (value.IsNull()) return ValueStep{at, parse_error::kNoRoomForValue};
  const Rec<ConfigParam> param{head};
  param.Set(m, ConfigParam::length, static_cast<uint16_t>(length + 1));
  m.CopyBlock(value, line + start, length);
  m.Write8(value + length, 0);
  // One separator at a time; a "," reached after a skipped separator begins the next value.
  while (IsSeparator(m.Read8(line + at))) {
    ++at;
    if (m.Read8(line + at) == ',') break;
  }
  return ValueStep{at};
}

ValueStep ParseValues(Machine& m) {
  driver::Enter(m, RoutineId::ParseValues);
  const FarPtr line = ValueLine(m);
  uint16_t at = 0;
  uint16_t count = 0;
  for (uint8_t c = m.Read8(line); c != 0; c = m.Read8(line + at)) {
    const FarPtr head = ImageAlloc(m, ConfigParam::kSize);
    if (head.IsNull()) return ValueStep{count, parse_error::kNoRoom};
    // The characters that choose the parser; none is read past the terminating NUL.
    bool number = true;
    ValueStep step;
    if (c == '+' || c == '-') {
      const bool hex = m.Read8(line + (at + 1)) == '0' && IsHexMark(m.Read8(line + (at + 2)));
      step = hex ? ParseHexNumber(m, at, head) : ParseDecimalNumber(m, at, head);
    } else if (c == '0' && IsHexMark(m.Read8(line + (at + 1)))) {
      step = ParseHexNumber(m, at, head);
    } else if (IsDigit(c)) {
      step = ParseDecimalNumber(m, at, head);
    } else {
      step = ParseString(m, at, head);
      number = false;
    }
    if (step.Failed()) return ValueStep{count, step.error};
    Rec<ConfigParam>{head}.Set(m, ConfigParam::type,
                               number ? ConfigParam::kNumber : ConfigParam::kString);
    at = step.value;
    ++count;
  }
  return ValueStep{count};
}

}  // namespace quillor::config
