// What the quillor command leaves behind when a signal ends it: nothing it made. SIGINT,
// SIGTERM and SIGHUP run a handler that ends the renderer child, removes every temporary
// tree and temporary output file still registered, and then ends the program with the same
// signal, its default action restored, so the caller sees the usual status of that signal.
//
// The handler does the removal itself, with async-signal-safe system calls only (kill,
// waitpid, openat, getdents64, unlinkat, close): the simulated machine can run for long
// inside one call, with no point where the program could look at a flag, and the handler
// never returns into it. What it removes is a fixed table of paths, written before a
// temporary is made visible to the handler and cleared after it is gone; the few places
// where a temporary is made, or a renderer started, hold the signals back for that moment
// (SignalsHeld), so no temporary exists unregistered.
//
// SIGPIPE and SIGXFSZ are ignored: a write to a closed pipe or beyond the file size limit
// fails with EPIPE or EFBIG instead of ending the program, so the program removes its
// temporary file and says what failed. A signal that was ignored when the program started
// (SIGINT or SIGHUP for a program started in the background or under nohup) stays ignored.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <string>

namespace quillor::cli {

// Sets up the handlers; called once, first thing in main.
void InstallSignalCleanup();
// The program ends from here on (a child's EndChild): a signal meanwhile lets it end.
void NoteEnding();

// The three signals held back while the object lives, and delivered, if one came, when it
// goes.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

// A path the handler removes while it is registered: a temporary file, or a temporary
// directory with everything in it. Register inside a SignalsHeld together with the making.
class CleanupEntry {
 public:
  enum class Kind { kFile = 1, kTree = 2 };
  CleanupEntry() = default;
  CleanupEntry(const std::string& path, Kind kind);  // throws when the table is full
  ~CleanupEntry() { Release(); }
  CleanupEntry(CleanupEntry&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  CleanupEntry& operator=(CleanupEntry&& other) noexcept;
  CleanupEntry(const CleanupEntry&) = delete;
  CleanupEntry& operator=(const CleanupEntry&) = delete;
  // The handler no longer removes the path (it is gone, or it is the output now).
  void Release();

 private:
  int slot_ = -1;
};

// While the object lives the three signals are not acted on at once but kept, for a program
// that waits in a loop where it can look (Pending) and say what it found before it ends;
// when the object goes, a signal kept is acted on as usual: the removal, then the end by
// that signal. A child process made meanwhile calls Release first, so that a signal ends it
// at once.
class DeferredSignals {
 public:
  DeferredSignals();
  ~DeferredSignals();
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;
  [[nodiscard]] int Pending() const;  // the signal kept, 0 for none
  static void Release();
};

// The renderer child the handler ends (with SIGKILL, then waits for it) before it removes the
// temporary file the child writes; 0 for none. Set inside a SignalsHeld with the spawn.
void SetRendererChild(pid_t child);

// A supervised child of this process (supervise.h), or 0 for none: a signal is passed on to it
// and it is given a moment to remove what it made (then ended with SIGKILL), and the handler
// first says which code not ours was under way in it, from the page it shares (`where`, while
// `depth` is above 0). Set inside a SignalsHeld with the fork.
void SetSupervisedChild(pid_t child, const char* where, const std::atomic<uint32_t>* depth);

// In a child made by fork: the temporaries in the table are the parent's, which the child
// never removes (a signal ends the child with only its own removed).
void ForgetInheritedCleanup();

// Spawn attributes for a child program: an empty signal mask, the default action for SIGPIPE
// when this program set it ignored, and for SIGXFSZ always, so that a renderer that reaches
// the file size limit ends by that signal instead of ending well with a cut drawing.
// `attributes` is initialized here; destroy it after the spawn.
void ChildSignalAttributes(posix_spawnattr_t* attributes);

}  // namespace quillor::cli
