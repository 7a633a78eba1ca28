// The warnings of `quillor check` as its JSON output gives them, beside `error`. Header only,
// for the programs that use nlohmann-json (the command and the tests); the checker
// itself does not depend on it.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "checker/check.h"

namespace quillor::checker {

// An array, in file order, of objects {"line", "column", "rule", "text"}: line and column
// from 1 in bytes, rule the rule's name, text the warning's text without the rule's name.
// Every text is printable ASCII (names in it are escaped), so it is always valid UTF-8.
inline nlohmann::json WarningsJson(std::span<const Warning> warnings) {
  nlohmann::json out = nlohmann::json::array();
  for (const Warning& w : warnings) {
    out.push_back({{"line", w.line},
                   {"column", w.column},
                   {"rule", std::string(RuleName(w.rule))},
                   {"text", w.text}});
  }
  return out;
}

}  // namespace quillor::checker
