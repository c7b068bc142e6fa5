#pragma once

#include <time.h>

#include <cerrno>
#include <source_location>

#include "binding/allocation.hpp"
#include "semaphore/duration.hpp"

namespace quorvanix {

// The clock of every production semaphore. CLOCK_BOOTTIME never runs backwards and, unlike
// CLOCK_MONOTONIC, keeps counting while the machine is suspended: a remote quota's period goes on
// elapsing then too. Both are served by the vDSO without a system call, at the same cost.
struct MonotonicClock {
  static Duration now() {
    timespec reading;
    if (::clock_gettime(CLOCK_BOOTTIME, &reading) != 0) [[unlikely]] {
      fail_reading(errno, std::source_location::current());
    }
    // The kernel keeps tv_nsec below one second and tv_sec non-negative for this clock.
    return Duration::from_normalised(static_cast<std::uint64_t>(reading.tv_sec),
                                     static_cast<std::uint32_t>(reading.tv_nsec));
  }

  [[noreturn, gnu::cold, gnu::noinline]] static void fail_reading(int error_number,
                                                                  std::source_location where);
};

// "reading the monotonic clock failed: OsError { code: 22, kind: InvalidInput, message: "..." }"
String clock_error_text(int error_number);

}  // namespace quorvanix
