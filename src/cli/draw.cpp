#include "cli/draw.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/outputs.h"
#include "cli/places.h"
#include "cli/signals.h"
#include "cli/status.h"

extern char** environ;

namespace quillor::cli {

namespace fs = std::filesystem;

namespace {

// A file of our own temporary tree, written whole; a failure is the host's.
void WriteTemporary(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot make " + file.string());
  const bool written = WriteAll(fd, text);
  // Kept before close, which may overwrite errno; if both the write and the close fail, the
  // write's error is the one reported.
  const int error = errno;
  if (::close(fd) != 0 || !written)
    throw std::system_error(written ? errno : error, std::generic_category(),
                            "cannot write " + file.string());
}

// The renderer started on `input` with its standard output on `out`, known to the signal
// handler from the moment it runs; its process id.
pid_t StartRenderer(const fs::path& program, std::vector<std::string> args, const fs::path& input,
                    OutputFile& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  // The duplicate on descriptor 1 does not inherit a close-on-exec flag, so it stays open in the
  // renderer.
  posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
  posix_spawnattr_t attributes;
  ChildSignalAttributes(&attributes);
  args.insert(args.begin(), program.string());
  // These pointers lead into the strings of args, so args must not be changed between here and the
  // spawn. The array ends with a null pointer, as exec requires.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = 0;
  {
    // Started and known to the signal handler as one.
    const SignalsHeld held;
    spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    if (spawned == 0) SetRendererChild(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number and need not set errno, so the message is made from the
  // returned value.
  if (spawned != 0) out.Fail(program.string() + " could not be started: " + std::strerror(spawned));
  return pid;
}

// The renderer's wait status once it ended. Waited for without reaping first, so that the
// handler never ends a process id taken since.
int WaitForRenderer(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended process as a zombie, which keeps its id from being given to another
  // process. The empty loop starts the wait again when a signal interrupts it.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  const SignalsHeld held;
  // Cleared before waitpid, while the zombie still holds the id; in the other order the handler
  // could see an id the system was already free to reuse.
  SetRendererChild(0);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::optional<fs::path> FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  // The bound includes the size so that the last entry is read: for "a:b", at goes 0, 2, 4, and
  // the loop ends after "b".
  while (at <= dirs.size()) {
    const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    const fs::path dir = dirs.substr(at, colon - at);
    at = colon + 1;
    // An empty entry is passed over; the current directory is not searched in its place.
    if (dir.empty()) continue;
    const fs::path program = dir / name;
    std::error_code ec;
    // Directories usually have execute permission too, so access alone would accept one that bears
    // the program's name.
    if (fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0) return program;
  }
  return std::nullopt;
}

fs::path NeedProgram(const char* name, const std::string& missing) {
  std::optional<fs::path> program = FindProgram(name);
  if (!program) throw UsageError(missing);
  return *program;
}

void Draw(const fs::path& program, std::vector<std::string> args, const std::string& file,
          const std::string& source, const char* option, const char* what) {
  const std::string named = std::string(option) + " " + file;
  if (const OutputTarget target = OutputTargetOf(file); target.kind == OutputKind::InPlace) {
    // A renderer need not say that a write of its failed (dot ends well on a full device):
    // it draws into a file of our own, and the drawing goes to the device by checked writes.
    std::string drawn;
    try {
      drawn = DrawnText(program, std::move(args), source, what);
    } catch (const OutputError& e) {
      throw OutputError(named + ": not written: " + e.what() + " (" + target.what + ", written in place)");
    }
    WriteWholeFile(file, drawn, named);
    return;
  }
  TempTree tmp("draw");
  const fs::path input = tmp.path() / "source.txt";
  WriteTemporary(input, source);
  OutputFile out(file, named);
  const int status = WaitForRenderer(StartRenderer(program, std::move(args), input, out));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out.Fail(program.string() + " could not draw " + what +
             (WIFEXITED(status) ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                                : " (ended by signal " + std::to_string(WTERMSIG(status)) + ", " +
                                      strsignal(WTERMSIG(status)) + ")"));
  out.Commit();
}

std::string DrawnText(const fs::path& program, std::vector<std::string> args, const std::string& source,
                      const char* what) {
  TempTree tmp("draw");
  const fs::path file = tmp.path() / "drawing.svg";
  // Draw takes a C string; data() serves because this view covers a whole literal, which ends in a
  // null.
  static constexpr std::string_view kOutput = "the drawing";
  try {
    Draw(program, std::move(args), file.string(), source, kOutput.data(), what);
  } catch (const OutputError& e) {
    // The output is a temporary of our own: its name and what became of it say nothing.
    std::string_view cause = e.what();
    // Cuts the text down to its cause: "X: not written: Y; no file was made" becomes "Y". These
    // pieces must match the wording of OutputError messages; a text without them passes through
    // unchanged.
    static constexpr std::string_view kNotWritten = ": not written: ";
    if (const std::size_t at = cause.find(kNotWritten); at != std::string_view::npos)
      cause.remove_prefix(at + kNotWritten.size());
    for (std::string_view end : {"; no file was made", "; the file is as it was"})
      if (cause.ends_with(end)) cause.remove_suffix(end.size());
    // The view points into the exception being handled, so the cause is copied into a string for
    // the new one.
    throw OutputError(std::string(cause));
  }
  // The file is read into the result before tmp is destroyed and its tree goes with it.
  return ReadFile(file);
}

}  // namespace quillor::cli
