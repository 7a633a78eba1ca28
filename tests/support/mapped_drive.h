// A boot drive for the manager: a fresh host directory, mapped as drive C:, holding
// "\TARVIK\PROTOCOL.INI" (the file the manager reads when its load line names no
// directory). Removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kernel/kernel.h"
#include "support/temp_dir.h"

namespace quillor::testing {

class MappedDrive {
 public:
  MappedDrive(platform::Kernel& k, std::string_view protocolIni = "") : dir_("boot") {
    testing::WriteHostFile(DefaultIni(), std::string(protocolIni));
    k.MapDrive('C', dir_.path());
  }

  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path DefaultIni() const {
    return dir_.path() / "TARVIK" / "PROTOCOL.INI";
  }

 private:
  testing::TempDir dir_;
};

}  // namespace quillor::testing
