#include "shell/shell.h"


#include "config/image.h"
#include "driver/caller.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "interface/request.h"
#include "kernel/packets.h"
#include "registry/engine.h"
#include "registry/registry.h"
#include "startup/initialize.h"

namespace quillor::shell {

using driver::Data;
using driver::Enter;
using driver::ManagerData;
using driver::OffsetOf;
using driver::RoutineId;
using interface::Code;
using interface::ManagerRequest;
using interface::Status;
namespace opcode = interface::opcode;

using platform::FarPtr;
using platform::IoctlPacket;
using platform::Machine;
using platform::Rec;
using platform::RequestHeader;

namespace {

// Serves one block. False when the caller cannot access the block itself: then nothing of
// it is read or written. The block's address is kept on the stack across the caller check
// and the operation, which call the platform.
bool ServeBlock(Machine& m, FarPtr block) {
  Enter(m, RoutineId::DispatchRequest);
  m.PushFar(block);
  if (!driver::CallerCanAccess(m, block, ManagerRequest::kSize, true)) {
    (void)m.PopFar();
    return false;
  }
  uint16_t outcome = Code(Status::Success);
  {
    const Rec<ManagerRequest> req{block};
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
  }
  Rec<ManagerRequest>{m.PopFar()}.Set(m, ManagerRequest::status, outcome);
  return true;
}

}  // namespace

uint16_t DispatchRequest(Machine& m, FarPtr request) {
  ServeBlock(m, request);
  return 0;
}

// ES:BX = the packet, DS = the manager's data. The caller's registers are kept on the stack;
// the packet's address is read back from the saved ES and BX before the status is written,
// since the services called meanwhile leave other values in them.
void StrategyRoutine(Machine& m) {
  Enter(m, RoutineId::Strategy);
  driver::SaveRegisters(m);
  const Rec<driver::SavedRegisters> saved{m.StackTop()};
  uint16_t status = platform::packet_status::kUnknownCommand;
  {
    const Rec<RequestHeader> packet{FarPtr{m.cpu().bx, m.cpu().es}};
    switch (packet.Get(m, RequestHeader::command)) {
      case platform::command::kGenericIoctl: {
        const Rec<IoctlPacket> ioctl{packet.ptr};
        if (ioctl.Get(m, IoctlPacket::category) == interface::kIoctlCategory &&
            ioctl.Get(m, IoctlPacket::function) == interface::kIoctlFunction) {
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
  }
  const Rec<RequestHeader> packet{FarPtr{saved.Get(m, driver::SavedRegisters::bx),
                                         saved.Get(m, driver::SavedRegisters::es)}};
  packet.Set(m, RequestHeader::status, status);
  driver::RestoreRegisters(m);
  m.Return(m.cpu().ax, 0);
}

// ManagerEntry(request far, data selector). The data selector must be the manager's own,
// as the loader stored it in the code segment; any other is answered with InvalidParameter
// before DS is loaded or the block looked at.
void ManagerEntryRoutine(Machine& m) {
  Enter(m, RoutineId::ManagerEntry);
  const Rec<ManagerEntryFrame> frame{m.Args()};  // addressed as through BP
  driver::SaveRegisters(m);
  uint16_t result = driver::kInaccessibleBlockResult;
  const uint16_t given = frame.Get(m, ManagerEntryFrame::dataSelector);
  if (given == driver::DataSelectorWord(m)) {
    m.LoadDs(given);
    if (ServeBlock(m, frame.Get(m, ManagerEntryFrame::request))) result = 0;
  }
  driver::RestoreRegisters(m);
  m.Return(result, ManagerEntryFrame::kSize);
}
}  // namespace quillor::shell
