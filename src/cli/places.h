// Where the quillor command finds what it needs on the host: the data that comes with the
// program (message files, the shipped example trees), files of a boot tree named without
// regard to case, and temporary trees that are removed again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/signals.h"
#include "inspect/boot.h"

namespace quillor::cli {

// The manager's driver file on the boot drive, as a DEVICE= line of CONFIG.SYS names it.
inline constexpr std::string_view kDriverFile = "QUILLOR.SYS";

// The data that comes with the program: installed, ../share/quillor beside the bin
// directory; in a build tree, share/quillor beside the program. Found from the program's
// own path, so that the program works wherever it is put.
[[nodiscard]] std::optional<std::filesystem::path> ProgramDataDir();

// The shipped example tree of that name in the program's data (examples/NAME).
[[nodiscard]] std::optional<std::filesystem::path> ShippedExample(
    const std::filesystem::path& dataDir, std::string_view name);

// The entry of `dir` whose name equals `name` without regard to case, as the platform's
// file system finds it; the exact spelling first.
[[nodiscard]] std::optional<std::filesystem::path> EntryNamed(const std::filesystem::path& dir,
                                                              std::string_view name);

[[nodiscard]] std::string ReadFile(const std::filesystem::path& file);

// The message files on a drive of their own, as on the system's boot drive: the last letter
// no other drive of `setup` takes; DosGetMessage looks there first, then in C:\.
void AddMessageDrive(inspect::BootSetup& setup, const std::filesystem::path& messageDir);

// A fresh host directory (quillor-TAG.XXXXXX in the temporary directory, TMPDIR), removed
// with everything in it when the object goes, or by the signal handler when a signal ends
// the program first.
class TempTree {
 public:
  explicit TempTree(std::string_view tag);
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  CleanupEntry cleanup_;
};

}  // namespace quillor::cli
