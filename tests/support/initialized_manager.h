// The manager initialized on a machine of its own, as the platform does at system start: a
// boot drive C: of a fresh host directory with the shipped message file, the
// message-logging device, and a look at the whole data segment at the moment the
// initialization answered, before the platform kept or discarded anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/loader.h"
#include "driver/data_segment.h"
#include "kernel/kernel.h"
#include "kernel/logging_device.h"
#include "shell/driver_file.h"
#include "support/temp_dir.h"

namespace quillor::testing {

// An argument of a recorded service call, by name.
inline std::optional<int64_t> NumberArg(const platform::Event& e, std::string_view name) {
  for (const auto& a : e.args)
    if (a.name == name && std::holds_alternative<int64_t>(a.value)) return std::get<int64_t>(a.value);
  return std::nullopt;
}
inline std::optional<std::string> TextArg(const platform::Event& e, std::string_view name) {
  for (const auto& a : e.args)
    if (a.name == name && std::holds_alternative<std::string>(a.value))
      return std::get<std::string>(a.value);
  return std::nullopt;
}

inline std::vector<std::string> TextsArg(const platform::Event& e, std::string_view name) {
  for (const auto& a : e.args)
    if (a.name == name && std::holds_alternative<std::vector<std::string>>(a.value))
      return std::get<std::vector<std::string>>(a.value);
  return {};
}

struct InitializedManager {
  platform::Machine m;
  platform::Kernel k{m};
  testing::TempDir dir{"init"};
  platform::LoggingDevice device{k};
  platform::LoadedDriver driver;
  // The data segment as the initialization left it, and as the driver file holds it.
  std::vector<uint8_t> answeredData;
  const std::vector<uint8_t> fileData = driver::BuildDataImage();

  InitializedManager() {
    k.MapDrive('C', dir.path());
    std::filesystem::copy_file(std::filesystem::path(QUILLOR_SOURCE_DIR) / "data" / "kvd.msg",
                               dir.path() / "kvd.msg");
  }

  // A file of the boot drive, by its path below the root ("NET/PROTOCOL.INI").
  void Put(const std::string& path, const std::string& content) const {
    testing::WriteHostFile(dir.path() / path, content);
  }

  const platform::LoadedDriver& Load(std::string_view loadLine) {
    platform::ScopedContext in(m, k.SysInitContext());
    driver = k.LoadDriver(shell::ManagerImage(), loadLine, [&](const platform::LoadedDriver& d) {
      answeredData.resize(driver::ManagerData::kSize);
      m.PhysRead(d.dataPhys, answeredData.data(), driver::ManagerData::kSize);
    });
    return driver;
  }

  // Bytes of a field of the data segment as the initialization left it.
  template <typename T>
  [[nodiscard]] std::vector<uint8_t> Answered(uint16_t recordOffset, platform::Field<T> f) const {
    const auto from = answeredData.begin() + recordOffset + f.offset;
    return std::vector<uint8_t>(from, from + f.kWidth);
  }
  template <typename T>
  [[nodiscard]] std::vector<uint8_t> InFile(uint16_t recordOffset, platform::Field<T> f) const {
    const auto from = fileData.begin() + recordOffset + f.offset;
    return std::vector<uint8_t>(from, from + f.kWidth);
  }

  [[nodiscard]] std::vector<platform::Event> Calls() {
    return k.recorder().Of(platform::Event::Kind::ServiceCall);
  }
  [[nodiscard]] std::vector<platform::Event> CallsOf(platform::Service s) {
    return k.recorder().CallsOf(s);
  }
  // The numbers of the messages retrieved, in order.
  [[nodiscard]] std::vector<uint16_t> Messages() {
    std::vector<uint16_t> out;
    for (const auto& e : CallsOf(platform::Service::DosGetMessage))
      out.push_back(static_cast<uint16_t>(NumberArg(e, "number").value_or(0)));
    return out;
  }
  // The opens the loader made: those with its open mode.
  [[nodiscard]] std::vector<platform::Event> LoaderOpens() {
    std::vector<platform::Event> out;
    for (const auto& e : CallsOf(platform::Service::DosOpen))
      if (NumberArg(e, "mode") == config::kConfigOpenMode) out.push_back(e);
    return out;
  }
};

}  // namespace quillor::testing
