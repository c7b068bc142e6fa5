#pragma once

#include <cstdint>

#if defined(_WIN32) || defined(__APPLE__)
// Read out of line: the system headers these clocks need stay out of every caller.
#else
#include <time.h>
#endif

namespace quorvanix {

// A reading of the system's monotonic clock that keeps counting while the machine sleeps, as a
// remote quota's period goes on elapsing then too. Never runs backwards; nanoseconds < 1e9.
struct ClockReading {
  std::uint64_t seconds;
  std::uint32_t nanoseconds;
};

// Reads that clock into `reading`; false when it could not, with the reason in errno.
#if defined(_WIN32) || defined(__APPLE__)
bool read_monotonic_clock(ClockReading& reading) noexcept;
#else
inline bool read_monotonic_clock(ClockReading& reading) noexcept {
#if defined(CLOCK_BOOTTIME)
  // Linux and Android: unlike CLOCK_MONOTONIC it counts suspended time, at the same cost (both are
  // served by the vDSO without a system call). OpenBSD's counts suspension too; FreeBSD's names its
  // CLOCK_MONOTONIC, which does, where CLOCK_UPTIME stops while suspended.
  constexpr clockid_t clock = CLOCK_BOOTTIME;
#else
  // Other POSIX systems (NetBSD among them) offer no named clock across suspension; CLOCK_MONOTONIC
  // is the closest, and whether it counts sleep is up to the system.
  constexpr clockid_t clock = CLOCK_MONOTONIC;
#endif
  timespec now;
  if (::clock_gettime(clock, &now) != 0) [[unlikely]] {
    return false;
  }
  // The kernel keeps tv_nsec below one second and tv_sec non-negative for these clocks.
  reading = {static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
  return true;
}
#endif

}  // namespace quorvanix
