/*
 * Passes standard input to a language server as it arrives, and lends the server a function that
 * reads a document's text through RunBind. The loop ends when the server is done or the input
 * ends, and the server's state then decides the exit status.
 */
#include "cli/lsp_command.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "cli/bind_command.h"
#include "cli/bind_file.h"
#include "cli/boot_setup.h"
#include "cli/places.h"
#include "lsp/server.h"

namespace quillor::cli {

lsp::Reading ReadForServer(std::string_view text, const std::filesystem::path& messageDir,
                           const binding::BindInputs& inputs) {
  const BindRun run = RunBind(BindSource{BindSource::Kind::Text, std::string(text), {}}, messageDir, inputs);
  lsp::Reading r;
  if (run.parse.trap) {
    // After a trap the other results are left unset, so a reader of the Reading must look at
    // failure first.
    r.failure = "the machine trapped while the manager read the configuration: " + *run.parse.trap;
    return r;
  }
  if (run.parse.image) r.image = run.parse.image->view;
  r.warnings = run.check.warnings;
  if (!run.check.ok) {
    lsp::Reading::Error e{run.check.number, run.check.text, run.check.keyword, std::nullopt};
    if (run.check.at) {
      const binding::TextLines lines(run.text);
      const std::size_t start = lines.Start(run.check.at->line - 1u);
      e.at = lines.Place(std::min(run.text.size(), start + run.check.at->column - 1u));
    }
    r.error = std::move(e);
  }
  r.plan = run.plan;
  r.outcome = run.outcome;
  return r;
}

ExitStatus LspCommand(const CommonOptions& common, const LspOptions& o, const std::string& version) {
  const std::filesystem::path messageDir = MessageDir(common, ProgramDataDir());
  binding::BindInputs given;
  given.levels = LevelOptions(o.levels);
  lsp::Server server(
      [&](std::string_view text, const binding::BindInputs& inputs) { return ReadForServer(text, messageDir, inputs); },
      std::cout, version, given);
  char buffer[1 << 16];
  while (!server.Done()) {
    // A read gives the bytes that are there, up to 65536, so a chunk may end in the middle of a
    // message.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the read is no error; the read is tried again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "lsp: cannot read standard input");
    }
    if (n == 0) {
      server.EndOfInput();
      break;
    }
    server.Take(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  // Failed output is asked first, so it outranks the server's own exit code.
  if (server.OutputFailed()) return ExitStatus::kOutputFailed;
  return server.ExitCode() == 0 ? ExitStatus::kSuccess : ExitStatus::kFailed;
}

}  // namespace quillor::cli
