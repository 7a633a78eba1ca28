// Resolves arbitrary names on the simulated file system. Whatever the name, what it reaches
// must lie inside the mapped directory: never the file beside it, never through the link
// that points out of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kernel/kernel.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct HostTree {
  quillor::testing::TempDir dir{"path-fuzz"};
  fs::path root = dir.path();
  fs::path drive = root / "drive";
  quillor::platform::Machine m;
  quillor::platform::Kernel k{m};

  HostTree() {
    fs::create_directories(drive / "Sub" / "Deeper");
    std::ofstream(root / "secret.txt") << "outside";
    std::ofstream(drive / "inside.txt") << "inside";
    std::ofstream(drive / "Sub" / "Mixed.Txt") << "mixed";
    fs::create_symlink(root / "secret.txt", drive / "link.txt");
    fs::create_directory_symlink(root, drive / "up");
    k.MapDrive('C', drive);
    drive = fs::canonical(drive);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostTree tree;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto r = tree.k.ResolvePath(name);
  if (r.host) {
    const fs::path reached = fs::weakly_canonical(*r.host);
    const auto rel = reached.lexically_relative(tree.drive);
    if (rel.empty() || *rel.begin() == "..") std::abort();
  }
  return 0;
}
