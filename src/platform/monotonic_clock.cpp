#include "platform/monotonic_clock.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <realtimeapiset.h>
#elif defined(__APPLE__)
#include <mach/mach_time.h>
#endif

namespace quorvanix {

#if defined(_WIN32)

bool read_monotonic_clock(ClockReading& reading) noexcept {
  // The interrupt time counts sleep and hibernation (QueryUnbiasedInterruptTime leaves them out).
  // Its unit is 100 ns; the precise form reads the performance counter, so it advances at that
  // counter's resolution (under 1 us) rather than at the timer tick (0.5 to 15.6 ms). Windows 10 on.
  ULONGLONG ticks = 0;
  ::QueryInterruptTimePrecise(&ticks);
  constexpr std::uint64_t ticks_per_second = 10'000'000;
  reading = {ticks / ticks_per_second, static_cast<std::uint32_t>(ticks % ticks_per_second * 100)};
  return true;
}

#elif defined(__APPLE__)

namespace {

mach_timebase_info_data_t read_timebase() noexcept {
  mach_timebase_info_data_t timebase{};
  if (::mach_timebase_info(&timebase) != KERN_SUCCESS || timebase.denom == 0) timebase = {1, 1};
  return timebase;
}

}  // namespace

bool read_monotonic_clock(ClockReading& reading) noexcept {
  // mach_continuous_time is the one clock Apple's headers and pages agree "advances during sleep"
  // (macOS 10.12 on); the pages for clock_gettime contradict each other on CLOCK_MONOTONIC, and
  // mach_absolute_time (CLOCK_UPTIME_RAW) stops while asleep. Ticks become nanoseconds through
  // the timebase (1/1 on Intel, 125/3 on Apple silicon), split so that no product overflows.
  static const mach_timebase_info_data_t timebase = read_timebase();
  const std::uint64_t ticks = ::mach_continuous_time();
  const std::uint64_t nanoseconds = ticks / timebase.denom * timebase.numer +
                                    ticks % timebase.denom * timebase.numer / timebase.denom;
  constexpr std::uint64_t nanoseconds_per_second = 1'000'000'000;
  reading = {nanoseconds / nanoseconds_per_second,
             static_cast<std::uint32_t>(nanoseconds % nanoseconds_per_second)};
  return true;
}

#endif

}  // namespace quorvanix
