// The file system of the simulated platform (fs.h).
//
// A platform name never reaches a host file outside the mapped directories, also while the
// host tree changes: the name is first taken apart as text (".." stops at the drive root),
// then resolved from the descriptor of the drive's directory one component at a time, each
// looked up in the listing of the directory opened before it (letters compared without
// regard to case) and opened from that directory's descriptor without following a link.
// What is opened is what is checked (fstat): a regular file, or the directory asked for.
// docs/file-system.md describes the names, the errors and the choices made here.
#include "kernel/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "kernel/services.h"

namespace quillor::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxComponent = 255;

// File attributes a created file may get: read-only, hidden, system, archive.
constexpr uint16_t kAttributeReadOnly = 0x01;
constexpr uint16_t kAttributesAllowed = 0x27;

// How long a write waits for the lock of its file that another writer holds.
constexpr std::chrono::seconds kLockWait{2};

// What every open of an entry beneath a drive adds: no link followed, no wait for a pipe's
// other end, no controlling terminal taken, not inherited by host programs.
constexpr int kOpenBeneath = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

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
  if (c.empty()) return error::kInvalidName;
  if (c.size() > kMaxComponent) return error::kFilenameTooLong;
  if (c.find_first_not_of('.') == std::string_view::npos) return error::kInvalidName;
  for (char ch : c) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || std::string_view("\"*:<>?|").find(ch) != std::string_view::npos)
      return error::kInvalidName;
  }
  return 0;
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

// A host file descriptor, closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { Reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// An entry of a host directory: its name as the directory spells it, and its status, not
// followed.
struct Entry {
  std::string name;
  struct stat status {};
};

