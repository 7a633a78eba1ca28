// The file system of the simulated platform (fs.h).
//
// A platform name never reaches a host file outside the mapped directories: the name is
// first taken apart as text (".." stops at the drive root), then each component is looked
// up in the real directory listing (letters compared without regard to case), and symbolic
// links are refused, never followed. docs/file-system.md describes the names, the errors
// and the choices made here.
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/services.h"

namespace quillor::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxComponent = 255;

// File attributes a created file may get: read-only, hidden, system, archive.
constexpr uint16_t kAttributeReadOnly = 0x01;
// 0x27 is 0x20 + 0x04 + 0x02 + 0x01. Valid refuses a request with a bit outside this mask, for
// example 0x10.
constexpr uint16_t kAttributesAllowed = 0x27;

[[nodiscard]] bool IsSeparator(char c) { return c == '\\' || c == '/'; }

[[nodiscard]] char Upper(char c) {
  // toupper is undefined for negative values other than EOF, so a char above 0x7F has to pass
  // through unsigned char first.
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

[[nodiscard]] bool SameLetters(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal takes its length from a alone and would read past
  // the end of a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Upper(x) == Upper(y); });
}

// A component that a file of the platform can have: not empty, not only dots, no control
// characters and none of the characters that the names reserve.
[[nodiscard]] uint16_t CheckComponent(std::string_view c) {
  if (c.empty()) return error::kInvalidName;
  if (c.size() > kMaxComponent) return error::kFilenameTooLong;
  // SplitName handles "." and ".." before it calls this, so what is caught here are longer runs
  // such as "...".
  if (c.find_first_not_of('.') == std::string_view::npos) return error::kInvalidName;
  for (char ch : c) {
    const auto u = static_cast<unsigned char>(ch);
    // The two separators are missing from this set because SplitName has already cut the name at
    // them. Bytes of 0x80 and above pass.
    if (u < 0x20 || std::string_view("\"*:<>?|").find(ch) != std::string_view::npos)
      return error::kInvalidName;
  }
  return 0;
}

// Compares whole values, not bits, so callers must mask the mode with kAccess first. The sharing
// helpers below need kSharing masked in the same way.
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

// The access and sharing fields are numbers rather than independent bits, so they are checked as
// ranges; a sharing field below kDenyReadWrite is refused as well.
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
  // Walk has already refused links, but the entry could be exchanged between that look and this
  // open. O_NOFOLLOW makes the open fail in that case.
  return ::open(p.c_str(), access | O_NOFOLLOW | O_CLOEXEC);
}

// Reads up to n bytes at pos; nullopt when the host refuses.
[[nodiscard]] std::optional<std::vector<uint8_t>> HostRead(int fd, uint64_t pos, uint16_t n) {
  // Starts at full size and is cut to what arrived. With n = 100 and 30 bytes left in the file,
  // the first pread gives 30, the next gives 0, and 30 bytes are returned. At the end of the file
  // the result is an empty vector, not nullopt.
  std::vector<uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(pos + got));
    // A signal interrupted the call before any data moved, so the same offset is tried again.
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
    // Zero progress counts as a failure, since retrying it could loop forever. Bytes written by
    // earlier rounds stay in the file even though the result is false.
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Read-only is the owner-write bit of the host file, whoever runs the simulation.
[[nodiscard]] bool HostReadOnly(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  // A file whose status cannot be read counts as read-only, so OpenHostFile refuses to write to
  // it.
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
    // With README and readme on the host, a request for ReadMe picks README, because 'R' sorts
    // before 'r'. The scan has to go on after such a match, as an exact spelling may still follow.
    if (SameLetters(name, component) && (!best || name < bestName)) {
      best = *it;
      bestName = name;
    }
    it.increment(ec);
    // A listing that breaks off must not look like a missing name: Walk would report
    // kFileNotFound, and OpenHostFile could then create a second file differing only in case.
    if (ec) {
      *listingFailed = true;
      return std::nullopt;
    }
  }
  return best;
}

// Follows the components down from a drive root over the host directories.
[[nodiscard]] FileSystem::Located Walk(const fs::path& root,
                                       const std::vector<std::string>& parts) {
  // There are three kinds of result. Error 0 comes with host set; kFileNotFound comes with parent
  // and leaf set, which is what OpenHostFile needs to create the file; with other errors the paths
  // must not be used.
  FileSystem::Located out;
  fs::path dir = root;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    out.error = error::kPathNotFound;
    return out;
  }
  // A name such as "C:\" has no components and stands for the drive root itself. OpenHostFile
  // later refuses it as a directory.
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
        out.leaf = parts[i];
      }
      // For "A\B\C.TXT", a missing B gives kPathNotFound, while a missing C.TXT in an existing B
      // gives kFileNotFound.
      out.error = last ? error::kFileNotFound : error::kPathNotFound;
      return out;
    }
    // symlink_status describes the link itself. A plain status call would follow it and hide that
    // it is a link, possibly one leading out of the mapped directory.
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
    // The leaf takes the host's spelling here, whereas a file still to be created keeps the
    // caller's spelling.
    out.leaf = entry->path().filename().string();
    out.host = entry->path();
  }
  return out;
}

}  // namespace

