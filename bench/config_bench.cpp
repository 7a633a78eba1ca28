// Parsing a 32000-byte PROTOCOL.INI into the configuration image through the simulated
// machine, beside the INI parser inih parsing the same text natively.
//
// BM_ParseConfigText: the manager's parser, every byte of text read and every record
// written through checked accesses, numbers converted and value lists split into their
// parameters. The arena, the mappings and the text are set up once; each iteration starts
// allocNext at offset 0 of the build mapping again and parses the whole text.
// BM_InihParseString: inih over the same text, its handler copying every section name,
// keyword and value into a buffer, as the image holds them.
// The ...CommentsOnly pair parses 32000 bytes of comment lines: the cost of reading the
// text alone, which for the manager is one checked read of simulated memory per character.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/image_records.h"
#include "config/parser.h"
#include "platform/kernel.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "shell/shell.h"

#ifdef QUILLOR_HAVE_INIH
#include <ini.h>
#endif

namespace quillor {
namespace {

constexpr std::size_t kTextSize = 32000;

// A PROTOCOL.INI of many adapter and protocol sections, with comments, hexadecimal and
// decimal numbers, number lists, quoted and bare strings; CR LF line ends; exactly
// kTextSize bytes. Lines start in column 0 and stay far below inih's line limit.
std::string ProtocolIni() {
  std::string text;
  std::string section;
  for (int n = 0;; ++n) {
    const std::string id = std::to_string(n);
    section =
        "; ------------------------------------------------------------------\r\n"
        "; Adapter " + id + ": settings for the network adapter in slot " + id + "\r\n"
        "; Change IOBASE and INTERRUPT to match the jumpers on the card.\r\n"
        "[ADAPTER_" + id + "]\r\n"
        "DRIVERNAME = WREN" + id + "$\r\n"
        "IOBASE = 0x" + std::to_string(300 + n) + "\r\n"
        "INTERRUPT = " + std::to_string(2 + n % 13) + "\r\n"
        "SLOTS = 1, 2, 3, " + id + "\r\n"
        "NETADDRESS = \"02AB5C00" + std::to_string(1000 + n) + "\"\r\n"
        "MAXTRANSMITS = 16\r\n"
        "RECEIVEBUFFERS = 0x20, 0x40, -1\r\n"
        "\r\n"
        "; Protocol " + id + " bound to the adapter above\r\n"
        "[PROTOCOL_" + id + "]\r\n"
        "DRIVERNAME = BITTERN$\r\n"
        "BINDINGS = ADAPTER_" + id + ", ADAPTER_" + std::to_string(n + 1) + "\r\n"
        "SESSIONS = 32\r\n"
        "COMMENT = \"primary, backup; and spare\"\r\n"
        "\r\n";
    if (text.size() + section.size() > kTextSize) break;
    text += section;
  }
  // Comment lines fill the rest, so both parsers see exactly kTextSize bytes.
  while (text.size() < kTextSize) {
    const std::size_t left = kTextSize - text.size();
    const std::size_t line = left > 80 ? 80 : left;
    if (line < 3) {
      text.append(line, ' ');
      break;
    }
    text += ";" + std::string(line - 3, '-') + "\r\n";
  }
  return text;
}

// Only comment lines: what reading the text costs, one checked read per character.
std::string CommentsOnly() {
  std::string text;
  while (text.size() < kTextSize) {
    const std::size_t line = std::min<std::size_t>(80, kTextSize - text.size());
    text += line < 3 ? std::string(line, ' ') : ";" + std::string(line - 3, '-') + "\r\n";
  }
  return text;
}

// The manager loaded, its arena allocated and mapped as the loader maps it, the text in
// the upper half; CS and DS map the whole segments, as while the driver initializes.
struct ManagerWithText {
  platform::Machine m;
  platform::Kernel k{m};
  platform::FarPtr build{};
  std::string text;

