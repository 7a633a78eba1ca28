// The registry and the bind-and-start engine state, as they lie in the manager's data
// segment.
#pragma once

#include <cstdint>

#include "machine/layout.h"

namespace quillor::registry {

using platform::Array;
using platform::FarPtr;
using platform::Field;
using platform::Tiles;

constexpr uint16_t kSlotCount = 128;

// One registered module (11 bytes, fields in this order).
struct ModuleSlot {
  static constexpr Field<uint8_t> level{0x00};
  static constexpr Field<uint8_t> binderCount{0x01};
  static constexpr Field<uint8_t> vectorIndex{0x02};
  static constexpr Field<FarPtr> characteristics{0x03};
  static constexpr Field<FarPtr> bindingList{0x07};
  static constexpr uint16_t kSize = 11;
};
static_assert(Tiles(ModuleSlot::kSize, ModuleSlot::level, ModuleSlot::binderCount,
                    ModuleSlot::vectorIndex, ModuleSlot::characteristics,
                    ModuleSlot::bindingList));

// Slots are numbered 1 to 128; slot n is element n - 1 of `slots`.
struct ModuleRegistry {
  static constexpr Field<uint16_t> moduleCount{0x00};
  static constexpr Field<uint16_t> highestLevel{0x02};
  static constexpr Field<Array<ModuleSlot, kSlotCount>> slots{0x04};
  static constexpr uint16_t kSize = 4 + ModuleSlot::kSize * kSlotCount;
};
static_assert(Tiles(ModuleRegistry::kSize, ModuleRegistry::moduleCount,
                    ModuleRegistry::highestLevel, ModuleRegistry::slots));

// The bind-and-start engine's own state (vectorCount lies with the vector records).
struct EngineState {
  static constexpr Field<uint16_t> started{0x00};
  static constexpr Field<uint16_t> noBindIssued{0x02};  // 1 at load
  static constexpr uint16_t kSize = 4;
};
static_assert(Tiles(EngineState::kSize, EngineState::started, EngineState::noBindIssued));

}  // namespace quillor::registry
