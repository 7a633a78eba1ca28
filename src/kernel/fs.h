// The file system of the simulated platform: drives mapped to host directories, platform
// names and where they lead on the host, the handle tables of the contexts, open files and
// their sharing, and the moves of bytes between open files and host files.
//
// Nothing here touches simulated memory. The Dos services (file_services.cpp) read their
// arguments from the caller's frame, check the caller's pointers, and call in here with
// names and bytes; devices and the console are the kernel's, a handle only names them.
// docs/file-system.md describes the names, the errors and the choices made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillor::platform {

// A platform name taken apart as text, without looking at the host: its drive and its
// components, "." dropped and ".." taking back the component before it, never above the
// drive root. A name is relative to the drive root whether or not it starts with a
// separator; "\" and "/" both separate.
struct PlatformName {
  char drive = 0;  // the letter before ':' in upper case, else the current drive as given
  std::vector<std::string> components;  // spelled as the name spells them
  // 0, or the error of a name no file can have (error::kInvalidName, or
  // error::kFilenameTooLong for a component beyond 255 bytes); components are then partial.
  uint16_t error = 0;
};
[[nodiscard]] PlatformName SplitName(std::string_view name, char currentDrive);

// The device name that `name` can denote: up to 8 characters without a drive or directory,
// optionally behind "\DEV\" (either case, either separator).
[[nodiscard]] std::optional<std::string_view> DeviceNameIn(std::string_view name);

class FileSystem {
 public:
  static constexpr uint16_t kHandleLimit = 20;   // handles 0 to 19 per context
  static constexpr uint16_t kFirstFileHandle = 3;  // 0, 1 and 2 are the console

  // Where a platform name leads on the host: error 0 with the host path of the existing
  // regular file or directory, or the error a name that reaches nothing gives (2 when only
  // the last component is missing). The path is for records and messages; nothing is ever
  // opened by it.
  struct Located {
    std::optional<std::filesystem::path> host;
    uint16_t error = 0;
  };

  struct HostFile;  // an open host file, closed with its last handle

  // What a handle of a context stands for.
  struct OpenFile {
    enum class Kind : uint8_t { Console, File, Device } kind = Kind::File;
    std::string device;  // Device: the 8 characters of its header
    std::filesystem::path host;  // File: the host path it was reached by, for the record
    uint16_t mode = 0;   // the open mode
    uint64_t position = 0;
    std::shared_ptr<HostFile> hostFile;  // File: the open host file
    // File: the last move of the position was DosChgFilePtr to the end (distance 0 from the
    // end) and neither a move nor a read came since: each write goes at the end the file has
    // when it is written, whatever other writers appended meanwhile.
    bool followsEnd = false;

    [[nodiscard]] bool MayRead() const;
    [[nodiscard]] bool MayWrite() const;
    [[nodiscard]] bool IsFile() const { return kind == Kind::File && hostFile != nullptr; }
  };
  using HandleTable = std::map<uint16_t, OpenFile>;

  // What DosOpen asks for beside the name.
  struct OpenRequest {
    uint16_t flags = 0;
    uint16_t mode = 0;
    uint16_t attribute = 0;
    uint32_t size = 0;  // of a created or replaced file
  };
  // Open flags, open mode and attribute that DosOpen accepts at all (docs/file-system.md).
  [[nodiscard]] static bool Valid(const OpenRequest& request);

  FileSystem();
  ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // ---- drives and names ------------------------------------------------------------------
  // Maps a drive letter (A to Z, either case) to a host directory. The directory is opened
  // at the first name looked up on the drive and kept open: every name is resolved beneath
  // that directory, from its descriptor, also when its host path is renamed or replaced
  // later. Nothing outside the mapped directories is ever reached.
  void MapDrive(char letter, const std::filesystem::path& hostDir);
  void SetCurrentDrive(char letter);
  // The split name of SplitName, then a walk down from the drive's directory: each
  // component looked up in the listing of the directory opened before it (letters compared
  // without regard to case, the exact spelling first) and opened from that directory's
  // descriptor, never following a symbolic link; links and special host files are refused.
  [[nodiscard]] Located Locate(std::string_view name) const;

