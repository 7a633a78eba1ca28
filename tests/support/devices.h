// Device nodes of a test's own, made with mknod in its temporary directory, so that no test
// opens the system's devices: a null device (character 1,3) takes every write, a full device
// (character 1,7) refuses every write with ENOSPC. Making one needs the right to (root, or
// CAP_MKNOD) and a file system that allows device nodes; without it a test is skipped with
// the reason (GTEST_SKIP in the caller).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace quillor::testing {

enum class DeviceKind { Null, Full };

// The node `name` in `dir`, made and opened once to see that it works; none, with `why` set,
// when it cannot be made or used here.
inline std::optional<std::filesystem::path> MakeDevice(const std::filesystem::path& dir, const std::string& name,
                                                       DeviceKind kind, std::string& why) {
  const std::filesystem::path node = dir / name;
  const unsigned minor = kind == DeviceKind::Null ? 3 : 7;
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) {
    why = "no device node can be made here (mknod: " + std::string(std::strerror(errno)) + "; it needs root)";
    return std::nullopt;
  }
  const int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    why = "a device node made here cannot be opened (" + std::string(std::strerror(errno)) +
          "; the file system may not allow devices)";
    return std::nullopt;
  }
  ::close(fd);
  return node;
}

}  // namespace quillor::testing
