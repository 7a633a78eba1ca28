#include "startup/initialize.h"

#include "config/image_records.h"
#include "config/loader.h"
#include "config/parser_state.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "kernel/packets.h"
#include "kernel/services.h"
#include "machine/record.h"
#include "report/messages.h"
#include "vector/vector.h"

namespace quillor::startup {

using config::InitState;
using config::kConfigPathSize;
using driver::ManagerData;
using driver::RoutineId;
using platform::FarPtr;
using platform::InitPacket;
using platform::Machine;
using platform::Rec;
namespace message = report::message;

namespace {

constexpr uint8_t kBlank = ' ';
constexpr uint8_t kLineEnd = '\n';

// The 64000-byte arena above the first megabyte. Its address is kept, 0 when
// there is none.
bool AllocateArena(Machine& m) {
  driver::Enter(m, RoutineId::AllocateArena);
  const auto address =
      platform::devhlp_call::AllocPhys(m, driver::DevHlp(m), config::kArenaSize, false);
  driver::Data(m).Sub(ManagerData::image).Set(m, config::ImageState::arenaAddress,
                                              address.value_or(0));
  return address.has_value();
}

// The "/I:" option of the load line into ConfigPath. The line begins with
// the driver's file name; only a blank (0x20) separates, and a NUL or an LF ends the line.
// Everything after the colon is taken, blanks and further options included, up to a NUL
// or an LF (kept, and followed by a terminator), or 260 characters. False for a bad
// option; ConfigPath stays empty when there is no option.
bool ScanLoadLine(Machine& m, FarPtr line) {
  driver::Enter(m, RoutineId::ScanLoadLine);
  const FarPtr path = driver::Data(m).Sub(ManagerData::init).Addr(InitState::configPath);
  m.Write8(path, 0);
  auto ends = [](uint8_t c) { return c == 0 || c == kLineEnd; };

  uint16_t at = 0;
  uint8_t c = m.Read8(line);
  while (c != kBlank && !ends(c)) c = m.Read8(line + ++at);
  if (ends(c)) return true;
  while (c == kBlank) c = m.Read8(line + ++at);
  if (ends(c)) return true;

  if (c != '/') return false;
  c = m.Read8(line + ++at);
  if (c != 'I' && c != 'i') return false;
  if (m.Read8(line + ++at) != ':') return false;

  for (uint16_t copied = 0; copied < kConfigPathSize - 1; ++copied) {
    c = m.Read8(line + ++at);
    m.Write8(path + copied, c);
    if (c == 0) return true;
    if (c == kLineEnd) {
      m.Write8(path + (copied + 1u), 0);
      return true;
    }
  }
  m.Write8(path + (kConfigPathSize - 1u), 0);
  return true;
}

// The platform keeps nothing of a driver that fails: no unit, no code, no data.
uint16_t Fail(Machine& m, Rec<InitPacket> p) {
  p.Set(m, InitPacket::units, 0);
  p.Set(m, InitPacket::dataEnd, 0);
  p.Set(m, InitPacket::codeEnd, 0);
  return platform::packet_status::kGeneralFailure;
}

}  // namespace

uint16_t Initialize(Machine& m, FarPtr packet) {
  driver::Enter(m, RoutineId::Initialize);
  const Rec<InitPacket> p{packet};

  report::ShowMessage(m, message::kSeparator, FarPtr{}, 0);
  report::ShowMessage(m, message::kBanner, FarPtr{}, 0);
  report::ShowMessage(m, message::kSeparator, FarPtr{}, 0);

  driver::KeepDevHlp(m, p.Get(m, InitPacket::devHlp));

  if (!AllocateArena(m)) {
    report::ShowMessage(m, message::kInitializationFailure, FarPtr{}, 0);
    return Fail(m, p);
  }
  if (!ScanLoadLine(m, p.Get(m, InitPacket::loadLine))) {
    report::ShowMessage(m, message::kInvalidOption, FarPtr{}, 0);
    return Fail(m, p);
  }
  // The loader has shown its own messages when it fails.
  const FarPtr configPath = driver::Data(m).Sub(ManagerData::init).Addr(InitState::configPath);
  if (config::LoadConfigFile(m, configPath) != 0) return Fail(m, p);

  vector::InitVectorRecords(m);

  // What follows the initialization routine in the code, and the stub table and everything
  // behind it in the data, is given back.
  p.Set(m, InitPacket::codeEnd, driver::kCodeEnd);
  p.Set(m, InitPacket::dataEnd, driver::kDataEnd);
  return platform::packet_status::kDone;
}

}  // namespace quillor::startup
