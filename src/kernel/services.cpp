/*
 * Wraps the services in plain C++ calls and turns service names into enum values and back. The two
 * kinds of call pass arguments differently: a DevHlp call loads registers, puts its function
 * number in DL, makes a far call and reads carry for failure, while a Dos call hands its arguments
 * to CallService with the frame type that lays them out on the stack. Results of DevHlp calls come
 * back in the machine's one shared set of registers, so each wrapper reads them right after its
 * call.
 */
#include "kernel/services.h"

#include <cctype>

namespace quillor::platform {

// The cases are generated from the rows of QUILLOR_SERVICES, so a new row gets its name here with
// no edit. kCount, or a number outside the enum, falls through to "?". The pointer is to a string
// literal and needs no freeing.
const char* ServiceName(Service s) {
  switch (s) {
#define QUILLOR_SERVICE_NAME(name) \
  case Service::name:              \
    return #name;
    QUILLOR_SERVICES(QUILLOR_SERVICE_NAME)
#undef QUILLOR_SERVICE_NAME
    case Service::kCount:
      break;
  }
  return "?";
}

// The loop stops before kCount, so "?" can never be matched. An empty or unknown name gives
// nullopt.
std::optional<Service> ServiceNamed(std::string_view name) {
  for (std::size_t i = 0; i < kServiceCount; ++i) {
    const std::string_view candidate = ServiceName(static_cast<Service>(i));
    // Equal sizes are what let the loop below index both strings with the same k.
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(candidate[k])) ==
             std::tolower(static_cast<unsigned char>(name[k]));
    if (same) return static_cast<Service>(i);
  }
  return std::nullopt;
}

// Unlike ServiceNamed, this compares exactly: "DOSOPEN" is found, "DosOpen" is not. The index in
// kDosCallNames is the DosCall value because both come from the same rows.
std::optional<DosCall> DosCallNamed(std::string_view importName) {
  for (std::size_t i = 0; i < kDosCallCount; ++i)
    if (kDosCallNames[i] == importName) return static_cast<DosCall>(i);
  return std::nullopt;
}

namespace devhlp_call {
namespace {
// Every register the service reads must be set before this, and the results must be read before
// the next call overwrites them.
void Call(Machine& m, FarPtr devHlp) { m.CallFar(devHlp, m.cpu().sp); }

// A 32-bit value (size or physical address) goes in AX:BX, high word in AX.
void SetAxBx(Cpu& c, uint32_t v) {
  // For example, 0x00012345 gives AX = 0x0001 and BX = 0x2345.
  c.ax = static_cast<uint16_t>(v >> 16);
  c.bx = static_cast<uint16_t>(v & 0xFFFF);
}

// The two mapping services: address in AX:BX, length in CX, DH = 1 (data, read and write).
bool Map(Machine& m, FarPtr devHlp, uint8_t function, uint32_t address, uint16_t length) {
  Cpu& c = m.cpu();
  SetAxBx(c, address);
  c.cx = length;
  c.SetDh(1);
  c.SetDl(function);
  Call(m, devHlp);
  // Only success is reported here. The address stays in the registers for the caller, since the
  // two services return it in different ones.
  return !c.carry;
}
}  // namespace

std::optional<uint32_t> AllocPhys(Machine& m, FarPtr devHlp, uint32_t size, bool below) {
  Cpu& c = m.cpu();
  SetAxBx(c, size);
  c.SetDh(below ? 1 : 0);
  c.SetDl(devhlp::kAllocPhys);
  Call(m, devHlp);
  if (c.carry) return std::nullopt;
  // AX is widened before the shift; as a plain 16-bit value it would be promoted to a signed int,
  // which a high word of 0x8000 or more would overflow.
  return (uint32_t{c.ax} << 16) | c.bx;
}

bool FreePhys(Machine& m, FarPtr devHlp, uint32_t address) {
  Cpu& c = m.cpu();
  SetAxBx(c, address);
  c.SetDl(devhlp::kFreePhys);
  Call(m, devHlp);
  return !c.carry;
}

std::optional<FarPtr> PhysToVirt(Machine& m, FarPtr devHlp, uint32_t address,
                                 uint16_t length) {
  if (!Map(m, devHlp, devhlp::kPhysToVirt, address, length)) return std::nullopt;
  // PhysToVirt answers in ES:DI, whereas PhysToUVirt answers in ES:BX.
  return FarPtr{m.cpu().di, m.cpu().es};
}

// Takes no address or length: the function number in DL is the only register set.
bool UnPhysToVirt(Machine& m, FarPtr devHlp) {
  m.cpu().SetDl(devhlp::kUnPhysToVirt);
  Call(m, devHlp);
  return !m.cpu().carry;
}

std::optional<FarPtr> PhysToUVirt(Machine& m, FarPtr devHlp, uint32_t address,
                                  uint16_t length) {
  if (!Map(m, devHlp, devhlp::kPhysToUVirt, address, length)) return std::nullopt;
  return FarPtr{m.cpu().bx, m.cpu().es};
}

bool VerifyAccess(Machine& m, FarPtr devHlp, FarPtr ptr, uint16_t size, bool write) {
  Cpu& c = m.cpu();
  // The pointer goes in AX:DI, selector in AX, and DH picks the access to test: 1 for write, 0 for
  // read only.
  c.ax = ptr.selector;
  c.di = ptr.offset;
  c.cx = size;
  c.SetDh(write ? 1 : 0);
  c.SetDl(devhlp::kVerifyAccess);
  Call(m, devHlp);
  return !c.carry;
}
}  // namespace devhlp_call

