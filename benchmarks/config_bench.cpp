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
// BM_CheckText: the warnings of `quillor check` for the text of BM_ParseConfigText, from the
// text and the image its parse built, read once before the loop as the command reads it for
// its summary; every rule enabled. BM_ReadImageAndCheckText adds reading the image from the
// arena's bytes to every iteration: the whole cost of the warnings after a parse.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "checker/check.h"
#include "config/image_records.h"
#include "config/parser.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "inspect/image_view.h"
#include "kernel/kernel.h"
#include "shell/driver_file.h"
#include "support/config_texts.h"

#ifdef QUILLOR_HAVE_INIH
#include <ini.h>
#endif

namespace quillor {
namespace {

using testing::CommentsOnly;
using testing::ProtocolIni;

// The manager loaded, its arena allocated and mapped as the loader maps it, the text in
// the upper half; CS and DS map the whole segments, as while the driver initializes.
struct ManagerWithText {
  platform::Machine m;
  platform::Kernel k{m};
  platform::FarPtr build{};
  std::string text;
  std::filesystem::path boot;
  ~ManagerWithText() {
    std::error_code ec;
    std::filesystem::remove_all(boot, ec);
  }

  explicit ManagerWithText(std::string t) : text(std::move(t)) {
    // The manager initializes from a boot drive with an empty default PROTOCOL.INI.
    static int count = 0;
    boot = std::filesystem::temp_directory_path() /
           ("quillor-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
    std::filesystem::create_directories(boot / "TARVIK");
    std::ofstream(boot / "TARVIK" / "PROTOCOL.INI", std::ios::trunc);
    k.MapDrive('C', boot);
    m.SwitchTo(k.SysInitContext());
    const platform::LoadedDriver driver = k.LoadDriver(shell::ManagerImage(), "QUILLOR.SYS");
    if (!driver.installed) throw std::runtime_error("the manager did not initialize");
    m.JumpFar(platform::FarPtr{0, m.AllocGdt(driver.codePhys, driver::kCodeSize - 1,
                                             platform::SegmentType::CodeExecuteRead)
                                      .raw});
    m.LoadDs(m.AllocGdt(driver.dataPhys, driver::ManagerData::kSize - 1,
                        platform::SegmentType::DataReadWrite)
                 .raw);
    const platform::FarPtr devHlp =
        driver::Data(m).Sub(driver::ManagerData::linkage).Get(m, driver::KernelLinkage::devHlp);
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
  // The image's bytes after a parse, from offset 0 to allocNext.
  std::vector<uint8_t> ImageBytes() {
    const uint16_t size = Image().Get(m, config::ImageState::allocNext).offset;
    std::vector<uint8_t> out(size);
    m.PhysRead(Image().Get(m, config::ImageState::arenaAddress), out.data(), size);
    return out;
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
// The same kind of text, a tenth as long: the parse should take a tenth of the time.
void BM_ParseConfigText3200(benchmark::State& state) {
  ParseThroughTheMachine(state, ProtocolIni(3200));
}
BENCHMARK(BM_ParseConfigText3200);
void BM_ParseConfigTextCommentsOnly(benchmark::State& state) {
  ParseThroughTheMachine(state, CommentsOnly());
}
BENCHMARK(BM_ParseConfigTextCommentsOnly);

// One section with keyword lines until 32000 bytes, each line written by line(i).
std::string OneSection(const std::function<std::string(int)>& line) {
  std::string text = "[S]\r\n";
  for (int i = 0;; ++i) {
    const std::string next = line(i);
    if (text.size() + next.size() > testing::kTextSize) break;
    text += next;
  }
  text.append(testing::kTextSize - text.size(), ' ');
  return text;
}
// Every keyword of the section a different one, without values (blanks fill each line out
// to 40 bytes, so that the image stays within its room): no warning, but each name looked
// for among those before it.
std::string ManyKeywords() {
  return OneSection([](int i) {
    const std::string name = "KEYWORD" + std::to_string(i);
    return name + std::string(38 - name.size(), ' ') + "\r\n";
  });
}
// The same lines with a warning on every one, twice: a "#" the parser drops, and the keyword
// given again.
std::string ManyWarnings() {
  return OneSection([](int) { return "#PORT" + std::string(33, ' ') + "\r\n"; });
}

void CheckAfterParse(benchmark::State& state, bool readImage, const std::string& text) {
  ManagerWithText mt(text);
  if (mt.Parse() != 0) {
    state.SkipWithError("the benchmark text does not parse");
    return;
  }
  const std::vector<uint8_t> bytes = mt.ImageBytes();
  const inspect::ImageView image = inspect::ReadImage(bytes, true);
  std::size_t warnings = 0;
  for (auto _ : state) {
    if (readImage) {
      const inspect::ImageView read = inspect::ReadImage(bytes, true);
      warnings = checker::CheckText(mt.text, read, checker::RuleSet::All()).size();
    } else {
      warnings = checker::CheckText(mt.text, image, checker::RuleSet::All()).size();
    }
    benchmark::DoNotOptimize(warnings);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(mt.text.size()));
  state.counters["warnings"] = static_cast<double>(warnings);
  state.counters["places"] = static_cast<double>(checker::TextOutline(mt.text).size());
}

void BM_CheckText(benchmark::State& state) { CheckAfterParse(state, false, ProtocolIni()); }
BENCHMARK(BM_CheckText);
void BM_ReadImageAndCheckText(benchmark::State& state) {
  CheckAfterParse(state, true, ProtocolIni());
}
BENCHMARK(BM_ReadImageAndCheckText);
void BM_ParseManyKeywords(benchmark::State& state) { ParseThroughTheMachine(state, ManyKeywords()); }
BENCHMARK(BM_ParseManyKeywords);
void BM_ReadImageAndCheckManyKeywords(benchmark::State& state) {
  CheckAfterParse(state, true, ManyKeywords());
}
BENCHMARK(BM_ReadImageAndCheckManyKeywords);
void BM_ParseManyWarnings(benchmark::State& state) { ParseThroughTheMachine(state, ManyWarnings()); }
BENCHMARK(BM_ParseManyWarnings);
void BM_ReadImageAndCheckManyWarnings(benchmark::State& state) {
  CheckAfterParse(state, true, ManyWarnings());
}
BENCHMARK(BM_ReadImageAndCheckManyWarnings);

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
