// The kernel services of the simulated OS/2 1.x platform: DevHlp, devices and request
// packets, the driver loader, the file system and file services, messages, the record of
// everything observable, and failure injection.
//
// Drivers and programs reach the services only by far calls: DevHlp through the address in
// the initialization packet (function in DL, registers in and out, carry on failure), the
// Dos services through the entries of the kernel's DOSCALLS code segment (arguments on the
// stack, Pascal order, the service removes them, result in AX).
#pragma once

#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"
#include "platform/module_image.h"
#include "platform/packets.h"
#include "platform/services.h"

namespace quillor::platform {

// One observable thing that happened.
struct Event {
  enum class Kind : uint8_t {
    ServiceCall,    // a service was called; result and a summary in detail
    Console,        // text reached the console; the bytes in data
    DeviceRequest,  // a request packet reached a strategy routine; the packet bytes in data
    FileWrite,      // bytes were written to a file; its host path in detail, bytes in data
    Load,           // a driver was loaded or discarded; detail says which
  };
  Kind kind;
  Service service = Service::kCount;
  uint16_t context = 0;
  uint16_t result = 0;
  std::string detail;
  std::vector<uint8_t> data;
};

class Recorder {
 public:
  void Add(Event e) { events_.push_back(std::move(e)); }
  [[nodiscard]] const std::vector<Event>& Events() const { return events_; }
  [[nodiscard]] std::vector<Event> Of(Event::Kind kind) const;
  [[nodiscard]] std::vector<Event> CallsOf(Service s) const;
  [[nodiscard]] std::string Console() const;  // every console byte, in order
  void Clear() { events_.clear(); }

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
};

struct DeviceInfo {
  std::string name;  // the 8 characters of the header, trailing blanks kept
  Selector cs{};
  Selector ds{};
  uint16_t attribute = 0;
  uint16_t strategyOffset = 0;
};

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
  // A fresh data segment of `size` bytes: in ctx's local table when local, else global.
  FarPtr NewSegment(Context& ctx, uint16_t size, bool local, bool writable = true);
  // Copies a NUL-terminated string into a fresh segment and returns its address.
  FarPtr NewString(Context& ctx, std::string_view text, bool local);

  // ---- devices and the loader ----------------------------------------------------------
  LoadedDriver LoadDriver(const ModuleImage& image, std::string_view loadLine);
  // A device of the platform itself whose strategy is host code (the routine gets the
  // packet's far address, as ES:BX holds it).
  void AddHostDevice(std::string_view name, uint16_t attribute,
                     std::function<void(Machine&, FarPtr packet)> strategy);
  void RemoveDevice(std::string_view name);
  [[nodiscard]] const DeviceInfo* FindDevice(std::string_view name) const;
  // Builds a packet of `size` bytes with the command in a packet area of the kernel, lets
  // fill() complete it, calls the device's strategy routine and returns the status word.
  uint16_t SendPacket(const DeviceInfo& dev, uint8_t command, uint16_t size,
                      const std::function<void(FarPtr packet)>& fill = {});

  // ---- file system ---------------------------------------------------------------------
  // Maps a drive letter to a host directory. Nothing outside mapped directories is ever
  // reached.
  void MapDrive(char letter, const std::filesystem::path& hostDir);
  void SetCurrentDrive(char letter) { currentDrive_ = static_cast<char>(std::toupper(letter)); }
  // Where DosGetMessage looks for a message file given without a directory.
  void SetMessagePath(std::vector<std::string> dirs) { messagePath_ = std::move(dirs); }
  // The host file that a platform name denotes, or nullopt (with the error number it
  // would give) when it reaches nothing.
  struct Resolved {
    std::optional<std::filesystem::path> host;
    uint16_t error = 0;
  };
  [[nodiscard]] Resolved ResolvePath(std::string_view name) const;

  // ---- bound messages (the MKMSGSEG segment) -------------------------------------------
  // The toolkit's bound-message segment holds no messages; tests can add some to show that
  // it is looked in first.
  void AddBoundMessage(uint16_t number, std::string text);

 private:
  struct HostFile;  // an open host file, closed with its last handle (fs.cpp)
  struct OpenFile {
    enum class Kind : uint8_t { Console, File, Device } kind = Kind::File;
    std::string device;
    std::filesystem::path host;
    uint16_t mode = 0;
    uint64_t position = 0;
    std::shared_ptr<HostFile> hostFile;
  };

  // Counts a call of s and tells whether it must fail; errorOut gets the injected number.
  bool Injected(Service s, uint16_t* errorOut = nullptr);
  void RecordCall(Service s, uint16_t result, std::string detail);

  // DevHlp, with registers in and out.
  void ServeDevHlp(Machine& m);
  // Dos services, arguments on the stack.
  void ServeDosOpen(Machine& m);
  void ServeDosRead(Machine& m);
  void ServeDosWrite(Machine& m);
  void ServeDosClose(Machine& m);
  void ServeDosDevIOCtl(Machine& m);
  void ServeDosGetMessage(Machine& m);      // the toolkit routine: adds MKMSGSEG
  void ServeDosTrueGetMessage(Machine& m);  // the kernel's retrieval
  void ServeDosPutMessage(Machine& m);
  void ServeDosChgFilePtr(Machine& m);
  void ServeTransfer(Machine& m, Service service);  // DosRead or DosWrite

  // Helpers of the file services (fs.cpp).
  // Where a platform name leads on the host. error 0: host is the existing entry. error 2:
  // only the last component is missing, and parent/leaf say where it would be created.
  // Any other error: the name reaches nothing.
  struct Located {
    std::filesystem::path parent;
    std::string leaf;
    std::optional<std::filesystem::path> host;
    uint16_t error = 0;
  };
  [[nodiscard]] Located Locate(std::string_view name) const;
  std::map<uint16_t, OpenFile>& HandlesOf(const Context& ctx);
  uint16_t OpenName(std::string_view name, uint16_t flags, uint16_t mode, uint16_t attribute,
                    uint32_t size, uint16_t* handle, uint16_t* action);
  uint16_t OpenHostFile(const Located& where, uint16_t flags, uint16_t mode,
                        uint16_t attribute, uint32_t size, OpenFile* file, uint16_t* action);
  [[nodiscard]] bool SharingConflict(const HostFile& file, uint16_t mode, bool replacing) const;
  // Moves bytes between a handle of the current context and a caller's buffer; the result
  // and, on success, the count of bytes moved.
  uint16_t ReadHandle(uint16_t handle, FarPtr buffer, uint16_t length, uint16_t* count);
  uint16_t WriteHandle(uint16_t handle, FarPtr buffer, uint16_t length, uint16_t* count);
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
  Selector kernelData_{};
  FarPtr devHlpEntry_{};
  FarPtr trueGetMessage_{};
  DosImports imports_{};
  FarPtr boundMessages_{};  // the MKMSGSEG segment
  std::map<uint16_t, std::string> boundTexts_;

  Selector packetArea_{};
  uint16_t packetDepth_ = 0;

  std::vector<DeviceInfo> devices_;
  std::map<uint16_t, std::map<uint16_t, OpenFile>> handles_;  // per context id

  std::map<char, std::filesystem::path> drives_;
  char currentDrive_ = 'C';
  std::vector<std::string> messagePath_{"C:\\"};
};

}  // namespace quillor::platform
