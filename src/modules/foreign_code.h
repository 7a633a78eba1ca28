// Code that is not ours: a module library's registration and the code of its modules of a
// kind (their factory, Describe, Attach and every hook they set). Such code may throw what it
// likes, crash, end the program or never come back; the kit runs it so that each of these says
// where it happened:
//  * a throw of anything is caught where the code was entered and thrown on as a
//    ForeignCodeError that names the code and what of it ran ("KNOT (a module of kind GANNET,
//    libknot.so): its Request entry threw std::runtime_error: boom"); a fault of the machine
//    and the machine's step bound pass through as they are, since they are the machine's;
//  * while it runs, a page that a supervising process can read (WatchForeignCode, in memory
//    shared with it) says which code runs and how many times foreign code was entered, so
//    that the supervisor names the place of a crash or an exit, and ends code that has not
//    come back for too long.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "machine/types.h"

namespace quillor::modules {

// Where foreign code runs, as a supervising process reads it. Plain words and text of a fixed
// size, written by the process that plays and read by another.
struct ForeignPage {
  std::atomic<uint64_t> entries{0};  // how often foreign code was entered, a clock of progress
  std::atomic<uint32_t> depth{0};    // how many foreign calls are under way now
  char where[496] = {};              // the innermost one, as text (ForeignCodeError's words)
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

// The page this process writes (null: none, the default).
void WatchForeignCode(ForeignPage* page);
// The step of the scenario being played, said with the place (none between steps).
void SetForeignStep(std::optional<std::size_t> step);
// Whether foreign code is under way in this process.
[[nodiscard]] bool InForeignCode();

// A throw out of foreign code, said with where it came from.
struct ForeignCodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One entry into foreign code for the life of the object: `who` names the code ("KNOT (a module
// of kind GANNET, libknot.so)", "the module library libknot.so"), `what` the part of it
// ("its Request entry", "its registration").
class ForeignCall {
 public:
  ForeignCall(std::string_view who, std::string_view what);
  ~ForeignCall();
  ForeignCall(const ForeignCall&) = delete;
  ForeignCall& operator=(const ForeignCall&) = delete;
  // "WHO: WHAT[ at steps[N]]".
  [[nodiscard]] const std::string& Place() const { return place_; }

 private:
  std::string place_;
  std::string outer_;
};

// Runs `code` as foreign code (ForeignCall), its throws made ForeignCodeErrors.
template <typename F>
auto RunForeign(std::string_view who, std::string_view what, F&& code) -> decltype(code()) {
  const ForeignCall call(who, what);
  try {
    return std::forward<F>(code)();
  } catch (const platform::ProtectionFault&) {
    throw;
  } catch (const platform::UnbalancedCall&) {
    throw;
  } catch (const platform::StepBoundReached&) {
    throw;
  } catch (const ForeignCodeError&) {
    throw;  // from foreign code it called, which says where
  } catch (const std::exception& e) {
    throw ForeignCodeError(call.Place() + " threw an exception: " + e.what());
  } catch (...) {
    throw ForeignCodeError(call.Place() + " threw something that is no std::exception");
  }
}

}  // namespace quillor::modules
