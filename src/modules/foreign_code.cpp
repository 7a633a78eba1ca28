/*
 * Tracks nested foreign calls in process-wide variables and mirrors them into the watched page;
 * each ForeignCall saves the place it displaces and restores it when destroyed, so calls must end
 * in reverse order.
 */
#include "modules/foreign_code.h"

#include <algorithm>
#include <cstring>

namespace quillor::modules {

namespace {

ForeignPage* page = nullptr;
std::optional<std::size_t> step;
uint32_t depth = 0;
std::string innermost;  // the place of the innermost call under way

void Write(const std::string& where) {
  if (!page) return;
  const std::size_t n = std::min(where.size(), sizeof page->where - 1);
  std::memcpy(page->where, where.data(), n);
  page->where[n] = '\0';
}

}  // namespace

void WatchForeignCode(ForeignPage* p) { page = p; }
void SetForeignStep(std::optional<std::size_t> s) { step = s; }
bool InForeignCode() { return depth > 0; }

ForeignCall::ForeignCall(std::string_view who, std::string_view what) : outer_(innermost) {
  place_.reserve(who.size() + what.size() + 24);
  place_.append(who).append(": ").append(what);
  if (step) place_.append(" at steps[").append(std::to_string(*step)).append("]");
  innermost = place_;
  ++depth;
  if (page) {
    // The text goes before the release stores, which publish it to a reader that acquires the new
    // count.
    Write(place_);
    page->depth.store(depth, std::memory_order_release);
    page->entries.fetch_add(1, std::memory_order_release);
  }
}

ForeignCall::~ForeignCall() {
  --depth;
  innermost = outer_;
  if (page) {
    Write(outer_);
    page->depth.store(depth, std::memory_order_release);
    // Leaving moves the clock too, so one complete call adds 2 to entries.
    page->entries.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace quillor::modules
