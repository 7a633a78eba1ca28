// A module library whose code does what code not ours may do, for the tests of the program
// that must survive it. Its registration does what the environment variable
// QUILLOR_TEST_REGISTRATION says: "segv" (a crash), "exit" (exit(0)), "throw" (a throw of an
// int), "spin" (never comes back), anything else registers ROGUE, a MAC, quietly. ROGUE's
// Request entry does what its config's `request` says, in the middle of a step: "segv",
// "exit" (exit(7)), "throw" (an int), "spin" (never comes back, and takes no step), "steps"
// (reads its data without end: a step that never ends); "segv-moved" and "spin-moved" do
// so only where a Request comes at another machine step than the first one this process saw
// (in an exploration's runs with a call arriving before it, never in the scenario as
// written); anything else answers as scripted.
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <string>

#include "modules/module_library.h"

namespace {

using quillor::interface::EntryKind;
using quillor::modules::ModuleArguments;
using quillor::modules::ModuleCall;
using quillor::modules::NetworkModule;
using quillor::platform::Machine;

volatile unsigned sink = 0;

void Misbehave(const std::string& how) {
  if (how == "segv") std::raise(SIGSEGV);
  if (how == "exit") std::exit(how == "exit" ? 7 : 0);
  if (how == "throw") throw 42;
  if (how == "spin")
    for (;;) sink = sink + 1;
}

class Rogue : public quillor::modules::ModuleCode {
 public:
  explicit Rogue(const ModuleArguments& a) : request_(a.config.value("request", std::string())) {}
  void Attach(NetworkModule& module) override {
    module.OnCall(EntryKind::Request, [this, &module](Machine& m, const ModuleCall& call) {
      static uint64_t first = call.step;  // the first Request this process saw
      if (request_ == "segv-moved" || request_ == "spin-moved") {
        if (call.step != first) Misbehave(request_.substr(0, 4));
        return module.OwnAnswer(m, call);
      }
      if (request_ == "steps")
        for (;;) (void)m.Read16(quillor::platform::FarPtr{0, module.DataSelector()});
      Misbehave(request_);
      return module.OwnAnswer(m, call);
    });
  }

 private:
  std::string request_;
};

void Register(quillor::modules::ModuleKinds& kinds) {
  const char* how = std::getenv("QUILLOR_TEST_REGISTRATION");
  if (how && std::string(how) == "exit") std::exit(0);
  if (how) Misbehave(how);
  kinds.Add("ROGUE", [](const ModuleArguments& a) { return std::make_unique<Rogue>(a); });
}

}  // namespace

QUILLOR_MODULE_LIBRARY(Register);
