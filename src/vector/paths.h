// The twelve dispatch entries of a vector: the six of its UpperDispatch, which the protocols
// bound to it call (the downward path), and the six of its LowerDispatch, which its MAC calls
// (the upward path). Each is reached through a record's entry point and its kind's shared
// handler (vector.cpp), which hand it the record and take DS from targetDS.
#pragma once

#include <cstdint>

#include "machine/machine.h"
#include "machine/record.h"
#include "vector/vector_records.h"

namespace quillor::vector {

// How a call reached a vector: the record its entry point named, and the caller's argument
// frame exactly as it was pushed (taken first, as code takes BP). The caller's DS lies on the
// stack below the return address, and DS is the manager's data.
struct Arrival {
  uint16_t index = 0;
  platform::Rec<VectorRecord> record;
  platform::FarPtr frame;
};

// Leaves an entry: the caller's DS popped back, `status` in AX, `argBytes` of arguments
// removed. An entry that hands the caller's frame over to another module's entry instead
// pops the caller's DS back before it does.
void Leave(platform::Machine& m, const Arrival& a, uint16_t status, uint16_t argBytes);

namespace paths {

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
void Request(platform::Machine& m, const Arrival& a);
void TransmitChain(platform::Machine& m, const Arrival& a);
void TransferData(platform::Machine& m, const Arrival& a);
void ReceiveRelease(platform::Machine& m, const Arrival& a);
void IndicationOn(platform::Machine& m, const Arrival& a);
void IndicationOff(platform::Machine& m, const Arrival& a);

// Lower dispatch: the entries the MAC calls, possibly at interrupt time.
//   RequestConfirm, TransmitConfirm    handed over to the client whose module ID they carry.
//   ReceiveLookahead, ReceiveChain     offered to the clients in priority order.
//   Status           to every client, an interrupt status to those that asked for it.
//   IndicationComplete    to the clients given an indication since their last one.
void RequestConfirm(platform::Machine& m, const Arrival& a);
void TransmitConfirm(platform::Machine& m, const Arrival& a);
void ReceiveLookahead(platform::Machine& m, const Arrival& a);
void IndicationComplete(platform::Machine& m, const Arrival& a);
void ReceiveChain(platform::Machine& m, const Arrival& a);
void Status(platform::Machine& m, const Arrival& a);

}  // namespace paths
}  // namespace quillor::vector
