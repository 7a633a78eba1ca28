/*
 * Requests go out through one client bound to the process context made in the constructor, each in
 * an open, send, close round of its own. The buffer methods work on that client's scratch memory,
 * entering the same context first.
 */
#include "play/program.h"

#include <array>

#include "inspect/peek.h"
#include "interface/records.h"
#include "machine/record.h"

namespace quillor::bench {

using interface::FailingModules;
using platform::FarPtr;
using platform::Rec;

namespace {
constexpr uint8_t kPrivilege = 3;
}  // namespace

ScenarioProgram::ScenarioProgram(platform::Kernel& k)
    : k_(k), ctx_(k.machine().CreateContext("program", kPrivilege)), client_(k, ctx_, true) {}

modules::RequestReply ScenarioProgram::Send(uint16_t opcode, FarPtr pointer1, FarPtr pointer2,
                                            uint16_t word1) {
  modules::RequestReply r;
  r.openResult = client_.Open();
  // A failed open ends the request here: nothing is sent or closed, and the reply's other fields
  // keep their defaults.
  if (r.openResult != 0) return r;
  const modules::RequestResult sent = client_.Send(opcode, pointer1, pointer2, word1);
  r.ioctlResult = sent.ioctlResult;
  if (sent.ioctlResult == 0) {
    r.status = sent.status;
    r.pointer1 = sent.pointer1;
    r.pointer2 = sent.pointer2;
    r.word1 = sent.word1;
  }
  // Reached after a failed send too, so a handle that was opened does not stay open.
  r.closeResult = client_.Close();
  return r;
}

void ScenarioProgram::MarkFailingModules() {
  std::array<uint8_t, interface::kNameSize> marked{};
  marked.fill('?');
  marked.back() = 0;
  platform::Machine& m = k_.machine();
  // The buffer's address lies in the process's own local table, so this context must be current
  // while it is written.
  const platform::ScopedContext in(m, ctx_);
  const Rec<FailingModules> buffer{FailingModulesBuffer()};
  buffer.SetBytes(m, FailingModules::upperName, marked);
  buffer.SetBytes(m, FailingModules::lowerName, marked);
}

std::optional<std::string> ScenarioProgram::UpperName() {
  const platform::ScopedContext in(k_.machine(), ctx_);
  return inspect::PeekName(k_.machine(), Rec<FailingModules>{FailingModulesBuffer()}, FailingModules::upperName);
}

std::optional<std::string> ScenarioProgram::LowerName() {
  const platform::ScopedContext in(k_.machine(), ctx_);
  return inspect::PeekName(k_.machine(), Rec<FailingModules>{FailingModulesBuffer()}, FailingModules::lowerName);
}

}  // namespace quillor::bench
