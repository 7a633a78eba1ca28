// File services of the simulated platform: drives mapped to host directories, the
// resolution of platform names to host files, and DosOpen, DosRead, DosWrite, DosClose.
//
// A platform name never reaches a host file outside the mapped directories: ".." stops at
// the drive root, each component is looked up in the real directory listing (letters
// compared without regard to case), and symbolic links are refused, never followed.
// docs/file-system.md describes the names, the errors and the choices made here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/kernel.h"
#include "platform/record.h"

namespace quillor::platform {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kInvalidName = 123;     // a component that no file can have
constexpr uint16_t kMaxName = 260;         // bytes of a name, terminator included
constexpr std::size_t kMaxComponent = 255;
constexpr uint16_t kHandleLimit = 20;      // handles 0 to 19 per context
constexpr uint16_t kFirstFileHandle = 3;   // 0, 1 and 2 are the console

// File attributes a created file may get: read-only, hidden, system, archive.
constexpr uint16_t kAttributeReadOnly = 0x01;
constexpr uint16_t kAttributesAllowed = 0x27;

[[nodiscard]] bool IsSeparator(char c) { return c == '\\' || c == '/'; }

[[nodiscard]] char Upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

[[nodiscard]] bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Upper(x) == Upper(y); });
}

// A component that a file of the platform can have: not empty, not only dots, no control
// characters and none of the characters that the names reserve.
[[nodiscard]] uint16_t CheckComponent(std::string_view c) {
  if (c.empty()) return kInvalidName;
  if (c.size() > kMaxComponent) return error::kFilenameTooLong;
  if (c.find_first_not_of('.') == std::string_view::npos) return kInvalidName;
  for (char ch : c) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || std::string_view("\"*:<>?|").find(ch) != std::string_view::npos)
      return kInvalidName;
  }
  return 0;
}

// The name of a device when `name` can denote one: up to 8 characters without a drive or
// directory, optionally behind "\DEV\".
[[nodiscard]] std::optional<std::string_view> DeviceName(std::string_view name) {
  std::string_view n = name;
  if (n.size() > 5 && IsSeparator(n[0]) && SameLetters(n.substr(1, 3), "DEV") &&
      IsSeparator(n[4]))
    n = n.substr(5);
  if (n.empty() || n.size() > 8) return std::nullopt;
  for (char ch : n)
    if (IsSeparator(ch) || ch == ':') return std::nullopt;
  return n;
}

[[nodiscard]] bool Reads(uint16_t access) {
  return access == open_mode::kRead || access == open_mode::kReadWrite;
}
[[nodiscard]] bool Writes(uint16_t access) {
  return access == open_mode::kWrite || access == open_mode::kReadWrite;
}
[[nodiscard]] bool DeniesRead(uint16_t sharing) {
  return sharing == open_mode::kDenyReadWrite || sharing == open_mode::kDenyRead;
}
[[nodiscard]] bool DeniesWrite(uint16_t sharing) {
  return sharing == open_mode::kDenyReadWrite || sharing == open_mode::kDenyWrite;
}

[[nodiscard]] bool ValidMode(uint16_t mode) {
  const uint16_t access = mode & open_mode::kAccess;
  const uint16_t sharing = mode & open_mode::kSharing;
  return access <= open_mode::kReadWrite && (mode & open_mode::kReservedBit3) == 0 &&
         sharing >= open_mode::kDenyReadWrite && sharing <= open_mode::kDenyNone &&
         (mode & open_mode::kReserved) == 0;
}

[[nodiscard]] bool ValidFlags(uint16_t flags) {
  const uint16_t ifExists = flags & open_flags::kIfExists;
  const uint16_t ifNew = flags & open_flags::kIfNew;
  return (flags & 0xFF00) == 0 && ifExists <= open_flags::kReplaceIfExists &&
         ifNew <= open_flags::kCreateIfNew && flags != 0;
}

// Opens an existing host file without following a link at its last component.
[[nodiscard]] int OpenExisting(const fs::path& p, int access) {
  return ::open(p.c_str(), access | O_NOFOLLOW | O_CLOEXEC);
}

