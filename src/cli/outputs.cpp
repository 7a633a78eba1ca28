#include "cli/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "cli/status.h"

namespace quillor::cli {

namespace fs = std::filesystem;

namespace {

std::string Cause(int error) { return std::strerror(error); }

// A fresh name for the temporary beside `target`: hidden, and saying whose it is.
fs::path TemporaryName(const fs::path& target, std::mt19937_64& random) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // With the dot, ".quillor-" and six letters a cut name comes to at most 1 + 200 + 9 + 6 = 216
  // bytes.
  std::string name = target.filename().string().substr(0, 200);  // room below NAME_MAX
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix.push_back(kLetters[random() % (sizeof kLetters - 1)]);
  return target.parent_path() / ("." + name + ".quillor-" + suffix);
}

}  // namespace

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write goes round again: of 10 bytes with 4 written, the last 6 are offered next.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// The kind of a file by its mode, as a message names it.
OutputTarget KindOf(mode_t mode) {
  if (S_ISREG(mode)) return {OutputKind::Replaced, "a file"};
  if (S_ISCHR(mode)) return {OutputKind::InPlace, "a character device"};
  if (S_ISFIFO(mode)) return {OutputKind::InPlace, "a FIFO"};
  if (S_ISBLK(mode)) return {OutputKind::Refused, "a block device"};
  if (S_ISSOCK(mode)) return {OutputKind::Refused, "a socket"};
  if (S_ISDIR(mode)) return {OutputKind::Refused, "a directory"};
  return {OutputKind::Refused, "no file of a kind an output is written to"};
}

}  // namespace

OutputTarget OutputTargetOf(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return {};  // not there: made
  if (!S_ISLNK(st.st_mode)) return KindOf(st.st_mode);
  // A link is replaced by the file, its target left as it was; but a link to a FIFO or a
  // character device (/dev/stdout, the /dev/fd/N of a shell's >(...)) is written through.
  if (::stat(target.c_str(), &st) != 0) return {};
  const OutputTarget kind = KindOf(st.st_mode);
  return kind.kind == OutputKind::InPlace ? kind : OutputTarget{};
}

OutputFile::OutputFile(fs::path target, std::string what) : target_(std::move(target)), what_(std::move(what)) {
  const OutputTarget kind = OutputTargetOf(target_);
  if (kind.kind == OutputKind::Refused) Fail("it is " + kind.what + ", which no output is written to");
  if (kind.kind == OutputKind::InPlace) {
    OpenInPlace(kind.what);
    return;
  }
  static std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path name = TemporaryName(target_, random);
    const SignalsHeld held;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      Fail("cannot make a temporary file beside it: " + Cause(errno));
    }
    fd_ = fd;
    temporary_ = name;
    cleanup_ = CleanupEntry(fs::absolute(name).string(), CleanupEntry::Kind::kFile);
    return;
  }
  Fail("cannot make a temporary file beside it: every name tried was taken");
}

void OutputFile::OpenInPlace(const std::string& kind) {
  inPlace_ = kind;
  // Neither made nor cut: a FIFO's open waits for its reader, as a shell's redirection does.
  const int fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) Fail("cannot open it: " + Cause(errno));
  fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || KindOf(st.st_mode).kind != OutputKind::InPlace)
    Fail("it is no longer " + kind + " (it was changed while the run played)");
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  cleanup_.Release();
}

void OutputFile::Fail(const std::string& cause) {
  Discard();
  if (!inPlace_.empty())
    throw OutputError(what_ + ": not written: " + cause + " (" + inPlace_ + ", written in place)");
  struct stat st {};
  const bool there = ::lstat(target_.c_str(), &st) == 0;
  throw OutputError(what_ + ": not written: " + cause + (there ? "; the file is as it was" : "; no file was made"));
}

void OutputFile::Write(std::string_view bytes) {
  if (!WriteAll(fd_, bytes)) Fail(Cause(errno));
}

void OutputFile::Commit() {
  if (!inPlace_.empty()) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) Fail("closing it: " + Cause(errno));
    return;
  }
  // Flushed before the rename, so that after a crash the name holds the old text or the whole
  // new one, never a file whose blocks were not written yet. The directory itself is not
  // flushed: losing the rename in a crash leaves the old file, which is whole.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) Fail(Cause(errno));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) Fail("closing it: " + Cause(errno));
  const SignalsHeld held;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0)
    Fail("renaming the temporary file over it: " + Cause(errno));
  temporary_.clear();
  cleanup_.Release();
}

void WriteWholeFile(const fs::path& target, std::string_view text, const std::string& what) {
  OutputFile out(target, what);
  out.Write(text);
  out.Commit();
}

namespace {

struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  fs::path place;  // for a file not there: where it would be
};

Identity IdentityOf(const std::string& path) {
  Identity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    return id;
  }
  std::error_code ec;
  // Resolves the part of the path that exists, so that a.dot and sub/../a.dot compare equal when
  // sub is a plain directory.
  id.place = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) id.place = fs::absolute(path, ec).lexically_normal();
  return id;
}

bool Same(const Identity& a, const Identity& b) {
  if (a.exists != b.exists) return false;
  return a.exists ? a.device == b.device && a.inode == b.inode : a.place == b.place;
}

}  // namespace

void RefuseClashingOutputs(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
  std::vector<Identity> inputIds;
  for (const NamedFile& in : inputs) inputIds.push_back(IdentityOf(in.path));
  std::vector<Identity> outputIds;
  for (const NamedFile& out : outputs) {
    const Identity id = IdentityOf(out.path);
    std::error_code ec;
    if (id.exists && fs::is_directory(out.path, ec))
      throw UsageError(out.role + " " + out.path + " is a directory; name a file");
    if (const OutputTarget kind = OutputTargetOf(out.path); kind.kind == OutputKind::Refused)
      throw UsageError(out.role + " " + out.path + " is " + kind.what +
                       "; an output is written to a file, a FIFO or a character device");
    fs::path dir = fs::path(out.path).parent_path();
    if (dir.empty()) dir = ".";
    if (!fs::is_directory(dir, ec))
      throw UsageError(out.role + " " + out.path + ": there is no directory " + dir.string() +
                       " to write it in");
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (Same(id, inputIds[i]))
        throw UsageError(out.role + " " + out.path + out.note + " names " + inputs[i].role +
                         "; an output of the run may not be one of its inputs");
    for (std::size_t i = 0; i < outputIds.size(); ++i)
      if (Same(id, outputIds[i]))
        throw UsageError(outputs[i].role + " " + outputs[i].path + outputs[i].note + " and " + out.role + " " +
                         out.path + out.note +
                         " name one file; each output needs a file of its own");
    outputIds.push_back(id);
  }
}

}  // namespace quillor::cli
