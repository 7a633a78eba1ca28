/*
 * Loads the named module libraries into one set, then prints the kinds found as JSON or text; a
 * library that fails to load ends the command before anything is printed.
 */
#include "cli/kinds_command.h"

#include <iostream>

#include "bench/module_libraries.h"
#include "show/escape.h"
#include "show/kinds_report.h"

namespace quillor::cli {

ExitStatus KindsCommand(const CommonOptions& common, const std::vector<std::string>& libraries) {
  if (libraries.empty()) throw UsageError("kinds: name a module library with --modules LIB.so");
  bench::ModuleLibraries loaded;
  for (const std::string& file : libraries) {
    if (file.empty()) throw UsageError("--modules: an empty file name; name a module library");
    try {
      loaded.Load(file);
    } catch (const bench::LibraryError& e) {
      throw UsageError("--modules " + show::EscapedText(e.what()));
    }
  }
  if (common.json) {
    // With the replace handler, bytes that are not UTF-8 come out as U+FFFD; the default handler
    // would make dump throw.
    std::cout << show::KindsJson(loaded.kinds()).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
              << "\n";
  } else {
    show::PrintKinds(std::cout, loaded.kinds());
  }
  return ExitStatus::kSuccess;
}

}  // namespace quillor::cli