// Reads up to n bytes at pos; nullopt when the host refuses.
[[nodiscard]] std::optional<std::vector<uint8_t>> HostRead(int fd, uint64_t pos, uint16_t n) {
  std::vector<uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Writes all n bytes at pos; false when the host refuses.
[[nodiscard]] bool HostWrite(int fd, uint64_t pos, const uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pwrite(fd, data + done, n - done, static_cast<off_t>(pos + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Read-only is the owner-write bit of the host file, whoever runs the simulation.
[[nodiscard]] bool HostReadOnly(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec) return true;
  return (st.permissions() & fs::perms::owner_write) == fs::perms::none;
}

// The entry of `dir` whose name equals `component` without regard to case: the exact
// spelling if there is one, else the first in byte order, so the choice is stable.
[[nodiscard]] std::optional<fs::directory_entry> FindEntry(const fs::path& dir,
                                                           std::string_view component,
                                                           bool* listingFailed) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    *listingFailed = true;
    return std::nullopt;
  }
  std::optional<fs::directory_entry> best;
  std::string bestName;
  while (it != fs::directory_iterator()) {
    const std::string name = it->path().filename().string();
    if (name == component) return *it;
    if (SameLetters(name, component) && (!best || name < bestName)) {
      best = *it;
      bestName = name;
    }
    it.increment(ec);
    if (ec) {
      *listingFailed = true;
      return std::nullopt;
    }
  }
  return best;
}

}  // namespace

// An open host file: its descriptor, and its identity for the sharing checks.
struct Kernel::HostFile {
  explicit HostFile(int descriptor) : fd(descriptor) {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      device = st.st_dev;
      inode = st.st_ino;
      regular = true;
    }
  }
  ~HostFile() {
    if (fd >= 0) ::close(fd);
  }
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  [[nodiscard]] bool Usable() const { return fd >= 0 && regular; }
  [[nodiscard]] bool SameAs(const HostFile& other) const {
    return device == other.device && inode == other.inode;
  }
  [[nodiscard]] std::optional<uint64_t> Size() const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }

  int fd;
  dev_t device = 0;
  ino_t inode = 0;
  bool regular = false;
};

// ---- the console and small helpers ---------------------------------------------------------

std::map<uint16_t, Kernel::OpenFile>& Kernel::HandlesOf(const Context& ctx) {
  auto [it, created] = handles_.try_emplace(ctx.id);
  if (created) {
    for (uint16_t h = 0; h < kFirstFileHandle; ++h)
      it->second[h] = OpenFile{OpenFile::Kind::Console, {}, {},
                               open_mode::kReadWrite | open_mode::kDenyNone, 0, nullptr};
  }
  return it->second;
}

bool Kernel::CallerCan(FarPtr p, uint32_t size, bool write) const {
  return size == 0 || m_.CanAccess(m_.CurrentContext(), p, size, write);
}

uint16_t Kernel::ReadCallerString(FarPtr p, uint16_t max, std::string* out) {
  switch (m_.ReadCallerString(m_.CurrentContext(), p, max, out)) {
    case Machine::StringRead::Ok: return 0;
    case Machine::StringRead::Unreadable: return error::kInvalidParameter;
    case Machine::StringRead::Unterminated: break;
  }
  return error::kFilenameTooLong;
}

