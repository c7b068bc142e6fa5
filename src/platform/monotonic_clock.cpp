#include "platform/monotonic_clock.hpp"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach/mach_time.h>
#endif

namespace quorvanix {

#if defined(_WIN32)

namespace {

std::uint64_t read_frequency() noexcept {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<std::uint64_t>(frequency.QuadPart);
}

}  // namespace

bool read_monotonic_clock(ClockReading& reading) noexcept {
  // The performance counter counts standby and hibernation (QueryUnbiasedInterruptTime leaves them
  // out) and cannot fail from Windows XP on. It ticks at a fixed frequency, usually 10 MHz from
  // Windows 10 on, a resolution of 100 ns. QueryInterruptTimePrecise would count the same, but
  // only from Windows 10 and outside kernel32; wine lacks it.
  static const std::uint64_t frequency = read_frequency();
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
  // The remainder is below the frequency (at most a few GHz), so the product fits in 64 bits.
  reading = {ticks / frequency,
             static_cast<std::uint32_t>(ticks % frequency * 1'000'000'000 / frequency)};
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
