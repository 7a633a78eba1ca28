#include "registry/registry.h"

#include "driver/caller.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "driver/kept_table.h"
#include "interface/records.h"

namespace quillor::registry {

using driver::RoutineId;
using interface::BindingList;
using interface::Code;
using interface::ManagerRequest;
using interface::ModuleCharacteristics;
using interface::Status;
using interface::kNameSize;
using platform::FarPtr;
using platform::Machine;
using platform::Rec;
using platform::Selector;

namespace {

constexpr uint16_t kEndOfWalk = 0xFFFF;  // a GetNextMac cursor that leaves the block alone

// The manager keeps the pointers it is given and follows them later from other processes
// (GetNextMac, bind-and-start). A selector of a local descriptor table names a segment only
// in the process that made it, so a table there cannot be kept.
[[nodiscard]] bool Global(FarPtr p) { return !Selector{p.selector}.IsLocal(); }

// True when the tables of a registration can be kept and used: the characteristics table is
// global and the caller can read and write all 64 bytes of it; a binding list, when there
// is one, is global and the caller can read its head and then every entry its count names.
// Nothing is written, and nothing of the list but its count is read.
[[nodiscard]] bool TablesUsable(Machine& m, FarPtr table, FarPtr list) {
  if (!Global(table) || !driver::CallerCanAccess(m, table, ModuleCharacteristics::kSize, true))
    return false;
  if (list.IsNull()) return true;
  if (!Global(list) || !driver::CallerCanAccess(m, list, BindingList::kSize, false)) return false;
  const uint16_t count = Rec<BindingList>{list}.Get(m, BindingList::count);
  const uint32_t whole = BindingList::kSize + uint32_t{kNameSize} * count;
  return driver::CallerCanAccess(m, list, whole, false);
}

// Folds a to z onto A to Z; every other byte stays as it is.
[[nodiscard]] constexpr uint8_t Fold(uint8_t c) {
  return c >= 0x61 && c <= 0x7A ? static_cast<uint8_t>(c - 0x20) : c;
}

}  // namespace

Rec<ModuleRegistry> Registry(Machine& m) {
  return driver::Data(m).Sub(driver::ManagerData::registry);
}

Rec<ModuleSlot> Slot(Machine& m, uint16_t n) {
  return Registry(m).Elem(ModuleRegistry::slots, static_cast<std::size_t>(n - 1));
}

uint16_t RegisterModule(Machine& m, Rec<ManagerRequest> req) {
  driver::Enter(m, RoutineId::RegisterModule);
  const Rec<ModuleRegistry> reg = Registry(m);
  uint16_t count = reg.Get(m, ModuleRegistry::moduleCount);
  // A full registry answers first, whatever the request holds; no table of the caller is
  // looked at then.
  if (count >= kSlotCount) return Code(Status::GeneralFailure);

  FarPtr table = req.Get(m, ManagerRequest::pointer1);
  FarPtr list = req.Get(m, ManagerRequest::pointer2);
  // Kept on the stack across the caller checks, which call the platform.
  m.Push16(count);
  m.PushFar(table);
  m.PushFar(list);
  const bool usable = TablesUsable(m, table, list);
  list = m.PopFar();
  table = m.PopFar();
  count = m.Pop16();
  if (!usable) return Code(Status::InvalidParameter);

  const Rec<ModuleCharacteristics> chars{table};
  const uint16_t n = static_cast<uint16_t>(count + 1);
  reg.Set(m, ModuleRegistry::moduleCount, n);
  const Rec<ModuleSlot> slot = Slot(m, n);
  slot.Set(m, ModuleSlot::characteristics, table);
  const uint8_t level = chars.Get(m, ModuleCharacteristics::upperLevel);
  slot.Set(m, ModuleSlot::level, level);
  slot.Set(m, ModuleSlot::bindingList, list);
  chars.Set(m, ModuleCharacteristics::moduleId, n);
  if (level > reg.Get(m, ModuleRegistry::highestLevel))
    reg.Set(m, ModuleRegistry::highestLevel, level);
  return Code(Status::Success);
}

uint16_t GetNextMac(Machine& m, Rec<ManagerRequest> req) {
  driver::Enter(m, RoutineId::GetNextMac);
  uint16_t c = req.Get(m, ManagerRequest::word1);
  if (c == kEndOfWalk) return Code(Status::Success);
  const Rec<ModuleRegistry> reg = Registry(m);
  const uint16_t count = reg.Get(m, ModuleRegistry::moduleCount);
  // The level is read from the module's own table at each step of the walk, rather than
  // from the slot's copy, so a module that changed its level since it registered is
  // listed by its current one.
  while (++c <= count) {
    if (!TableThere(m, c)) continue;
    const FarPtr table = Slot(m, c).Get(m, ModuleSlot::characteristics);
    if (Rec<ModuleCharacteristics>{table}.Get(m, ModuleCharacteristics::upperLevel) == 1) {
      req.Set(m, ManagerRequest::pointer1, table);
      req.Set(m, ManagerRequest::word1, c);
      return Code(Status::Success);
    }
  }
  req.Set(m, ManagerRequest::word1, 0);
  req.Set(m, ManagerRequest::pointer1, FarPtr{});
  return Code(Status::Success);
}

bool NamesEqual(Machine& m, FarPtr a, FarPtr b) {
  driver::Enter(m, RoutineId::NamesEqual);
  // Byte by byte, so that the walk stops at the first NUL or difference and never reads
  // behind the 16 bytes of either field.
  for (uint16_t i = 0; i < kNameSize; ++i) {
    const uint8_t x = Fold(m.Read8(a + i));
    const uint8_t y = Fold(m.Read8(b + i));
    if (x != y) return false;
    if (x == 0) return true;
  }
  return true;
}

bool TableThere(Machine& m, uint16_t n) {
  // Readable, and still the table this slot was given: the platform hands a discarded
  // module's selectors to the next segments it makes, and a module that registered since in
  // such a segment carries the module ID of its own slot.
  const Rec<ModuleCharacteristics> table{Slot(m, n).Get(m, ModuleSlot::characteristics)};
  return driver::KeptTableThere(m, table.ptr, ModuleCharacteristics::kSize) &&
         table.Get(m, ModuleCharacteristics::moduleId) == n;
}

bool SlotThere(Machine& m, uint16_t n) {
  if (!TableThere(m, n)) return false;
  const FarPtr list = Slot(m, n).Get(m, ModuleSlot::bindingList);
  if (list.IsNull()) return true;
  if (!driver::KeptTableThere(m, list, BindingList::kSize)) return false;
  const uint16_t count = Rec<BindingList>{list}.Get(m, BindingList::count);
  return driver::KeptTableThere(m, list, BindingList::kSize + uint32_t{kNameSize} * count);
}

}  // namespace quillor::registry
