// The kernel services of the simulated OS/2 1.x platform: DevHlp, devices and request
// packets, the driver loader, the file system and file services, messages, the record of
// everything observable, and failure injection.
//
// Drivers and programs reach the services only by far calls: DevHlp through the address in
// the initialization packet (function in DL, registers in and out, carry on failure), the
// Dos services through the entries of the kernel's DOSCALLS code segment (arguments on the
// stack, Pascal order, the service removes them, result in AX).
//
// The pieces: kernel.cpp (entries, failure injection, the record, segments for host
// callers), devhlp.cpp (the DevHlp functions), devices.cpp (devices, request packets,
// DosDevIOCtl), loader.cpp (LoadDriver), fs.h (the file system), file_services.cpp (DosOpen,
// DosRead, DosWrite, DosClose, DosChgFilePtr), messages.cpp (DosGetMessage, DosPutMessage).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/fs.h"
#include "kernel/module_image.h"
#include "kernel/packets.h"
#include "kernel/services.h"
#include "machine/machine.h"

namespace quillor::platform {

// One argument or answer of a service call, by name: a number, a text, or a list of texts
// (the insertion strings of a message).
struct CallArg {
  std::string name;
  std::variant<int64_t, std::string, std::vector<std::string>> value;
};
using CallArgs = std::vector<CallArg>;

// One observable thing that happened.
struct Event {
  enum class Kind : uint8_t {
    ServiceCall,    // a service was called; result and a summary in detail
    Console,        // text reached the console; the bytes in data
    DeviceRequest,  // a request packet reached a strategy routine; the packet bytes in data
    FileWrite,      // a write to a file: its host path in detail, the bytes in data, and
                    // result 0 (they reached the file) or the write's error (none did)
    Load,           // a driver was loaded or discarded; detail says which
  };
  Kind kind;
  Service service = Service::kCount;
  uint16_t context = 0;
  uint16_t result = 0;
  std::string detail;
  std::vector<uint8_t> data;
  // A service call: its main arguments and what it answered, each by name.
  CallArgs args{};
};

class Recorder {
 public:
  void Add(Event e) { events_.push_back(std::move(e)); }
  [[nodiscard]] const std::vector<Event>& Events() const { return events_; }
  [[nodiscard]] std::vector<Event> Of(Event::Kind kind) const;
  [[nodiscard]] std::vector<Event> CallsOf(Service s) const;
  [[nodiscard]] std::string Console() const;  // every console byte, in order
  void Clear() { events_.clear(); }
  // Drops the events after the first `count`, for a kernel put back to a kept point (events
  // are only ever added after it).
  void Truncate(std::size_t count) {
    if (count < events_.size()) events_.resize(count);
  }

 private:
  std::vector<Event> events_;
};

struct LoadedDriver {
  bool installed = false;
  uint16_t status = 0;  // the packet status of the initialization request
  Selector cs{};
  Selector ds{};
  uint32_t codePhys = 0;
  uint32_t dataPhys = 0;
  uint16_t codeEnd = 0;
  uint16_t dataEnd = 0;
  uint8_t unitCount = 0;  // the packet's unit count as the driver left it
};

struct DeviceInfo {
  std::string name;  // the 8 characters of the header, trailing blanks kept
  Selector cs{};
  Selector ds{};
  uint16_t attribute = 0;
  uint16_t strategyOffset = 0;
};

// The error number a Dos service returns for the status a device answered a request with:
// 0 when the error bit is clear; a device-defined error (bit 14) as 0xFF00 + code;
// otherwise 19 + code, codes above 15 counted as 15 (0x8103 gives 22, 0x810C gives 31).
[[nodiscard]] constexpr uint16_t ErrorOfPacketStatus(uint16_t status) {
  if ((status & packet_status::kError) == 0) return 0;
  const uint16_t code = status & 0xFF;
  if (status & packet_status::kDeviceError) return static_cast<uint16_t>(0xFF00 | code);
  return static_cast<uint16_t>(error::kWriteProtect + std::min<uint16_t>(code, 15));
}

class Kernel {
 public:
  explicit Kernel(Machine& m);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  [[nodiscard]] Machine& machine() { return m_; }
  [[nodiscard]] Recorder& recorder() { return recorder_; }
  // The one process in which every driver initializes at system start.
  [[nodiscard]] Context& SysInitContext() { return *sysInit_; }

  // ---- failure injection ------------------------------------------------------------
  // Makes the nth call of s from now on (1 = the next) fail. error 0 takes the service's
  // usual failure (carry for DevHlp, an error number for the Dos services).
  void FailAt(Service s, uint32_t nth, uint16_t errorNumber = 0);
  void ClearFailures();
  [[nodiscard]] uint32_t Calls(Service s) const { return calls_[static_cast<std::size_t>(s)]; }

  // ---- entries ------------------------------------------------------------------------
  [[nodiscard]] FarPtr DevHlpEntry() const { return devHlpEntry_; }
  [[nodiscard]] const DosImports& Imports() const { return imports_; }
  // The far address of a named service, or nullopt for a name the kernel does not export.
  [[nodiscard]] std::optional<FarPtr> Import(std::string_view name) const;

