// The shipped example started as the platform starts it, for the hardening tests: a copy of
// examples/basic as drive C: (so its morvane.log can be written), the message-logging
// device, and the manager loaded from its CONFIG.SYS line in the system-initialization
// process. After the start, what it left on the machine, read from the record of service
// calls: the files and devices still open, the temporary mappings, the stack. Then the
// example's network modules and two callers of the manager (a driver and a program), for
// the loops over requests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/image_records.h"
#include "driver/data_segment.h"
#include "inspect/boot.h"
#include "kernel/kernel.h"
#include "kernel/logging_device.h"
#include "machine/record.h"
#include "modules/manager_client.h"
#include "modules/network_module.h"
#include "shell/driver_file.h"
#include "support/initialized_manager.h"
#include "support/temp_dir.h"

namespace quillor::testing {

inline std::filesystem::path ExampleTree() {
  return std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / "basic";
}

// The service calls of a record, in order.
inline std::vector<platform::Event> ServiceCalls(const platform::Recorder& r) {
  return r.Of(platform::Event::Kind::ServiceCall);
}

// The files and devices opened in the record and not closed since, by the name they were
// opened with, in the order of their opens.
inline std::vector<std::string> StillOpen(const std::vector<platform::Event>& calls) {
  std::map<std::pair<uint16_t, int64_t>, std::pair<std::size_t, std::string>> open;
  std::size_t order = 0;
  for (const platform::Event& e : calls) {
    if (e.result != 0) continue;
    const auto handle = NumberArg(e, "handle");
    if (!handle) continue;
    if (e.service == platform::Service::DosOpen)
      open[{e.context, *handle}] = {order++, TextArg(e, "fileName").value_or("?")};
    else if (e.service == platform::Service::DosClose)
      open.erase({e.context, *handle});
  }
  std::vector<std::pair<std::size_t, std::string>> byOrder;
  for (const auto& [key, value] : open) byOrder.push_back(value);
  std::sort(byOrder.begin(), byOrder.end());
  std::vector<std::string> names;
  for (auto& [n, name] : byOrder) names.push_back(std::move(name));
  return names;
}

// The selectors that the record's PhysToVirt calls gave.
inline std::vector<uint16_t> TemporarySelectors(const std::vector<platform::Event>& calls) {
  std::vector<uint16_t> out;
  for (const platform::Event& e : calls)
    if (e.service == platform::Service::PhysToVirt && e.result == 0)
      if (const auto sel = NumberArg(e, "selector")) out.push_back(static_cast<uint16_t>(*sel));
  return out;
}

struct ExampleBoot {
  platform::Machine m;
  platform::Kernel k{m};
  testing::TempDir root{"example"};
  platform::LoggingDevice device{k};
  std::string logBefore;  // morvane.log as the tree held it
  std::string loadLine;   // the manager's line of CONFIG.SYS
  platform::LoadedDriver driver;
  // The data segment as the initialization left it, read when it answered.
  std::vector<uint8_t> answeredData;
  std::optional<std::string> trap;  // a fault or unbalanced call that ended the start
  uint16_t spBefore = 0;            // the system-initialization stack before and after
  uint16_t spAfter = 0;

  ExampleBoot() {
    std::filesystem::copy(ExampleTree(), root.path(), std::filesystem::copy_options::recursive);
    k.MapDrive('C', root.path());
    k.SetMessagePath({"C:\\"});
    logBefore = testing::ReadHostFile(LogPath());
    const auto line = inspect::DeviceLine(
        testing::ReadHostFile(root.path() / "CONFIG.SYS"), "QUILLOR.SYS");
    if (!line) throw std::runtime_error("the example names no QUILLOR.SYS");
    loadLine = *line;
  }

  [[nodiscard]] std::filesystem::path LogPath() const { return root.path() / "morvane.log"; }
  [[nodiscard]] std::string Log() const { return testing::ReadHostFile(LogPath()); }

  const platform::LoadedDriver& Boot() {
    const platform::ScopedContext in(m, k.SysInitContext());
    spBefore = m.cpu().sp;
    try {
      driver = k.LoadDriver(shell::ManagerImage(), loadLine, [&](const platform::LoadedDriver& d) {
        answeredData.resize(driver::ManagerData::kSize);
        m.PhysRead(d.dataPhys, answeredData.data(), driver::ManagerData::kSize);
      });
    } catch (const platform::ProtectionFault& f) {
      trap = f.what();
    } catch (const platform::UnbalancedCall& f) {
      trap = f.what();
    }
    spAfter = m.cpu().sp;
    return driver;
  }
};

// The example's network modules: the two adapters and the three protocols of its
// PROTOCOL.INI, each named by the section it reads.
inline std::vector<modules::ModuleDescription> ExampleModules() {
  std::vector<modules::ModuleDescription> out = {
      modules::Mac("KESTREL"),
      modules::Mac("MARLIN"),
      modules::Protocol("TALLOW", 2, {"KESTREL"}),
      modules::Protocol("OSPREY", 2, {"KESTREL"}),
      modules::Protocol("HERON", 2, {"MARLIN"}),
  };
  for (auto& d : out) d.deviceName = d.moduleName + "$";
  return out;
}

// The example started, then its modules loaded (each registers while it initializes), and
// two callers with their memory: a driver, which may also call ManagerEntry, and a program.
struct StartedExample {
  ExampleBoot boot;
  const platform::LoadedDriver& manager = boot.Boot();
  platform::Machine& m = boot.m;
  platform::Kernel& k = boot.k;
  // The callers' memory is taken before any module loads, as a driver's would be.
  modules::ManagerClient driver{k, k.SysInitContext(), false};
  platform::Context& programContext = m.CreateContext("program", 3);
  modules::ManagerClient program{k, programContext, true};
  std::vector<std::unique_ptr<modules::NetworkModule>> modules;

  StartedExample() {
    if (!manager.installed) throw std::runtime_error("the example did not start");
    modules = modules::LoadModules(k, ExampleModules());
    if (driver.Open() != 0 || program.Open() != 0 || !driver.Link())
      throw std::runtime_error("the callers cannot reach the manager");
  }

  [[nodiscard]] platform::Rec<driver::ManagerData> Data() const {
    return platform::Rec<driver::ManagerData>{platform::FarPtr{0, manager.ds.raw}};
  }
  // The resident part of the manager's data: registry, engine, vectors, image state.
  [[nodiscard]] std::vector<uint8_t> Resident() const {
    std::vector<uint8_t> out(driver::kDataEnd);
    m.PhysRead(manager.dataPhys, out.data(), driver::kDataEnd);
    return out;
  }
  [[nodiscard]] uint32_t ArenaAddress() {
    const platform::ScopedContext in(m, k.SysInitContext());
    return Data().Sub(driver::ManagerData::image).Get(m, config::ImageState::arenaAddress);
  }
  // The whole arena: the image and the text behind it.
  [[nodiscard]] std::vector<uint8_t> Arena() {
    std::vector<uint8_t> out(config::kArenaSize);
    m.PhysRead(ArenaAddress(), out.data(), config::kArenaSize);
    return out;
  }
};

}  // namespace quillor::testing