// ---- names as text -------------------------------------------------------------------------

PlatformName SplitName(std::string_view name, char currentDrive) {
  PlatformName out;
  out.drive = currentDrive;
  std::string_view rest = name;
  // "d:x" selects drive D and leaves "x". The letter is not checked here; Locate finds out whether
  // the drive is mapped.
  if (rest.size() >= 2 && rest[1] == ':') {
    out.drive = Upper(rest[0]);
    rest = rest.substr(2);
  }
  if (name.empty()) {
    out.error = error::kInvalidName;
    return out;
  }
  // Only one leading separator is dropped, so "C:\A" and "C:A" both give the single component A.
  // In "\\A" the second separator leaves an empty part, which CheckComponent refuses.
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
      // At the root there is nothing to remove and ".." has no effect: "A\..\..\B" ends as the
      // single component B.
      if (!out.components.empty()) out.components.pop_back();
    } else if (const uint16_t bad = CheckComponent(part)) {
      out.error = bad;
      return out;
    } else {
      out.components.emplace_back(part);
    }
    // "A\" is refused here, but "\" and "C:\" are not, because their separator was removed before
    // the loop.
    if (separatorFollows && rest.empty()) {  // a trailing separator names nothing
      out.error = error::kInvalidName;
      return out;
    }
  }
  return out;
}

// Tests only the shape of the name, not whether such a device exists: "\DEV\NUL" gives "NUL", but
// a plain "README" is returned too. The caller has to compare the result with its devices. The
// result points into the caller's characters and must not outlive them.
std::optional<std::string_view> DeviceNameIn(std::string_view name) {
  std::string_view n = name;
  // More than five characters ensures that n[4] exists and that something remains after the
  // prefix.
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
  // Takes ownership of the descriptor, including a failed one of -1. Callers test Usable
  // afterwards, which also turns away whatever opened but is not a regular file.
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
  // A copy would close the same descriptor twice. Open files share one object through shared_ptr
  // instead, and the last owner closes it.
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  [[nodiscard]] bool Usable() const { return fd >= 0 && regular; }
  // Compares identity rather than path, so one file reached through two hard links still counts as
  // the same. Both sides must be usable, since unusable ones keep the zero defaults.
  [[nodiscard]] bool SameAs(const HostFile& other) const {
    return device == other.device && inode == other.inode;
  }
  // Asks the host each time, so growth caused by writes through another handle is seen.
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

bool FileSystem::OpenFile::MayRead() const { return Reads(mode & open_mode::kAccess); }
bool FileSystem::OpenFile::MayWrite() const { return Writes(mode & open_mode::kAccess); }

// OpenDevice and OpenFileNamed do not repeat this check, so a request should pass it before it
// reaches them.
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
  // A path given with a trailing slash, such as "/srv/c/", has an empty last part after
  // normalising; taking the parent turns it into "/srv/c".
  if (dir.has_parent_path() && !dir.has_filename()) dir = dir.parent_path();
  // Mapping a letter again replaces its directory. Whether the directory exists is tested by Walk
  // at each lookup, not here.
  drives_[drive] = dir;
}

void FileSystem::SetCurrentDrive(char letter) { currentDrive_ = Upper(letter); }

FileSystem::Located FileSystem::Locate(std::string_view name) const {
  const PlatformName split = SplitName(name, currentDrive_);
  const auto root = drives_.find(split.drive);
  // Checked before the name's own error, so a malformed name on an unmapped drive reports
  // kInvalidDrive.
  if (root == drives_.end()) {
    Located out;
    out.error = error::kInvalidDrive;
    return out;
  }
  if (split.error != 0) {
    Located out;
    out.error = split.error;
    return out;
  }
  return Walk(root->second, split.components);
}

// ---- handles -------------------------------------------------------------------------------

FileSystem::HandleTable& FileSystem::HandlesOf(uint16_t context) {
  auto [it, created] = handles_.try_emplace(context);
  // The console handles are filled in only when the table is first made. One that was closed
  // therefore stays closed on later calls.
  if (created) {
    for (uint16_t h = 0; h < kFirstFileHandle; ++h)
      it->second[h] = OpenFile{OpenFile::Kind::Console, {}, {},
                               open_mode::kReadWrite | open_mode::kDenyNone, 0, nullptr};
  }
  return it->second;
}

