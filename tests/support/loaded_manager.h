// A machine with its kernel and the manager loaded, for the driver's tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "kernel/kernel.h"
#include "machine/record.h"
#include "shell/driver_file.h"
#include "support/mapped_drive.h"

namespace quillor::testing {

struct LoadedManager {
  platform::Machine m;
  platform::Kernel k{m};
  platform::LoadedDriver driver;

  // Selectors that map the whole code and data segments, as they are while the driver
  // initializes, before the platform keeps only the resident parts.
  platform::Selector initCs{};
  platform::Selector initDs{};
  MappedDrive tree;

  // Loads the manager in the system-initialization process with the given load line, from
  // a boot drive whose default PROTOCOL.INI holds `protocolIni`, on a machine that fills
  // fresh memory from `fillSeed`.
  explicit LoadedManager(const std::string& loadLine = "QUILLOR.SYS",
                          std::string_view protocolIni = "",
                          uint32_t fillSeed = platform::kDefaultFillSeed)
      : m(fillSeed), tree(k, protocolIni) {
    platform::ScopedContext in(m, k.SysInitContext());
    driver = k.LoadDriver(shell::ManagerImage(), loadLine);
    if (driver.installed) {
      initCs = m.AllocGdt(driver.codePhys, driver::kCodeSize - 1,
                          platform::SegmentType::CodeExecuteRead);
      initDs = m.AllocGdt(driver.dataPhys, driver::ManagerData::kSize - 1,
                          platform::SegmentType::DataReadWrite);
    }
  }

  // The manager's data segment, addressed through its own selector.
  [[nodiscard]] platform::Rec<driver::ManagerData> Data() const {
    return platform::Rec<driver::ManagerData>{platform::FarPtr{0, driver.ds.raw}};
  }

  // Runs fn as the manager's own code runs: CS and DS are the manager's (loaded as a far
  // jump and MOV DS load them), in the context given (the system-initialization process
  // unless another is named). With duringInit the whole segments are mapped, as while the
  // driver initializes.
  template <typename F>
  decltype(auto) AsDriver(F&& fn, platform::Context* ctx = nullptr, bool duringInit = false) {
    platform::ScopedContext in(m, ctx ? *ctx : k.SysInitContext());
    const platform::ScopedSegments restore(m);
    m.JumpFar(platform::FarPtr{0, duringInit ? initCs.raw : driver.cs.raw});
    m.LoadDs(duringInit ? initDs.raw : driver.ds.raw);
    return std::forward<F>(fn)();
  }
  template <typename F>
  decltype(auto) DuringInit(F&& fn) {
    return AsDriver(std::forward<F>(fn), nullptr, true);
  }
};

}  // namespace quillor::testing
