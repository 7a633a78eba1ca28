/*
 * Registers module kinds by name and turns a scenario's config into the one a factory receives.
 * Add fills a vector in registration order and a map from name to index, which Find uses. Make
 * passes the config through Configured before it calls the factory, so for a kind that declares
 * its members a bad config stops there with a ConfigError.
 */
#include "modules/module_library.h"

#include <algorithm>
#include <utility>

namespace quillor::modules {

ConfigTypeNames NamesOf(ConfigMember::Type type) {
  switch (type) {
    case ConfigMember::Type::Number: return {"number", "a number"};
    case ConfigMember::Type::Text: return {"text", "a text"};
    case ConfigMember::Type::Boolean: return {"boolean", "true or false"};
  }
  return {"?", "?"};
}

ConfigError::ConfigError(std::string m, const std::string& why) : std::invalid_argument(why), member(std::move(m)) {}

namespace {

bool OfType(const nlohmann::json& v, ConfigMember::Type type) {
  switch (type) {
    // A non-negative integer may be held as signed or unsigned, so both pass; -1 and 3.0 are
    // refused.
    case ConfigMember::Type::Number: return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    case ConfigMember::Type::Text: return v.is_string();
    case ConfigMember::Type::Boolean: return v.is_boolean();
  }
  return false;
}

// A value as a refusal shows it: its JSON text, cut short beyond 40 characters.
std::string Shown(const nlohmann::json& v) {
  // The replace handler keeps invalid UTF-8 in the value from making dump throw while a refusal is
  // being worded.
  std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

}  // namespace

nlohmann::json ModuleKinds::Kind::Configured(const nlohmann::json& given) const {
  // An unset config skips all checks, whereas an empty member list refuses every member given.
  if (!info.config) return given;
  const std::vector<ConfigMember>& members = *info.config;
  std::string known;
  for (const ConfigMember& m : members) known += (known.empty() ? "" : ", ") + m.name;
  if (!given.is_object()) throw ConfigError("", "must be an object, not " + Shown(given));
  for (auto it = given.begin(); it != given.end(); ++it) {
    const auto member = std::find_if(members.begin(), members.end(),
                                     [&](const ConfigMember& m) { return m.name == it.key(); });
    if (member == members.end())
      throw ConfigError(it.key(), name + " takes no config " + it.key() +
                                      (known.empty() ? std::string(" (it takes none)") : " (its config: " + known + ")"));
    if (!OfType(it.value(), member->type))
      throw ConfigError(it.key(), "must be " + std::string(NamesOf(member->type).text) + ", not " + Shown(it.value()));
  }
  nlohmann::json out = given;
  for (const ConfigMember& m : members) {
    if (out.contains(m.name)) continue;
    if (!m.fallback) throw ConfigError(m.name, "is missing (" + name + " needs it)");
    // The default is copied as declared, without a type check.
    out[m.name] = *m.fallback;
  }
  return out;
}

std::unique_ptr<ModuleCode> ModuleKinds::Kind::Make(ModuleArguments arguments) const {
  arguments.config = Configured(arguments.config);
  return factory(arguments);
}

void ModuleKinds::Add(std::string name, ModuleFactory factory, KindInfo info) {
  // The size before the push is the index the new kind will get. A repeated name leaves the first
  // kind in place and enters twice_ once, however often it recurs.
  if (!byName_.try_emplace(name, kinds_.size()).second) {
    if (std::find(twice_.begin(), twice_.end(), name) == twice_.end()) twice_.push_back(std::move(name));
    return;
  }
  kinds_.push_back(Kind{std::move(name), std::move(factory), library_, std::move(info)});
}

const ModuleKinds::Kind* ModuleKinds::Find(std::string_view name) const {
  const auto it = byName_.find(name);
  // The pointer leads into the vector, so a later Add may invalidate it.
  return it == byName_.end() ? nullptr : &kinds_[it->second];
}

std::string ModuleKinds::Names() const {
  std::string out;
  for (const Kind& k : kinds_) out += (out.empty() ? "" : ", ") + k.name;
  return out;
}

}  // namespace quillor::modules