FileSystem::OpenFile* FileSystem::Find(uint16_t context, uint16_t handle) {
  auto& table = HandlesOf(context);
  const auto it = table.find(handle);
  return it == table.end() ? nullptr : &it->second;
}

std::optional<uint16_t> FileSystem::FreeHandle(const HandleTable& table) const {
  // Searches upward for the lowest free number. It starts above the console handles, so the number
  // of a closed console handle is not given to a file.
  uint16_t free = kFirstFileHandle;
  while (free < kHandleLimit && table.count(free)) ++free;
  if (free >= kHandleLimit) return std::nullopt;
  return free;
}

bool FileSystem::Close(uint16_t context, uint16_t handle) {
  // Erasing the entry releases its share of the host file, and the descriptor closes with the last
  // share. An unknown handle erases nothing and gives false.
  return HandlesOf(context).erase(handle) != 0;
}

uint16_t FileSystem::OpenDevice(uint16_t context, std::string_view device,
                                const OpenRequest& request, uint16_t* handle,
                                uint16_t* action) {
  auto& table = HandlesOf(context);
  const auto free = FreeHandle(table);
  if (!free) return error::kTooManyOpenFiles;
  // A device counts as existing whatever the request says, so fail-if-exists fails, and every
  // other choice reports kExisted, even replace.
  if ((request.flags & open_flags::kIfExists) == open_flags::kFailIfExists)
    return error::kOpenFailed;
  table[*free] = OpenFile{OpenFile::Kind::Device, std::string(device), {}, request.mode, 0,
                          nullptr};
  *handle = *free;
  *action = open_action::kExisted;
  return 0;
}

uint16_t FileSystem::OpenFileNamed(uint16_t context, std::string_view name,
                                   const OpenRequest& request, uint16_t* handle,
                                   uint16_t* action) {
  auto& table = HandlesOf(context);
  const auto free = FreeHandle(table);
  // Must come before OpenHostFile, which may create or truncate a host file; a full table would
  // otherwise change the disk for an open that fails.
  if (!free) return error::kTooManyOpenFiles;
  if (request.mode & open_mode::kDirectAccess) return error::kInvalidParameter;
  // Filled outside the table, so a failed open leaves no entry behind.
  OpenFile file;
  if (const uint16_t r = OpenHostFile(Locate(name), request, &file, action)) return r;
  table[*free] = std::move(file);
  *handle = *free;
  return 0;
}

bool FileSystem::SharingConflict(const HostFile& file, uint16_t mode, bool replacing) const {
  const uint16_t access = mode & open_mode::kAccess;
  const uint16_t sharing = mode & open_mode::kSharing;
  const bool reads = Reads(access);
  // Replacing changes the contents, so it counts as writing even when the handle asks only to
  // read.
  const bool writes = Writes(access) || replacing;
  for (const auto& [context, table] : handles_) {
    for (const auto& [handle, other] : table) {
      // IsFile has to be tested first, because console and device entries carry a null hostFile.
      if (!other.IsFile() || !other.hostFile->SameAs(file)) continue;
      const uint16_t otherAccess = other.mode & open_mode::kAccess;
      const uint16_t otherSharing = other.mode & open_mode::kSharing;
      // Sharing is checked both ways: the new access against what each open handle denies, and
      // each handle's access against what the new one denies. If a reader holds a file with
      // deny-write, another reader with deny-none gets in, but a writer is refused. All contexts
      // count, the caller's own included, so this must run before the new entry is in the table.
      if ((reads && DeniesRead(otherSharing)) || (writes && DeniesWrite(otherSharing)) ||
          (Reads(otherAccess) && DeniesRead(sharing)) ||
          (Writes(otherAccess) && DeniesWrite(sharing)))
        return true;
    }
  }
  return false;
}

