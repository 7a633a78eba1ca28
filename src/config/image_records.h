// The configuration image: its record formats (read directly by other drivers) and the
// manager's arena, allocator and export state.
#pragma once

#include <cstdint>

#include "machine/layout.h"

namespace quillor::config {

using platform::Bytes;
using platform::FarPtr;
using platform::Field;
using platform::Tiles;

constexpr uint16_t kArenaSize = 64000;
constexpr uint16_t kImageLimit = 32000;  // the image below, the file text from here on
constexpr uint16_t kConfigNameSize = 16;

// A link is a far pointer: the target's offset from the start of the arena, then the
// selector through which the arena is addressed. It is null when its selector word is 0.
// Both link-carrying records give the selector words of their links a view of their own,
// so that the export rewrites them without touching the offset words.

// One per section header (24 bytes).
struct ConfigModule {
  static constexpr Field<FarPtr> next{0x00};
  static constexpr Field<FarPtr> prev{0x04};
  static constexpr Field<Bytes<kConfigNameSize>> name{0x08};
  static constexpr uint16_t kSize = 24;
  // The selector words of the two links.
  static constexpr Field<uint16_t> nextSelector{0x02};
  static constexpr Field<uint16_t> prevSelector{0x06};
};
static_assert(Tiles(ConfigModule::kSize, ConfigModule::next, ConfigModule::prev,
                    ConfigModule::name));
static_assert(ConfigModule::nextSelector.End() == ConfigModule::next.End() &&
              ConfigModule::prevSelector.End() == ConfigModule::prev.End());

// One per keyword line (26 bytes); its parameters follow it directly.
struct ConfigKeyword {
  static constexpr Field<FarPtr> next{0x00};
  static constexpr Field<FarPtr> prev{0x04};
  static constexpr Field<Bytes<kConfigNameSize>> name{0x08};
  static constexpr Field<uint16_t> paramCount{0x18};
  static constexpr uint16_t kSize = 26;
  // The selector words of the two links.
  static constexpr Field<uint16_t> nextSelector{0x02};
  static constexpr Field<uint16_t> prevSelector{0x06};
};
static_assert(Tiles(ConfigKeyword::kSize, ConfigKeyword::next, ConfigKeyword::prev,
                    ConfigKeyword::name, ConfigKeyword::paramCount));
static_assert(ConfigKeyword::nextSelector.End() == ConfigKeyword::next.End() &&
              ConfigKeyword::prevSelector.End() == ConfigKeyword::prev.End());

// One per value: this 4-byte head, then `length` value bytes (a number: 4 bytes, low word
// first; a string: its characters and a NUL).
struct ConfigParam {
  static constexpr Field<uint16_t> type{0x00};
  static constexpr Field<uint16_t> length{0x02};
  static constexpr uint16_t kSize = 4;
  static constexpr uint16_t kNumber = 0;
  static constexpr uint16_t kString = 1;
  static constexpr uint16_t kNumberLength = 4;
};
static_assert(Tiles(ConfigParam::kSize, ConfigParam::type, ConfigParam::length));

// Resident: where the arena is, the allocator, the first module, the export.
//   arenaAddress   physical address of the 64000-byte arena, kept for the driver's life
//   allocNext      next free byte of the image, in the build mapping
//   allocLimit     first offset the image may not reach (the text half begins there)
//   imageHead      the first ConfigModule, null while there is none
//   exportedImage  the arena as mapped for callers, set by the first export
//   imageReleased  set by the first ReleaseConfigImage
struct ImageState {
  static constexpr Field<uint32_t> arenaAddress{0x00};
  static constexpr Field<FarPtr> allocNext{0x04};
  static constexpr Field<uint16_t> allocLimit{0x08};
  static constexpr Field<FarPtr> imageHead{0x0A};
  static constexpr Field<FarPtr> exportedImage{0x0E};
  static constexpr Field<uint16_t> imageReleased{0x12};
  static constexpr uint16_t kSize = 0x14;
};
static_assert(Tiles(ImageState::kSize, ImageState::arenaAddress, ImageState::allocNext,
                    ImageState::allocLimit, ImageState::imageHead, ImageState::exportedImage,
                    ImageState::imageReleased));

}  // namespace quillor::config
