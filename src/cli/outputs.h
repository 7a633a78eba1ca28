// The files the quillor command writes (the graph of --dot and --svg, the charts of
// --sequence, the expected run of --expect --update): each written whole or not at all. The
// text goes to a temporary file beside the file named (same directory, so the rename stays on
// one file system), every write and the close are checked, the data is flushed to the disk,
// and only then is the temporary renamed over the file. Whatever fails leaves the file as it
// was and removes the temporary; a signal removes it too (signals.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/signals.h"

namespace quillor::cli {

// Writes all of `bytes` to `fd`, again after a short write or an interruption; false with
// errno set when a write fails.
[[nodiscard]] bool WriteAll(int fd, std::string_view bytes);

// What an output's path names, as the outputs are written to it: a regular file (or nothing
// yet, or a symbolic link to a file or to nothing), replaced whole by a temporary renamed
// over it; a FIFO or a character device, itself or as a link's target, written in place,
// since renaming a file over it would destroy it (a terminal, a pipe of `>(...)`, a null
// device); or something no output is written to (a block device, a socket, a directory).
enum class OutputKind { Replaced, InPlace, Refused };
struct OutputTarget {
  OutputKind kind = OutputKind::Replaced;
  std::string what;  // for InPlace and Refused: "a character device", "a FIFO", "a socket", ...
};
[[nodiscard]] OutputTarget OutputTargetOf(const std::filesystem::path& target);

// The file of an output. Replaced: a temporary file beside `target`, renamed over it by
// Commit; the temporary is made with O_EXCL under a fresh name (".NAME.quillor-XXXXXX") and
// the mode a new file gets (0666 less the umask), and without Commit it goes with the object.
// In place (a FIFO, a character device): the target opened for writing as it is, never
// created, truncated or renamed over; what was written before a failure has gone to it.
// `what` names the output in messages ("--dot FILE"). Every failure throws an OutputError
// naming the output and the cause.
class OutputFile {
 public:
  OutputFile(std::filesystem::path target, std::string what);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  void Write(std::string_view bytes);
  // Flushes the temporary to the disk, closes it and renames it over the target.
  void Commit();
  // An OutputError for a failure of this output: "WHAT: CAUSE; ...", with what became of
  // the file.
  [[noreturn]] void Fail(const std::string& cause);

 private:
  void Discard();

  void OpenInPlace(const std::string& kind);

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::string what_;
  std::string inPlace_;  // what the target is, when it is written in place
  int fd_ = -1;
  CleanupEntry cleanup_;
};

// The text as the whole content of `target`.
void WriteWholeFile(const std::filesystem::path& target, std::string_view text, const std::string& what);

// A file the command reads or writes, as the command line named it.
struct NamedFile {
  std::string role;  // "the scenario", "--dot", ...
  std::string path;
  std::string note = {};  // said after the path: " (written by --update)"
};

// Refuses, before anything runs, an output that is one of the inputs or that another output
// names too: the same file by device and inode, or for a file that is not there yet, the
// same place once the directories that exist are resolved. Refuses too an output whose
// directory is not there, and an output that is a directory, a block device, a socket or
// anything else that is no file, FIFO or character device. Throws a UsageError.
void RefuseClashingOutputs(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);

}  // namespace quillor::cli
