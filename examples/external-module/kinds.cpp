// The module library of this project: the kinds PLOVER (a MAC) and DUNLIN (a protocol),
// which `quillor run --modules libplover.so` and the bench library make a scenario's
// modules of a kind by. A config that a kind cannot take is refused with std::invalid_argument.
#include <memory>
#include <stdexcept>

#include "dunlin.h"
#include "modules/module_library.h"
#include "plover.h"

namespace plover {

void RegisterKinds(quillor::modules::ModuleKinds& kinds) {
  kinds.Add("PLOVER", [](const quillor::modules::ModuleArguments& a) {
    int binds = 1;
    for (auto it = a.config.begin(); it != a.config.end(); ++it) {
      if (it.key() != "binds" || !it.value().is_number_unsigned())
        throw std::invalid_argument("PLOVER takes a config of binds (a number), not " + it.key());
      binds = it.value().get<int>();
    }
    return std::make_unique<Plover>(binds);
  });
  kinds.Add("DUNLIN", [](const quillor::modules::ModuleArguments& a) { return std::make_unique<Dunlin>(a); });
}

}  // namespace plover

QUILLOR_MODULE_LIBRARY(plover::RegisterKinds);
