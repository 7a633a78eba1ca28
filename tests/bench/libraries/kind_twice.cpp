// A module library that registers kind SKUA twice.
#include "modules/module_library.h"

namespace {

class Nothing : public quillor::modules::ModuleCode {
 public:
  void Attach(quillor::modules::NetworkModule&) override {}
};

// TERN stands between the two SKUAs, so the repeat is not a neighbour; the library is refused
// whole, and TERN is not kept either.
void Register(quillor::modules::ModuleKinds& kinds) {
  auto make = [](const quillor::modules::ModuleArguments&) { return std::make_unique<Nothing>(); };
  kinds.Add("SKUA", make);
  kinds.Add("TERN", make);
  kinds.Add("SKUA", make);
}

}  // namespace

QUILLOR_MODULE_LIBRARY(Register);
