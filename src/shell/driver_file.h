// The driver file of "QUILLOR$": what the platform's loader loads, for the programs, tests and
// the module kit that put the manager on a machine.
#pragma once

#include "kernel/module_image.h"

namespace quillor::shell {

// The driver file: both segment images, the routines bound to the entries (the strategy
// routine, ManagerEntry and the vectors' entry points) and the import fixups.
[[nodiscard]] platform::ModuleImage ManagerImage();

}  // namespace quillor::shell