  explicit ManagerWithText(std::string t) : text(std::move(t)) {
    m.SwitchTo(k.SysInitContext());
    const platform::LoadedDriver driver = k.LoadDriver(shell::ManagerImage(), "QUILLOR.SYS");
    m.JumpFar(platform::FarPtr{0, m.AllocGdt(driver.codePhys, driver::kCodeSize - 1,
                                             platform::SegmentType::CodeExecuteRead)
                                      .raw});
    m.LoadDs(m.AllocGdt(driver.dataPhys, driver::ManagerData::kSize - 1,
                        platform::SegmentType::DataReadWrite)
                 .raw);
    const platform::FarPtr devHlp =
        driver::Data(m).Sub(driver::ManagerData::shell).Get(m, shell::ShellState::devHlp);
    const uint32_t arena = *platform::devhlp_call::AllocPhys(m, devHlp, config::kArenaSize, false);
    Image().Set(m, config::ImageState::arenaAddress, arena);
    build = *platform::devhlp_call::PhysToVirt(m, devHlp, arena, config::kArenaSize);
    m.WriteBlock(build + config::kImageLimit, text.data(), static_cast<uint16_t>(text.size()));
  }
  platform::Rec<config::ImageState> Image() {
    return driver::Data(m).Sub(driver::ManagerData::image);
  }
  uint16_t Parse() {
    Image().Set(m, config::ImageState::allocNext, build);
    return config::ParseConfigText(m, static_cast<uint16_t>(text.size()));
  }
};

void ParseThroughTheMachine(benchmark::State& state, const std::string& text) {
  ManagerWithText mt(text);
  if (mt.Parse() != 0) {
    state.SkipWithError("the benchmark text does not parse");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(mt.Parse());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(mt.text.size()));
  const uint64_t before = mt.m.Steps();
  (void)mt.Parse();
  state.counters["steps"] = static_cast<double>(mt.m.Steps() - before);
  state.counters["image_bytes"] = mt.Image().Get(mt.m, config::ImageState::allocNext).offset;
}

void BM_ParseConfigText(benchmark::State& state) { ParseThroughTheMachine(state, ProtocolIni()); }
BENCHMARK(BM_ParseConfigText);
void BM_ParseConfigTextCommentsOnly(benchmark::State& state) {
  ParseThroughTheMachine(state, CommentsOnly());
}
BENCHMARK(BM_ParseConfigTextCommentsOnly);

#ifdef QUILLOR_HAVE_INIH
// What the inih handler builds: names and values copied back to back.
struct Copied {
  std::vector<char> bytes = std::vector<char>(64000);
  std::size_t used = 0;
  std::string lastSection;

  void Put(const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    if (used + n > bytes.size()) used = 0;
    std::memcpy(bytes.data() + used, s, n);
    used += n;
  }
};

int CopyEntry(void* user, const char* section, const char* name, const char* value) {
  auto* out = static_cast<Copied*>(user);
  if (out->lastSection != section) {
    out->lastSection = section;
    out->Put(section);
  }
  out->Put(name);
  out->Put(value);
  return 1;
}

void ParseWithInih(benchmark::State& state, const std::string& text) {
  Copied out;
  if (ini_parse_string(text.c_str(), CopyEntry, &out) != 0) {
    state.SkipWithError("inih reports an error in the benchmark text");
    return;
  }
  for (auto _ : state) {
    out.used = 0;
    out.lastSection.clear();
    benchmark::DoNotOptimize(ini_parse_string(text.c_str(), CopyEntry, &out));
    benchmark::DoNotOptimize(out.bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["copied_bytes"] = static_cast<double>(out.used);
}

void BM_InihParseString(benchmark::State& state) { ParseWithInih(state, ProtocolIni()); }
BENCHMARK(BM_InihParseString);
void BM_InihParseStringCommentsOnly(benchmark::State& state) {
  ParseWithInih(state, CommentsOnly());
}
BENCHMARK(BM_InihParseStringCommentsOnly);
#endif

}  // namespace
}  // namespace quillor
