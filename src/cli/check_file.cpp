/*
 * Runs the check on a private copy of the text instead of the file itself. ReadCheckText takes a
 * bounded prefix from a regular file, and RunCheck writes that same string to a temporary C:
 * drive, boots from it and judges the outcome against it. Descriptors are held by an object, so
 * that the throwing paths close them too.
 */
#include "cli/check_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "cli/outputs.h"
#include "cli/places.h"
#include "cli/status.h"
#include "config/image_records.h"
#include "config/parser_state.h"

namespace quillor::cli {

namespace fs = std::filesystem;

namespace {

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The descriptor closed with the object.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

uint32_t CheckReadLimit() { return uint32_t{config::kArenaSize - config::kImageLimit} + config::kChunkSize; }

std::string ReadCheckText(const fs::path& file) {
  const Descriptor in{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (in.fd < 0)
    throw UsageError("check: " + file.string() + " is not a file (" + std::strerror(errno) + ")");
  // Asked of the open descriptor and not of the path, so the kind tested is that of the file the
  // reads below use.
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "check: " + file.string());
  if (!S_ISREG(st.st_mode))
    throw UsageError("check: " + file.string() + " is not a file (" + KindOf(st.st_mode) +
                     "); check reads a regular file");
  const std::size_t limit = CheckReadLimit();
  std::string text(limit, '\0');
  std::size_t have = 0;
  // One read may give less than asked, so reading goes on to the end of the file or the limit;
  // `resize` then cuts off the unused zeros.
  while (have < limit) {
    const ssize_t n = ::read(in.fd, text.data() + have, limit - have);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::system_error(errno, std::generic_category(), "check: cannot read " + file.string());
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  return text;
}

CheckRun RunCheck(const fs::path& file, const fs::path& messageDir, const checker::RuleSet& enabled) {
  const std::string text = ReadCheckText(file);

  // The text alone on a boot drive of its own, where the load line's directory finds it.
  TempTree tree("check");
  const fs::path copy = tree.path() / "PROTOCOL.INI";
  Descriptor out{::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  // Closing is part of the test, as a write error can show as late as that; `exchange` leaves -1
  // behind so the destructor does not close the same number twice.
  if (out.fd < 0 || !WriteAll(out.fd, text) || ::close(std::exchange(out.fd, -1)) != 0)
    throw std::system_error(errno, std::generic_category(), "check: cannot write " + copy.string());
  inspect::BootSetup setup;
  setup.drives.push_back(inspect::Drive{'C', tree.path()});
  AddMessageDrive(setup, messageDir);
  setup.loadLine = std::string(kDriverFile) + " /I:C:\\";
  CheckRun run;
  run.report = inspect::Boot(setup);
  // After a trap the outcome keeps its default values, so callers look at `report.trap` first.
  if (!run.report.trap) run.outcome = show::CheckOutcomeOf(run.report, text, enabled);
  return run;
}

}  // namespace quillor::cli
