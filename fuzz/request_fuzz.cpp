// Sends arbitrary request blocks, with pointers good and bad, to the manager from a program
// and from a driver: the driver down both request paths, the program through the I/O
// control (its far call of the direct entry must be refused by the privilege rule).
// Whatever a caller sends, the manager must answer without a protection fault or an
// unbalanced call of its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "modules/manager_client.h"
#include "platform/types.h"
#include "support/manager_fixture.h"

namespace {

using quillor::platform::FarPtr;

struct Rig {
  quillor::testing::ManagerMachine mm;
  quillor::platform::Context& program = mm.m.CreateContext("program", 3);
  quillor::platform::Context& other = mm.m.CreateContext("other program", 3);
  quillor::modules::ManagerClient user{mm.k, program, true};
  quillor::modules::ManagerClient driver{mm.k, mm.k.SysInitContext(), false};
  FarPtr otherMemory = mm.k.NewSegment(other, 64, true);
  FarPtr readOnly = mm.k.NewSegment(program, 64, true, false);

  Rig() {
    if (user.Open() != 0 || driver.Open() != 0 || !user.Link() || !driver.Link()) std::abort();
  }

  // A pointer chosen by one byte: good memory of the caller, bad memory of many kinds.
  FarPtr Pointer(quillor::modules::ManagerClient& c, uint8_t pick, uint16_t offset) const {
    switch (pick % 8) {
      case 0: return FarPtr{};
      case 1: return c.Scratch(static_cast<uint16_t>(offset % 0x400));
      case 2: return c.Scratch(offset);  // may run past the limit
      case 3: return otherMemory + (offset % 64);
      case 4: return readOnly + (offset % 64);
      case 5: return FarPtr{static_cast<uint16_t>(offset % 0x100), mm.driver.ds.raw};
      case 6: return FarPtr{offset, static_cast<uint16_t>(offset * 7)};
      default: return c.Block();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::array<uint16_t, 8> kOpcodes = {1, 2, 3, 4, 5, 0x101, 0, 0xFFFF};
  // A fresh machine every few inputs keeps registrations from filling the registry for good.
  static std::unique_ptr<Rig> rig;
  static unsigned uses = 0;
  if (!rig || ++uses % 64 == 0) rig = std::make_unique<Rig>();
  try {
    for (size_t at = 0; at + 9 <= size; at += 9) {
      const uint8_t* d = data + at;
      auto& client = (d[0] & 1) ? rig->driver : rig->user;
      const uint16_t opcode = (d[0] & 2) ? kOpcodes[(d[0] >> 2) % 8]
                                         : static_cast<uint16_t>(d[1] | (d[2] << 8));
      const FarPtr p1 = rig->Pointer(client, d[3], static_cast<uint16_t>(d[4] | (d[5] << 8)));
      const FarPtr p2 = rig->Pointer(client, d[6], static_cast<uint16_t>(d[7] << 4));
      const uint16_t word1 = d[8];
      if ((d[0] & 0x80) && &client == &rig->user) {
        // A program cannot call the direct entry: privilege-0 code, and no gate leads to it.
        try {
          client.SendDirect(opcode, p1, p2, word1);
          std::abort();
        } catch (const quillor::platform::ProtectionFault& f) {
          if (f.kind != quillor::platform::FaultKind::CallPrivilege) throw;
        }
      } else if (d[0] & 0x80) {
        client.SendDirect(opcode, p1, p2, word1);
      } else {
        client.Send(opcode, p1, p2, word1);
      }
      // A block of its own that is bad now and then.
      if (d[0] & 0x40) client.SendRaw(rig->Pointer(client, d[3], d[4]));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();
  }
  return 0;
}
