// The module library of this project: the kinds PLOVER (a MAC) and DUNLIN (a protocol),
// which `quillor run --modules libplover.so` and the bench library make a scenario's
// modules of a kind by. A config that a kind cannot take is refused with std::invalid_argument.
#include <cstdint>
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
      // A number of a scenario's JSON is unsigned, one built in C++ signed: both are taken.
      if (it.key() != "binds" || !it.value().is_number_integer() || it.value().get<int64_t>() < 0 ||
          it.value().get<int64_t>() > 0xFFFF)
        throw std::invalid_argument("PLOVER takes a config of binds (a number), not " + it.key());
      binds = static_cast<int>(it.value().get<int64_t>());
    }
    return std::make_unique<Plover>(binds);
  });
  kinds.Add("DUNLIN", [](const quillor::modules::ModuleArguments& a) { return std::make_unique<Dunlin>(a); });
}

}  // namespace plover

QUILLOR_MODULE_LIBRARY(plover::RegisterKinds);
