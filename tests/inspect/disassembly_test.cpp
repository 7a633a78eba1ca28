// The instruction a fault of machine code names, as the tools show it.
#include "inspect/disassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/hex.h"
#include "machine/machine.h"
#include "support/faults.h"

namespace quillor::inspect {
namespace {

// Operands are little-endian: in 9A 10 00 17 00 the offset 0x10 precedes the selector 0x17. The CB
// behind the first case's three-byte mov must stay out of the text, and an instruction whose
// operand bytes run out gives an empty text, not a partial one.
TEST(Disassembly, TheFirstInstructionOfTheBytesWithItsBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {"a load beyond a limit", {0xA1, 0x20, 0x00, 0xCB}, "mov ax, word ptr [0x20] (A1 20 00)"},
      {"a far call", {0x9A, 0x10, 0x00, 0x17, 0x00}, "lcall 0x17:0x10 (9A 10 00 17 00)"},
      {"a prefixed string move", {0xF3, 0xA4}, "rep movsb byte ptr es:[di], byte ptr [si] (F3 A4)"},
      {"an opcode the 80286 does not use", {0x0F, 0xFF}, "ud0 (0F FF)"},
      {"an instruction cut short", {0x9A, 0x10}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Disassemble(c.bytes, 0), c.text);
  }
}

// A fault of the machine's processor is shown with its instruction; a fault of host code as
// it is.
TEST(Disassembly, AFaultOfMachineCodeNamesItsInstruction) {
  platform::Machine m;
  const uint32_t phys = *m.AllocPhys(16, true);
  const uint8_t code[] = {0xA1, 0x20, 0x00, 0xCB};  // mov ax,[0x20] / retf
  m.PhysWrite(phys, code, sizeof code);
  // A limit is the last valid offset, so 15 covers the 16 bytes.
  const platform::Selector cs = m.AllocGdt(phys, 15, platform::SegmentType::CodeExecuteRead);
  m.MarkMachineCode(cs);
  const platform::Selector data =
      m.AllocGdt(*m.AllocPhys(16, true), 15, platform::SegmentType::DataReadWrite);
  // The mov reads through DS: its word at 0x20 lies past the limit of 15, so the call faults
  // before the retf, with error code 0 as for any limit violation through DS.
  m.LoadDs(data.raw);
  const auto f = testing::FaultOf([&] { m.Call(platform::FarPtr{0, cs.raw}); });
  ASSERT_TRUE(f);
  const std::string text = FaultText(*f);
  EXPECT_NE(text.find("#GP(0000), in machine code at " + platform::HexFar({0, cs.raw}) +
                      ": mov ax, word ptr [0x20] (A1 20 00)"),
            std::string::npos)
      << text;
  // The same offset past the same limit, but read by host code: no instruction is added to the
  // text.
  const auto host = testing::FaultOf([&] { (void)m.Read16(platform::FarPtr{0x20, data.raw}); });
  ASSERT_TRUE(host);
  EXPECT_EQ(FaultText(*host), host->what());
}

}  // namespace
}  // namespace quillor::inspect
