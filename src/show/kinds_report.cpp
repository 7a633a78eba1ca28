/*
 * Turns the registered module kinds into two reports that walk the same list in the same order:
 * indented text lines and a JSON tree. The text passes names, descriptions and defaults through
 * EscapedText, while the JSON holds the strings as they are and leaves escaping to whoever dumps
 * it. Both keep a missing config declaration apart from a declared but empty one.
 */
#include "show/kinds_report.h"

#include <filesystem>
#include <string>

#include "show/escape.h"

namespace quillor::show {

namespace {

using nlohmann::json;
using modules::ConfigMember;

// A text of a library's own as JSON keeps: UTF-8 as it stands, any byte that begins no
// character replaced.
std::string Dumped(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

void PrintKinds(std::ostream& out, const modules::ModuleKinds& kinds) {
  for (const modules::ModuleKinds::Kind& k : kinds.All()) {
    out << EscapedText(k.name) << " ("
        << EscapedText(k.library.empty() ? std::string("the program")
                                         : std::filesystem::path(k.library).filename().string())
        << ")";
    if (!k.info.description.empty()) out << ": " << EscapedText(k.info.description);
    out << "\n";
    if (!k.info.config) {
      out << "  config: not declared (the kind checks it itself)\n";
      continue;
    }
    // An empty declaration prints this line and the loop then adds nothing; a kind without a
    // declaration has already left through the continue above, so the dereference is valid here.
    if (k.info.config->empty()) out << "  config: none\n";
    for (const ConfigMember& m : *k.info.config) {
      out << "  config: " << EscapedText(m.name) << ", " << modules::NamesOf(m.type).text;
      out << (m.fallback ? ", default " + EscapedText(Dumped(*m.fallback)) : std::string(", required"));
      if (!m.description.empty()) out << ": " << EscapedText(m.description);
      out << "\n";
    }
  }
}

json KindsJson(const modules::ModuleKinds& kinds) {
  json list = json::array();
  for (const modules::ModuleKinds::Kind& k : kinds.All()) {
    // Stays null when the kind declares nothing; a declared config without members becomes an
    // empty array instead, so a reader can tell the two apart.
    json config = nullptr;
    if (k.info.config) {
      config = json::array();
      for (const ConfigMember& m : *k.info.config) {
        json member = {{"name", m.name}, {"type", modules::NamesOf(m.type).name}, {"description", m.description}};
        if (m.fallback) member["default"] = *m.fallback;
        config.push_back(std::move(member));
      }
    }
    list.push_back({{"name", k.name},
                    {"library", k.library},
                    {"description", k.info.description},
                    {"config", std::move(config)}});
  }
  return json{{"kinds", std::move(list)}};
}

}  // namespace quillor::show