// ---- calls as a program or driver makes them -----------------------------------------------

namespace dos {
// The arguments must stay in the order of the frame. DWord marks the two 32-bit ones, size and
// reserved; the plain integers are single words.
uint16_t Open(Machine& m, const DosImports& i, FarPtr name, FarPtr handleOut,
              FarPtr actionOut, uint32_t size, uint16_t attribute, uint16_t flags,
              uint16_t mode, uint32_t reserved) {
  return CallService<DosOpenFrame>(m, i[DosCall::Open], name, handleOut, actionOut, DWord{size},
                                   attribute, flags, mode, DWord{reserved});
}
uint16_t Read(Machine& m, const DosImports& i, uint16_t handle, FarPtr buffer,
              uint16_t length, FarPtr countOut) {
  return CallService<DosTransferFrame>(m, i[DosCall::Read], handle, buffer, length, countOut);
}
uint16_t Write(Machine& m, const DosImports& i, uint16_t handle, FarPtr buffer,
               uint16_t length, FarPtr countOut) {
  // Read and Write share one frame type, so only the import entry tells the two calls apart.
  return CallService<DosTransferFrame>(m, i[DosCall::Write], handle, buffer, length, countOut);
}
uint16_t Close(Machine& m, const DosImports& i, uint16_t handle) {
  return CallService<DosCloseFrame>(m, i[DosCall::Close], handle);
}
uint16_t DevIOCtl(Machine& m, const DosImports& i, FarPtr data, FarPtr parameters,
                  uint16_t function, uint16_t category, uint16_t handle) {
  return CallService<DosDevIOCtlFrame>(m, i[DosCall::DevIOCtl], data, parameters, function,
                                       category, handle);
}
uint16_t GetMessage(Machine& m, const DosImports& i, FarPtr insertionTable,
                    uint16_t insertionCount, FarPtr buffer, uint16_t bufferSize,
                    uint16_t messageNumber, FarPtr fileName, FarPtr lengthOut) {
  return CallService<DosGetMessageFrame>(m, i[DosCall::GetMessage], insertionTable,
                                         insertionCount, buffer, bufferSize, messageNumber,
                                         fileName, lengthOut);
}
uint16_t PutMessage(Machine& m, const DosImports& i, uint16_t handle, uint16_t length,
                    FarPtr text) {
  return CallService<DosPutMessageFrame>(m, i[DosCall::PutMessage], handle, length, text);
}
uint16_t ChgFilePtr(Machine& m, const DosImports& i, uint16_t handle, uint32_t distance,
                    uint16_t method, FarPtr positionOut) {
  // The distance travels as an unsigned 32-bit value, so a backward move is passed in two's
  // complement: -4 is 0xFFFFFFFC.
  return CallService<DosChgFilePtrFrame>(m, i[DosCall::ChgFilePtr], handle, DWord{distance},
                                         method, positionOut);
}
}  // namespace dos

}  // namespace quillor::platform