  // ---- memory for host-side callers ----------------------------------------------------
  // A fresh data segment of `size` bytes: in ctx's local table when local (at ctx's
  // privilege), else global (privilege 0). Zeroed, as a host-side helper may: memory that
  // AllocPhys hands out holds no zeros.
  FarPtr NewSegment(Context& ctx, uint16_t size, bool local, bool writable = true);
  // Copies a NUL-terminated string into a fresh segment and returns its address.
  FarPtr NewString(Context& ctx, std::string_view text, bool local);

  // ---- devices and the loader ----------------------------------------------------------
  // Maps the module's segments, initializes the driver in the system-initialization
  // process, and keeps it (shrunk to the ends it gave) or discards it. `answered`, when
  // given, is called once the initialization request has been answered and before the
  // driver is kept or discarded, while its segments are still whole: a host tool's look at
  // what the initialization left (status, ends and unit count are filled in).
  using InitObserver = std::function<void(const LoadedDriver& answered)>;
  LoadedDriver LoadDriver(const ModuleImage& image, std::string_view loadLine,
                          const InitObserver& answered = {});
  // A device of the platform itself whose strategy is host code (the routine gets the
  // packet's far address, as ES:BX holds it).
  void AddHostDevice(std::string_view name, uint16_t attribute,
                     std::function<void(Machine&, FarPtr packet)> strategy);
  void RemoveDevice(std::string_view name);
  [[nodiscard]] const DeviceInfo* FindDevice(std::string_view name) const;
  // Builds a packet of `size` bytes with the command in a packet area of the kernel, lets
  // fill() complete it, calls the device's strategy routine and returns the status word.
  // read() gets the packet and its status while the packet still holds its slot, to take
  // the device's answers from it; once SendPacket returns, the slot is the next request's.
  uint16_t SendPacket(const DeviceInfo& dev, uint8_t command, uint16_t size,
                      const std::function<void(FarPtr packet)>& fill = {},
                      const std::function<void(FarPtr packet, uint16_t status)>& read = {});

  // ---- file system ---------------------------------------------------------------------
  // Maps a drive letter to a host directory. Nothing outside mapped directories is ever
  // reached.
  void MapDrive(char letter, const std::filesystem::path& hostDir) { fs_.MapDrive(letter, hostDir); }
  void SetCurrentDrive(char letter) { fs_.SetCurrentDrive(letter); }
  // Where DosGetMessage looks for a message file given without a directory.
  void SetMessagePath(std::vector<std::string> dirs) { messagePath_ = std::move(dirs); }
  // The host file or directory that a platform name denotes, or nullopt (with the error
  // number it would give) when it reaches nothing. The path is for records and messages;
  // the platform never opens a file by it (the file system opens beneath the drive).
  struct Resolved {
    std::optional<std::filesystem::path> host;
    uint16_t error = 0;
  };
  [[nodiscard]] Resolved ResolvePath(std::string_view name) const;

  // ---- the kernel kept and put back (kernel.cpp) ----------------------------------------
  // Everything of the kernel's own that a played step can change, kept beside a kept
  // machine (Machine::Keep) and put back with it: the record (by its length: events are only
  // added), the calls counted and failures armed, the bound messages, the retrieval and
  // packet slots in progress, the devices and the handles of the file system. The drives'
  // host directories and the files beneath them are the host's: what a step wrote to a host
  // file stays written.
  struct Kept {
    std::size_t events = 0;
    std::array<uint32_t, static_cast<std::size_t>(Service::kCount)> calls{};
    std::map<std::pair<Service, uint32_t>, uint16_t> failAt;
    FarPtr boundMessages{};
    std::map<uint16_t, std::string> boundTexts;
    bool retrievalGiven = false;
    std::vector<std::string> retrievalInsertions;
    std::string retrievalText;
    uint16_t packetDepth = 0;
    std::vector<DeviceInfo> devices;
    FileSystem::Kept files;
    std::vector<std::string> messagePath;
  };
  [[nodiscard]] Kept Keep() const;
  void Restore(const Kept& kept);

  // ---- bound messages (the MKMSGSEG segment) -------------------------------------------
  // The toolkit's bound-message segment holds no messages; tests can add some to show that
  // it is looked in first.
  void AddBoundMessage(uint16_t number, std::string text);

 private:
  using OpenFile = FileSystem::OpenFile;

  // Counts a call of s and tells whether it must fail; errorOut gets the injected number.
  bool Injected(Service s, uint16_t* errorOut = nullptr);
  void RecordCall(Service s, uint16_t result, std::string detail, CallArgs args = {});

  // DevHlp, with registers in and out (devhlp.cpp).
  void ServeDevHlp(Machine& m);