void Kernel::Console(std::string_view bytes) {
  recorder_.Add(Event{Event::Kind::Console, Service::kCount, m_.CurrentContext().id, 0, {},
                      std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

// ---- names -----------------------------------------------------------------------------------

void Kernel::MapDrive(char letter, const fs::path& hostDir) {
  const char drive = Upper(letter);
  if (drive < 'A' || drive > 'Z') throw std::invalid_argument("a drive is a letter A to Z");
  std::error_code ec;
  fs::path dir = fs::absolute(hostDir, ec);
  if (ec) dir = hostDir;
  dir = dir.lexically_normal();
  if (dir.has_parent_path() && !dir.has_filename()) dir = dir.parent_path();
  drives_[drive] = dir;
}

Kernel::Located Kernel::Locate(std::string_view name) const {
  Located out;
  std::string_view rest = name;
  char drive = currentDrive_;
  if (rest.size() >= 2 && rest[1] == ':') {
    drive = Upper(rest[0]);
    rest = rest.substr(2);
  }
  const auto root = drives_.find(drive);
  if (root == drives_.end()) {
    out.error = error::kInvalidDrive;
    return out;
  }
  if (name.empty()) {
    out.error = kInvalidName;
    return out;
  }

  // The components after the drive, "." dropped and ".." taken back, never above the root.
  // A name is relative to the drive root whether or not it starts with a separator.
  if (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    const auto end = std::find_if(rest.begin(), rest.end(), IsSeparator);
    const std::string_view part = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
    rest.remove_prefix(part.size());
    const bool separatorFollows = !rest.empty();
    if (separatorFollows) rest.remove_prefix(1);
    if (part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (const uint16_t bad = CheckComponent(part)) {
      out.error = bad;
      return out;
    } else {
      parts.push_back(part);
    }
    if (separatorFollows && rest.empty()) {  // a trailing separator names nothing
      out.error = kInvalidName;
      return out;
    }
  }

  fs::path dir = root->second;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    out.error = error::kPathNotFound;
    return out;
  }
  if (parts.empty()) {
    out.parent = dir;
    out.host = dir;
    return out;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    bool listingFailed = false;
    const auto entry = FindEntry(dir, parts[i], &listingFailed);
    if (listingFailed) {
      out.error = error::kPathNotFound;
      return out;
    }
    if (!entry) {
      if (last) {
        out.parent = dir;
        out.leaf = std::string(parts[i]);
      }
      out.error = last ? error::kFileNotFound : error::kPathNotFound;
      return out;
    }
    const fs::file_status st = entry->symlink_status(ec);
    if (ec || fs::is_symlink(st)) {
      out.error = error::kAccessDenied;
      return out;
    }
    if (!last) {
      if (!fs::is_directory(st)) {
        out.error = error::kPathNotFound;
        return out;
      }
      dir = entry->path();
      continue;
    }
    if (!fs::is_regular_file(st) && !fs::is_directory(st)) {
      out.error = error::kAccessDenied;  // sockets, pipes and host devices are not files here
      return out;
    }
    out.parent = dir;
    out.leaf = entry->path().filename().string();
    out.host = entry->path();
  }
  return out;
}

Kernel::Resolved Kernel::ResolvePath(std::string_view name) const {
  const Located where = Locate(name);
  if (where.error != 0) return Resolved{std::nullopt, where.error};
  return Resolved{where.host, 0};
}

// ---- DosOpen ---------------------------------------------------------------------------------

bool Kernel::SharingConflict(const HostFile& file, uint16_t mode, bool replacing) const {
  const uint16_t access = mode & open_mode::kAccess;
  const uint16_t sharing = mode & open_mode::kSharing;
  const bool reads = Reads(access);
  const bool writes = Writes(access) || replacing;
  for (const auto& [context, table] : handles_) {
    for (const auto& [handle, other] : table) {
      if (other.kind != OpenFile::Kind::File || !other.hostFile ||
          !other.hostFile->SameAs(file))
        continue;
      const uint16_t otherAccess = other.mode & open_mode::kAccess;
      const uint16_t otherSharing = other.mode & open_mode::kSharing;
      if ((reads && DeniesRead(otherSharing)) || (writes && DeniesWrite(otherSharing)) ||
          (Reads(otherAccess) && DeniesRead(sharing)) ||
          (Writes(otherAccess) && DeniesWrite(sharing)))
        return true;
    }
  }
  return false;
}

uint16_t Kernel::OpenHostFile(const Located& where, uint16_t flags, uint16_t mode,
                              uint16_t attribute, uint32_t size, OpenFile* file,
                              uint16_t* action) {
  const uint16_t access = mode & open_mode::kAccess;
  const int hostAccess = access == open_mode::kRead    ? O_RDONLY
                         : access == open_mode::kWrite ? O_WRONLY
                                                       : O_RDWR;
  fs::path host;
  std::shared_ptr<HostFile> opened;
  if (where.error == 0) {
    host = *where.host;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(host, ec))) return error::kAccessDenied;
    const uint16_t ifExists = flags & open_flags::kIfExists;
    if (ifExists == open_flags::kFailIfExists) return error::kOpenFailed;
    const bool replace = ifExists == open_flags::kReplaceIfExists;
    if ((Writes(access) || replace) && HostReadOnly(host)) return error::kAccessDenied;
    opened = std::make_shared<HostFile>(OpenExisting(host, hostAccess));
    if (!opened->Usable()) return error::kAccessDenied;
    if (SharingConflict(*opened, mode, replace)) return error::kSharingViolation;
    if (replace) {
      HostFile truncating(OpenExisting(host, O_WRONLY));
      if (!truncating.Usable() || !truncating.SameAs(*opened) ||
          ::ftruncate(truncating.fd, static_cast<off_t>(size)) != 0)
        return error::kAccessDenied;
    }
    *action = replace ? open_action::kReplaced : open_action::kExisted;
  } else if (where.error == error::kFileNotFound) {
    if ((flags & open_flags::kIfNew) != open_flags::kCreateIfNew) return error::kFileNotFound;
    host = where.parent / where.leaf;
    const mode_t perms = (attribute & kAttributeReadOnly) ? 0444 : 0644;
    // The creating handle may use the file as its mode says even when it is created
    // read-only, so the host file is opened for both.
    opened = std::make_shared<HostFile>(
        ::open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms));
    if (!opened->Usable()) return error::kAccessDenied;
    if (size != 0 && ::ftruncate(opened->fd, static_cast<off_t>(size)) != 0)
      return error::kAccessDenied;
    *action = open_action::kCreated;
  } else {
    return where.error;
  }
  const auto length = opened->Size();
  if (!length) return error::kAccessDenied;
  // Every handle starts at the beginning of the file; DosChgFilePtr moves it.
  *file = OpenFile{OpenFile::Kind::File, {}, host, mode, 0, std::move(opened)};
  return 0;
}

