#include "vector/paths.h"

#include "registry/records.h"

namespace quillor::vector {

using platform::Machine;
using registry::ArgumentBytes;
using registry::Code;
using registry::EntryKind;

void Leave(Machine& m, const Arrival& a, uint16_t status, uint16_t argBytes) {
  m.cpu().ds = a.callerDs;
  m.Return(status, argBytes);
}

namespace paths {
namespace {

// A vector passes no call on through these entries: each answers GeneralFailure and removes
// its caller's arguments.
void Refuse(Machine& m, const Arrival& a, EntryKind kind) {
  Leave(m, a, Code(registry::Status::GeneralFailure), ArgumentBytes(kind));
}

}  // namespace

void Request(Machine& m, const Arrival& a) { Refuse(m, a, EntryKind::Request); }
void TransmitChain(Machine& m, const Arrival& a) { Refuse(m, a, EntryKind::TransmitChain); }
void TransferData(Machine& m, const Arrival& a) { Refuse(m, a, EntryKind::TransferData); }
void ReceiveRelease(Machine& m, const Arrival& a) { Refuse(m, a, EntryKind::ReceiveRelease); }
void IndicationOn(Machine& m, const Arrival& a) { Refuse(m, a, EntryKind::IndicationOn); }
void IndicationOff(Machine& m, const Arrival& a) { Refuse(m, a, EntryKind::IndicationOff); }

void RequestConfirm(Machine& m, const Arrival& a) { Refuse(m, a, EntryKind::RequestConfirm); }
void TransmitConfirm(Machine& m, const Arrival& a) { Refuse(m, a, EntryKind::TransmitConfirm); }
void ReceiveLookahead(Machine& m, const Arrival& a) { Refuse(m, a, EntryKind::ReceiveLookahead); }
void IndicationComplete(Machine& m, const Arrival& a) {
  Refuse(m, a, EntryKind::IndicationComplete);
}
void ReceiveChain(Machine& m, const Arrival& a) { Refuse(m, a, EntryKind::ReceiveChain); }
void Status(Machine& m, const Arrival& a) { Refuse(m, a, EntryKind::Status); }

}  // namespace paths
}  // namespace quillor::vector
