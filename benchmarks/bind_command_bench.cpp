// `quillor bind` and `quillor lsp` as the commands run them.
//
// BM_BindConfiguration/N: cli::RunBind of a PROTOCOL.INI of N sections that name a driver,
// every fourth a MAC and the three after it protocols that bind to it (so each MAC gets a
// vector, up to the sixteen there are): the text read by the manager on a fresh machine,
// the stand-ins planned, played on a second start and read back. N = 6 is the shipped
// example's size, 128 fills the registry, 256 passes it (the modules after the 129th are not
// played; about as many sections as the image holds). The cost grows with the modules
// played, not beyond the registry.
//
// BM_LspChange/BYTES: the language server with the command's reader, one didChange of a
// document of BYTES bytes (sections as above, repeated) taken and answered: the framing,
// the JSON of the message, a reading of the document's first 32016 bytes (one check and one
// bind), the diagnostics mapped to the client's positions and written. Past 32016 bytes the
// reading costs what it costs at 32016 (the manager stops at its limit), and the rest grows
// with the bytes of the message alone.
#include <benchmark/benchmark.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/bind_file.h"
#include "cli/lsp_command.h"
#include "cli/places.h"
#include "lsp/framing.h"
#include "lsp/server.h"

namespace quillor {
namespace {

std::string Sections(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string mac = "M" + std::to_string(i / 4 % 16);
    if (i % 4 == 0) {
      text += "[" + mac + "]\nDRIVERNAME = " + mac + "$\n";
    } else {
      text += "[P" + std::to_string(i) + "]\nDRIVERNAME = P$\nBINDINGS = " + mac + "\n";
    }
  }
  return text;
}

std::filesystem::path Messages() {
  const auto dir = cli::ProgramDataDir();
  if (!dir) throw std::runtime_error("no share/quillor beside the benchmark program");
  return *dir;
}

void BM_BindConfiguration(benchmark::State& state) {
  const std::string text = Sections(static_cast<std::size_t>(state.range(0)));
  const std::filesystem::path messages = Messages();
  for (auto _ : state) {
    const cli::BindRun run = cli::RunBind({cli::BindSource::Kind::Text, text, {}}, messages, {});
    if (!run.outcome) state.SkipWithError("nothing was played");
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_BindConfiguration)->Arg(6)->Arg(32)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

std::string Message(const nlohmann::json& m) { return lsp::FrameMessage(m.dump()); }

void BM_LspChange(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::string text;
  while (text.size() < bytes) text += Sections(24);
  text.resize(bytes);
  const std::filesystem::path messages = Messages();
  std::ostringstream out;
  lsp::Server server([&](std::string_view t, const binding::BindInputs& inputs) {
                       return cli::ReadForServer(t, messages, inputs);
                     },
                     out, "bench");
  const char* uri = "file:///bench/PROTOCOL.INI";
  server.Take(Message({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"capabilities", nlohmann::json::object()}}}}) +
              Message({{"jsonrpc", "2.0"}, {"method", "textDocument/didOpen"},
                       {"params", {{"textDocument", {{"uri", uri}, {"languageId", "ini"}, {"version", 1}, {"text", text}}}}}}));
  const std::string change = Message({{"jsonrpc", "2.0"}, {"method", "textDocument/didChange"},
                                      {"params", {{"textDocument", {{"uri", uri}, {"version", 2}}},
                                                  {"contentChanges", {{{"text", text}}}}}}});
  for (auto _ : state) {
    out.str("");
    server.Take(change);
    if (out.str().empty()) state.SkipWithError("no diagnostics were sent");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LspChange)->Arg(4096)->Arg(32000)->Arg(262144)->Arg(2097152)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillor
