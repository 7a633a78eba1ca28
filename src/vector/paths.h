// The thirteen entries of a vector: its SystemRequest, the six of its UpperDispatch, which the
// protocols bound to it call (the downward path), and the six of its LowerDispatch, which its
// MAC calls (the upward path). Each is reached through a record's entry point and its kind's
// shared handler (vector.cpp), which hand it the record and take DS from targetDS. There is
// one function for each row of interface/entry_kinds.h, of the row's name.
#pragma once

#include <cstdint>

#include "interface/entry_kinds.h"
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
// Each is declared from its row: void Request(platform::Machine& m, const Arrival& a), and so
// on.
#define QUILLOR_VECTOR_PATH(name, frame, table, field) \
  void name(platform::Machine& m, const Arrival& a);
QUILLOR_ENTRY_KINDS(QUILLOR_VECTOR_PATH)
#undef QUILLOR_VECTOR_PATH

}  // namespace paths
}  // namespace quillor::vector
