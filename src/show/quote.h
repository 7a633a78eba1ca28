// A text as a string of the drawing languages the bench writes, Graphviz's DOT (the binding
// graph) and mscgen (the sequence chart): between double quotes, a quote escaped and a line
// end written \n. Each drawing has first made the machine's bytes plain text in its own way
// (graph.cpp, sequence.cpp); the other backslashes are left as they stand.
#pragma once

#include <string>
#include <string_view>

namespace quillor::show {

[[nodiscard]] inline std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace quillor::show
