// The 80286's own tests of a selector, VERR and LSL: readable and limit as the processor
// tells them at the current privilege, for the current tables, without a fault.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "machine/machine.h"

namespace quillor::platform {
namespace {

// Each case builds one selector on a fresh machine, enters the kernel's or the program's context,
// and asks Verr and Lsl about it. The table pairs every selector with the privilege it is tested
// at and the two expected answers, where an empty limit means that Lsl refuses the selector. Setup
// has to finish before the context is entered and the steps are read, because the last check
// counts the two instructions alone.
TEST(VerrLsl, ReadableAndLimitAtTheCurrentPrivilegeWithoutAFault) {
  struct Env {
    Machine& m;
    Context& program;
    Context& other;
    // The segment's size is one more than its limit, computed in 32 bits: limit 0xFFFF asks for
    // 0x10000 bytes instead of wrapping to 0.
    Selector Make(SegmentType type, uint16_t limit, uint8_t dpl = 0) const {
      const auto phys = m.AllocPhys(uint32_t{limit} + 1, false);
      return m.AllocGdt(*phys, limit, type, dpl);
    }
  };
  struct Case {
    const char* name;
    std::function<uint16_t(const Env&)> selector;
    uint8_t cpl;  // the RPL of CS while the instructions run
    bool readable;
    std::optional<uint16_t> limit;
    bool inProgram = false;  // the program's tables are current, else the kernel's
  };
  // The two answers are independent: execute-only code is not readable, yet it still reports its
  // limit of 0x10.
  const std::vector<Case> cases = {
      {"null selector", [](const Env&) { return uint16_t{0}; }, 0, false, std::nullopt},
      {"null selector with RPL 3", [](const Env&) { return uint16_t{3}; }, 0, false, std::nullopt},
      {"index beyond the global table", [](const Env&) { return uint16_t{0xFFF8}; }, 0, false,
       std::nullopt},
      {"data, read-write", [](const Env& e) { return e.Make(SegmentType::DataReadWrite, 0x1F).raw; },
       0, true, uint16_t{0x1F}},
      {"data, read-only", [](const Env& e) { return e.Make(SegmentType::DataReadOnly, 0x40).raw; },
       0, true, uint16_t{0x40}},
      {"code, execute-read",
       [](const Env& e) { return e.Make(SegmentType::CodeExecuteRead, 0x7FF).raw; }, 0, true,
       uint16_t{0x7FF}},
      {"code, execute-only",
       [](const Env& e) { return e.Make(SegmentType::CodeExecuteOnly, 0x10).raw; }, 0, false,
       uint16_t{0x10}},
      {"a 64 KiB segment", [](const Env& e) { return e.Make(SegmentType::DataReadWrite, 0xFFFF).raw; },
       0, true, uint16_t{0xFFFF}},
      {"freed segment",
       [](const Env& e) {
         const Selector s = e.Make(SegmentType::DataReadWrite, 0x1F);
         // Only the memory is given back here, through the base in the descriptor; the selector
         // itself is never freed, yet it must be refused.
         e.m.FreePhys(e.m.DescriptorOf(s)->base);
         return s.raw;
       },
       0, false, std::nullopt},
      {"freed selector", [](const Env& e) {
         const Selector s = e.Make(SegmentType::DataReadWrite, 0x1F);
         e.m.FreeSelector(s);
         return s.raw;
       },
       0, false, std::nullopt},
      {"DPL 0 data named with RPL 3",
       [](const Env& e) {
         // The low two bits are the RPL. The weaker of CPL 0 and RPL 3 counts, so 3 is held
         // against DPL 0 and access is refused even to the kernel.
         return static_cast<uint16_t>(e.Make(SegmentType::DataReadWrite, 0x1F).raw | 3);
       },
       0, false, std::nullopt},
      {"DPL 0 data at CPL 3", [](const Env& e) { return e.Make(SegmentType::DataReadWrite, 0x1F).raw; },
       3, false, std::nullopt},
      {"DPL 3 data at CPL 3",
       [](const Env& e) { return e.Make(SegmentType::DataReadWrite, 0x1F, 3).raw; }, 3, true,
       uint16_t{0x1F}},
      {"DPL 3 data at CPL 0",
       [](const Env& e) { return e.Make(SegmentType::DataReadWrite, 0x1F, 3).raw; }, 0, true,
       uint16_t{0x1F}},
      {"local segment of the current process",
       [](const Env& e) {
         const auto phys = e.m.AllocPhys(0x20, false);
         return e.m.AllocLdt(e.program, *phys, 0x1F, SegmentType::DataReadWrite, 3).raw;
       },
       3, true, uint16_t{0x1F}, true},
      {"local segment of another process",
       [](const Env& e) {
         // DPL 3 would admit the caller, so the refusal comes from the table: the selector is
         // looked up in the program's local table, where this case has allocated nothing.
         const auto phys = e.m.AllocPhys(0x20, false);
         return e.m.AllocLdt(e.other, *phys, 0x1F, SegmentType::DataReadWrite, 3).raw;
       },
       3, false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    Env env{m, m.CreateContext("program", 3), m.CreateContext("other", 3)};
    const uint16_t sel = c.selector(env);
    // The program runs at privilege 3, the kernel at 0.
    const ScopedContext in(m, c.inProgram || c.cpl == 3 ? env.program : m.KernelContext());
    ASSERT_EQ(m.Cpl(), c.cpl);
    const uint64_t steps = m.Steps();
    // These starting values equal a refusal, so a fault could pass for one; the no-throw checks
    // tell them apart.
    bool readable = false;
    std::optional<uint16_t> limit;
    EXPECT_NO_THROW(readable = m.Verr(sel));
    EXPECT_NO_THROW(limit = m.Lsl(sel));
    EXPECT_EQ(readable, c.readable);
    EXPECT_EQ(limit, c.limit);
    // The count holds for refused selectors too.
    EXPECT_EQ(m.Steps(), steps + 2);  // one step each
  }
}

}  // namespace
}  // namespace quillor::platform
