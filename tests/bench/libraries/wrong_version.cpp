// A module library whose stamp says it was built against kit 0.9.0: the headers' version
// is replaced before the registration macro records it.
#include "modules/kit_version.h"
#undef QUILLOR_KIT_VERSION
#define QUILLOR_KIT_VERSION "0.9.0"

#include "modules/module_library.h"

namespace {

class Nothing : public quillor::modules::ModuleCode {
 public:
  void Attach(quillor::modules::NetworkModule&) override {}
};

void Register(quillor::modules::ModuleKinds& kinds) {
  kinds.Add("OLDBIRD", [](const quillor::modules::ModuleArguments&) { return std::make_unique<Nothing>(); });
}

}  // namespace

QUILLOR_MODULE_LIBRARY(Register);
