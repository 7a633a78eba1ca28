// A module library whose registration throws.
#include <stdexcept>

#include "modules/module_library.h"

namespace {

void Register(quillor::modules::ModuleKinds&) { throw std::runtime_error("no adapter found"); }

}  // namespace

QUILLOR_MODULE_LIBRARY(Register);
