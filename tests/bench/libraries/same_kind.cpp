// A module library that registers GANNET, a kind the seabirds library gives too.
#include "modules/module_library.h"

namespace {

class Nothing : public quillor::modules::ModuleCode {
 public:
  void Attach(quillor::modules::NetworkModule&) override {}
};

void Register(quillor::modules::ModuleKinds& kinds) {
  kinds.Add("GANNET", [](const quillor::modules::ModuleArguments&) { return std::make_unique<Nothing>(); });
}

}  // namespace

QUILLOR_MODULE_LIBRARY(Register);
