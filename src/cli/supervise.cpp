/*
 * Forks the rest of a command into a child and turns the way that child ends into an exit status
 * for the parent. Both processes hold one shared memory page: the child records there which
 * foreign call is under way and, at its regular end, its status; the parent polls the page and
 * waitpid together. The page and the temporary tree must exist before the fork, and they stay the
 * parent's to dispose of. A status recorded on the page outranks the one from waitpid unless the
 * child was ended for hanging.
 */
#include "cli/supervise.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "cli/signals.h"
#include "show/escape.h"

#ifdef QUILLOR_COVERAGE_DUMP
extern "C" void __gcov_dump(void);
#endif

namespace quillor::cli {

struct ForeignWatch::Shared {
  modules::ForeignPage page;
  std::atomic<int> finished{0};
  std::atomic<int> status{0};
};

ForeignWatch::ForeignWatch() {
  void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot make a page shared with a child: " + std::string(std::strerror(errno)));
  // Built in place before any fork, so both processes start from the same zeroed counters and see
  // each other's stores.
  shared_ = new (p) Shared();
}

ForeignWatch::~ForeignWatch() {
  shared_->~Shared();
  ::munmap(shared_, sizeof(Shared));
}

void ForeignWatch::Enter() { modules::WatchForeignCode(&shared_->page); }

std::optional<std::string> ForeignWatch::Under() const {
  if (shared_->page.depth.load(std::memory_order_acquire) == 0) return std::nullopt;
  const char* where = shared_->page.where;
  // The length is bounded by the array, since a child killed while writing the text may leave it
  // without a NUL.
  return std::string(where, ::strnlen(where, sizeof shared_->page.where));
}

std::optional<std::string> ForeignWatch::Hung(std::chrono::seconds timeout) {
  const uint64_t entries = shared_->page.entries.load(std::memory_order_acquire);
  // The clock restarts whenever nothing is under way or the entry count has moved, so many short
  // calls never add up to a timeout. With 60 s, only one call seen unchanged over 60 s of polling
  // counts.
  if (shared_->page.depth.load(std::memory_order_acquire) == 0 || entries != seen_ || !since_) {
    seen_ = entries;
    since_ = std::chrono::steady_clock::now();
    return std::nullopt;
  }
  if (std::chrono::steady_clock::now() - *since_ < timeout) return std::nullopt;
  // Read afresh: if the call returned since the check above, this gives none and the child lives
  // on.
  return Under();
}

std::string ForeignWatch::Where() const {
  const auto under = Under();
  return under ? " (in " + *under + ")" : std::string();
}

void ForeignWatch::Finish(int status) {
  // Status first, then the flag with release order: a reader that sees the flag set also sees the
  // status.
  shared_->status.store(status, std::memory_order_relaxed);
  shared_->finished.store(1, std::memory_order_release);
}

std::optional<int> ForeignWatch::Finished() const {
  if (shared_->finished.load(std::memory_order_acquire) == 0) return std::nullopt;
  return shared_->status.load(std::memory_order_relaxed);
}

const char* ForeignWatch::WhereText() const { return shared_->page.where; }
const std::atomic<uint32_t>* ForeignWatch::Depth() const { return &shared_->page.depth; }

std::string EndOf(int status) {
  if (WIFSIGNALED(status))
    return "ended by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
  return "ended with exit status " + std::to_string(WEXITSTATUS(status));
}

void EndChild(int status) {
  NoteEnding();
#ifdef QUILLOR_COVERAGE_DUMP
  __gcov_dump();
#endif
  ::_exit(status);
}

void BecomeChild(const TempTree& tmp) {
  // The table is forgotten before signals act at once again, so that a signal then finds none of
  // the parent's paths to remove.
  ForgetInheritedCleanup();
  DeferredSignals::Release();
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
}

namespace {

ForeignWatch* childWatch = nullptr;  // in a supervised child: its page

}  // namespace

SupervisedRun SuperviseRun(const std::string& scenarioFile, const Supervision& supervision) {
  // Kept for the life of the program in both processes: the child never removes the tree (it
  // ends by _exit), the supervisor removes it once the child is gone.
  static std::unique_ptr<TempTree> tree;
  static std::unique_ptr<ForeignWatch> watch;
  tree = std::make_unique<TempTree>("run");
  watch = std::make_unique<ForeignWatch>();
  // Text still buffered at the fork would be written by both processes.
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = 0;
  {
    // A signal between the fork and the registration would find no child to pass on to.
    const SignalsHeld held;
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid > 0) SetSupervisedChild(pid, watch->WhereText(), watch->Depth());
  }
  if (pid == 0) {
    BecomeChild(*tree);
    watch->Enter();
    // The child never removes the tree nor unmaps the page, even when code not ours ends it
    // by exit and the program's destructors run: both are its supervisor's.
    childWatch = watch.release();
    (void)tree.release();
    return {true, ExitStatus::kSuccess};
  }
  int status = 0;
  std::optional<std::string> hung;
  for (;;) {
    // Does not block, so the hang check gets its turn about every 20 ms.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
    if ((hung = watch->Hung(supervision.timeout))) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    const SignalsHeld held;
    SetSupervisedChild(0, nullptr, nullptr);
  }
  const std::optional<int> finished = watch->Finished();
  const std::optional<std::string> under = hung ? hung : watch->Under();
  tree.reset();
  // Foreign code that calls exit(0) leaves the flag unset, so it is not taken for a success and
  // falls through to the messages below.
  if (finished && !hung) return {false, static_cast<ExitStatus>(*finished)};
  // A library's loading or registration is the library refused; a module's code, the run
  // that could not be played.
  const bool library = under && under->starts_with("the module library ");
  std::string how;
  if (hung) {
    how = "did not come back within " + std::to_string(supervision.timeout.count()) +
          " s (--timeout) and was ended";
  } else if (WIFEXITED(status)) {
    how = "ended the program with exit status " + std::to_string(WEXITSTATUS(status)) + " (it called exit)";
  } else {
    how = "ended the program by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
  }
  if (!under) {
    std::cerr << "quillor: " << show::EscapedText(scenarioFile) << ": the run " << EndOf(status)
              << " before its end, outside the code of its module libraries\n";
    return {false, ExitStatus::kInternal};
  }
  std::cerr << "quillor: " << (library ? std::string() : show::EscapedText(scenarioFile) + ": ")
            << show::EscapedText(*under) << " " << how << "; nothing of the run is shown\n";
  return {false, library ? ExitStatus::kUsage : ExitStatus::kFailed};
}

void EndSupervisedChild(int status) {
  if (!childWatch) return;
  std::cout.flush();
  std::cerr.flush();
  // Recorded only after the flushes: a child that dies while still writing its output does not
  // count as finished.
  childWatch->Finish(status);
  EndChild(status);
}

}  // namespace quillor::cli
