#include "shell/shell.h"

#include "config/image.h"
#include "platform/packets.h"
#include "registry/engine.h"
#include "registry/records.h"
#include "registry/registry.h"
#include "shell/code_layout.h"
#include "shell/data_segment.h"
#include "startup/initialize.h"

namespace quillor::shell {

using platform::Cpu;
using platform::FarPtr;
using platform::IoctlPacket;
using platform::Machine;
using platform::Rec;
using platform::RequestHeader;
using registry::Code;
using registry::Status;

namespace {

// Serves one block. False when the caller cannot access the block itself: then nothing of
// it is read or written.
bool ServeBlock(Machine& m, FarPtr block) {
  Enter(m, RoutineId::DispatchRequest);
  if (!CallerCanAccess(m, block, ManagerRequest::kSize, true)) return false;
  const Rec<ManagerRequest> req{block};
  uint16_t outcome = Code(Status::Success);
  switch (req.Get(m, ManagerRequest::opcode)) {
    case opcode::kGetManagerInfo:
      outcome = config::GetManagerInfo(m, req);
      break;
    case opcode::kRegisterModule:
      outcome = registry::RegisterModule(m, req);
      break;
    case opcode::kBindAndStart:
      outcome = registry::BindAndStart(m, req);
      break;
    case opcode::kGetManagerLinkage:
      req.Set(m, ManagerRequest::pointer1,
              FarPtr{OffsetOf(RoutineId::ManagerEntry), m.cpu().cs});
      req.Set(m, ManagerRequest::word1,
              Data(m).Sub(ManagerData::header).Get(m, platform::DeviceHeader::protDataSelector));
      break;
    case opcode::kReleaseConfigImage:
      outcome = config::ReleaseConfigImage(m, req);
      break;
    case opcode::kGetNextMac:
      outcome = registry::GetNextMac(m, req);
      break;
    default:
      outcome = Code(Status::InvalidFunction);
      break;
  }
  req.Set(m, ManagerRequest::status, outcome);
  return true;
}

}  // namespace

uint16_t DispatchRequest(Machine& m, FarPtr request) {
  ServeBlock(m, request);
  return 0;
}

bool CallerCanAccess(Machine& m, FarPtr p, uint32_t size, bool write) {
  Enter(m, RoutineId::CallerAccess);
  if (p.IsNull() || size > 0x10000) return false;
  // No request names a record of the manager's own: a block or table in its data segment
  // would have the manager overwrite its own state.
  const Rec<ManagerData> data = Data(m);
  if (p.selector ==
      data.Sub(ManagerData::header).Get(m, platform::DeviceHeader::protDataSelector))
    return false;
  if (size == 0) return true;
  const FarPtr devHlp = data.Sub(ManagerData::shell).Get(m, startup::ShellState::devHlp);
  // A size of 0x10000 is passed as 0, as the service takes it.
  return platform::devhlp_call::VerifyAccess(m, devHlp, p, static_cast<uint16_t>(size & 0xFFFF),
                                            write);
}

void StrategyRoutine(Machine& m) {
  Cpu& c = m.cpu();
  const platform::GeneralRegisters saved(c);
  Enter(m, RoutineId::Strategy);
  const Rec<RequestHeader> packet{FarPtr{c.bx, c.es}};
  uint16_t status = platform::packet_status::kUnknownCommand;
  switch (packet.Get(m, RequestHeader::command)) {
    case platform::command::kGenericIoctl: {
      const Rec<IoctlPacket> ioctl{packet.ptr};
      if (ioctl.Get(m, IoctlPacket::category) == kIoctlCategory &&
          ioctl.Get(m, IoctlPacket::function) == kIoctlFunction) {
        status = ServeBlock(m, ioctl.Get(m, IoctlPacket::parameters))
                     ? platform::packet_status::kDone
                     : kInaccessibleBlockPacketStatus;
      }
      break;
    }
    case platform::command::kInit:
      status = startup::Initialize(m, packet.ptr);
      break;
    default:
      break;
  }
  packet.Set(m, RequestHeader::status, status);
  saved.Restore(c);
  m.Return(saved.ax, 0);
}

void ManagerEntryRoutine(Machine& m) {
  Cpu& c = m.cpu();
  const platform::GeneralRegisters saved(c);
  const Rec<ManagerEntryFrame> frame{m.Args()};
  c.ds = frame.Get(m, ManagerEntryFrame::dataSelector);
  Enter(m, RoutineId::ManagerEntry);
  const bool served = ServeBlock(m, frame.Get(m, ManagerEntryFrame::request));
  saved.Restore(c);
  m.Return(served ? 0 : kInaccessibleBlockResult, ManagerEntryFrame::kSize);
}

platform::ModuleImage ManagerImage() {
  platform::ModuleImage image;
  image.name = "QUILLOR$";
  image.code = BuildCodeImage();
  image.data = BuildDataImage();
  image.entries.emplace_back(OffsetOf(RoutineId::Strategy), StrategyRoutine);
  image.entries.emplace_back(OffsetOf(RoutineId::ManagerEntry), ManagerEntryRoutine);
  for (uint16_t i = 0; i < kImportCount; ++i)
    image.imports.emplace_back(static_cast<uint16_t>(OffsetOf(RoutineId::Imports) + 4 * i),
                               std::string(kImportNames[i]));
  return image;
}

}  // namespace quillor::shell