uint16_t Kernel::OpenName(std::string_view name, uint16_t flags, uint16_t mode,
                          uint16_t attribute, uint32_t size, uint16_t* handle,
                          uint16_t* action) {
  auto& table = HandlesOf(m_.CurrentContext());
  uint16_t free = kFirstFileHandle;
  while (free < kHandleLimit && table.count(free)) ++free;
  if (free >= kHandleLimit) return error::kTooManyOpenFiles;

  OpenFile file;
  if (const auto devName = DeviceName(name); devName && FindDevice(*devName)) {
    if ((flags & open_flags::kIfExists) == open_flags::kFailIfExists) return error::kOpenFailed;
    file = OpenFile{OpenFile::Kind::Device, FindDevice(*devName)->name, {}, mode, 0, nullptr};
    *action = open_action::kExisted;
  } else {
    if (mode & open_mode::kDirectAccess) return error::kInvalidParameter;
    if (const uint16_t r = OpenHostFile(Locate(name), flags, mode, attribute, size, &file, action))
      return r;
  }
  table[free] = std::move(file);
  *handle = free;
  return 0;
}

void Kernel::ServeDosOpen(Machine& m) {
  // Frame (last pushed first): reserved(4), mode, flags, attribute, size(4), action, handle,
  // name.
  const uint32_t reserved = m.Read32(m.Args() + 0);
  const uint16_t mode = m.Arg16(4);
  const uint16_t flags = m.Arg16(6);
  const uint16_t attribute = m.Arg16(8);
  const uint32_t size = m.Read32(m.Args() + 10);
  const FarPtr actionOut = m.ArgFar(14);
  const FarPtr handleOut = m.ArgFar(18);
  const FarPtr namePtr = m.ArgFar(22);

  uint16_t injected = 0;
  const bool fail = Injected(Service::DosOpen, &injected);
  std::string name;
  uint16_t result = ReadCallerString(namePtr, kMaxName, &name);
  const std::string detail = result == 0 ? name : "(unreadable name)";
  uint16_t handle = 0, action = 0;
  if (fail) {
    result = injected ? injected : error::kOpenFailed;
  } else if (result != 0) {
    // the name's own error
  } else if (!CallerCan(handleOut, 2, true) || !CallerCan(actionOut, 2, true) ||
             reserved != 0 || !ValidMode(mode) || !ValidFlags(flags) ||
             (attribute & ~kAttributesAllowed) != 0) {
    result = error::kInvalidParameter;
  } else {
    result = OpenName(name, flags, mode, attribute, size, &handle, &action);
  }
  if (result == 0) {
    m.Write16(handleOut, handle);
    m.Write16(actionOut, action);
  }
  RecordCall(Service::DosOpen, result, detail);
  m.Return(result, 26);
}

