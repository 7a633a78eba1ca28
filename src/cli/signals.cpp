#include "cli/signals.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#ifdef QUILLOR_COVERAGE_DUMP
extern "C" void __gcov_dump(void);
#endif

namespace quillor::cli {

namespace {

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kIgnored[] = {SIGPIPE, SIGXFSZ};

// The table the handler reads. A slot's path is written before its kind is set and left alone
// until its kind is cleared; the handler runs on the thread it interrupts, so a signal fence
// orders the two for it.
constexpr int kSlots = 256;  // a worker of an exploration has a tree of its own: room for kMaxWorkers
struct Slot {
  std::atomic<int> kind{0};  // 0 free, else a CleanupEntry::Kind
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);
Slot slots[kSlots];
std::atomic<pid_t> renderer{0};
std::atomic<pid_t> supervised{0};
const char* supervisedWhere = nullptr;
const std::atomic<uint32_t>* supervisedDepth = nullptr;

// Writes a text on standard error from the handler.
void Say(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  while (n > 0) {
    const ssize_t w = ::write(2, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The supervised child ends first: the signal passed on, a moment to remove what it made
// (up to two seconds), then SIGKILL.
void EndSupervised(int signal) {
  const pid_t child = supervised.load(std::memory_order_relaxed);
  if (child <= 0) return;
  if (supervisedDepth && supervisedWhere && supervisedDepth->load(std::memory_order_acquire) > 0) {
    Say("quillor: ");
    Say(::strsignal(signal));
    Say(" while code not ours ran: ");
    Say(supervisedWhere);
    Say("\n");
  }
  ::kill(child, signal);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child || (got < 0 && errno != EINTR)) return;
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// Which of the ignored signals this program set to be ignored (they were at their default).
bool ignoredHere[sizeof kIgnored / sizeof kIgnored[0]] = {};

// ---- removal inside the handler: system calls only -----------------------------------------

// The directory entries as the getdents64 system call gives them: the record length at
// offset 16, the name from offset 19, terminated.
constexpr std::size_t kRecordLength = 16;
constexpr std::size_t kName = 19;
constexpr int kDepth = 24;  // deeper directories are left (the program makes none so deep)
constexpr std::size_t kBuffer = 2048;
alignas(8) char entries[kDepth][kBuffer];

bool RemoveAt(int dirFd, const char* name, int depth);

// Removes the entries of the open directory; rereads it from the start after each batch,
// until a reading finds nothing more it can remove.
void EmptyDirectory(int fd, int depth) {
  char* buffer = entries[depth];
  for (;;) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return;
    const long n = ::syscall(SYS_getdents64, fd, buffer, kBuffer);
    if (n <= 0) return;
    bool removed = false;
    for (long at = 0; at < n;) {
      uint16_t length = 0;
      std::memcpy(&length, buffer + at + kRecordLength, sizeof length);
      const char* name = buffer + at + kName;
      at += length;
      if (length == 0) return;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      removed = RemoveAt(fd, name, depth + 1) || removed;
    }
    if (!removed) return;
  }
}

// Removes a file, a link or a whole directory; whether it is gone.
bool RemoveAt(int dirFd, const char* name, int depth) {
  if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return true;
  if (depth >= kDepth) return false;
  const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  ::fchmod(fd, S_IRWXU);  // a directory the boot made read-only is emptied too
  EmptyDirectory(fd, depth);
  ::close(fd);
  return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

std::atomic<int> deferring{0};  // 1: a signal is kept for the program (DeferredSignals)
std::atomic<int> deferred{0};   // the signal kept, 0 for none
static_assert(std::atomic<int>::is_always_lock_free);

// The program has begun to end (exit's handlers, or EndChild): a coverage build writes its
// counts then, and a signal that came meanwhile must not write them a second time over them.
std::atomic<int> ending{0};

// The end by a signal: what the program made removed, then the signal again with its default
// action. `kept`: called by the program where it looked at a signal kept for it
// (DeferredSignals), not by the handler in the middle of whatever ran.
void EndBySignal(int signal, bool kept);

extern "C" void OnSignal(int signal) { EndBySignal(signal, false); }

void EndBySignal(int signal, bool kept) {
#ifdef QUILLOR_COVERAGE_DUMP
  // The counts are being written as the program ends, its temporaries gone already: the end
  // is let finish, so that no file of counts is left cut.
  if (ending.load(std::memory_order_relaxed) != 0) return;
#endif
  if (!kept && deferring.load(std::memory_order_relaxed) != 0) {
    deferred.store(signal, std::memory_order_relaxed);
    return;
  }
  EndSupervised(signal);
  const pid_t child = renderer.load(std::memory_order_relaxed);
  if (child > 0) {
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  for (Slot& s : slots) {
    const int kind = s.kind.load(std::memory_order_relaxed);
    if (kind == static_cast<int>(CleanupEntry::Kind::kFile)) {
      ::unlink(s.path);
    } else if (kind == static_cast<int>(CleanupEntry::Kind::kTree)) {
      RemoveAt(AT_FDCWD, s.path, 0);
    }
  }
#ifdef QUILLOR_COVERAGE_DUMP
  // The counts of the coverage build, which a process ended by a signal never writes: where
  // the program looked at the signal itself, since the writer of the counts is no code a
  // handler may run in the middle of another (it allocates); a process ended in the middle of
  // something writes none.
  if (kept) __gcov_dump();
#else
  (void)kept;
#endif
  // The signal again, with its default action: the program ends as that signal ends it.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

sigset_t CaughtSet() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int s : kCaught) ::sigaddset(&set, s);
  return set;
}

}  // namespace

void NoteEnding() {
  ending.store(1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void InstallSignalCleanup() {
#ifdef QUILLOR_COVERAGE_DUMP
  // Registered after the coverage runtime's own handler, so run before it at exit.
  std::atexit(NoteEnding);
#endif
  for (int s : kCaught) {
    struct sigaction old {};
    ::sigaction(s, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_mask = CaughtSet();  // one handler at a time
    ::sigaction(s, &action, nullptr);
  }
  for (std::size_t i = 0; i < sizeof kIgnored / sizeof kIgnored[0]; ++i) {
    struct sigaction old {};
    ::sigaction(kIgnored[i], nullptr, &old);
    if (old.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(kIgnored[i], &action, nullptr);
    ignoredHere[i] = true;
  }
}

SignalsHeld::SignalsHeld() {
  const sigset_t set = CaughtSet();
  ::sigprocmask(SIG_BLOCK, &set, &saved_);
}

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

CleanupEntry::CleanupEntry(const std::string& path, Kind kind) {
  if (path.size() >= PATH_MAX) throw std::runtime_error("the path of a temporary is too long: " + path);
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].kind.load(std::memory_order_relaxed) != 0) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slots[i].kind.store(static_cast<int>(kind), std::memory_order_relaxed);
    slot_ = i;
    return;
  }
  throw std::runtime_error("more temporaries at once than the signal handler can remove");
}

CleanupEntry& CleanupEntry::operator=(CleanupEntry&& other) noexcept {
  if (this != &other) {
    Release();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void CleanupEntry::Release() {
  if (slot_ < 0) return;
  slots[slot_].kind.store(0, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot_ = -1;
}

void SetSupervisedChild(pid_t child, const char* where, const std::atomic<uint32_t>* depth) {
  supervisedWhere = where;
  supervisedDepth = depth;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  supervised.store(child, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void ForgetInheritedCleanup() {
  for (Slot& slot : slots) slot.kind.store(0, std::memory_order_relaxed);
  renderer.store(0, std::memory_order_relaxed);
  supervised.store(0, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void SetRendererChild(pid_t child) {
  renderer.store(child, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void ChildSignalAttributes(posix_spawnattr_t* attributes) {
  ::posix_spawnattr_init(attributes);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(attributes, &none);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  for (std::size_t i = 0; i < sizeof kIgnored / sizeof kIgnored[0]; ++i)
    if (ignoredHere[i]) ::sigaddset(&defaults, kIgnored[i]);
  // A renderer that reaches the file size limit ends by SIGXFSZ, whatever it was started
  // with: one that went on after a failed write could end with status 0 and a cut drawing.
  ::sigaddset(&defaults, SIGXFSZ);
  ::posix_spawnattr_setsigdefault(attributes, &defaults);
  ::posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

DeferredSignals::DeferredSignals() { deferring.store(1, std::memory_order_relaxed); }

DeferredSignals::~DeferredSignals() {
  deferring.store(0, std::memory_order_relaxed);
  if (const int signal = deferred.exchange(0, std::memory_order_relaxed)) EndBySignal(signal, true);
}

int DeferredSignals::Pending() const { return deferred.load(std::memory_order_relaxed); }

void DeferredSignals::Release() {
  deferring.store(0, std::memory_order_relaxed);
  deferred.store(0, std::memory_order_relaxed);
}

}  // namespace quillor::cli
