// Initialization-only working state of the PROTOCOL.INI loader and parser, and the
// directory the loader is given.
#pragma once

#include <cstdint>

#include "config/image_records.h"
#include "kernel/services.h"
#include "machine/layout.h"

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

// 260 characters taken from the load line and a terminator.
constexpr uint16_t kConfigPathSize = 261;

// Initialization-only: the directory taken from the "/I:" option, in which the loader looks
// for PROTOCOL.INI.
struct InitState {
  static constexpr Field<Bytes<kConfigPathSize>> configPath{0x00};
  static constexpr uint16_t kSize = kConfigPathSize;
};
static_assert(Tiles(InitState::kSize, InitState::configPath));

constexpr uint16_t kFileNameSize = platform::kMaxPathSize;  // at most 259 characters and a NUL
constexpr uint16_t kChunkSize = 16;

// The loader's working state: the composed file name, the words DosOpen and DosRead answer
// into, the chunk that one read fills, where the next chunk goes in the arena and where the
// text half ends (physical addresses), the count of bytes stored, the first error, and the
// one insertion of an error message: a table of one far pointer, to a copy of the keyword's
// name (16 bytes and a terminator that is always there).
struct LoaderState {
  static constexpr Field<Bytes<kFileNameSize>> fileName{0x00};
  static constexpr Field<uint16_t> handle{fileName.End()};
  static constexpr Field<uint16_t> action{handle.End()};
  static constexpr Field<uint16_t> readCount{action.End()};
  static constexpr Field<Bytes<kChunkSize>> chunk{readCount.End()};
  static constexpr Field<uint32_t> destination{chunk.End()};
  static constexpr Field<uint32_t> end{destination.End()};
  static constexpr Field<uint16_t> byteCount{end.End()};
  static constexpr Field<uint16_t> error{byteCount.End()};
  static constexpr Field<FarPtr> insertion{error.End()};
  static constexpr Field<Bytes<kConfigNameSize + 1>> insertionText{insertion.End()};
  static constexpr uint16_t kSize = insertionText.End();
};
static_assert(Tiles(LoaderState::kSize, LoaderState::fileName, LoaderState::handle,
                    LoaderState::action, LoaderState::readCount, LoaderState::chunk,
                    LoaderState::destination, LoaderState::end, LoaderState::byteCount,
                    LoaderState::error, LoaderState::insertion, LoaderState::insertionText));

}  // namespace quillor::config
