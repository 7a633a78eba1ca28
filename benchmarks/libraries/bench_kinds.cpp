// The module library of the benchmarks: C++ modules that answer as the scenario bench's
// scripted ones do when nothing is scripted, by code of their own. BENCH_MAC and
// BENCH_PROTOCOL answer every dispatch entry Success from a hook; their SystemRequest binds
// as the kit's modules do.
#include <memory>

#include "interface/records.h"
#include "modules/module_library.h"

namespace {

using quillor::interface::EntryKind;

class AnswersSuccess : public quillor::modules::ModuleCode {
 public:
  void Attach(quillor::modules::NetworkModule& module) override {
    for (std::size_t e = 1; e < quillor::interface::kEntryKinds; ++e)
      module.OnCall(static_cast<EntryKind>(e), [this](quillor::platform::Machine&,
                                                      const quillor::modules::ModuleCall&) {
        ++calls_;
        return uint16_t{0};
      });
  }

 private:
  uint64_t calls_ = 0;
};

void Register(quillor::modules::ModuleKinds& kinds) {
  auto make = [](const quillor::modules::ModuleArguments&) { return std::make_unique<AnswersSuccess>(); };
  kinds.Add("BENCH_MAC", make);
  kinds.Add("BENCH_PROTOCOL", make);
}

}  // namespace

QUILLOR_MODULE_LIBRARY(Register);
