/*
 * Keeps module kinds in registration order with a name index beside them for lookup, and sets a
 * repeated name aside without touching the kind registered first.
 */
#include "modules/module_library.h"

#include <algorithm>
#include <utility>

namespace quillor::modules {

void ModuleKinds::Add(std::string name, ModuleFactory factory) {
  // The size before the push below is the index the new kind gets.
  if (!byName_.try_emplace(name, kinds_.size()).second) {
    if (std::find(twice_.begin(), twice_.end(), name) == twice_.end()) twice_.push_back(std::move(name));
    return;
  }
  kinds_.push_back(Kind{std::move(name), std::move(factory), library_});
}

const ModuleKinds::Kind* ModuleKinds::Find(std::string_view name) const {
  const auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &kinds_[it->second];
}

std::string ModuleKinds::Names() const {
  std::string out;
  for (const Kind& k : kinds_) out += (out.empty() ? "" : ", ") + k.name;
  return out;
}

}  // namespace quillor::modules