// The entry of the directory `dir` whose name equals `component` without regard to case:
// the exact spelling if there is one, else the first in byte order, so the choice is
// stable. 0 with the entry, kFileNotFound when there is none, kPathNotFound when the
// directory cannot be searched or listed.
[[nodiscard]] uint16_t FindEntry(int dir, const std::string& component, Entry* out) {
  if (::fstatat(dir, component.c_str(), &out->status, AT_SYMLINK_NOFOLLOW) == 0) {
    out->name = component;
    return 0;
  }
  if (errno != ENOENT) return error::kPathNotFound;
  // A listing of its own (a fresh descriptor of the same directory), so that nothing else
  // that reads the directory shares its position.
  OwnedFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return error::kPathNotFound;
  DIR* const stream = ::fdopendir(listing.get());
  if (stream == nullptr) return error::kPathNotFound;
  (void)listing.release();  // the stream closes it
  std::string best;
  errno = 0;
  while (const dirent* e = ::readdir(stream)) {
    const std::string_view name(e->d_name);
    if (SameLetters(name, component) && (best.empty() || name < best)) best = name;
  }
  const bool listed = errno == 0;
  ::closedir(stream);
  if (!listed) return error::kPathNotFound;
  if (best.empty()) return error::kFileNotFound;
  if (::fstatat(dir, best.c_str(), &out->status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? error::kFileNotFound : error::kPathNotFound;
  out->name = std::move(best);
  return 0;
}

// Where the components of a name lead beneath a drive's directory.
struct Walked {
  // The directory that holds the last component: `owned` once the walk went down, else the
  // drive's own descriptor.
  OwnedFd owned;
  int dir = -1;
  // The last component as the directory spells it, or as the name spells it when it is
  // missing; empty when the name denotes the drive's directory itself.
  std::string leaf;
  struct stat status {};  // of the leaf as listed, not followed, when it exists
  fs::path host;          // where this is on the host, for records and messages only
  // 0: the leaf exists (a regular file or directory as listed). kFileNotFound: only the
  // leaf is missing, and dir and leaf say where it would be created. Any other: nothing.
  uint16_t error = 0;
};

// Goes down from the drive's directory `root` (at host path `rootPath`) one component at a
// time, each directory opened from the descriptor of the one before it, never through a
// link.
[[nodiscard]] Walked Walk(int root, const fs::path& rootPath,
                          const std::vector<std::string>& parts) {
  Walked out;
  out.dir = root;
  out.host = rootPath;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    Entry entry;
    const uint16_t found = FindEntry(out.dir, parts[i], &entry);
    if (found == error::kFileNotFound && last) {
      out.leaf = parts[i];
      out.host /= parts[i];
      out.error = error::kFileNotFound;
      return out;
    }
    if (found != 0) {
      out.error = error::kPathNotFound;
      return out;
    }
    if (S_ISLNK(entry.status.st_mode)) {
      out.error = error::kAccessDenied;
      return out;
    }
    out.host /= entry.name;
    if (last) {
      // Sockets, pipes and host devices are not files here.
      if (!S_ISREG(entry.status.st_mode) && !S_ISDIR(entry.status.st_mode)) {
        out.error = error::kAccessDenied;
        return out;
      }
      out.leaf = std::move(entry.name);
      out.status = entry.status;
      return out;
    }
    if (!S_ISDIR(entry.status.st_mode)) {
      out.error = error::kPathNotFound;
      return out;
    }
    OwnedFd next(::openat(out.dir, entry.name.c_str(), O_RDONLY | O_DIRECTORY | kOpenBeneath));
    if (!next.valid()) {
      // Changed since it was listed: a link now is refused, anything else is no directory.
      struct stat now {};
      const bool link = ::fstatat(out.dir, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(now.st_mode);
      out.error = link ? error::kAccessDenied : error::kPathNotFound;
      return out;
    }
    out.owned = std::move(next);
    out.dir = out.owned.get();
  }
  return out;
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

// Writes all n bytes at pos; the count written before the host refused, n when it did not.
[[nodiscard]] std::size_t HostWriteAt(int fd, uint64_t pos, const uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pwrite(fd, data + done, n - done, static_cast<off_t>(pos + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// Appends all n bytes through a descriptor in append mode; the count written before the
// host refused, n when it did not, and in *start the offset of the first byte written.
[[nodiscard]] std::size_t HostAppend(int fd, const uint8_t* data, std::size_t n, off_t* start) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::write(fd, data + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (done == 0) *start = ::lseek(fd, 0, SEEK_CUR) - r;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// Sets or clears append mode of a descriptor; false when the host refuses.
[[nodiscard]] bool SetAppend(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_APPEND : flags & ~O_APPEND) == 0;
}

// The exclusive lock of a host file, held for one write. Every writer of the simulated
// platform, in every process, takes it, so that finding the end, writing and cutting back
// a failed write is one step among them. A file system without locks is written without;
// a lock that another holder keeps longer than kLockWait makes the write fail.
class WriteLock {
 public:
  explicit WriteLock(int fd) : fd_(fd) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kLockWait;
    auto pause = std::chrono::microseconds(20);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return;  // no locks on this file system
      if (Clock::now() >= deadline) {
        timedOut_ = true;
        return;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
  }
  ~WriteLock() {
    if (held_) (void)::flock(fd_, LOCK_UN);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  [[nodiscard]] bool TimedOut() const { return timedOut_; }

 private:
  int fd_;
  bool held_ = false;
  bool timedOut_ = false;
};

}  // namespace

// ---- names as text -------------------------------------------------------------------------

PlatformName SplitName(std::string_view name, char currentDrive) {
  PlatformName out;
  out.drive = currentDrive;
  std::string_view rest = name;
  if (rest.size() >= 2 && rest[1] == ':') {
    out.drive = Upper(rest[0]);
    rest = rest.substr(2);
  }
  if (name.empty()) {
    out.error = error::kInvalidName;
    return out;
  }
  if (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
  while (!rest.empty()) {
    const auto end = std::find_if(rest.begin(), rest.end(), IsSeparator);
    const std::string_view part = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
    rest.remove_prefix(part.size());
    const bool separatorFollows = !rest.empty();
    if (separatorFollows) rest.remove_prefix(1);
    if (part == ".") {
      // nothing
    } else if (part == "..") {
      if (!out.components.empty()) out.components.pop_back();
    } else if (const uint16_t bad = CheckComponent(part)) {
      out.error = bad;
      return out;
    } else {
      out.components.emplace_back(part);
    }
    if (separatorFollows && rest.empty()) {  // a trailing separator names nothing
      out.error = error::kInvalidName;
      return out;
    }
  }
  return out;
}

std::optional<std::string_view> DeviceNameIn(std::string_view name) {
  std::string_view n = name;
  if (n.size() > 5 && IsSeparator(n[0]) && SameLetters(n.substr(1, 3), "DEV") &&
      IsSeparator(n[4]))
    n = n.substr(5);
  if (n.empty() || n.size() > 8) return std::nullopt;
  for (char ch : n)
    if (IsSeparator(ch) || ch == ':') return std::nullopt;
  return n;
}


// ---- open host files -----------------------------------------------------------------------

// An open host file: its descriptor, and its identity for the sharing checks.
struct FileSystem::HostFile {
  HostFile(int descriptor, const struct stat& status)
      : fd(descriptor), device(status.st_dev), inode(status.st_ino) {}
  ~HostFile() {
    if (fd >= 0) ::close(fd);
  }
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  [[nodiscard]] bool SameAs(const HostFile& other) const {
    return device == other.device && inode == other.inode;
  }
  [[nodiscard]] std::optional<uint64_t> Size() const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }

  int fd;
  dev_t device;
  ino_t inode;
};

// A drive: its host directory as mapped, and the descriptor of that directory from the
// first lookup that could open it on.
struct FileSystem::MappedDrive {
  explicit MappedDrive(fs::path d) : dir(std::move(d)) {}
  ~MappedDrive() {
    if (fd >= 0) ::close(fd);
  }
  MappedDrive(const MappedDrive&) = delete;
  MappedDrive& operator=(const MappedDrive&) = delete;

  // The descriptor, -1 while the directory cannot be opened.
  int Open() {
    if (fd < 0) fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
  }

  fs::path dir;
  int fd = -1;
};

bool FileSystem::OpenFile::MayRead() const { return Reads(mode & open_mode::kAccess); }
bool FileSystem::OpenFile::MayWrite() const { return Writes(mode & open_mode::kAccess); }

bool FileSystem::Valid(const OpenRequest& request) {
  return ValidMode(request.mode) && ValidFlags(request.flags) &&
         (request.attribute & ~kAttributesAllowed) == 0;
}

FileSystem::FileSystem() = default;
FileSystem::~FileSystem() = default;

// ---- drives and names ----------------------------------------------------------------------

void FileSystem::MapDrive(char letter, const fs::path& hostDir) {
  const char drive = Upper(letter);
  if (drive < 'A' || drive > 'Z') throw std::invalid_argument("a drive is a letter A to Z");
  std::error_code ec;
  fs::path dir = fs::absolute(hostDir, ec);
  if (ec) dir = hostDir;
  dir = dir.lexically_normal();
  if (dir.has_parent_path() && !dir.has_filename()) dir = dir.parent_path();
  drives_[drive] = std::make_unique<MappedDrive>(std::move(dir));
}

void FileSystem::SetCurrentDrive(char letter) { currentDrive_ = Upper(letter); }

namespace {

// The walk of a name on the drives: the error of the name or its drive, else where its
// components lead beneath the drive's directory.
template <typename Drives>
[[nodiscard]] Walked WalkName(const Drives& drives, char currentDrive, std::string_view name) {
  Walked out;
  const PlatformName split = SplitName(name, currentDrive);
  const auto drive = drives.find(split.drive);
  if (drive == drives.end()) {
    out.error = error::kInvalidDrive;
    return out;
  }
  if (split.error != 0) {
    out.error = split.error;
    return out;
  }
  const int root = drive->second->Open();
  if (root < 0) {
    out.error = error::kPathNotFound;
    return out;
  }
  return Walk(root, drive->second->dir, split.components);
}

}  // namespace

FileSystem::Located FileSystem::Locate(std::string_view name) const {
  const Walked w = WalkName(drives_, currentDrive_, name);
  if (w.error != 0) return Located{std::nullopt, w.error};
  return Located{w.host, 0};
}

FileSystem::Contents FileSystem::ReadFile(std::string_view name, std::size_t limit) const {
  Contents out;
  const Walked w = WalkName(drives_, currentDrive_, name);
  if (w.error != 0) {
    out.error = w.error;
    return out;
  }
  if (w.leaf.empty() || !S_ISREG(w.status.st_mode)) {
    out.error = error::kAccessDenied;
    return out;
  }
  const OwnedFd fd(::openat(w.dir, w.leaf.c_str(), O_RDONLY | kOpenBeneath));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = !fd.valid() && errno == ENOENT ? error::kFileNotFound : error::kAccessDenied;
    return out;
  }
  const std::size_t most = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::size_t got = 0;
  for (;;) {
    if (got == out.bytes.size()) {
      if (got >= most) break;
      out.bytes.resize(std::min(most, std::max<std::size_t>(4096, got * 2)));
    }
    const ssize_t r = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      out.bytes.clear();
      out.error = error::kReadFault;
      return out;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.bytes.resize(got);
  return out;
}

// ---- handles -------------------------------------------------------------------------------

FileSystem::HandleTable& FileSystem::HandlesOf(uint16_t context) {
  auto [it, created] = handles_.try_emplace(context);
  if (created) {
    for (uint16_t h = 0; h < kFirstFileHandle; ++h)
      it->second[h] = OpenFile{OpenFile::Kind::Console, {}, {},
                               open_mode::kReadWrite | open_mode::kDenyNone, 0, nullptr, false};
  }
  return it->second;
}

FileSystem::OpenFile* FileSystem::Find(uint16_t context, uint16_t handle) {
  auto& table = HandlesOf(context);
  const auto it = table.find(handle);
  return it == table.end() ? nullptr : &it->second;
}

std::optional<uint16_t> FileSystem::FreeHandle(const HandleTable& table) const {
  uint16_t free = kFirstFileHandle;
  while (free < kHandleLimit && table.count(free)) ++free;
  if (free >= kHandleLimit) return std::nullopt;
  return free;
}

bool FileSystem::Close(uint16_t context, uint16_t handle) {
  return HandlesOf(context).erase(handle) != 0;
}

uint16_t FileSystem::OpenDevice(uint16_t context, std::string_view device,
                                const OpenRequest& request, uint16_t* handle,
                                uint16_t* action) {
  auto& table = HandlesOf(context);
  const auto free = FreeHandle(table);
  if (!free) return error::kTooManyOpenFiles;
  if ((request.flags & open_flags::kIfExists) == open_flags::kFailIfExists)
    return error::kOpenFailed;
  table[*free] = OpenFile{OpenFile::Kind::Device, std::string(device), {}, request.mode, 0,
                          nullptr, false};
  *handle = *free;
  *action = open_action::kExisted;
  return 0;
}

uint16_t FileSystem::OpenFileNamed(uint16_t context, std::string_view name,
                                   const OpenRequest& request, uint16_t* handle,
                                   uint16_t* action) {
  auto& table = HandlesOf(context);
  const auto free = FreeHandle(table);
  if (!free) return error::kTooManyOpenFiles;
  if (request.mode & open_mode::kDirectAccess) return error::kInvalidParameter;
  OpenFile file;
  if (const uint16_t r = OpenHostFile(name, request, &file, action)) return r;
  table[*free] = std::move(file);
  *handle = *free;
  return 0;
}

bool FileSystem::SharingConflict(const HostFile& file, uint16_t mode, bool replacing) const {
  const uint16_t access = mode & open_mode::kAccess;
  const uint16_t sharing = mode & open_mode::kSharing;
  const bool reads = Reads(access);
  const bool writes = Writes(access) || replacing;
  for (const auto& [context, table] : handles_) {
    for (const auto& [handle, other] : table) {
      if (!other.IsFile() || !other.hostFile->SameAs(file)) continue;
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

uint16_t FileSystem::OpenHostFile(std::string_view name, const OpenRequest& request,
                                  OpenFile* file, uint16_t* action) const {
  const uint16_t flags = request.flags;
  const uint16_t mode = request.mode;
  const uint16_t access = mode & open_mode::kAccess;
  const Walked where = WalkName(drives_, currentDrive_, name);
  if (where.error != 0 && where.error != error::kFileNotFound) return where.error;
  std::shared_ptr<HostFile> opened;
  bool exists = where.error == 0;
  if (exists) {
    if (where.leaf.empty() || S_ISDIR(where.status.st_mode)) return error::kAccessDenied;
    const uint16_t ifExists = flags & open_flags::kIfExists;
    if (ifExists == open_flags::kFailIfExists) return error::kOpenFailed;
    const bool replace = ifExists == open_flags::kReplaceIfExists;
    const bool writes = Writes(access) || replace;
    // A replace truncates through the handle's own descriptor, so it opens for writing. A
    // writing handle reads too where the host lets it, to keep what a write overwrites
    // until the write is whole.
    OwnedFd fd(::openat(where.dir, where.leaf.c_str(), (writes ? O_RDWR : O_RDONLY) | kOpenBeneath));
    if (!fd.valid() && errno == EACCES && access == open_mode::kWrite)
      fd = OwnedFd(::openat(where.dir, where.leaf.c_str(), O_WRONLY | kOpenBeneath));
    if (!fd.valid()) {
      if (errno != ENOENT) return error::kAccessDenied;
      exists = false;  // gone since it was listed
    } else {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return error::kAccessDenied;
      // Read-only is the owner-write bit of the host file, whoever runs the simulation; a
      // file with more than one link may be a file outside the drive too, so it is never
      // written.
      if (writes && ((st.st_mode & S_IWUSR) == 0 || st.st_nlink > 1)) return error::kAccessDenied;
      opened = std::make_shared<HostFile>(fd.release(), st);
      if (SharingConflict(*opened, mode, replace)) return error::kSharingViolation;
      if (replace && ::ftruncate(opened->fd, static_cast<off_t>(request.size)) != 0)
        return error::kAccessDenied;
      *action = replace ? open_action::kReplaced : open_action::kExisted;
    }
  }
  if (!exists) {
    if ((flags & open_flags::kIfNew) != open_flags::kCreateIfNew) return error::kFileNotFound;
    const mode_t perms = (request.attribute & kAttributeReadOnly) ? 0444 : 0644;
    // The creating handle may use the file as its mode says even when it is created
    // read-only, so the host file is opened for both. O_EXCL creates nothing through a
    // link, dangling or not, and nothing where an entry appeared since the listing.
    OwnedFd fd(::openat(where.dir, where.leaf.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | kOpenBeneath, perms));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return error::kAccessDenied;
    opened = std::make_shared<HostFile>(fd.release(), st);
    if (request.size != 0 && ::ftruncate(opened->fd, static_cast<off_t>(request.size)) != 0)
      return error::kAccessDenied;
    *action = open_action::kCreated;
  }
  // Every handle starts at the beginning of the file; DosChgFilePtr moves it.
  *file = OpenFile{OpenFile::Kind::File, {}, where.host, mode, 0, std::move(opened), false};
  return 0;
}

// ---- bytes of open files -------------------------------------------------------------------

std::optional<std::vector<uint8_t>> FileSystem::Read(OpenFile& file, uint16_t length) {
  file.followsEnd = false;
  auto bytes = HostRead(file.hostFile->fd, file.position, length);
  if (bytes) file.position += bytes->size();
  return bytes;
}

uint16_t FileSystem::Write(OpenFile& file, const std::vector<uint8_t>& bytes) {
  const int fd = file.hostFile->fd;
  const WriteLock lock(fd);
  if (lock.TimedOut()) return error::kWriteFault;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error::kWriteFault;
  const auto before = static_cast<uint64_t>(st.st_size);
  const std::size_t n = bytes.size();

  if (file.followsEnd) {
    // Append mode puts the bytes at the end the file has when they are written, so that a
    // writer that takes no lock loses nothing either.
    if (!SetAppend(fd, true)) return error::kWriteFault;
    off_t start = static_cast<off_t>(before);
    const std::size_t done = HostAppend(fd, bytes.data(), n, &start);
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    const bool cleared = SetAppend(fd, false);
    if (done == n && end >= 0 && cleared) {
      file.position = static_cast<uint64_t>(end);
      return 0;
    }
    if (done != 0) (void)::ftruncate(fd, start);  // the piece written goes again
    return error::kWriteFault;
  }

  // A write at a chosen position: what it overwrites is kept until the write is whole (when
  // the descriptor can read it back).
  std::vector<uint8_t> overwritten;
  if (file.position < before) {
    const auto kept = HostRead(fd, file.position,
                               static_cast<uint16_t>(std::min<uint64_t>(n, before - file.position)));
    if (kept) overwritten = *kept;
  }
  const std::size_t done = HostWriteAt(fd, file.position, bytes.data(), n);
  if (done == n) {
    file.position += n;
    return 0;
  }
  if (file.position + done > before) (void)::ftruncate(fd, static_cast<off_t>(before));
  if (!overwritten.empty())
    (void)HostWriteAt(fd, file.position, overwritten.data(), overwritten.size());
  return error::kWriteFault;
}

uint16_t FileSystem::MovePointer(OpenFile& file, uint16_t method, int32_t distance,
                                 uint32_t* position) {
  if (method > file_ptr::kFromEnd) return error::kInvalidParameter;
  const auto size = file.hostFile->Size();
  const int64_t base = method == file_ptr::kFromStart     ? 0
                       : method == file_ptr::kFromCurrent ? static_cast<int64_t>(file.position)
                                                          : static_cast<int64_t>(size.value_or(0));
  const int64_t target = base + distance;
  if (!size || target < 0 || target > 0xFFFFFFFFll) return error::kInvalidParameter;
  file.position = static_cast<uint64_t>(target);
  file.followsEnd = method == file_ptr::kFromEnd && distance == 0;
  *position = static_cast<uint32_t>(target);
  return 0;
}

}  // namespace quillor::platform
