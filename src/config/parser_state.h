// Initialization-only working state of the PROTOCOL.INI loader and parser.
#pragma once

#include <cstdint>

#include "config/image_records.h"
#include "platform/layout.h"
#include "platform/services.h"

namespace quillor::config {

using platform::Bytes;
using platform::FarPtr;
using platform::Field;
using platform::Tiles;

constexpr uint16_t kValueLineSize = 150;  // at most 149 characters and a NUL

// The parser's working state. textRemaining is signed: it goes negative when the end of
// the text has been delivered, and a ^Z sets it to -1, so that every later read delivers
// the end again without reading.
struct ParserState {
  static constexpr Field<FarPtr> textNext{0x00};
  static constexpr Field<uint16_t> textRemaining{0x04};  // signed
  static constexpr Field<FarPtr> lastModule{0x06};
  static constexpr Field<FarPtr> lastKeyword{0x0A};
  static constexpr Field<uint16_t> moduleHasNoKeyword{0x0E};
  static constexpr Field<uint16_t> beforeFirstSection{0x10};
  static constexpr Field<uint16_t> parseError{0x12};
  static constexpr Field<Bytes<kValueLineSize>> valueLine{0x14};
  static constexpr uint16_t kSize = 0x14 + kValueLineSize;
};
static_assert(Tiles(ParserState::kSize, ParserState::textNext, ParserState::textRemaining,
                    ParserState::lastModule, ParserState::lastKeyword,
                    ParserState::moduleHasNoKeyword, ParserState::beforeFirstSection,
                    ParserState::parseError, ParserState::valueLine));

constexpr uint16_t kFileNameSize = platform::kMaxPathSize;  // at most 259 characters and a NUL
constexpr uint16_t kChunkSize = 16;

struct LoaderState {
  static constexpr Field<Bytes<kFileNameSize>> fileName{0x00};
  static constexpr Field<uint16_t> handle{0x104};
  static constexpr Field<uint16_t> action{0x106};
  static constexpr Field<uint16_t> readCount{0x108};
  static constexpr Field<Bytes<kChunkSize>> chunk{0x10A};
  static constexpr Field<uint32_t> destination{0x11A};
  static constexpr Field<uint32_t> end{0x11E};
  static constexpr Field<uint16_t> byteCount{0x122};
  static constexpr Field<uint16_t> error{0x124};
  static constexpr Field<FarPtr> insertion{0x126};       // the one insertion of an error message
  static constexpr Field<Bytes<kConfigNameSize + 1>> insertionText{0x12A};  // the keyword's name
  static constexpr uint16_t kSize = 0x12A + 17;
};
static_assert(Tiles(LoaderState::kSize, LoaderState::fileName, LoaderState::handle,
                    LoaderState::action, LoaderState::readCount, LoaderState::chunk,
                    LoaderState::destination, LoaderState::end, LoaderState::byteCount,
                    LoaderState::error, LoaderState::insertion, LoaderState::insertionText));

}  // namespace quillor::config
