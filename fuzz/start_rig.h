// A system start with the manager for the fuzzers of the start: a boot drive C: in a host
// directory kept for the whole run (its files rewritten for each input), the logging device,
// and the manager loaded from a load line as the platform loads it, with a look at its data
// and arena at the moment its initialization answered, while every segment is still whole.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/image_records.h"
#include "config/parser_state.h"
#include "driver/data_segment.h"
#include "inspect/parse_position.h"
#include "kernel/kernel.h"
#include "kernel/logging_device.h"
#include "machine/record.h"
#include "report/message_state.h"
#include "shell/driver_file.h"
#include "support/temp_dir.h"

namespace quillor::fuzzing {

namespace fs = std::filesystem;

[[noreturn]] inline void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

// The input taken from the front; zeros once it runs out.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  std::string Bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  std::string Rest() { return Bytes(size_ - at_); }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The host directory that is drive C:, made once and removed at exit.
class BootDrive {
 public:
  BootDrive() {
    fs::create_directories(dir_.path() / "TARVIK");
    fs::create_directories(dir_.path() / "NETCFG");
  }

  [[nodiscard]] const fs::path& root() const { return dir_.path(); }
  void Write(const fs::path& relative, std::string_view bytes) const {
    testing::WriteHostFile(root() / relative, std::string(bytes));
  }
  [[nodiscard]] std::string Read(const fs::path& relative) const {
    return testing::ReadHostFile(root() / relative);
  }

 private:
  testing::TempDir dir_{"start-fuzz"};
};

// What the start left, seen at the answer of the initialization.
struct StartSeen {
  bool answered = false;
  uint16_t parseError = 0;
  uint16_t consumed = 0;
  uint16_t byteCount = 0;
  bool parsed = false;             // the arena was mapped whole and the parse ran
  uint16_t buildSelector = 0;      // the selector of the build mapping, which the links hold
  std::vector<uint8_t> image;      // offsets 0 to allocNext
  std::vector<uint8_t> configPath; // the whole ConfigPath field
};

struct Start {
  platform::Machine m;
  platform::Kernel k{m};
  platform::LoggingDevice log{k};
  platform::LoadedDriver driver;
  StartSeen seen;

  // Loads the manager from `loadLine` with C: mapped to the drive.
  Start(const BootDrive& drive, std::string_view loadLine) {
    k.MapDrive('C', drive.root());
    const platform::ScopedContext in(m, k.SysInitContext());
    try {
      driver = k.LoadDriver(shell::ManagerImage(), loadLine,
                            [&](const platform::LoadedDriver& d) { Look(d); });
    } catch (const std::exception& e) {
      Finding(std::string("the start ended in a fault: ") + e.what());
    }
  }

  // The numbers of the messages retrieved, in order.
  [[nodiscard]] std::vector<uint16_t> Messages() {
    std::vector<uint16_t> out;
    for (const platform::Event& e : k.recorder().CallsOf(platform::Service::DosGetMessage))
      for (const platform::CallArg& a : e.args)
        if (a.name == "number") out.push_back(static_cast<uint16_t>(std::get<int64_t>(a.value)));
    return out;
  }
  // The names the start asked DosOpen to open, in order.
  [[nodiscard]] std::vector<std::string> Opened() {
    std::vector<std::string> out;
    for (const platform::Event& e : k.recorder().CallsOf(platform::Service::DosOpen))
      for (const platform::CallArg& a : e.args)
        if (a.name == "fileName") out.push_back(std::get<std::string>(a.value));
    return out;
  }

 private:
  void Look(const platform::LoadedDriver& d) {
    using config::ImageState;
    using driver::ManagerData;
    const platform::Rec<ManagerData> data{platform::FarPtr{0, d.ds.raw}};
    const platform::Rec<ImageState> image = data.Sub(ManagerData::image);
    seen.answered = true;
    seen.byteCount = data.Sub(ManagerData::loader).Get(m, config::LoaderState::byteCount);
    const auto path = data.Sub(ManagerData::init).GetBytes(m, config::InitState::configPath);
    seen.configPath.assign(path.begin(), path.end());
    const uint32_t arena = image.Get(m, ImageState::arenaAddress);
    const platform::FarPtr next = image.Get(m, ImageState::allocNext);
    if (arena == 0 || next.IsNull() || !m.IsAllocated(arena)) return;
    seen.parsed = true;
    seen.parseError = data.Sub(ManagerData::parser).Get(m, config::ParserState::parseError);
    seen.consumed = inspect::ParseConsumed(m, data);
    seen.buildSelector = next.selector;
    if (next.offset > config::kImageLimit) Finding("the image passed the text half");
    seen.image.resize(next.offset);
    if (next.offset != 0) m.PhysRead(arena, seen.image.data(), next.offset);
  }
};

}  // namespace quillor::fuzzing
