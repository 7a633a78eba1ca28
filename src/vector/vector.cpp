#include "vector/vector.h"

#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "driver/module_call.h"
#include "interface/entry_kinds.h"
#include "interface/records.h"
#include "vector/paths.h"

namespace quillor::vector {

using driver::Enter;
using driver::ManagerData;
using driver::RoutineId;
using interface::Code;
using interface::EntryKind;
using interface::LowerDispatch;
using interface::ModuleCharacteristics;
using interface::Status;
using interface::SystemRequestFrame;
using interface::UpperDispatch;
using interface::kEntryKinds;
using interface::kVectorCount;
using platform::Cpu;
using platform::FarPtr;
using platform::Machine;
using platform::Rec;

namespace {

// The start-up values of a vector's own characteristics table.
constexpr uint16_t kTableSize = ModuleCharacteristics::kSize;
constexpr uint8_t kVersionMajor = 1;
constexpr uint8_t kVersionMinor = 0;
constexpr uint32_t kModuleFlags = 3;
constexpr uint8_t kLevelAndType = 1;  // upperLevel, upperType, lowerLevel, lowerType
constexpr uint32_t kInterfaceFlags = 7;

[[nodiscard]] Rec<VectorClient> Client(Rec<VectorRecord> record, uint16_t k) {
  return record.Elem(VectorRecord::clients, k);
}

// The same place with the selector given.
[[nodiscard]] FarPtr With(FarPtr p, uint16_t selector) { return FarPtr{p.offset, selector}; }

// The shared handler of one entry kind: the entry point has named the record in AX. The
// vector takes targetDS, the manager's data segment, as its own and continues in the entry
// of its kind, which leaves with the caller's DS given back.
void SharedHandler(Machine& m, EntryKind kind) {
  const uint16_t index = m.cpu().ax;
  const FarPtr frame = m.Args();
  // The caller's DS is kept on the stack; targetDS lies first in every frame.
  m.PushSegment(platform::SegmentName::Ds);
  m.LoadDs(m.Read16(frame + SystemRequestFrame::targetDS.offset));
  const Arrival a{index, Record(m, index), frame};
  // The entry of each kind is the function of its name (vector/paths.h).
  switch (kind) {
#define QUILLOR_VECTOR_PATH(name, frame, table, field) \
  case EntryKind::name: return paths::name(m, a);
    QUILLOR_ENTRY_KINDS(QUILLOR_VECTOR_PATH)
#undef QUILLOR_VECTOR_PATH
    case EntryKind::kCount: break;
  }
}

// A per-record entry point: it names its record in AX, which no entry takes as an argument,
// and jumps to its kind's shared handler; the caller's frame stays as it was pushed.
void EntryPoint(Machine& m, EntryKind kind, uint16_t record) {
  m.cpu().ax = record;
  m.HandOver(FarPtr{driver::HandlerOffset(kind), m.cpu().cs});
}

}  // namespace

Rec<VectorState> State(Machine& m) { return driver::Data(m).Sub(ManagerData::vectors); }

Rec<VectorRecord> Record(Machine& m, uint16_t v) {
  return State(m).Elem(VectorState::records, v);
}

FarPtr CharacteristicsOf(Machine& m, uint16_t v) {
  return With(Record(m, v).Sub(VectorRecord::characteristics).ptr, driver::OwnDataSelector(m));
}

void InitVectorRecords(Machine& m) {
  Enter(m, RoutineId::InitVectorRecords);
  const Rec<ManagerData> data = driver::Data(m);
  const uint16_t ds = driver::OwnDataSelector(m);
  const uint16_t cs = driver::OwnCodeSelector(m);
  const Rec<StubOffsetTable> stubs = data.Sub(ManagerData::stubTable);
  const FarPtr name = data.Addr(ManagerData::vectorName);

  for (uint16_t v = 0; v < kVectorCount; ++v) {
    const Rec<VectorRecord> record = Record(m, v);
    auto entry = [&](EntryKind kind) {
      return FarPtr{stubs.Elem(StubOffsetTable::entries, StubOffsetTable::Index(kind, v))
                        .Get(m, StubOffsetEntry::offset),
                    cs};
    };
    // Every field that starts at 0 (the words at 0x02 and 0x04, moduleId, the service
    // tables, bytes 0x38 to 0x3F, the MAC's part and all clients) is cleared with the rest.
    m.FillBlock(record.ptr, 0, VectorRecord::kSize);

    const auto chars = record.Sub(VectorRecord::characteristics);
    const auto upper = record.Sub(VectorRecord::upperDispatch);
    const auto lower = record.Sub(VectorRecord::lowerDispatch);
    chars.Set(m, ModuleCharacteristics::tableSize, kTableSize);
    chars.Set(m, ModuleCharacteristics::versionMajor, kVersionMajor);
    chars.Set(m, ModuleCharacteristics::versionMinor, kVersionMinor);
    chars.Set(m, ModuleCharacteristics::moduleFlags, kModuleFlags);
    // The name byte by byte up to and including its NUL, never more than the field.
    const FarPtr to = chars.Addr(ModuleCharacteristics::moduleName);
    for (uint16_t i = 0; i < interface::kNameSize; ++i) {
      const uint8_t b = m.Read8(name + i);
      m.Write8(to + i, b);
      if (b == 0) break;
    }
    chars.Set(m, ModuleCharacteristics::upperLevel, kLevelAndType);
    chars.Set(m, ModuleCharacteristics::upperType, kLevelAndType);
    chars.Set(m, ModuleCharacteristics::lowerLevel, kLevelAndType);
    chars.Set(m, ModuleCharacteristics::lowerType, kLevelAndType);
    chars.Set(m, ModuleCharacteristics::dataSegment, ds);
    driver::SetEntryPoints(m, chars, entry);  // systemRequest
    chars.Set(m, ModuleCharacteristics::upperDispatch, With(upper.ptr, ds));
    chars.Set(m, ModuleCharacteristics::lowerDispatch, With(lower.ptr, ds));

    upper.Set(m, UpperDispatch::owner, With(chars.ptr, ds));
    driver::SetEntryPoints(m, upper, entry);

    lower.Set(m, LowerDispatch::owner, With(chars.ptr, ds));
    lower.Set(m, LowerDispatch::InterfaceFlags, kInterfaceFlags);
    driver::SetEntryPoints(m, lower, entry);
  }
}

Interposition InterposeVector(Machine& m, FarPtr macTable) {
  Enter(m, RoutineId::InterposeVector);
  const Rec<VectorState> state = State(m);
  const auto v = static_cast<uint16_t>(state.Get(m, VectorState::vectorCount));
  const Rec<VectorRecord> record = Record(m, v);
  const Rec<ModuleCharacteristics> mac{m.ReadFar(macTable)};
  const auto own = record.Sub(VectorRecord::characteristics);

  // The MAC's identity; the vector keeps its own size, word at 0x04, name, data segment,
  // entries, tables and bytes 0x38 to 0x3F.
  own.Set(m, ModuleCharacteristics::word02, mac.Get(m, ModuleCharacteristics::word02));
  own.Set(m, ModuleCharacteristics::versionMajor, mac.Get(m, ModuleCharacteristics::versionMajor));
  own.Set(m, ModuleCharacteristics::versionMinor, mac.Get(m, ModuleCharacteristics::versionMinor));
  own.Set(m, ModuleCharacteristics::moduleFlags, mac.Get(m, ModuleCharacteristics::moduleFlags));
  own.Set(m, ModuleCharacteristics::upperLevel, mac.Get(m, ModuleCharacteristics::upperLevel));
  own.Set(m, ModuleCharacteristics::upperType, mac.Get(m, ModuleCharacteristics::upperType));
  own.Set(m, ModuleCharacteristics::lowerLevel, mac.Get(m, ModuleCharacteristics::lowerLevel));
  own.Set(m, ModuleCharacteristics::lowerType, mac.Get(m, ModuleCharacteristics::lowerType));
  own.Set(m, ModuleCharacteristics::moduleId, mac.Get(m, ModuleCharacteristics::moduleId));
  own.Set(m, ModuleCharacteristics::serviceCharacteristics,
          mac.Get(m, ModuleCharacteristics::serviceCharacteristics));
  own.Set(m, ModuleCharacteristics::serviceStatus,
          mac.Get(m, ModuleCharacteristics::serviceStatus));

  const uint16_t macDs = mac.Get(m, ModuleCharacteristics::dataSegment);
  record.Set(m, VectorRecord::macUpperDispatch, mac.Get(m, ModuleCharacteristics::upperDispatch));
  record.Set(m, VectorRecord::macDataSegment, macDs);

  // Bind to the MAC; what the MAC stores at the scratch location is not read.
  const uint16_t ds = driver::OwnDataSelector(m);
  const uint16_t status = driver::CallSystemRequest(
      m, mac.Get(m, ModuleCharacteristics::systemRequest), With(own.ptr, ds),
      With(state.Addr(VectorState::bindAnswer), ds), 0, interface::system_request::kBind, macDs);
  record.Set(m, VectorRecord::macBindStatus, status);
  return Interposition{v, status};
}

uint16_t VectorBind(Machine& m, FarPtr caller, Rec<VectorRecord> record, FarPtr answer) {
  Enter(m, RoutineId::VectorBind);
  const Rec<ModuleCharacteristics> module{caller};
  const FarPtr lowerDispatch = module.Get(m, ModuleCharacteristics::lowerDispatch);
  if (lowerDispatch.IsNull()) return Code(Status::GeneralFailure);
  const uint32_t interfaceFlags = Rec<LowerDispatch>{lowerDispatch}.Get(m, LowerDispatch::InterfaceFlags);
  if (interfaceFlags == 0) return Code(Status::GeneralFailure);
  const uint16_t count = record.Get(m, VectorRecord::clientCount);
  if (count >= kMaxClients) return Code(Status::GeneralFailure);
  const uint16_t macStatus = record.Get(m, VectorRecord::macBindStatus);
  if (macStatus != 0) return macStatus;

  // After every client whose InterfaceFlags, read now, is not greater.
  uint16_t p = 0;
  while (p < count &&
         Rec<LowerDispatch>{Client(record, p).Get(m, VectorClient::lowerDispatch)}.Get(
             m, LowerDispatch::InterfaceFlags) <= interfaceFlags)
    ++p;
  const uint16_t dataSegment = module.Get(m, ModuleCharacteristics::dataSegment);
  const uint16_t moduleId = module.Get(m, ModuleCharacteristics::moduleId);

  // The MAC may indicate at any time: it sees the clients as they were or as they are
  // afterwards, never an entry twice or one missing.
  const uint16_t flags = m.SaveFlags();
  m.Cli();
  for (uint16_t k = count; k > p; --k)
    m.CopyBlock(Client(record, k).ptr, Client(record, static_cast<uint16_t>(k - 1)).ptr,
                VectorClient::kSize);
  // A new client has set no packet filter and has been given no indication; whatever the
  // moved entry held belongs to the client that now stands behind it.
  const Rec<VectorClient> entry = Client(record, p);
  entry.Set(m, VectorClient::lowerDispatch, lowerDispatch);
  entry.Set(m, VectorClient::dataSegment, dataSegment);
  entry.Set(m, VectorClient::packetFilter, 0);
  entry.Set(m, VectorClient::moduleId, moduleId);
  entry.Set(m, VectorClient::flagsWord, 0);
  m.WriteFar(answer, With(record.Sub(VectorRecord::characteristics).ptr,
                          driver::OwnDataSelector(m)));
  record.Set(m, VectorRecord::clientCount, static_cast<uint16_t>(count + 1));
  m.RestoreFlags(flags);
  return Code(Status::Success);
}

std::vector<std::pair<uint16_t, platform::Routine>> Entries() {
  std::vector<std::pair<uint16_t, platform::Routine>> out;
  out.reserve(kEntryKinds * (kVectorCount + 1));
  for (uint16_t k = 0; k < kEntryKinds; ++k) {
    const auto kind = static_cast<EntryKind>(k);
    out.emplace_back(driver::HandlerOffset(kind), [kind](Machine& m) { SharedHandler(m, kind); });
    for (uint16_t v = 0; v < kVectorCount; ++v)
      out.emplace_back(driver::StubOffset(kind, v),
                       [kind, v](Machine& m) { EntryPoint(m, kind, v); });
  }
  return out;
}

}  // namespace quillor::vector