  // The loader's steps (loader.cpp). What the initialization request answered:
  struct InitAnswer {
    uint16_t status = 0;
    uint16_t codeEnd = 0;
    uint16_t dataEnd = 0;
    uint8_t unitCount = 0;
  };
  // Gives the two segments memory and global selectors, binds the entries, applies the
  // import and data-selector fixups, fills the selector words of the device header and
  // registers the device.
  DeviceInfo MapDriver(const ModuleImage& image, LoadedDriver* out);
  // Sends the initialization packet in the system-initialization process.
  InitAnswer InitializeDriver(const DeviceInfo& dev, std::string_view loadLine);
  // On success shrinks the segments to the ends; on an error status unregisters the device
  // and frees its memory.
  void KeepOrDiscard(const ModuleImage& image, const DeviceInfo& dev, const InitAnswer& answer,
                     LoadedDriver* out);

  // The Dos services, arguments on the stack. Each is one handler in the table of ServeDos
  // (kernel.cpp), one per row of QUILLOR_DOS_CALLS: the entry counts the call against its
  // service (failure injection), lets the handler serve it or fail it, records it and returns
  // with the frame removed. A handler reads its arguments, serves the call or, when
  // `call.fail`, fails it as the service fails, and fills the record's detail and arguments.
  struct DosCallMade {
    bool fail = false;
    uint16_t injected = 0;  // the error asked for; 0: the service's own
    std::string detail;
    CallArgs args;
    // The error a failed call gives: the one asked for, or the service's own.
    [[nodiscard]] uint16_t Error(uint16_t own) const { return injected ? injected : own; }
  };
  void ServeDos(Machine& m, DosCall c);
  uint16_t ServeDosOpen(Machine& m, DosCallMade& call);
  uint16_t ServeDosRead(Machine& m, DosCallMade& call);
  uint16_t ServeDosWrite(Machine& m, DosCallMade& call);
  uint16_t ServeDosClose(Machine& m, DosCallMade& call);
  uint16_t ServeDosDevIOCtl(Machine& m, DosCallMade& call);
  uint16_t ServeDosGetMessage(Machine& m, DosCallMade& call);  // the toolkit routine: adds MKMSGSEG
  uint16_t ServeDosPutMessage(Machine& m, DosCallMade& call);
  uint16_t ServeDosChgFilePtr(Machine& m, DosCallMade& call);
  uint16_t ServeTransfer(Machine& m, DosCallMade& call, bool reading);  // DosRead or DosWrite
  void ServeDosTrueGetMessage(Machine& m);  // the kernel's retrieval, which no module imports

  // Helpers of the file services (file_services.cpp).
  uint16_t OpenName(std::string_view name, const FileSystem::OpenRequest& request,
                    uint16_t* handle, uint16_t* action);
  // Moves bytes between a handle of the current context and a caller's buffer; the result
  // and, on success, the count of bytes moved.
  uint16_t ReadHandle(uint16_t handle, FarPtr buffer, uint16_t length, uint16_t* count);
  uint16_t WriteHandle(uint16_t handle, FarPtr buffer, uint16_t length, uint16_t* count);
  // A read or write packet to the device of a handle (devices.cpp).
  uint16_t DeviceTransfer(const OpenFile& file, uint8_t command, uint16_t handle,
                          FarPtr buffer, uint16_t length, uint16_t* count);
  // True when the current context may use `size` bytes at p (writing too when asked).
  [[nodiscard]] bool CallerCan(FarPtr p, uint32_t size, bool write) const;
  // A terminated string of the caller: 0, 87 when it is not readable up to its
  // terminator, 206 when no terminator comes within max bytes.
  uint16_t ReadCallerString(FarPtr p, uint16_t max, std::string* out);
  void Console(std::string_view bytes);

  // Helpers of message retrieval (messages.cpp): the text of the message, with insertions
  // applied, and the result code.
  uint16_t RetrieveMessage(FarPtr boundSegment, uint16_t number, std::string_view file,
                           const std::vector<std::string>& insertions, std::string* text);
  [[nodiscard]] std::optional<std::string> BoundText(FarPtr boundSegment, uint16_t number);
  // Writes boundTexts_ into a fresh MKMSGSEG segment and makes it the current one.
  void RebuildBoundSegment();

  Machine& m_;
  Recorder recorder_;
  Context* sysInit_ = nullptr;

  std::array<uint32_t, static_cast<std::size_t>(Service::kCount)> calls_{};
  std::map<std::pair<Service, uint32_t>, uint16_t> failAt_;  // (service, call number)

  Selector kernelCode_{};
  FarPtr devHlpEntry_{};
  FarPtr trueGetMessage_{};
  DosImports imports_{};
  FarPtr boundMessages_{};  // the MKMSGSEG segment
  std::map<uint16_t, std::string> boundTexts_;
  // What the retrieval of the DosGetMessage in progress gave back, for its record: the
  // insertion strings it read and the text it wrote (given: it wrote one).
  struct Retrieval {
    bool given = false;
    std::vector<std::string> insertions;
    std::string text;
  };
  Retrieval retrieval_;

  // The packet area: one slot of kLargestPacket bytes for each request in progress, so a
  // request sent while another is served gets a slot of its own.
  static constexpr uint16_t kPacketSlots = 8;
  Selector packetArea_{};
  uint16_t packetDepth_ = 0;

  std::vector<DeviceInfo> devices_;
  FileSystem fs_;
  std::vector<std::string> messagePath_{"C:\\"};
};

}  // namespace quillor::platform