  // The bytes of the regular file a name denotes, opened as DosOpen opens a file for
  // reading (beneath the drive's directory, no link followed, nothing but a regular file,
  // never a wait) though without a handle or a sharing check: error 0 with at most
  // `limit` + 1 bytes (more than `limit` tells a file longer than the caller takes), or
  // the error DosOpen would give (5 for a directory, a link or a special file), 30 when
  // the host refuses the read.
  struct Contents {
    std::string bytes;
    uint16_t error = 0;
  };
  [[nodiscard]] Contents ReadFile(std::string_view name, std::size_t limit) const;

  // What a kept kernel keeps of the file system: the current drive and every handle table
  // (an open host file is shared between the kept copy and the live table, its position is
  // the handle's own).
  struct Kept {
    char currentDrive = 'C';
    std::map<uint16_t, HandleTable> handles;
  };
  [[nodiscard]] Kept Keep() const { return Kept{currentDrive_, handles_}; }
  void Restore(const Kept& kept) {
    currentDrive_ = kept.currentDrive;
    handles_ = kept.handles;
  }

  // ---- handles -----------------------------------------------------------------------------
  // The handle table of a context, made with the three console handles at its first use.
  [[nodiscard]] HandleTable& HandlesOf(uint16_t context);
  // The open file of a handle of the context, or null when the handle is not open.
  [[nodiscard]] OpenFile* Find(uint16_t context, uint16_t handle);
  // Gives the context a handle on the device named by its header (a device counts as an
  // existing file); 0, or the error number.
  uint16_t OpenDevice(uint16_t context, std::string_view device, const OpenRequest& request,
                      uint16_t* handle, uint16_t* action);
  // Opens, creates or replaces the file a name denotes, as the request says, and gives
  // the context a handle on it; 0, or the error number. Nothing is opened on an error.
  uint16_t OpenFileNamed(uint16_t context, std::string_view name, const OpenRequest& request,
                         uint16_t* handle, uint16_t* action);
  // False when the handle was not open.
  bool Close(uint16_t context, uint16_t handle);

  // ---- bytes of an open file (IsFile()) ------------------------------------------------------
  // Up to `length` bytes at the handle's position, which moves past them; nullopt when the
  // host refuses.
  [[nodiscard]] std::optional<std::vector<uint8_t>> Read(OpenFile& file, uint16_t length);
  // Writes every byte at the handle's position (at the file's end when the handle follows
  // it), which moves past them: 0, or error::kWriteFault when the host refuses, and then the
  // file holds what it held before the write.
  [[nodiscard]] uint16_t Write(OpenFile& file, const std::vector<uint8_t>& bytes);
  // Moves the position by a signed distance from the start, the position or the end
  // (file_ptr methods); 0 with the new position, or error::kInvalidParameter for an unknown
  // method or a position before the start or beyond 32 bits.
  uint16_t MovePointer(OpenFile& file, uint16_t method, int32_t distance, uint32_t* position);

 private:
  struct MappedDrive;  // a drive's host directory and, once opened, its descriptor

  [[nodiscard]] std::optional<uint16_t> FreeHandle(const HandleTable& table) const;
  uint16_t OpenHostFile(std::string_view name, const OpenRequest& request, OpenFile* file,
                        uint16_t* action) const;
  // True when an open of `file` with `mode` (replacing it when asked) conflicts with a
  // handle open on the same host file in any context.
  [[nodiscard]] bool SharingConflict(const HostFile& file, uint16_t mode, bool replacing) const;

  std::map<char, std::unique_ptr<MappedDrive>> drives_;
  char currentDrive_ = 'C';
  std::map<uint16_t, HandleTable> handles_;  // per context id
};

}  // namespace quillor::platform
