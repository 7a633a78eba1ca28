// The vector records (interface::kVectorCount): each a characteristics table and two dispatch tables that
// other modules see, followed by the vector's own state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/entry_kinds.h"
#include "interface/records.h"
#include "machine/layout.h"

namespace quillor::vector {

using platform::Array;
using platform::Bytes;
using platform::FarPtr;
using platform::Field;
using platform::Sub;
using platform::Tiles;

constexpr uint16_t kMaxClients = 4;

// One protocol bound to a vector (16 bytes). `indicated` and `interruptRequested` form one
// word, `indicated` the low byte, so that IndicationComplete can take both in one exchange.
struct VectorClient {
  static constexpr Field<FarPtr> lowerDispatch{0x0};
  static constexpr Field<uint16_t> dataSegment{0x4};
  static constexpr Field<uint16_t> packetFilter{0x6};
  static constexpr Field<uint16_t> moduleId{0x8};
  static constexpr Field<uint8_t> indicated{0xA};
  static constexpr Field<uint8_t> interruptRequested{0xB};
  static constexpr Field<Bytes<4>> unused{0xC};
  static constexpr uint16_t kSize = 16;
  static constexpr Field<uint16_t> flagsWord{0xA};  // indicated | interruptRequested << 8
};
static_assert(Tiles(VectorClient::kSize, VectorClient::lowerDispatch, VectorClient::dataSegment,
                    VectorClient::packetFilter, VectorClient::moduleId, VectorClient::indicated,
                    VectorClient::interruptRequested, VectorClient::unused));

// A vector record (200 bytes); the first 124 bytes are what other modules see.
struct VectorRecord {
  static constexpr Field<Sub<interface::ModuleCharacteristics>> characteristics{0x00};
  static constexpr Field<Sub<interface::UpperDispatch>> upperDispatch{0x40};
  static constexpr Field<Sub<interface::LowerDispatch>> lowerDispatch{0x5C};
  static constexpr Field<FarPtr> macUpperDispatch{0x7C};
  static constexpr Field<uint16_t> macBindStatus{0x80};
  static constexpr Field<uint16_t> macDataSegment{0x82};
  static constexpr Field<uint16_t> indicationOffCount{0x84};
  static constexpr Field<uint16_t> clientCount{0x86};
  static constexpr Field<Array<VectorClient, kMaxClients>> clients{0x88};
  static constexpr uint16_t kSize = 200;
};
static_assert(Tiles(VectorRecord::kSize, VectorRecord::characteristics,
                    VectorRecord::upperDispatch, VectorRecord::lowerDispatch,
                    VectorRecord::macUpperDispatch, VectorRecord::macBindStatus,
                    VectorRecord::macDataSegment, VectorRecord::indicationOffCount,
                    VectorRecord::clientCount, VectorRecord::clients));

// The resident vector state of the data segment: the count of records given out, the
// records, and the location into which a MAC stores its answer to the vector's Bind.
struct VectorState {
  static constexpr Field<uint32_t> vectorCount{0x00};
  static constexpr Field<Array<VectorRecord, interface::kVectorCount>> records{0x04};
  static constexpr Field<uint32_t> bindAnswer{0x04 +
                                              VectorRecord::kSize * interface::kVectorCount};
  static constexpr uint16_t kSize = 0x08 + VectorRecord::kSize * interface::kVectorCount;
};
static_assert(Tiles(VectorState::kSize, VectorState::vectorCount, VectorState::records,
                    VectorState::bindAnswer));

// One entry of the stub offset table: the code offset of one entry point.
struct StubOffsetEntry {
  static constexpr Field<uint16_t> offset{0x00};
  static constexpr uint16_t kSize = 2;
};
static_assert(Tiles(StubOffsetEntry::kSize, StubOffsetEntry::offset));

// Initialization-only: the offsets of the entry points, one of each entry kind of a module
// for each record, kind major. The start-up fill reads
// it; it is given back with the initialization data.
struct StubOffsetTable {
  static constexpr std::size_t kEntries =
      std::size_t{interface::kEntryKinds} * interface::kVectorCount;
  static constexpr Field<Array<StubOffsetEntry, kEntries>> entries{0x00};
  static constexpr uint16_t kSize = entries.End();
  static constexpr std::size_t Index(interface::EntryKind kind, uint16_t record) {
    return std::size_t{static_cast<uint16_t>(kind)} * interface::kVectorCount + record;
  }
};
static_assert(Tiles(StubOffsetTable::kSize, StubOffsetTable::entries));

}  // namespace quillor::vector
