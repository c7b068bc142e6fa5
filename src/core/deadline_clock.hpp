#pragma once

#include <cerrno>
#include <source_location>

#include "core/duration.hpp"
#include "platform/monotonic_clock.hpp"
#include "support/allocation.hpp"

namespace quorvanix {

// The clock that every production semaphore measures its deadlines on: the system's monotonic
// clock that keeps counting while the machine sleeps (platform/monotonic_clock.hpp), as a Duration.
struct DeadlineClock {
  static Duration now() {
    ClockReading reading;
    if (!read_monotonic_clock(reading)) [[unlikely]] {
      fail_reading(errno, std::source_location::current());
    }
    return Duration::from_normalised(reading.seconds, reading.nanoseconds);
  }

  [[noreturn, gnu::cold, gnu::noinline]] static void fail_reading(int error_number,
                                                                  std::source_location where);
};

// "reading the monotonic clock failed: OsError { code: 22, kind: InvalidInput, message: "..." }"
String clock_error_text(int error_number);

}  // namespace quorvanix
