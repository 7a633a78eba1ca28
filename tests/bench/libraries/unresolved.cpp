// A module library that calls a function no program gives: loading it with every symbol
// resolved at once fails.
#include "modules/module_library.h"

void quillor_test_missing_function();

namespace {

class Calls : public quillor::modules::ModuleCode {
 public:
  void Attach(quillor::modules::NetworkModule&) override { quillor_test_missing_function(); }
};

void Register(quillor::modules::ModuleKinds& kinds) {
  kinds.Add("PETREL", [](const quillor::modules::ModuleArguments&) { return std::make_unique<Calls>(); });
}

}  // namespace

QUILLOR_MODULE_LIBRARY(Register);
