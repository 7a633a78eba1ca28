/*
 * Assembles the module image: code and data bytes, the routines that run at given code offsets,
 * the imports and the data-selector fixup. Offsets come from OffsetOf, as in the two byte images,
 * so all agree on the layout.
 */
#include "shell/driver_file.h"

#include <string>
#include <utility>

#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "interface/request.h"
#include "kernel/services.h"
#include "shell/shell.h"
#include "vector/vector.h"

namespace quillor::shell {

using driver::OffsetOf;
using driver::RoutineId;

platform::ModuleImage ManagerImage() {
  platform::ModuleImage image;
  image.name = interface::kDeviceName;
  image.code = driver::BuildCodeImage();
  image.data = driver::BuildDataImage();
  image.entries.emplace_back(OffsetOf(RoutineId::Strategy), StrategyRoutine);
  image.entries.emplace_back(OffsetOf(RoutineId::ManagerEntry), ManagerEntryRoutine);
  for (auto& entry : vector::Entries()) image.entries.push_back(std::move(entry));
  // Slot i lies 4 * i bytes into the table, import 2 at +8. ImportsOf reads by the same rule, so
  // the name order must match the Import enumeration.
  for (uint16_t i = 0; i < driver::kImportCount; ++i)
    image.imports.emplace_back(static_cast<uint16_t>(OffsetOf(RoutineId::Imports) + 4 * i),
                               std::string(platform::kDosCallNames[i]));
  image.dataSelectorFixups.push_back(OffsetOf(RoutineId::DataSelector));
  return image;
}

}  // namespace quillor::shell
