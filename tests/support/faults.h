// The protection fault that running a piece of code raises, if any.
#pragma once

#include <optional>

#include "machine/types.h"

namespace quillor::testing {

template <typename F>
std::optional<platform::ProtectionFault> FaultOf(F&& run) {
  try {
    run();
  } catch (const platform::ProtectionFault& f) {
    return f;
  }
  return std::nullopt;
}

}  // namespace quillor::testing
