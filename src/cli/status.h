// How the quillor command ends: its exit statuses, one per meaning (docs/cli.md lists them
// for every command), and the errors that end it with one line on standard error.
#pragma once

#include <stdexcept>

namespace quillor::cli {

enum class ExitStatus : int {
  // boot: the driver initialized; check: the file loads (and --werror found no warning);
  // run: every step was played, the run is the expected one, every swept run was clean.
  kSuccess = 0,
  // What was asked did not hold: the driver did not initialize, the file does not load, a
  // step could not be played, the run differs from the expected one, a sweep broke an
  // invariant.
  kFailed = 1,
  // A command line or an input the program cannot act on, refused before anything runs.
  kUsage = 2,
  // The simulated machine trapped.
  kTrapped = 3,
  // An output could not be written whole: a file of --dot, --svg, --sequence or --expect
  // --update (left as it was), or standard output.
  kOutputFailed = 4,
  // The program could not do its work for a reason neither of the command line nor of the
  // machine: the host refused it something (a temporary directory, memory, a read) or the
  // program met an error of its own.
  kInternal = 5,
  // An exploration or a sweep spread over processes lost runs: no worker could play them to
  // their end (each crashed, was killed or hung, twice); the rest is reported, and no run of
  // the rest was broken.
  kRunsLost = 6,
};

[[nodiscard]] constexpr int Code(ExitStatus s) { return static_cast<int>(s); }

// A command line the program cannot act on: exit 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An output that could not be written whole: exit 4. The text names the file and the cause.
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace quillor::cli
