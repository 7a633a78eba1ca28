// The calling interface of the platform's kernel services, as code running on the machine
// sees it: which services there are, their function and error numbers, the open flags and
// modes, the Dos services a module imports by name, and the calls as a driver or program
// makes them (registers or stack set up, far call, result tested).
//
// Driver code and the code of loaded modules include this and the machine; only the code
// that loads modules or runs the platform itself needs the kernel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel/service_frames.h"
#include "machine/machine.h"
#include "machine/types.h"

namespace quillor::platform {

// Every service that can be counted, recorded and made to fail, one row each: ROW(name). The
// enum, the names (as `boot --fail` takes them and the record shows them) come from the rows;
// the DevHlp functions (kernel/devhlp.cpp) and the Dos services (QUILLOR_DOS_CALLS below)
// each name the service their calls count against.
#define QUILLOR_SERVICES(ROW)                                                                   \
  ROW(AllocPhys) ROW(FreePhys) ROW(PhysToVirt) ROW(UnPhysToVirt) ROW(PhysToUVirt) ROW(VerifyAccess) \
  ROW(DosOpen) ROW(DosRead) ROW(DosWrite) ROW(DosClose) ROW(DosDevIOCtl) ROW(DosGetMessage)     \
  ROW(DosPutMessage) ROW(DosChgFilePtr)

enum class Service : uint8_t {
#define QUILLOR_SERVICE_ENUM(name) name,
  QUILLOR_SERVICES(QUILLOR_SERVICE_ENUM)
#undef QUILLOR_SERVICE_ENUM
  kCount
};
constexpr std::size_t kServiceCount = static_cast<std::size_t>(Service::kCount);
[[nodiscard]] const char* ServiceName(Service s);
// The service of a name as ServiceName gives it (letters compared without regard to case).
[[nodiscard]] std::optional<Service> ServiceNamed(std::string_view name);

// DevHlp function numbers (in DL).
namespace devhlp {
constexpr uint8_t kPhysToVirt = 0x15;
constexpr uint8_t kPhysToUVirt = 0x17;
constexpr uint8_t kAllocPhys = 0x18;
constexpr uint8_t kFreePhys = 0x19;
constexpr uint8_t kVerifyAccess = 0x27;
constexpr uint8_t kUnPhysToVirt = 0x32;
}  // namespace devhlp

// Error numbers the services return.
namespace error {
constexpr uint16_t kInvalidFunction = 1;
constexpr uint16_t kFileNotFound = 2;
constexpr uint16_t kPathNotFound = 3;
constexpr uint16_t kTooManyOpenFiles = 4;
constexpr uint16_t kAccessDenied = 5;
constexpr uint16_t kInvalidHandle = 6;
constexpr uint16_t kNotEnoughMemory = 8;
constexpr uint16_t kInvalidDrive = 15;
constexpr uint16_t kWriteProtect = 19;  // device errors 0..15 are returned as 19 + code
constexpr uint16_t kWriteFault = 29;
constexpr uint16_t kReadFault = 30;
constexpr uint16_t kGeneralFailure = 31;
constexpr uint16_t kSharingViolation = 32;
constexpr uint16_t kInvalidParameter = 87;
constexpr uint16_t kOpenFailed = 110;
constexpr uint16_t kFilenameTooLong = 206;
constexpr uint16_t kMessageTooLong = 316;
constexpr uint16_t kMessageNotFound = 317;
constexpr uint16_t kMessageFileUnreadable = 318;
constexpr uint16_t kMessageFileInvalid = 319;
constexpr uint16_t kInsertionCountInvalid = 320;
constexpr uint16_t kInvalidName = 123;  // a name or component no file can have
}  // namespace error

// The longest name of a file or path the services take: 259 characters and a terminator.
constexpr uint16_t kMaxPathSize = 260;

// DosOpen's open flags: the low nibble says what to do when the file exists, the high
// nibble when it does not.
namespace open_flags {
constexpr uint16_t kIfExists = 0x000F;
constexpr uint16_t kFailIfExists = 0x0000;
constexpr uint16_t kOpenIfExists = 0x0001;
constexpr uint16_t kReplaceIfExists = 0x0002;
constexpr uint16_t kIfNew = 0x00F0;
constexpr uint16_t kFailIfNew = 0x0000;
constexpr uint16_t kCreateIfNew = 0x0010;
// Open an existing file or device and never create one.
constexpr uint16_t kOpenExisting = kOpenIfExists | kFailIfNew;
}  // namespace open_flags

// DosOpen's open mode: access in bits 0 to 2, sharing in bits 4 to 6, then bit 7 (not
// inherited), bit 13 (errors returned, no hard-error handler), bit 14 (write through) and
// bit 15 (direct device access).
namespace open_mode {
constexpr uint16_t kAccess = 0x0007;
constexpr uint16_t kRead = 0x0000;
constexpr uint16_t kWrite = 0x0001;
constexpr uint16_t kReadWrite = 0x0002;
constexpr uint16_t kReservedBit3 = 0x0008;
constexpr uint16_t kSharing = 0x0070;
constexpr uint16_t kDenyReadWrite = 0x0010;
constexpr uint16_t kDenyWrite = 0x0020;
constexpr uint16_t kDenyRead = 0x0030;
constexpr uint16_t kDenyNone = 0x0040;
constexpr uint16_t kNoInherit = 0x0080;
constexpr uint16_t kReserved = 0x1F00;  // bits 8 to 12
constexpr uint16_t kFailErrors = 0x2000;
constexpr uint16_t kWriteThrough = 0x4000;
constexpr uint16_t kDirectAccess = 0x8000;
}  // namespace open_mode

// The action word DosOpen reports.
namespace open_action {
constexpr uint16_t kExisted = 1;
constexpr uint16_t kCreated = 2;
constexpr uint16_t kReplaced = 3;
}  // namespace open_action

// DosChgFilePtr's methods.
namespace file_ptr {
constexpr uint16_t kFromStart = 0;
constexpr uint16_t kFromCurrent = 1;
constexpr uint16_t kFromEnd = 2;
}  // namespace file_ptr

// The handles every process has from the start.
constexpr uint16_t kStandardInput = 0;
constexpr uint16_t kStandardOutput = 1;
constexpr uint16_t kStandardError = 2;

// The Dos services a module imports, one row each: ROW(name, import, service, frame).
//   name     the call, DosCall::name; the kernel serves it in Kernel::ServeDos<name>
//   import   the name a module imports it by: the loader stores the far address of the named
//            service at the code offset of each import fixup
//   service  the Service its calls are counted against, recorded as and made to fail as
//   frame    its argument frame (kernel/service_frames.h): what its call gate copies and its
//            return removes
// The enum, the import names, the services and the kernel's table of entries (kernel.cpp)
// come from the rows; a new service is one row, its frame, its handler and its call in `dos`.
// clang-format off
#define QUILLOR_DOS_CALLS(ROW)                                            \
  ROW(Open,       "DOSOPEN",       DosOpen,       DosOpenFrame)           \
  ROW(Read,       "DOSREAD",       DosRead,       DosTransferFrame)       \
  ROW(Write,      "DOSWRITE",      DosWrite,      DosTransferFrame)       \
  ROW(Close,      "DOSCLOSE",      DosClose,      DosCloseFrame)          \
  ROW(DevIOCtl,   "DOSDEVIOCTL",   DosDevIOCtl,   DosDevIOCtlFrame)       \
  ROW(GetMessage, "DOSGETMESSAGE", DosGetMessage, DosGetMessageFrame)     \
  ROW(PutMessage, "DOSPUTMESSAGE", DosPutMessage, DosPutMessageFrame)     \
  ROW(ChgFilePtr, "DOSCHGFILEPTR", DosChgFilePtr, DosChgFilePtrFrame)
// clang-format on

enum class DosCall : uint8_t {
#define QUILLOR_DOS_CALL_ENUM(name, import, service, frame) name,
  QUILLOR_DOS_CALLS(QUILLOR_DOS_CALL_ENUM)
#undef QUILLOR_DOS_CALL_ENUM
  kCount
};
constexpr std::size_t kDosCallCount = static_cast<std::size_t>(DosCall::kCount);
constexpr std::array<std::string_view, kDosCallCount> kDosCallNames = {
#define QUILLOR_DOS_CALL_NAME(name, import, service, frame) import,
    QUILLOR_DOS_CALLS(QUILLOR_DOS_CALL_NAME)
#undef QUILLOR_DOS_CALL_NAME
};
[[nodiscard]] constexpr std::string_view DosCallName(DosCall c) {
  return kDosCallNames[static_cast<std::size_t>(c)];
}
// The words of a Dos call's frame that its call gate copies.
[[nodiscard]] constexpr uint8_t DosArgumentWords(DosCall c) {
  constexpr std::array<uint8_t, kDosCallCount> words = {
#define QUILLOR_DOS_CALL_WORDS(name, import, service, frame) ArgumentWords<frame>(),
      QUILLOR_DOS_CALLS(QUILLOR_DOS_CALL_WORDS)
#undef QUILLOR_DOS_CALL_WORDS
  };
  return words[static_cast<std::size_t>(c)];
}
// The service a Dos call's calls count against.
[[nodiscard]] constexpr Service ServiceOf(DosCall c) {
  constexpr std::array<Service, kDosCallCount> services = {
#define QUILLOR_DOS_CALL_SERVICE(name, import, service, frame) Service::service,
      QUILLOR_DOS_CALLS(QUILLOR_DOS_CALL_SERVICE)
#undef QUILLOR_DOS_CALL_SERVICE
  };
  return services[static_cast<std::size_t>(c)];
}
[[nodiscard]] std::optional<DosCall> DosCallNamed(std::string_view importName);

// The far addresses of the Dos services, as a module's import fixups hold them. A module
// that imports only some of them leaves the others null.
struct DosImports {
  std::array<FarPtr, kDosCallCount> entry{};
  [[nodiscard]] FarPtr operator[](DosCall c) const { return entry[static_cast<std::size_t>(c)]; }
  FarPtr& operator[](DosCall c) { return entry[static_cast<std::size_t>(c)]; }
};

// The far address of a service, read from an import block at `block` in which fixup k lies
// at 4 * k for the k-th call of `calls`.
template <std::size_t N>
[[nodiscard]] DosImports ReadImports(Machine& m, FarPtr block, const std::array<DosCall, N>& calls) {
  DosImports out;
  for (std::size_t k = 0; k < N; ++k) out[calls[k]] = m.ReadFar(block + static_cast<uint32_t>(4 * k));
  return out;
}

// Calls of the Dos services as a driver's or program's code makes them: the arguments are
// pushed on the current stack in Pascal order, filling the service's frame
// (kernel/service_frames.h), and the service is reached by a far call. Each returns the
// service's result.
namespace dos {
uint16_t Open(Machine& m, const DosImports& i, FarPtr name, FarPtr handleOut,
              FarPtr actionOut, uint32_t size, uint16_t attribute, uint16_t flags,
              uint16_t mode, uint32_t reserved = 0);
uint16_t Read(Machine& m, const DosImports& i, uint16_t handle, FarPtr buffer,
              uint16_t length, FarPtr countOut);
uint16_t Write(Machine& m, const DosImports& i, uint16_t handle, FarPtr buffer,
               uint16_t length, FarPtr countOut);
uint16_t Close(Machine& m, const DosImports& i, uint16_t handle);
uint16_t DevIOCtl(Machine& m, const DosImports& i, FarPtr data, FarPtr parameters,
                  uint16_t function, uint16_t category, uint16_t handle);
uint16_t GetMessage(Machine& m, const DosImports& i, FarPtr insertionTable,
                    uint16_t insertionCount, FarPtr buffer, uint16_t bufferSize,
                    uint16_t messageNumber, FarPtr fileName, FarPtr lengthOut);
uint16_t PutMessage(Machine& m, const DosImports& i, uint16_t handle, uint16_t length,
                    FarPtr text);
// Moves the handle's file position (file_ptr methods); the new position is stored at
// positionOut.
uint16_t ChgFilePtr(Machine& m, const DosImports& i, uint16_t handle, uint32_t distance,
                    uint16_t method, FarPtr positionOut);
}  // namespace dos

// DevHlp calls as a driver makes them: registers set, far call to the DevHlp address,
// carry tested. Each returns what the service returned: the value it gives, or nothing
// (false) when it set carry; a caller must look at it.
namespace devhlp_call {
[[nodiscard]] std::optional<uint32_t> AllocPhys(Machine& m, FarPtr devHlp, uint32_t size,
                                                bool below);
[[nodiscard]] bool FreePhys(Machine& m, FarPtr devHlp, uint32_t address);  // true when freed
[[nodiscard]] std::optional<FarPtr> PhysToVirt(Machine& m, FarPtr devHlp, uint32_t address,
                                               uint16_t length);
// True when the mappings were ended.
[[nodiscard]] bool UnPhysToVirt(Machine& m, FarPtr devHlp);
[[nodiscard]] std::optional<FarPtr> PhysToUVirt(Machine& m, FarPtr devHlp, uint32_t address,
                                                uint16_t length);
[[nodiscard]] bool VerifyAccess(Machine& m, FarPtr devHlp, FarPtr ptr, uint16_t size,
                                bool write);
}  // namespace devhlp_call

}  // namespace quillor::platform
