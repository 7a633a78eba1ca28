// quillor_cpu_tests: runs files of single-instruction tests captured from a hardware 80286 in
// real mode on the machine's processor, and says for each file how many of its tests pass.
//
//   quillor_cpu_tests [--metadata FILE] [--skip-absent] PATH...
//
// A PATH is a test file (NAME.json.gz, gzip'd JSON: a list of tests with `name`, `bytes`,
// `initial` and `final` registers and memory, `exception` where one is raised) or a
// directory, which stands for every *.json.gz in it, in the order of their names. Each test
// sets the registers and the bytes of `initial`, runs from CS:IP through the HALT that ends
// it and compares the registers and the bytes that `final` names; FLAGS (and the FLAGS image
// an exception pushes) only in the bits that the file's opcode defines, as `metadata.json`
// gives them per opcode and per reg field of a group opcode (every bit without a metadata
// file). One line per file, `NAME: P passed, F failed`, with the first failing test's name
// and what differs; then `N passed, M failed`. Exit status 0 when every test passed, 1 when
// one failed, 2 for a file that cannot be read; with --skip-absent a PATH that does not
// exist ends the run at once with status 77 (a test runner's "skipped"), saying why.
#include <zlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/hex.h"
#include "machine/machine.h"

namespace {

using nlohmann::json;
using quillor::platform::Hex;
using quillor::platform::Machine;
using quillor::platform::SegmentIndex;

constexpr int kSkipped = 77;
// The most instructions a test runs: its own and the HALT, with room to spare.
constexpr uint64_t kMaxInstructions = 4;

std::string Gunzip(const std::filesystem::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error(path.string() + ": cannot be opened");
  std::string out;
  char buf[1 << 16];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  const bool failed = n < 0;
  gzclose(f);
  if (failed) throw std::runtime_error(path.string() + ": not a readable gzip file");
  return out;
}

// The FLAGS bits a file's opcode defines, from the metadata: `opcodes` by opcode, a group
// opcode's by its reg field under `reg`; every bit where nothing is said.
uint16_t FlagsMask(const json* metadata, const std::string& name) {
  if (metadata == nullptr) return 0xFFFF;
  const auto dot = name.find('.');
  const std::string opcode = name.substr(0, dot);
  const json& ops = (*metadata)["opcodes"];
  if (!ops.contains(opcode)) return 0xFFFF;
  const json* entry = &ops[opcode];
  if (dot != std::string::npos && entry->contains("reg")) {
    const std::string reg = name.substr(dot + 1);
    if (!(*entry)["reg"].contains(reg)) return 0xFFFF;
    entry = &(*entry)["reg"][reg];
  }
  if (!entry->contains("flags-mask")) return 0xFFFF;
  return static_cast<uint16_t>((*entry)["flags-mask"].get<uint32_t>());
}

struct Register {
  const char* name;
  SegmentIndex segment;  // for the four segment registers
  uint16_t quillor::platform::Cpu::*general;
};
constexpr Register kRegisters[] = {
    {"ax", SegmentIndex::Es, &quillor::platform::Cpu::ax},
    {"bx", SegmentIndex::Es, &quillor::platform::Cpu::bx},
    {"cx", SegmentIndex::Es, &quillor::platform::Cpu::cx},
    {"dx", SegmentIndex::Es, &quillor::platform::Cpu::dx},
    {"si", SegmentIndex::Es, &quillor::platform::Cpu::si},
    {"di", SegmentIndex::Es, &quillor::platform::Cpu::di},
    {"bp", SegmentIndex::Es, &quillor::platform::Cpu::bp},
    {"sp", SegmentIndex::Es, &quillor::platform::Cpu::sp},
    {"ip", SegmentIndex::Es, &quillor::platform::Cpu::ip},
    {"cs", SegmentIndex::Cs, nullptr},
    {"ss", SegmentIndex::Ss, nullptr},
    {"ds", SegmentIndex::Ds, nullptr},
    {"es", SegmentIndex::Es, nullptr},
};

uint16_t RegisterOf(Machine& m, const Register& r) {
  quillor::platform::Cpu& c = m.cpu();
  if (r.general != nullptr) return c.*r.general;
  switch (r.segment) {
    case SegmentIndex::Es: return c.es;
    case SegmentIndex::Cs: return c.cs;
    case SegmentIndex::Ss: return c.ss;
    case SegmentIndex::Ds: return c.ds;
  }
  return 0;
}

// One test: the registers and bytes set, the instruction and the HALT run, and what differs
// from `final`, or nothing.
std::string RunTest(Machine& m, const json& test, uint16_t mask) {
  const json& initial = test["initial"];
  const json& regs = initial["regs"];
  quillor::platform::Cpu& c = m.cpu();
  for (const Register& r : kRegisters) {
    const auto v = regs[r.name].get<uint16_t>();
    if (r.general != nullptr)
      c.*r.general = v;
    else
      m.LoadSegmentReal(r.segment, v);
  }
  m.SetFlagsWord(regs["flags"].get<uint16_t>());
  for (const json& cell : initial["ram"]) {
    const auto b = cell[1].get<uint8_t>();
    m.PhysWrite(cell[0].get<uint32_t>(), &b, 1);
  }
  std::string fault;
  try {
    m.Execute();  // the instruction under test
    if (!m.Halted()) {
      // The HALT that ends the test lies at the next fetch; where another byte lies there
      // (a jump's target the capture did not place), it is taken as the HALT.
      uint8_t next = 0;
      const uint32_t at = (uint32_t{c.cs} << 4) + c.ip;
      m.PhysRead(at, &next, 1);
      if (next == 0xF4)
        (void)m.RunUntilHalt(kMaxInstructions);
      else
        c.ip = static_cast<uint16_t>(c.ip + 1);
    }
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (!fault.empty()) return "raised " + fault;

  const json& fin = test["final"];
  const json& fregs = fin["regs"];
  std::ostringstream diff;
  for (const Register& r : kRegisters) {
    const auto want = (fregs.contains(r.name) ? fregs : regs)[r.name].get<uint16_t>();
    const uint16_t got = RegisterOf(m, r);
    if (got != want) diff << " " << r.name << " " << Hex(got, 4) << " (expected " << Hex(want, 4) << ")";
  }
  const auto wantFlags = (fregs.contains("flags") ? fregs : regs)["flags"].get<uint16_t>();
  const uint16_t gotFlags = c.Flags();
  if ((gotFlags & mask) != (wantFlags & mask))
    diff << " flags " << Hex(gotFlags, 4) << " (expected " << Hex(wantFlags, 4) << ", mask "
         << Hex(mask, 4) << ")";
  uint32_t flagImage = 0xFFFFFFFF;
  if (test.contains("exception")) flagImage = test["exception"]["flag_address"].get<uint32_t>();
  for (const json& cell : fin["ram"]) {
    const auto at = cell[0].get<uint32_t>();
    const auto want = cell[1].get<uint8_t>();
    uint8_t got = 0;
    m.PhysRead(at, &got, 1);
    uint8_t bits = 0xFF;
    if (at == flagImage) bits = static_cast<uint8_t>(mask);
    if (at == flagImage + 1) bits = static_cast<uint8_t>(mask >> 8);
    if ((got & bits) != (want & bits))
      diff << " [" << Hex(at, 6) << "] " << Hex(got, 2) << " (expected " << Hex(want, 2) << ")";
  }
  return diff.str();
}

struct FileResult {
  std::size_t passed = 0;
  std::size_t failed = 0;
};

FileResult RunFile(const std::filesystem::path& path, const json* metadata) {
  std::string name = path.filename().string();
  if (const auto end = name.find(".json"); end != std::string::npos) name.resize(end);
  const json tests = json::parse(Gunzip(path));
  if (!tests.is_array()) throw std::runtime_error(path.string() + ": not a list of tests");
  const uint16_t mask = FlagsMask(metadata, name);

  // One machine for the file, put back to its start after every test.
  Machine m;
  m.EnterRealMode();
  const auto start = m.Keep();
  FileResult result;
  std::string firstFailure;
  for (const json& test : tests) {
    std::string diff;
    try {
      diff = RunTest(m, test, mask);
    } catch (const json::exception& e) {
      diff = std::string(" a malformed test: ") + e.what();
    }
    m.Restore(*start);
    if (diff.empty()) {
      ++result.passed;
    } else {
      if (result.failed == 0)
        firstFailure = "; first failing: \"" + test.value("name", std::string("?")) + "\":" + diff;
      ++result.failed;
    }
  }
  std::cout << name << ": " << result.passed << " passed, " << result.failed << " failed"
            << firstFailure << "\n";
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs single-instruction test files of the 80286 on the machine's processor."};
  std::string metadataPath;
  bool skipAbsent = false;
  std::vector<std::string> paths;
  app.add_option("--metadata", metadataPath, "metadata.json: the flags each opcode defines");
  app.add_flag("--skip-absent", skipAbsent,
               "a path that does not exist skips the run (status 77) instead of failing it");
  app.add_option("PATH", paths, "test files (NAME.json.gz) or directories of them")->required();
  CLI11_PARSE(app, argc, argv);

  try {
    std::vector<std::filesystem::path> files;
    for (const std::string& p : paths) {
      const std::filesystem::path path(p);
      if (!std::filesystem::exists(path)) {
        if (skipAbsent) {
          std::cout << "skipped: " << p << " does not exist (the captured tests are not here)\n";
          return kSkipped;
        }
        throw std::runtime_error(p + ": no such file or directory");
      }
      if (std::filesystem::is_directory(path)) {
        std::vector<std::filesystem::path> in;
        for (const auto& e : std::filesystem::directory_iterator(path)) {
          const std::string n = e.path().filename().string();
          if (e.is_regular_file() && n.size() > 8 && n.ends_with(".json.gz")) in.push_back(e.path());
        }
        std::sort(in.begin(), in.end());
        files.insert(files.end(), in.begin(), in.end());
      } else {
        files.push_back(path);
      }
    }
    std::optional<json> metadata;
    if (!metadataPath.empty()) {
      std::ifstream in(metadataPath);
      if (!in) throw std::runtime_error(metadataPath + ": cannot be opened");
      metadata = json::parse(in);
    }
    std::size_t passed = 0, failed = 0;
    for (const auto& f : files) {
      const FileResult r = RunFile(f, metadata ? &*metadata : nullptr);
      passed += r.passed;
      failed += r.failed;
    }
    std::cout << passed << " passed, " << failed << " failed\n";
    std::cout.flush();
    if (!std::cout) {
      std::cerr << "quillor_cpu_tests: standard output could not be written\n";
      return 2;
    }
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "quillor_cpu_tests: " << e.what() << "\n";
    return 2;
  }
}
