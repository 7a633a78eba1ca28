// Code that is not ours, run where its failure is caught: the module libraries of `quillor
// run` and the code of their modules run in a child process that this one supervises. The
// child says on a page of memory shared with its supervisor where code not ours is under way
// (modules/foreign_code.h), so that whatever ends it (a crash, an exit of the code's own, a
// throw of anything, a kill) or keeps it from coming back is said with the library or the
// module, what of it ran and the step, and whatever it made is removed: it makes its
// temporaries in a temporary tree of its supervisor's, removed when it is gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cli/places.h"
#include "cli/status.h"
#include "modules/foreign_code.h"

namespace quillor::cli {

// How long code not ours may stay in one call before its process is ended (--timeout).
struct Supervision {
  std::chrono::seconds timeout{60};
};

// A page shared with a child to be: made before the fork, read by this process after it.
class ForeignWatch {
 public:
  ForeignWatch();
  ~ForeignWatch();
  ForeignWatch(const ForeignWatch&) = delete;
  ForeignWatch& operator=(const ForeignWatch&) = delete;
  // In the child: code not ours is said on this page from now on.
  void Enter();
  // In the supervisor: the place of code not ours that has been under way in one call, with
  // no other entered or left, for `timeout` (watched from the first time this is asked).
  [[nodiscard]] std::optional<std::string> Hung(std::chrono::seconds timeout);
  // The place of code not ours under way now; none between such calls.
  [[nodiscard]] std::optional<std::string> Under() const;
  // " (in PLACE)" when code not ours was under way; empty else.
  [[nodiscard]] std::string Where() const;
  // The child's own end, said before it exits: its status.
  void Finish(int status);
  [[nodiscard]] std::optional<int> Finished() const;
  // The page's text and depth, for the signal handler (SetSupervisedChild).
  [[nodiscard]] const char* WhereText() const;
  [[nodiscard]] const std::atomic<uint32_t>* Depth() const;

 private:
  struct Shared;
  Shared* shared_ = nullptr;
  uint64_t seen_ = 0;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

// How a child ended, in words: "ended by signal 11 (Segmentation fault)", "ended with exit
// status 3".
[[nodiscard]] std::string EndOf(int status);

// Ends a child process made by fork without the parent's exit handlers and destructors (which
// belong to the parent): the coverage counts written first where the build counts them.
[[noreturn]] void EndChild(int status);

// A child of this process that plays: its own temporary tree (TMPDIR), the signals' table of
// the parent forgotten (it is the parent's to remove), a signal ending it at once.
void BecomeChild(const TempTree& tmp);

// `quillor run` with module libraries: the rest of the command in a child, this process its
// supervisor. Returns in the child (`child` true), which goes on with the command and ends by
// EndSupervisedChild; in the supervisor, with the command's status once the child is gone.
struct SupervisedRun {
  bool child = false;
  ExitStatus status = ExitStatus::kSuccess;
};
[[nodiscard]] SupervisedRun SuperviseRun(const std::string& scenarioFile, const Supervision& supervision);
// In a supervised child, at the command's end: says its status to the supervisor and ends.
// Does nothing in a process that is no supervised child.
void EndSupervisedChild(int status);

}  // namespace quillor::cli