// ---- DosRead, DosWrite, DosClose ---------------------------------------------------------------

uint16_t Kernel::DeviceTransfer(const OpenFile& file, uint8_t cmd, uint16_t handle,
                                FarPtr buffer, uint16_t length, uint16_t* count) {
  const DeviceInfo* dev = FindDevice(file.device);
  if (!dev) return error::kInvalidHandle;  // the device went away
  *count = 0;
  if (length == 0) return 0;
  const auto d = m_.DescriptorOf(Selector{buffer.selector});
  if (!d) return error::kInvalidParameter;
  FarPtr packet{};
  const uint16_t status = SendPacket(*dev, cmd, ReadWritePacket::kSize, [&](FarPtr p) {
    packet = p;
    Rec<ReadWritePacket> r{p};
    r.Set(m_, ReadWritePacket::transferAddress, d->base + buffer.offset);
    r.Set(m_, ReadWritePacket::count, length);
    r.Set(m_, ReadWritePacket::systemFileNumber, handle);
  });
  if (status & packet_status::kError) {
    const uint16_t code = status & 0xFF;
    return (status & packet_status::kDeviceError)
               ? static_cast<uint16_t>(0xFF00 | code)
               : static_cast<uint16_t>(error::kWriteProtect + std::min<uint16_t>(code, 15));
  }
  // The packet stays in its slot until the next request: the device's count is read there.
  *count = std::min(Rec<ReadWritePacket>{packet}.Get(m_, ReadWritePacket::count), length);
  return 0;
}

uint16_t Kernel::ReadHandle(uint16_t handle, FarPtr buffer, uint16_t length, uint16_t* count) {
  auto& table = HandlesOf(m_.CurrentContext());
  const auto it = table.find(handle);
  if (it == table.end()) return error::kInvalidHandle;
  OpenFile& f = it->second;
  if (!Reads(f.mode & open_mode::kAccess)) return error::kAccessDenied;
  if (!CallerCan(buffer, length, true)) return error::kInvalidParameter;
  switch (f.kind) {
    case OpenFile::Kind::Console:
      *count = 0;  // no keyboard: the console is always at its end
      return 0;
    case OpenFile::Kind::Device:
      return DeviceTransfer(f, command::kRead, handle, buffer, length, count);
    case OpenFile::Kind::File: {
      const auto bytes = HostRead(f.hostFile->fd, f.position, length);
      if (!bytes) return error::kReadFault;
      if (!bytes->empty())
        m_.WriteBlock(buffer, bytes->data(), static_cast<uint16_t>(bytes->size()));
      f.position += bytes->size();
      *count = static_cast<uint16_t>(bytes->size());
      return 0;
    }
  }
  return error::kInvalidHandle;
}

