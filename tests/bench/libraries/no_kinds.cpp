// A module library that registers no kind.
#include "modules/module_library.h"

namespace {

void Register(quillor::modules::ModuleKinds&) {}

}  // namespace

QUILLOR_MODULE_LIBRARY(Register);
