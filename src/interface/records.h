// The records the manager and the network modules share: the characteristics table, the
// dispatch tables, the binding list, the failing-modules buffer, the opcodes the manager and
// the vectors send or test, and the words of a MAC's service tables that a vector reads. The
// entries of the tables are the rows of interface/entry_kinds.h, their call frames are in
// interface/frames.h; they answer with the status codes of the manager's requests
// (interface/status.h).
#pragma once

#include <cstdint>

#include "interface/status.h"
#include "machine/layout.h"

namespace quillor::interface {

using platform::Bytes;
using platform::FarPtr;
using platform::Field;
using platform::Tiles;

constexpr uint16_t kNameSize = 16;  // a module name: at most 15 characters and a NUL

// The manager puts a "VECTOR" module of its own in front of each MAC that more than one
// module binds to, for at most this many MACs; BindAndStart fails with GeneralFailure when
// a stack needs more.
constexpr uint16_t kVectorCount = 16;

// Every module describes itself with one characteristics table (64 bytes).
struct ModuleCharacteristics {
  static constexpr Field<uint16_t> tableSize{0x00};
  static constexpr Field<uint16_t> word02{0x02};  // not interpreted; a vector takes its MAC's
  static constexpr Field<uint16_t> word04{0x04};  // never read or written in other tables
  static constexpr Field<uint8_t> versionMajor{0x06};
  static constexpr Field<uint8_t> versionMinor{0x07};
  static constexpr Field<uint32_t> moduleFlags{0x08};
  static constexpr Field<Bytes<kNameSize>> moduleName{0x0C};
  static constexpr Field<uint8_t> upperLevel{0x1C};
  static constexpr Field<uint8_t> upperType{0x1D};
  static constexpr Field<uint8_t> lowerLevel{0x1E};
  static constexpr Field<uint8_t> lowerType{0x1F};
  static constexpr Field<uint16_t> moduleId{0x20};
  static constexpr Field<uint16_t> dataSegment{0x22};
  static constexpr Field<FarPtr> systemRequest{0x24};
  static constexpr Field<FarPtr> serviceCharacteristics{0x28};
  static constexpr Field<FarPtr> serviceStatus{0x2C};
  static constexpr Field<FarPtr> upperDispatch{0x30};
  static constexpr Field<FarPtr> lowerDispatch{0x34};
  static constexpr Field<Bytes<8>> reserved38{0x38};
  static constexpr uint16_t kSize = 64;
};
static_assert(Tiles(ModuleCharacteristics::kSize, ModuleCharacteristics::tableSize,
                    ModuleCharacteristics::word02, ModuleCharacteristics::word04,
                    ModuleCharacteristics::versionMajor, ModuleCharacteristics::versionMinor,
                    ModuleCharacteristics::moduleFlags, ModuleCharacteristics::moduleName,
                    ModuleCharacteristics::upperLevel, ModuleCharacteristics::upperType,
                    ModuleCharacteristics::lowerLevel, ModuleCharacteristics::lowerType,
                    ModuleCharacteristics::moduleId, ModuleCharacteristics::dataSegment,
                    ModuleCharacteristics::systemRequest,
                    ModuleCharacteristics::serviceCharacteristics,
                    ModuleCharacteristics::serviceStatus, ModuleCharacteristics::upperDispatch,
                    ModuleCharacteristics::lowerDispatch, ModuleCharacteristics::reserved38));

// Entries a module offers to the modules above it (28 bytes).
struct UpperDispatch {
  static constexpr Field<FarPtr> owner{0x00};
  static constexpr Field<FarPtr> Request{0x04};
  static constexpr Field<FarPtr> TransmitChain{0x08};
  static constexpr Field<FarPtr> TransferData{0x0C};
  static constexpr Field<FarPtr> ReceiveRelease{0x10};
  static constexpr Field<FarPtr> IndicationOn{0x14};
  static constexpr Field<FarPtr> IndicationOff{0x18};
  static constexpr uint16_t kSize = 28;
};
static_assert(Tiles(UpperDispatch::kSize, UpperDispatch::owner, UpperDispatch::Request,
                    UpperDispatch::TransmitChain, UpperDispatch::TransferData,
                    UpperDispatch::ReceiveRelease, UpperDispatch::IndicationOn,
                    UpperDispatch::IndicationOff));

// Entries a module offers to the modules below it (32 bytes).
struct LowerDispatch {
  static constexpr Field<FarPtr> owner{0x00};
  static constexpr Field<uint32_t> InterfaceFlags{0x04};
  static constexpr Field<FarPtr> RequestConfirm{0x08};
  static constexpr Field<FarPtr> TransmitConfirm{0x0C};
  static constexpr Field<FarPtr> ReceiveLookahead{0x10};
  static constexpr Field<FarPtr> IndicationComplete{0x14};
  static constexpr Field<FarPtr> ReceiveChain{0x18};
  static constexpr Field<FarPtr> Status{0x1C};
  static constexpr uint16_t kSize = 32;
};
static_assert(Tiles(LowerDispatch::kSize, LowerDispatch::owner, LowerDispatch::InterfaceFlags,
                    LowerDispatch::RequestConfirm, LowerDispatch::TransmitConfirm,
                    LowerDispatch::ReceiveLookahead, LowerDispatch::IndicationComplete,
                    LowerDispatch::ReceiveChain, LowerDispatch::Status));

// The head of a binding list; entry k of the names lies at 2 + 16 * k.
struct BindingList {
  static constexpr Field<uint16_t> count{0x00};
  static constexpr uint16_t kSize = 2;
  static constexpr uint16_t NameOffset(uint16_t k) {
    return static_cast<uint16_t>(kSize + kNameSize * k);
  }
};
static_assert(Tiles(BindingList::kSize, BindingList::count));

// Filled by BindAndStart on failure (32 bytes).
struct FailingModules {
  static constexpr Field<Bytes<kNameSize>> upperName{0x00};
  static constexpr Field<Bytes<kNameSize>> lowerName{0x10};
  static constexpr uint16_t kSize = 32;
};
static_assert(Tiles(FailingModules::kSize, FailingModules::upperName, FailingModules::lowerName));

// The request opcodes a vector treats itself; every other one is passed on.
namespace request {
constexpr uint16_t kOpenAdapter = 4;
constexpr uint16_t kResetMac = 6;
constexpr uint16_t kSetPacketFilter = 7;
constexpr uint16_t kRequestInterrupt = 12;
}  // namespace request

// The status opcode of an interrupt status, delivered only to the clients that asked for it.
namespace status_indication {
constexpr uint16_t kInterruptStatus = 4;
}  // namespace status_indication

namespace system_request {
constexpr uint16_t kInitiateBind = 1;
constexpr uint16_t kBind = 2;
}  // namespace system_request

// The one word of a MAC's service-specific characteristics table that a vector tests; the
// rest of the table belongs to the MAC.
struct ServiceCharacteristics {
  static constexpr Field<Bytes<0x40>> macOwned{0x00};
  static constexpr Field<uint16_t> serviceFlags{0x40};
  static constexpr uint16_t kSize = 0x42;  // as far as the manager reads it
  static constexpr uint16_t kOffersOpenAdapter = 0x0800;
};
static_assert(Tiles(ServiceCharacteristics::kSize, ServiceCharacteristics::macOwned,
                    ServiceCharacteristics::serviceFlags));

// The one word of a MAC's service-specific status table that a vector tests.
struct ServiceStatus {
  static constexpr Field<Bytes<6>> macOwned{0x00};
  static constexpr Field<uint16_t> macStatus{0x06};
  static constexpr uint16_t kSize = 0x08;  // as far as the manager reads it
  static constexpr uint16_t kOpen = 0x0010;
};
static_assert(Tiles(ServiceStatus::kSize, ServiceStatus::macOwned, ServiceStatus::macStatus));

}  // namespace quillor::interface
