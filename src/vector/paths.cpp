// The entries of a vector: its SystemRequest, those of its UpperDispatch, which the
// protocols bound to it call (the downward path), and those of its LowerDispatch, which its
// MAC calls (the upward path). Each is reached through a record's entry point and its kind's
// shared handler (both at the end of this file), which hand it the record and take DS from
// targetDS. There is one function for each row of interface/entry_kinds.h, of the row's name.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "driver/code_segment.h"
#include "interface/entry_kinds.h"
#include "interface/frames.h"
#include "interface/records.h"
#include "machine/machine.h"
#include "machine/record.h"
#include "vector/vector.h"
#include "vector/vector_records.h"

namespace quillor::vector {

using interface::Code;
using interface::EntryKind;
using interface::IndicationCompleteFrame;
using interface::IndicationFrame;
using interface::LowerDispatch;
using interface::ModuleCharacteristics;
using interface::ReceiveChainFrame;
using interface::ReceiveLookaheadFrame;
using interface::RequestConfirmFrame;
using interface::RequestFrame;
using interface::ServiceCharacteristics;
using interface::ServiceStatus;
using interface::StatusFrame;
using interface::SystemRequestFrame;
using interface::TransmitConfirmFrame;
using interface::UpperDispatch;
using interface::kEntryKinds;
using interface::kVectorCount;
using platform::Cpu;
using platform::FarPtr;
using platform::Field;
using platform::Machine;
using platform::Rec;

// How a call reached a vector: the record its entry point named, and the caller's argument
// frame exactly as it was pushed (taken first, as code takes BP). The caller's DS lies on the
// stack below the return address, and DS is the manager's data.
struct Arrival {
  uint16_t index = 0;
  Rec<VectorRecord> record;
  FarPtr frame;
};

// Leaves an entry: the caller's DS popped back, `status` in AX, `argBytes` of arguments
// removed. An entry that hands the caller's frame over to another module's entry instead
// pops the caller's DS back before it does.
void Leave(Machine& m, const Arrival&, uint16_t status, uint16_t argBytes) {
  m.PopSegment(platform::SegmentName::Ds);
  m.Return(status, argBytes);
}

namespace paths {

// SystemRequest: Bind is VectorBind (vector.h) with param1 as the caller and param2 as the
// answer location; every other opcode is InvalidFunction. param3 is not read.
//
// Upper dispatch: the entries protocols call. What the vector does not answer itself it
// passes on to the MAC's entry of the same kind by hand-over, with targetDS replaced by the
// MAC's data segment; the MAC's status returns straight to the protocol.
//   Request          RequestInterrupt marks the requester; SetPacketFilter keeps the
//                    requester's filter and gives the MAC the merged one in a call of the
//                    vector's own; ResetMac clears the indication-off count; OpenAdapter is
//                    answered here when the MAC does not offer it or is open.
//   TransmitChain, TransferData, ReceiveRelease    passed on.
//   IndicationOn, IndicationOff    the count lowered or raised with interrupts disabled,
//                    passed on when it reaches 0 or 1; interrupts stay disabled.
//
// Lower dispatch: the entries the MAC calls, possibly at interrupt time.
//   RequestConfirm, TransmitConfirm    handed over to the client whose module ID they carry.
//   ReceiveLookahead, ReceiveChain     offered to the clients in priority order.
//   Status           to every client, an interrupt status to those that asked for it.
//   IndicationComplete    to the clients given an indication since their last one.
//
// Each is declared from its row: void Request(Machine& m, const Arrival& a), and so
// on.
#define QUILLOR_VECTOR_PATH(name, frame, table, field) \
  void name(Machine& m, const Arrival& a);
QUILLOR_ENTRY_KINDS(QUILLOR_VECTOR_PATH)
#undef QUILLOR_VECTOR_PATH

namespace {

constexpr uint16_t kSuccess = Code(interface::Status::Success);
constexpr uint16_t kRequestQueued = Code(interface::Status::RequestQueued);
constexpr uint16_t kFrameNotRecognized = Code(interface::Status::FrameNotRecognized);
constexpr uint16_t kForwardFrame = Code(interface::Status::ForwardFrame);
constexpr uint16_t kInvalidParameter = Code(interface::Status::InvalidParameter);
constexpr uint16_t kNotSupported = Code(interface::Status::NotSupported);
constexpr uint16_t kGeneralFailure = Code(interface::Status::GeneralFailure);

// targetDS lies first in every frame.
constexpr uint16_t kTargetDs = IndicationFrame::targetDS.offset;
// What a private indicate byte holds before each call to a client.
constexpr uint8_t kIndicationsOn = 0xFF;

// Passes the caller's call on to the MAC's entry of the same kind: targetDS becomes the MAC's
// data segment, the caller's DS comes back, and the MAC's entry takes over the caller's
// frame, removes the arguments and returns straight to the caller with its own status.
void PassOn(Machine& m, const Arrival& a, Field<FarPtr> kind) {
  const Rec<UpperDispatch> mac{a.record.Get(m, VectorRecord::macUpperDispatch)};
  const FarPtr entry = mac.Get(m, kind);
  m.Write16(a.frame + kTargetDs, a.record.Get(m, VectorRecord::macDataSegment));
  m.PopSegment(platform::SegmentName::Ds);
  m.HandOver(entry);
}

// The same for a call up to a client, at the client's entry of the kind.
void HandToClient(Machine& m, const Arrival& a, Rec<VectorClient> client, Field<FarPtr> kind) {
  const Rec<LowerDispatch> up{client.Get(m, VectorClient::lowerDispatch)};
  const FarPtr entry = up.Get(m, kind);
  m.Write16(a.frame + kTargetDs, client.Get(m, VectorClient::dataSegment));
  m.PopSegment(platform::SegmentName::Ds);
  m.HandOver(entry);
}

// The first client, from entry 0 up, whose module ID is `id`.
[[nodiscard]] std::optional<Rec<VectorClient>> ClientWithId(Machine& m, const Arrival& a,
                                                            uint16_t id) {
  const uint16_t count = a.record.Get(m, VectorRecord::clientCount);
  for (uint16_t k = 0; k < count; ++k) {
    const Rec<VectorClient> c = Client(a.record, k);
    if (c.Get(m, VectorClient::moduleId) == id) return c;
  }
  return std::nullopt;
}

// The private indicate byte lives in the frame of the current call: a word taken from the
// stack below the caller's frame, as SUB SP,2 takes it, and given back before the entry
// leaves. A fan-out interrupted by another indication of the same MAC keeps its own byte;
// whatever an interrupt pushes lies below it.
[[nodiscard]] FarPtr TakeIndicateByte(Machine& m) {
  Cpu& c = m.cpu();
  c.sp = static_cast<uint16_t>(c.sp - 2);
  return FarPtr{c.sp, c.ss};
}
void GiveBackIndicateByte(Machine& m) {
  Cpu& c = m.cpu();
  c.sp = static_cast<uint16_t>(c.sp + 2);
}

// After a call to a client: a 0 left in the private byte is one more indication-off
// request, counted in one indivisible step.
void CountIndicateByte(Machine& m, const Arrival& a, FarPtr own) {
  if (m.Read8(own) == 0) m.Increment16(a.record.Addr(VectorRecord::indicationOffCount));
}

// At the end of a fan-out the MAC is told to keep indications off, through its own byte,
// while any indication-off request is outstanding. The MAC's byte is never read.
void ClearMacIndicateWhileOff(Machine& m, const Arrival& a, FarPtr indicateArg) {
  if (a.record.Get(m, VectorRecord::indicationOffCount) != 0) m.Write8(m.ReadFar(indicateArg), 0);
}

// ---- Request ---------------------------------------------------------------------------

// RequestInterrupt: the requester, looked for from the last entry down, is marked with one
// byte store and the request goes on to the MAC; a module that is no client is refused.
void RequestInterrupt(Machine& m, const Arrival& a, Rec<RequestFrame> frame) {
  const uint16_t id = frame.Get(m, RequestFrame::protocolId);
  for (uint16_t k = a.record.Get(m, VectorRecord::clientCount); k > 0; --k) {
    const Rec<VectorClient> c = Client(a.record, static_cast<uint16_t>(k - 1));
    if (c.Get(m, VectorClient::moduleId) != id) continue;
    c.Set(m, VectorClient::interruptRequested, 1);
    return PassOn(m, a, UpperDispatch::Request);
  }
  Leave(m, a, kInvalidParameter, RequestFrame::kSize);
}

// SetPacketFilter: the requester keeps the filter it asks for, and the MAC is given the OR
// of every client's filter with a null param2, in a call of the vector's own. A refusal
// other than RequestQueued leaves the requester with filter 0. Each filter is written in
// one 16-bit store, since the upward path reads them at interrupt time.
void SetPacketFilter(Machine& m, const Arrival& a, Rec<RequestFrame> frame) {
  const uint16_t id = frame.Get(m, RequestFrame::protocolId);
  const uint16_t requested = frame.Get(m, RequestFrame::param1);
  const uint16_t count = a.record.Get(m, VectorRecord::clientCount);
  uint16_t combined = requested;
  bool requesterFound = false;
  for (uint16_t k = count; k > 0; --k) {
    const Rec<VectorClient> c = Client(a.record, static_cast<uint16_t>(k - 1));
    if (c.Get(m, VectorClient::moduleId) == id) {
      c.Set(m, VectorClient::packetFilter, requested);
      requesterFound = true;
    } else {
      combined = static_cast<uint16_t>(combined | c.Get(m, VectorClient::packetFilter));
    }
  }

  const Rec<UpperDispatch> mac{a.record.Get(m, VectorRecord::macUpperDispatch)};
  const FarPtr entry = mac.Get(m, UpperDispatch::Request);
  const uint16_t handle = frame.Get(m, RequestFrame::requestHandle);
  const uint16_t macDs = a.record.Get(m, VectorRecord::macDataSegment);
  const uint16_t status = m.Call(entry, id, handle, combined, FarPtr{},
                                 interface::request::kSetPacketFilter, macDs);

  if (requesterFound && status != kSuccess && status != kRequestQueued) {
    for (uint16_t k = count; k > 0; --k) {
      const Rec<VectorClient> c = Client(a.record, static_cast<uint16_t>(k - 1));
      if (c.Get(m, VectorClient::moduleId) == id) c.Set(m, VectorClient::packetFilter, 0);
    }
  }
  Leave(m, a, status, RequestFrame::kSize);
}

// OpenAdapter: refused for a MAC that does not offer it, answered here for a MAC that
// reports itself open, passed on otherwise. Both words are read from the MAC's own service
// tables, found through the owner of the MAC's upper dispatch table.
void OpenAdapter(Machine& m, const Arrival& a) {
  const Rec<UpperDispatch> macUpper{a.record.Get(m, VectorRecord::macUpperDispatch)};
  const Rec<ModuleCharacteristics> mac{macUpper.Get(m, UpperDispatch::owner)};
  const Rec<ServiceCharacteristics> service{
      mac.Get(m, ModuleCharacteristics::serviceCharacteristics)};
  if ((service.Get(m, ServiceCharacteristics::serviceFlags) &
       ServiceCharacteristics::kOffersOpenAdapter) == 0)
    return Leave(m, a, kNotSupported, RequestFrame::kSize);
  const Rec<ServiceStatus> status{mac.Get(m, ModuleCharacteristics::serviceStatus)};
  if ((status.Get(m, ServiceStatus::macStatus) & ServiceStatus::kOpen) != 0)
    return Leave(m, a, kSuccess, RequestFrame::kSize);
  PassOn(m, a, UpperDispatch::Request);
}

// ---- the fan-out of an indication ----------------------------------------------------------

// Which clients a fan-out calls, and what it answers the MAC.
enum class FanOutRule : uint8_t {
  // A received frame (ReceiveLookahead, ReceiveChain) is offered to the clients with a
  // packet filter until one answers other than FrameNotRecognized or ForwardFrame; the
  // answer is the last offered client's, GeneralFailure when none was offered it.
  UntilTaken,
  // A status goes to every client, whatever its filter; the answer is the status of the
  // client in the last position when that client was called, else Success.
  Everyone,
  // An interrupt status goes only to the clients that asked for it, each request taken and
  // cleared in one exchange when the client's turn comes; answered as Everyone.
  InterruptRequested,
};

// Whether the fan-out calls client c.
[[nodiscard]] bool Called(Machine& m, Rec<VectorClient> c, FanOutRule rule) {
  switch (rule) {
    case FanOutRule::UntilTaken: return c.Get(m, VectorClient::packetFilter) != 0;
    case FanOutRule::Everyone: return true;
    case FanOutRule::InterruptRequested:
      return m.Exchange8(c.Addr(VectorClient::interruptRequested), 0) != 0;
  }
  return false;
}

// The fan-out of an indication from the MAC to its clients, one algorithm for
// ReceiveLookahead, ReceiveChain and Status; the caller has read the MAC's arguments from
// its frame once, and `call` makes the call to one client with them: its entry, the private
// byte and its data segment. In order:
//   1. a private indicate byte is taken below the MAC's frame;
//   2. each client in table order that the rule calls: the byte is set to 0xFF, the
//      client's entry of the kind and its data segment are read, the client is called; it
//      is marked for IndicationComplete, a 0 it left in the byte is one more indication-off
//      request, and its answer is kept as the rule says;
//   3. the MAC is told through its own byte to keep indications off while any request for
//      that is outstanding;
//   4. the private byte is given back and the entry leaves with the answer.
template <typename Frame, typename CallClient>
void FanOut(Machine& m, const Arrival& a, Rec<Frame> frame, Field<FarPtr> kind, FanOutRule rule,
            CallClient call) {
  const FarPtr own = TakeIndicateByte(m);
  uint16_t result = rule == FanOutRule::UntilTaken ? kGeneralFailure : kSuccess;
  const uint16_t count = a.record.Get(m, VectorRecord::clientCount);
  for (uint16_t k = 0; k < count; ++k) {
    const Rec<VectorClient> c = Client(a.record, k);
    if (!Called(m, c, rule)) continue;
    m.Write8(own, kIndicationsOn);
    const Rec<LowerDispatch> up{c.Get(m, VectorClient::lowerDispatch)};
    const FarPtr entry = up.Get(m, kind);
    const uint16_t ds = c.Get(m, VectorClient::dataSegment);
    const uint16_t status = call(entry, own, ds);
    c.Set(m, VectorClient::indicated, 1);
    CountIndicateByte(m, a, own);
    if (rule == FanOutRule::UntilTaken) {
      result = status;
      if (status != kFrameNotRecognized && status != kForwardFrame) break;
    } else if (k + 1 == count) {
      result = status;
    }
  }
  ClearMacIndicateWhileOff(m, a, frame.Addr(Frame::indicate));
  GiveBackIndicateByte(m);
  Leave(m, a, result, Frame::kSize);
}

}  // namespace

// ---- SystemRequest -------------------------------------------------------------------------

void SystemRequest(Machine& m, const Arrival& a) {
  const Rec<SystemRequestFrame> frame{a.frame};
  const uint16_t opcode = frame.Get(m, SystemRequestFrame::opcode);
  uint16_t status = Code(interface::Status::InvalidFunction);
  if (opcode == interface::system_request::kBind) {
    // The caller, then the answer location: one read after the other, in this order on
    // every compiler, as the steps of a run must be.
    const platform::FarPtr caller = frame.Get(m, SystemRequestFrame::param1);
    const platform::FarPtr answer = frame.Get(m, SystemRequestFrame::param2);
    status = VectorBind(m, caller, a.record, answer);
  }
  Leave(m, a, status, SystemRequestFrame::kSize);
}

// ---- upper dispatch: the downward path ----------------------------------------------------

void Request(Machine& m, const Arrival& a) {
  namespace op = interface::request;
  const Rec<RequestFrame> frame{a.frame};
  switch (frame.Get(m, RequestFrame::opcode)) {
    case op::kRequestInterrupt: return RequestInterrupt(m, a, frame);
    case op::kSetPacketFilter: return SetPacketFilter(m, a, frame);
    case op::kResetMac:
      // One store: the upward path may raise the count at any time.
      a.record.Set(m, VectorRecord::indicationOffCount, 0);
      return PassOn(m, a, UpperDispatch::Request);
    case op::kOpenAdapter: return OpenAdapter(m, a);
    default: return PassOn(m, a, UpperDispatch::Request);
  }
}

void TransmitChain(Machine& m, const Arrival& a) { PassOn(m, a, UpperDispatch::TransmitChain); }
void TransferData(Machine& m, const Arrival& a) { PassOn(m, a, UpperDispatch::TransferData); }
void ReceiveRelease(Machine& m, const Arrival& a) { PassOn(m, a, UpperDispatch::ReceiveRelease); }

// The count changes with interrupts disabled, and they stay disabled: the protocol gets
// control back, or the MAC's entry is entered, with the flag clear.
void IndicationOn(Machine& m, const Arrival& a) {
  m.Cli();
  if (m.Decrement16(a.record.Addr(VectorRecord::indicationOffCount)) == 0)
    return PassOn(m, a, UpperDispatch::IndicationOn);
  Leave(m, a, kSuccess, IndicationFrame::kSize);
}

void IndicationOff(Machine& m, const Arrival& a) {
  m.Cli();
  if (m.Increment16(a.record.Addr(VectorRecord::indicationOffCount)) == 1)
    return PassOn(m, a, UpperDispatch::IndicationOff);
  Leave(m, a, kSuccess, IndicationFrame::kSize);
}

// ---- lower dispatch: the upward path -------------------------------------------------------

// A confirmation goes to the client whose module ID it carries, handed over; a failed
// SetPacketFilter leaves that client with filter 0 first.
void RequestConfirm(Machine& m, const Arrival& a) {
  const Rec<RequestConfirmFrame> frame{a.frame};
  const auto client = ClientWithId(m, a, frame.Get(m, RequestConfirmFrame::protocolId));
  if (!client) return Leave(m, a, kInvalidParameter, RequestConfirmFrame::kSize);
  if (frame.Get(m, RequestConfirmFrame::opcode) == interface::request::kSetPacketFilter &&
      frame.Get(m, RequestConfirmFrame::status) != kSuccess)
    client->Set(m, VectorClient::packetFilter, 0);
  HandToClient(m, a, *client, LowerDispatch::RequestConfirm);
}

void TransmitConfirm(Machine& m, const Arrival& a) {
  const Rec<TransmitConfirmFrame> frame{a.frame};
  const auto client = ClientWithId(m, a, frame.Get(m, TransmitConfirmFrame::protocolId));
  if (!client) return Leave(m, a, kInvalidParameter, TransmitConfirmFrame::kSize);
  HandToClient(m, a, *client, LowerDispatch::TransmitConfirm);
}

// A received frame, offered to the clients with a filter until one takes it (FanOutRule).
void ReceiveLookahead(Machine& m, const Arrival& a) {
  using F = ReceiveLookaheadFrame;
  const Rec<F> frame{a.frame};
  const uint16_t macId = frame.Get(m, F::macId);
  const uint16_t frameSize = frame.Get(m, F::frameSize);
  const uint16_t bytesAvailable = frame.Get(m, F::bytesAvailable);
  const FarPtr buffer = frame.Get(m, F::buffer);
  FanOut(m, a, frame, LowerDispatch::ReceiveLookahead, FanOutRule::UntilTaken,
         [&](FarPtr entry, FarPtr own, uint16_t ds) {
           return m.Call(entry, macId, frameSize, bytesAvailable, buffer, own, ds);
         });
}

void ReceiveChain(Machine& m, const Arrival& a) {
  using F = ReceiveChainFrame;
  const Rec<F> frame{a.frame};
  const uint16_t macId = frame.Get(m, F::macId);
  const uint16_t frameSize = frame.Get(m, F::frameSize);
  const uint16_t handle = frame.Get(m, F::requestHandle);
  const FarPtr descriptor = frame.Get(m, F::bufferDescriptor);
  FanOut(m, a, frame, LowerDispatch::ReceiveChain, FanOutRule::UntilTaken,
         [&](FarPtr entry, FarPtr own, uint16_t ds) {
           return m.Call(entry, macId, frameSize, handle, descriptor, own, ds);
         });
}

// A status to every client, an interrupt status to those that asked for it (FanOutRule).
void Status(Machine& m, const Arrival& a) {
  using F = StatusFrame;
  const Rec<F> frame{a.frame};
  const uint16_t macId = frame.Get(m, F::macId);
  const uint16_t param1 = frame.Get(m, F::param1);
  const uint16_t opcode = frame.Get(m, F::opcode);
  const FanOutRule rule = opcode == interface::status_indication::kInterruptStatus
                              ? FanOutRule::InterruptRequested
                              : FanOutRule::Everyone;
  FanOut(m, a, frame, LowerDispatch::Status, rule, [&](FarPtr entry, FarPtr own, uint16_t ds) {
    return m.Call(entry, macId, param1, own, opcode, ds);
  });
}

// Every client given an indication, or asking for an interrupt status, since its last
// IndicationComplete: both flags are taken and cleared in one exchange. The running smallest
// of Success and the clients' answers is returned, which is Success.
void IndicationComplete(Machine& m, const Arrival& a) {
  using F = IndicationCompleteFrame;
  const uint16_t macId = Rec<F>{a.frame}.Get(m, F::macId);
  uint16_t result = kSuccess;
  const uint16_t count = a.record.Get(m, VectorRecord::clientCount);
  for (uint16_t k = 0; k < count; ++k) {
    const Rec<VectorClient> c = Client(a.record, k);
    if (m.Exchange16(c.Addr(VectorClient::flagsWord), 0) == 0) continue;
    const Rec<LowerDispatch> up{c.Get(m, VectorClient::lowerDispatch)};
    const FarPtr entry = up.Get(m, LowerDispatch::IndicationComplete);
    const uint16_t ds = c.Get(m, VectorClient::dataSegment);
    const uint16_t status = m.Call(entry, macId, ds);
    result = std::min(result, status);
  }
  Leave(m, a, result, F::kSize);
}

}  // namespace paths

namespace {

// The shared handler of one entry kind: the entry point has named the record in AX. The
// vector takes targetDS, the manager's data segment, as its own and continues in the entry
// of its kind, which leaves with the caller's DS given back.
void SharedHandler(Machine& m, EntryKind kind) {
  const uint16_t index = m.cpu().ax;
  const FarPtr frame = m.Args();
  // The caller's DS is kept on the stack; targetDS lies first in every frame.
  m.PushSegment(platform::SegmentName::Ds);
  m.LoadDs(m.Read16(frame + SystemRequestFrame::targetDS.offset));
  const Arrival a{index, Record(m, index), frame};
  // The entry of each kind is the function of its name (above).
  switch (kind) {
#define QUILLOR_VECTOR_PATH(name, frame, table, field) \
  case EntryKind::name: return paths::name(m, a);
    QUILLOR_ENTRY_KINDS(QUILLOR_VECTOR_PATH)
#undef QUILLOR_VECTOR_PATH
    case EntryKind::kCount: break;
  }
}

// A per-record entry point: it names its record in AX, which no entry takes as an argument,
// and jumps to its kind's shared handler; the caller's frame stays as it was pushed.
void EntryPoint(Machine& m, EntryKind kind, uint16_t record) {
  m.cpu().ax = record;
  m.HandOver(FarPtr{driver::HandlerOffset(kind), m.cpu().cs});
}

}  // namespace

std::vector<std::pair<uint16_t, platform::Routine>> Entries() {
  std::vector<std::pair<uint16_t, platform::Routine>> out;
  out.reserve(kEntryKinds * (kVectorCount + 1));
  for (uint16_t k = 0; k < kEntryKinds; ++k) {
    const auto kind = static_cast<EntryKind>(k);
    out.emplace_back(driver::HandlerOffset(kind), [kind](Machine& m) { SharedHandler(m, kind); });
    for (uint16_t v = 0; v < kVectorCount; ++v)
      out.emplace_back(driver::StubOffset(kind, v),
                       [kind, v](Machine& m) { EntryPoint(m, kind, v); });
  }
  return out;
}

}  // namespace quillor::vector
