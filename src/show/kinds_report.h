// What `quillor kinds` shows of the kinds of module libraries (modules/module_library.h):
// each kind with the library that gives it, what it says it is, and its config as it
// declares it, as text and as the JSON of `--json`.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

#include "modules/module_library.h"

namespace quillor::show {

// Each kind, in the order the libraries registered them:
//   PLOVER (libplover.so): a MAC that serves as many modules above it as its config says
//     config: binds, a number, default 1: the Binds it accepts, then it refuses every other
// and "config: not declared (the kind checks it itself)" for a kind that declares none.
void PrintKinds(std::ostream& out, const modules::ModuleKinds& kinds);
// {kinds: [{name, library, description, config}]}; config a list of {name, type ("number",
// "text", "boolean"), default (left out where there is none), description}, or null for a
// kind that declares none.
[[nodiscard]] nlohmann::json KindsJson(const modules::ModuleKinds& kinds);

}  // namespace quillor::show