uint16_t FileSystem::OpenHostFile(const Located& where, const OpenRequest& request,
                                  OpenFile* file, uint16_t* action) const {
  const uint16_t flags = request.flags;
  const uint16_t mode = request.mode;
  const uint16_t access = mode & open_mode::kAccess;
  const int hostAccess = access == open_mode::kRead    ? O_RDONLY
                         : access == open_mode::kWrite ? O_WRONLY
                                                       : O_RDWR;
  fs::path host;
  std::shared_ptr<HostFile> opened;
  if (where.error == 0) {
    host = *where.host;
    std::error_code ec;
    // A directory is refused before the flags are looked at, so it gives kAccessDenied even with
    // fail-if-exists.
    if (fs::is_directory(fs::symlink_status(host, ec))) return error::kAccessDenied;
    const uint16_t ifExists = flags & open_flags::kIfExists;
    if (ifExists == open_flags::kFailIfExists) return error::kOpenFailed;
    const bool replace = ifExists == open_flags::kReplaceIfExists;
    // Tested explicitly because the host lets a privileged user open a file for writing despite
    // its permission bits.
    if ((Writes(access) || replace) && HostReadOnly(host)) return error::kAccessDenied;
    opened = std::make_shared<HostFile>(OpenExisting(host, hostAccess));
    if (!opened->Usable()) return error::kAccessDenied;
    // The identity is known only once the file is open, so the open above leaves the contents
    // alone. Truncating any earlier would destroy data that another handle protects by its sharing
    // mode.
    if (SharingConflict(*opened, mode, replace)) return error::kSharingViolation;
    if (replace) {
      // ftruncate needs a writable descriptor, and opened may be read-only. The path is opened a
      // second time, so SameAs confirms that it still leads to the file whose sharing was checked.
      // This descriptor closes at the end of the block.
      HostFile truncating(OpenExisting(host, O_WRONLY));
      if (!truncating.Usable() || !truncating.SameAs(*opened) ||
          ::ftruncate(truncating.fd, static_cast<off_t>(request.size)) != 0)
        return error::kAccessDenied;
    }
    *action = replace ? open_action::kReplaced : open_action::kExisted;
  } else if (where.error == error::kFileNotFound) {
    if ((flags & open_flags::kIfNew) != open_flags::kCreateIfNew) return error::kFileNotFound;
    host = where.parent / where.leaf;
    const mode_t perms = (request.attribute & kAttributeReadOnly) ? 0444 : 0644;
    // The creating handle may use the file as its mode says even when it is created
    // read-only, so the host file is opened for both.
    opened = std::make_shared<HostFile>(
        ::open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms));
    if (!opened->Usable()) return error::kAccessDenied;
    // A new file already has length 0, so only another size needs a call.
    if (request.size != 0 && ::ftruncate(opened->fd, static_cast<off_t>(request.size)) != 0)
      return error::kAccessDenied;
    *action = open_action::kCreated;
  } else {
    // Errors such as a bad drive or a refused link pass through unchanged, whatever the flags ask
    // for.
    return where.error;
  }
  const auto length = opened->Size();
  if (!length) return error::kAccessDenied;
  // Every handle starts at the beginning of the file; DosChgFilePtr moves it.
  *file = OpenFile{OpenFile::Kind::File, {}, host, mode, 0, std::move(opened)};
  return 0;
}

// ---- bytes of open files -------------------------------------------------------------------

std::optional<std::vector<uint8_t>> FileSystem::Read(OpenFile& file, uint16_t length) {
  auto bytes = HostRead(file.hostFile->fd, file.position, length);
  // Moves by the bytes that arrived, not by those asked for: 100 wanted with 30 left advances by
  // 30. A failed read leaves the position alone.
  if (bytes) file.position += bytes->size();
  return bytes;
}

bool FileSystem::Write(OpenFile& file, const std::vector<uint8_t>& bytes) {
  // Needs an entry of kind File, as the others have no hostFile. After a failure the position
  // stays where it was, even if part of the data reached the host.
  if (!HostWrite(file.hostFile->fd, file.position, bytes.data(), bytes.size())) return false;
  file.position += bytes.size();
  return true;
}

uint16_t FileSystem::MovePointer(OpenFile& file, uint16_t method, int32_t distance,
                                 uint32_t* position) {
  if (method > file_ptr::kFromEnd) return error::kInvalidParameter;
  const auto size = file.hostFile->Size();
  const int64_t base = method == file_ptr::kFromStart     ? 0
                       : method == file_ptr::kFromCurrent ? static_cast<int64_t>(file.position)
                                                          : static_cast<int64_t>(size.value_or(0));
  // The sum is made in 64 bits so that it cannot wrap before the range test: position 10 with
  // distance -12 gives -2, which is refused.
  const int64_t target = base + distance;
  // An unreadable size refuses the move for every method, not only from the end. A target past the
  // end of the file is accepted, up to the largest value the 32-bit result can hold. A refusal
  // leaves both positions untouched.
  if (!size || target < 0 || target > 0xFFFFFFFFll) return error::kInvalidParameter;
  file.position = static_cast<uint64_t>(target);
  *position = static_cast<uint32_t>(target);
  return 0;
}

}  // namespace quillor::platform
