// Scenarios for the tests of the run's page: one whose names, description and notes hold
// what a page must show as text (markup, quotes, ampersands, control bytes, 0xFF).
#pragma once

#include <string>

namespace quillor::testing {

// The MAC's label and the protocol's name as the scenario gives them (JSON text).
inline const std::string kHostileMac = R"(<script>alert(1)</script>\"'&\u0001\u001b\u00ff)";
inline const std::string kHostileProtocol = R"(P\"'&<>\u00ff)";

// The MAC's label as its bytes.
inline const std::string kHostileMacBytes = std::string("<script>alert(1)</script>\"'&\x01\x1B\xFF");

inline std::string HostileScenarioText() {
  const std::string mac = "\"" + kHostileMac + "\"";
  const std::string protocol = "\"" + kHostileProtocol + "\"";
  return R"({"description": "<b>not bold</b> \u001b[2J & \"quoted\" \u00ff <!--",
 "modules": [
  {"name": "<script>K\u0001", "label": )" + mac + R"(, "level": 1},
  {"name": )" + protocol + R"(, "level": 2, "bindings": ["<script>K\u0001"]}
 ],
 "steps": [
  {"register": )" + mac + R"(, "note": "</script><script>alert(2)</script>"},
  {"register": )" + protocol + R"(},
  {"bindAndStart": )" + protocol + R"(},
  {"request": )" + protocol + R"(, "opcode": 7, "param1": 1},
  {"receiveLookahead": )" + mac + R"(}
 ]}
)";
}

}  // namespace quillor::testing
