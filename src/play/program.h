// The program of a scenario: a caller of the manager that is no module. It is a process of
// its own at privilege 3 with its memory in its own local table, and sends each request as a
// program does, from its own memory: DosOpen "QUILLOR$", DosDevIOCtl with its own block,
// DosClose (modules::ManagerClient). `quillor run` names it "PROGRAM".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/kernel.h"
#include "modules/manager_client.h"
#include "modules/network_module.h"

namespace quillor::bench {

class ScenarioProgram {
 public:
  // Makes the process and its memory.
  explicit ScenarioProgram(platform::Kernel& k);

  [[nodiscard]] platform::Context& context() { return ctx_; }

  // One request: open, send, close. The block's fields as the manager left them when
  // DosDevIOCtl returned 0.
  modules::RequestReply Send(uint16_t opcode, platform::FarPtr pointer1 = {},
                             platform::FarPtr pointer2 = {}, uint16_t word1 = 0);

  // The 32-byte buffer it gives with a BindAndStart, in its own memory. Before each such
  // request both names hold fifteen '?' and a NUL, so that what the manager wrote shows, and
  // a buffer it left alone shows as left alone.
  [[nodiscard]] platform::FarPtr FailingModulesBuffer() const { return client_.Scratch(0); }
  void MarkFailingModules();
  // The buffer's two names as they are now.
  [[nodiscard]] std::optional<std::string> UpperName();
  [[nodiscard]] std::optional<std::string> LowerName();

 private:
  platform::Kernel& k_;
  platform::Context& ctx_;
  modules::ManagerClient client_;
};

}  // namespace quillor::bench
