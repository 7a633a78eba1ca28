// Module kinds with a fault planted in each, as a module author plants them one at a time to
// see the bench find them: built with QUILLOR_PLANTED_FAULTS into the module library
// libquillor_test_planted.so (planted.cpp, planted_library.cpp), and built without it into
// the test program, which so holds the same kinds keeping the contract under the same names.
//  * HOARDER, a MAC, keeps the address a Request lends it in param2 (6 bytes) for a
//    multicast list: it copies it into memory of its own while the Request lasts, or, with
//    the fault, keeps the pointer and reads the address through it at its next Request.
//  * LISTENER, a protocol without a fault, asks its MAC for an address of its own (a Request
//    of opcode 20 whose param2 names it) whenever it is given a Status.
//  * STASHER, a protocol, answers a Status leaving its indicate byte 0xFF; with the fault it
//    keeps the pointer to the byte and writes 0 through it in its IndicationComplete.
//  * SILENT, a protocol, turns its indications off in its ReceiveLookahead and on again in
//    its IndicationComplete; with the fault it never turns them on.
//  * REPEATER, a MAC, queues every Request (RequestQueued) and confirms the requests it
//    queued in its interrupt handling; with the fault it confirms each twice.
//  * BRACKETER, a protocol, brackets its ReceiveLookahead with IndicationOff and IndicationOn;
//    with the fault it calls IndicationOn twice.
#pragma once

#include "modules/module_library.h"

namespace planted {

void RegisterPlanted(quillor::modules::ModuleKinds& kinds);

}  // namespace planted
