// A module's entries as the manager and the vectors use them and as the module kit uses them
// for the modules it simulates: the far call of a module's SystemRequest entry, and the fill
// of a module's tables with the far pointers of its entry points.
#pragma once

#include <cstdint>

#include "interface/entry_kinds.h"
#include "machine/machine.h"
#include "machine/record.h"

namespace quillor::driver {

// Calls a module's SystemRequest entry: param1, param2, param3, opcode and targetDS pushed in
// this order (far pointers selector first); the entry removes its 14 bytes
// (interface::SystemRequestFrame) and returns the status.
inline uint16_t CallSystemRequest(platform::Machine& m, platform::FarPtr entry,
                                  platform::FarPtr param1, platform::FarPtr param2,
                                  uint16_t param3, uint16_t opcode, uint16_t targetDS) {
  return m.Call(entry, param1, param2, param3, opcode, targetDS);
}

// Writes into `table` the entry point of every entry kind it holds, as `entryOf(kind)` gives
// it, field by field in the table's order (interface::ForEachEntryIn): each entry point is
// found first, then stored.
template <typename Table, typename EntryOf>
void SetEntryPoints(platform::Machine& m, platform::Rec<Table> table, EntryOf entryOf) {
  interface::ForEachEntryIn<Table>(
      [&](interface::EntryKind kind, platform::Field<platform::FarPtr> field) {
        const platform::FarPtr entry = entryOf(kind);
        table.Set(m, field, entry);
      });
}

}  // namespace quillor::driver
