#pragma once

#include <optional>
#include <utility>

#include "support/internal_failure.hpp"

namespace quorvanix::testing {

// Runs `action` and gives back the InternalFailure it threw, or nothing when it returned. A caught
// failure is taken out of the thread's in-flight count at once, as an entry point's guard would:
// left counted, the next failure raised on this thread would be taken for a double failure and
// end the process.
template <class Action>
std::optional<InternalFailure> catch_failure(Action&& action) {
  try {
    std::forward<Action>(action)();
  } catch (const InternalFailure& failure) {
    failure_caught();
    return failure;
  }
  return std::nullopt;
}

}  // namespace quorvanix::testing
