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

#include "platform/kernel.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  fs::path drive;
  quillor::platform::Machine m;
  quillor::platform::Kernel k{m};

  Tree() {
    root = fs::temp_directory_path() / ("quillor-path-fuzz-" + std::to_string(::getpid()));
    drive = root / "drive";
    fs::create_directories(drive / "Sub" / "Deeper");
    std::ofstream(root / "secret.txt") << "outside";
    std::ofstream(drive / "inside.txt") << "inside";
    std::ofstream(drive / "Sub" / "Mixed.Txt") << "mixed";
    fs::create_symlink(root / "secret.txt", drive / "link.txt");
    fs::create_directory_symlink(root, drive / "up");
    k.MapDrive('C', drive);
    drive = fs::canonical(drive);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto r = tree.k.ResolvePath(name);
  if (r.host) {
    const fs::path reached = fs::weakly_canonical(*r.host);
    const auto rel = reached.lexically_relative(tree.drive);
    if (rel.empty() || *rel.begin() == "..") std::abort();
  }
  return 0;
}
