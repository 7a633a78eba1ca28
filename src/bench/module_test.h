// Support for the GoogleTest tests of one's own modules, so that no project writes its own:
//  * BootDrive: the boot drive C: in a fresh temporary directory, holding
//    \TARVIK\PROTOCOL.INI (the file the manager reads when its load line names no
//    directory) or a copy of a boot tree, removed at the end; mapped on a kernel for a
//    stack of one's own (modules::LoadStack), or the setup of a start for bench::Play.
//  * ShowRunOnFailure: prints a played scenario (its steps, trace and state, as `quillor run`
//    prints them) when the test has failed.
//  * StackWatch: traces the calls between the manager, the vectors and the modules of a
//    stack of one's own from its making on, and prints the trace and the vectors when the
//    test has failed.
//  * VectorClients: a vector's clients as they stand, read from the manager's data.
// Header only; include it in a test that links quillor::bench and GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "inspect/boot.h"
#include "inspect/peek.h"
#include "kernel/kernel.h"
#include "modules/network_module.h"
#include "play/play.h"
#include "play/trace.h"
#include "scenario/scenario.h"
#include "show/run_text.h"

namespace quillor::bench {

class BootDrive {
 public:
  // A fresh directory holding \TARVIK\PROTOCOL.INI with the text given.
  explicit BootDrive(std::string_view protocolIni = "") : dir_(Fresh()) {
    std::filesystem::create_directories(dir_ / "TARVIK");
    std::ofstream(dir_ / "TARVIK" / "PROTOCOL.INI", std::ios::binary)
        .write(protocolIni.data(), static_cast<std::streamsize>(protocolIni.size()));
  }
  // A fresh directory holding a copy of the boot tree `root` (such as the installed
  // share/quillor/examples/basic), so that what a start writes leaves the tree as it was.
  [[nodiscard]] static BootDrive CopyOf(const std::filesystem::path& root) {
    BootDrive d(Tree{});
    std::filesystem::copy(root, d.dir_, std::filesystem::copy_options::recursive);
    return d;
  }
  BootDrive(BootDrive&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  BootDrive& operator=(BootDrive&&) = delete;
  BootDrive(const BootDrive&) = delete;
  BootDrive& operator=(const BootDrive&) = delete;
  ~BootDrive() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return dir_; }
  // Maps the directory as drive C: of a kernel, before modules::LoadStack.
  void Map(platform::Kernel& k) const { k.MapDrive('C', dir_); }
  // A start from the drive: the load line its CONFIG.SYS gives QUILLOR.SYS, else
  // QUILLOR.SYS alone, as `quillor boot` chooses it.
  [[nodiscard]] inspect::BootSetup Setup() const {
    inspect::BootSetup setup;
    setup.drives.push_back(inspect::Drive{'C', dir_});
    if (const auto configSys = inspect::ReadConfigSys(dir_))
      setup.loadLine = inspect::DeviceLine(*configSys, "QUILLOR.SYS").value_or("QUILLOR.SYS");
    return setup;
  }

 private:
  struct Tree {};
  explicit BootDrive(Tree) : dir_(Fresh()) {}
  static std::filesystem::path Fresh() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillor-drive.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    return pattern;
  }
  std::filesystem::path dir_;
};

// Prints the run when the test has failed by the end of the scope.
class ShowRunOnFailure {
 public:
  ShowRunOnFailure(const Scenario& s, const Played& p) : s_(s), p_(p) {}
  ShowRunOnFailure(const ShowRunOnFailure&) = delete;
  ShowRunOnFailure& operator=(const ShowRunOnFailure&) = delete;
  ~ShowRunOnFailure() {
    if (::testing::Test::HasFailure()) std::cerr << "the run:\n" << show::PlayedText(s_, p_);
  }

 private:
  const Scenario& s_;
  const Played& p_;
};

// The clients of vector record `vector` of the manager loaded as `manager`, in table order.
[[nodiscard]] inline std::vector<ClientView> VectorClients(const platform::Machine& m,
                                                           const platform::LoadedDriver& manager,
                                                           uint16_t vector) {
  for (VectorView& v : ReadVectors(m, manager.ds.raw))
    if (v.index == vector) return std::move(v.clients);
  return {};
}

// The calls of a stack of one's own, traced from the watch's making on; the trace and the
// vectors are printed when the test has failed by the time the watch goes.
class StackWatch {
 public:
  explicit StackWatch(platform::Machine& m, modules::ModuleStack& stack)
      : m_(m), stack_(stack), trace_(m, stack.manager.cs.raw, [this](uint16_t cs) {
          const auto it = byCode_.find(cs);
          return it == byCode_.end() ? std::nullopt : std::optional<uint16_t>(it->second);
        }) {
    for (std::size_t i = 0; i < stack.modules.size(); ++i)
      byCode_.emplace(stack.modules[i]->CodeSelector(), static_cast<uint16_t>(i));
  }
  StackWatch(const StackWatch&) = delete;
  StackWatch& operator=(const StackWatch&) = delete;
  ~StackWatch() {
    if (!::testing::Test::HasFailure()) return;
    const Played p = Seen();
    std::cerr << "the calls of the stack:\n";
    show::PrintTrace(std::cerr, p);
    show::PrintState(std::cerr, p);
  }

  [[nodiscard]] const std::vector<TracedCall>& calls() const { return trace_.calls(); }
  // What the watch saw, as a Played holds it: the modules by their names, the trace (each
  // call made outside every other one, a test's own, starting a step of its own: [0], [1],
  // ...), and the manager's registry and vectors as they stand.
  [[nodiscard]] Played Seen() const {
    Played p;
    p.managerInstalled = stack_.manager.installed;
    p.trace = trace_.calls();
    std::size_t step = 0;
    for (std::size_t i = 0; i < p.trace.size(); ++i) {
      // A hand-over goes on with the call whose frame it hands on.
      if (i > 0 && !p.trace[i].parent && !p.trace[i].handOver) ++step;
      p.trace[i].step = step;
    }
    std::unordered_map<uint16_t, std::size_t> bySlot;
    for (std::size_t i = 0; i < stack_.modules.size(); ++i) {
      const modules::NetworkModule& mod = *stack_.modules[i];
      p.moduleNames.push_back(mod.description().moduleName);
      const auto id = inspect::PeekField(m_, mod.Table(), interface::ModuleCharacteristics::moduleId);
      if (id && *id != 0) bySlot.emplace(*id, i);
    }
    p.state = ReadManagerState(m_, stack_.manager.ds.raw, [&bySlot](uint16_t slot) -> std::optional<std::size_t> {
      const auto it = bySlot.find(slot);
      return it == bySlot.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    });
    return p;
  }

 private:
  platform::Machine& m_;
  modules::ModuleStack& stack_;
  std::unordered_map<uint16_t, uint16_t> byCode_;
  CallTrace trace_;
};

}  // namespace quillor::bench