uint16_t Kernel::WriteHandle(uint16_t handle, FarPtr buffer, uint16_t length,
                             uint16_t* count) {
  auto& table = HandlesOf(m_.CurrentContext());
  const auto it = table.find(handle);
  if (it == table.end()) return error::kInvalidHandle;
  OpenFile& f = it->second;
  if (!Writes(f.mode & open_mode::kAccess)) return error::kAccessDenied;
  if (!CallerCan(buffer, length, false)) return error::kInvalidParameter;
  if (f.kind == OpenFile::Kind::Device)
    return DeviceTransfer(f, command::kWrite, handle, buffer, length, count);
  std::vector<uint8_t> bytes(length);
  if (length != 0) m_.ReadBlock(buffer, bytes.data(), length);
  if (f.kind == OpenFile::Kind::Console) {
    Console(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else if (length != 0) {
    if (!HostWrite(f.hostFile->fd, f.position, bytes.data(), bytes.size()))
      return error::kWriteFault;
    f.position += length;
    recorder_.Add(Event{Event::Kind::FileWrite, Service::kCount, m_.CurrentContext().id, 0,
                        f.host.string(), std::move(bytes)});
  }
  *count = length;
  return 0;
}

void Kernel::ServeDosRead(Machine& m) { ServeTransfer(m, Service::DosRead); }

void Kernel::ServeDosWrite(Machine& m) { ServeTransfer(m, Service::DosWrite); }

// DosRead and DosWrite take the same frame (last pushed first): count, length, buffer,
// handle.
void Kernel::ServeTransfer(Machine& m, Service service) {
  const bool reading = service == Service::DosRead;
  const FarPtr countOut = m.ArgFar(0);
  const uint16_t length = m.Arg16(4);
  const FarPtr buffer = m.ArgFar(6);
  const uint16_t handle = m.Arg16(10);
  uint16_t injected = 0;
  uint16_t result = 0;
  uint16_t count = 0;
  if (Injected(service, &injected)) {
    result = injected ? injected : reading ? error::kReadFault : error::kWriteFault;
  } else if (!CallerCan(countOut, 2, true)) {
    result = error::kInvalidParameter;
  } else {
    result = reading ? ReadHandle(handle, buffer, length, &count)
                     : WriteHandle(handle, buffer, length, &count);
  }
  if (result == 0) m.Write16(countOut, count);
  RecordCall(service, result,
             "handle " + std::to_string(handle) + " length " + std::to_string(length) +
                 (reading && result == 0 ? " read " + std::to_string(count) : std::string()));
  m.Return(result, 12);
}

void Kernel::ServeDosClose(Machine& m) {
  const uint16_t handle = m.Arg16(0);
  uint16_t injected = 0;
  uint16_t result = 0;
  auto& table = HandlesOf(m.CurrentContext());
  if (Injected(Service::DosClose, &injected)) {
    result = injected ? injected : error::kInvalidHandle;  // the handle stays open
  } else if (table.erase(handle) == 0) {
    result = error::kInvalidHandle;
  }
  RecordCall(Service::DosClose, result, "handle " + std::to_string(handle));
  m.Return(result, 2);
}

// ---- DosChgFilePtr -------------------------------------------------------------------------

void Kernel::ServeDosChgFilePtr(Machine& m) {
  // Frame (last pushed first): position far at 0, method at 4, distance(4) at 6, handle at 10.
  const FarPtr positionOut = m.ArgFar(0);
  const uint16_t method = m.Arg16(4);
  const uint32_t distance = m.Read32(m.Args() + 6);
  const uint16_t handle = m.Arg16(10);
  uint16_t injected = 0;
  uint16_t result = 0;
  auto& table = HandlesOf(m.CurrentContext());
  auto it = table.find(handle);
  if (Injected(Service::DosChgFilePtr, &injected)) {
    result = injected ? injected : error::kInvalidFunction;
  } else if (it == table.end()) {
    result = error::kInvalidHandle;
  } else if (it->second.kind != OpenFile::Kind::File || !it->second.hostFile) {
    result = error::kInvalidFunction;
  } else if (method > 2 || !m.CanAccess(m.CurrentContext(), positionOut, 4, true)) {
    result = error::kInvalidParameter;
  } else {
    const auto size = it->second.hostFile->Size();
    const int64_t base = method == 0   ? 0
                         : method == 1 ? static_cast<int64_t>(it->second.position)
                                       : static_cast<int64_t>(size.value_or(0));
    // The distance is a signed 32-bit number.
    const int64_t target = base + static_cast<int32_t>(distance);
    if (!size || target < 0 || target > 0xFFFFFFFFll) {
      result = error::kInvalidParameter;
    } else {
      it->second.position = static_cast<uint64_t>(target);
      m.Write32(positionOut, static_cast<uint32_t>(target));
    }
  }
  RecordCall(Service::DosChgFilePtr, result,
             "handle " + std::to_string(handle) + " method " + std::to_string(method) +
                 " distance " + std::to_string(static_cast<int32_t>(distance)));
  m.Return(result, 12);
}

}  // namespace quillor::platform
