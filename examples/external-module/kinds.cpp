// The module library of this project: the kinds PLOVER (a MAC) and DUNLIN (a protocol),
// which `quillor run --modules libplover.so` and the bench library make a scenario's
// modules of a kind by. Each declares its config, which the kit checks before the factory is
// called: a member the kind does not take, or of another type, is refused with its place in
// the scenario; `quillor kinds --modules libplover.so` lists them.
#include <memory>

#include "dunlin.h"
#include "modules/module_library.h"
#include "plover.h"

namespace plover {

void RegisterKinds(quillor::modules::ModuleKinds& kinds) {
  using quillor::modules::ConfigMember;
  using Type = ConfigMember::Type;
  kinds.Add(
      "PLOVER",
      [](const quillor::modules::ModuleArguments& a) {
        return std::make_unique<Plover>(a.config["binds"].get<int>());
      },
      {"a MAC that serves as many modules above it as its config says",
       std::vector<ConfigMember>{
           {"binds", Type::Number, 1, "the Binds it accepts; it refuses every one after them"}}});
  kinds.Add(
      "DUNLIN", [](const quillor::modules::ModuleArguments& a) { return std::make_unique<Dunlin>(a); },
      {"a protocol that reads its section of PROTOCOL.INI while it initializes",
       std::vector<ConfigMember>{
           {"section", Type::Text, nullptr, "the section it reads; none: the one named as the module"},
           {"interfaceFlags", Type::Number, nullptr,
            "its LowerDispatch's InterfaceFlags, the order in which a vector offers it frames"}}});
}

}  // namespace plover

QUILLOR_MODULE_LIBRARY(plover::RegisterKinds);
