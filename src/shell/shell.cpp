#include "shell/shell.h"

#include <utility>

#include "config/image.h"
#include "driver/caller.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "driver/request.h"
#include "platform/packets.h"
#include "registry/engine.h"
#include "registry/registry.h"
#include "startup/initialize.h"
#include "vector/vector.h"

namespace quillor::shell {

using driver::Code;
using driver::Data;
using driver::Enter;
using driver::ManagerData;
using driver::ManagerRequest;
using driver::OffsetOf;
using driver::RoutineId;
using driver::Status;
namespace opcode = driver::opcode;

using platform::Cpu;
using platform::FarPtr;
using platform::IoctlPacket;
using platform::Machine;
using platform::Rec;
using platform::RequestHeader;

namespace {

// Serves one block. False when the caller cannot access the block itself: then nothing of
// it is read or written.
bool ServeBlock(Machine& m, FarPtr block) {
  Enter(m, RoutineId::DispatchRequest);
  if (!driver::CallerCanAccess(m, block, ManagerRequest::kSize, true)) return false;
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
      req.Set(m, ManagerRequest::word1, driver::OwnDataSelector(m));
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

void StrategyRoutine(Machine& m) {
  Cpu& c = m.cpu();
  const platform::GeneralRegisters saved(c);
  Enter(m, RoutineId::Strategy);
  const Rec<RequestHeader> packet{FarPtr{c.bx, c.es}};
  uint16_t status = platform::packet_status::kUnknownCommand;
  switch (packet.Get(m, RequestHeader::command)) {
    case platform::command::kGenericIoctl: {
      const Rec<IoctlPacket> ioctl{packet.ptr};
      if (ioctl.Get(m, IoctlPacket::category) == driver::kIoctlCategory &&
          ioctl.Get(m, IoctlPacket::function) == driver::kIoctlFunction) {
        status = ServeBlock(m, ioctl.Get(m, IoctlPacket::parameters))
                     ? platform::packet_status::kDone
                     : driver::kInaccessibleBlockPacketStatus;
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
  m.Return(served ? 0 : driver::kInaccessibleBlockResult, ManagerEntryFrame::kSize);
}

platform::ModuleImage ManagerImage() {
  platform::ModuleImage image;
  image.name = driver::kDeviceName;
  image.code = driver::BuildCodeImage();
  image.data = driver::BuildDataImage();
  image.entries.emplace_back(OffsetOf(RoutineId::Strategy), StrategyRoutine);
  image.entries.emplace_back(OffsetOf(RoutineId::ManagerEntry), ManagerEntryRoutine);
  for (auto& entry : vector::Entries()) image.entries.push_back(std::move(entry));
  for (uint16_t i = 0; i < driver::kImportCount; ++i)
    image.imports.emplace_back(static_cast<uint16_t>(OffsetOf(RoutineId::Imports) + 4 * i),
                               std::string(platform::kDosCallNames[i]));
  return image;
}

}  // namespace quillor::shell
