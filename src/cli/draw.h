// The drawings of `quillor run`: a renderer (Graphviz's dot, mscgen) found on PATH and run
// with no shell between, its drawing written whole into the file named.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillor::cli {

// A program found on PATH as a shell finds it.
[[nodiscard]] std::optional<std::filesystem::path> FindProgram(const char* name);

// The program found on PATH, or a UsageError saying `missing` when there is none.
[[nodiscard]] std::filesystem::path NeedProgram(const char* name, const std::string& missing);

// A drawing made by a renderer into the file `file`: the source text from a temporary file on
// the renderer's standard input, the drawing on its standard output, which is an OutputFile
// beside `file`, renamed over it only when the renderer ended with status 0. `args` follow
// the program's name; `option` names the output in messages ("--svg"), `what` the drawing
// ("the graph"). Every failure is an OutputError that leaves `file` as it was. A FIFO or a
// character device is drawn for as a page's drawing is (DrawnText) and then written in place.
void Draw(const std::filesystem::path& program, std::vector<std::string> args,
          const std::string& file, const std::string& source, const char* option, const char* what);

// A drawing made as Draw makes it, for a page that holds it: drawn into a file of a temporary
// tree of its own (quillor-draw.*) and read back. A renderer that fails is an OutputError
// whose text is the cause alone ("/usr/bin/dot could not draw the graph (exit status 1)").
[[nodiscard]] std::string DrawnText(const std::filesystem::path& program, std::vector<std::string> args,
                                    const std::string& source, const char* what);

}  // namespace quillor::cli
