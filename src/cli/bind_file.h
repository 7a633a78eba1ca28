// The work of `quillor bind` apart from the command line, which the language server shares:
// a configuration read by the manager's own loader and parser on a machine of its own, its
// stand-ins played on the bench, and what the manager made of them (binding/). Nothing is
// written but a temporary tree (quillor-bind.*), removed before it returns: a tree named
// with --root is read, never booted in place, so its morvane.log stays as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "play/play.h"
#include "binding/outcome.h"
#include "binding/stand_ins.h"
#include "show/start_report.h"
#include "inspect/boot.h"

namespace quillor::cli {

// Where the configuration comes from.
struct BindSource {
  enum class Kind : uint8_t { Text, File, Root } kind = Kind::Root;
  std::string text;                // Text: the bytes of a PROTOCOL.INI (the language server's)
  std::filesystem::path path;      // File: a PROTOCOL.INI; Root: the tree that is drive C:
};

struct BindRun {
  std::string file;  // the PROTOCOL.INI as the user knows it (for a tree, its host path)
  std::string text;  // its bytes, as far as the loader reads them
  show::BootContext context;
  inspect::BootReport parse;  // the start that read it
  show::CheckOutcome check;         // the parse's error and the check's warnings
  std::optional<binding::BindPlan> plan;  // when the configuration loads
  std::optional<bench::Played> played;    // when the plan could be played
  std::optional<binding::BindOutcome> outcome;
};

// The bind of a configuration. A tree's PROTOCOL.INI is the file its load line makes the
// manager open (the start is first made in an empty tree, and the name it opens there is
// looked up in the tree), and its stand-ins register in the order of its CONFIG.SYS; a
// file's or a text's are read as `check` reads one, in the order of their sections.
// `states`: the play keeps the state after every step, for a page.
[[nodiscard]] BindRun RunBind(const BindSource& source, const std::filesystem::path& messageDir,
                              const binding::BindInputs& inputs, bool states = false);

}  // namespace quillor::cli
