// The two request paths side by side: a request block sent through DosDevIOCtl and through
// ManagerEntry (a driver's direct call, after GetManagerLinkage), so that a test can run
// the same requests on both and compare what they leave.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "interface/request.h"
#include "modules/manager_client.h"

namespace quillor::testing {

enum class Path : uint8_t { Ioctl, Direct };
inline constexpr std::array<Path, 2> kBothPaths = {Path::Ioctl, Path::Direct};
[[nodiscard]] inline const char* PathName(Path p) {
  return p == Path::Ioctl ? "DosDevIOCtl" : "ManagerEntry";
}

// One request as the caller fills its block.
struct RequestStep {
  uint16_t opcode = 0;
  platform::FarPtr pointer1{};
  platform::FarPtr pointer2{};
  uint16_t word1 = 0;
};

// Sends one request on the path given. The direct path needs a client that is linked.
inline modules::RequestResult SendOn(modules::ManagerClient& c, Path path, const RequestStep& s) {
  return path == Path::Direct ? c.SendDirect(s.opcode, s.pointer1, s.pointer2, s.word1)
                              : c.Send(s.opcode, s.pointer1, s.pointer2, s.word1);
}

using BlockBytes = std::array<uint8_t, interface::ManagerRequest::kSize>;

// The client's block as it lies in its memory.
[[nodiscard]] inline BlockBytes BlockOf(platform::Machine& m, modules::ManagerClient& c) {
  BlockBytes bytes{};
  const platform::ScopedContext in(m, c.context());
  m.ReadBlock(c.Block(), bytes.data(), interface::ManagerRequest::kSize);
  return bytes;
}

// Sends the requests in order on the path given; the block after each, and whether every
// one was served (the path's own result 0).
struct PathRun {
  std::vector<BlockBytes> blocks;
  bool allServed = true;
};
[[nodiscard]] inline PathRun SendAll(platform::Machine& m, modules::ManagerClient& c, Path path,
                                     const std::vector<RequestStep>& steps) {
  PathRun run;
  for (const RequestStep& s : steps) {
    run.allServed = SendOn(c, path, s).ioctlResult == 0 && run.allServed;
    run.blocks.push_back(BlockOf(m, c));
  }
  return run;
}

}  // namespace quillor::testing
