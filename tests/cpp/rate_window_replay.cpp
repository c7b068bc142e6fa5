// Replays moments through the rate-window core on a clock set by hand, so that another
// implementation of the rule can be compared with this one call by call.
//
// Reads "ACCESS_TIMES PERIOD_US" on the first line of standard input, then one moment per line:
// microseconds elapsed since the core was made, never decreasing. Writes one line per moment:
// "DELAY_NS DEADLINE_NS HITS SECONDS", the delay told (0 for a request that opens a window), the
// state after it, and the delay as the module's calc_delay returns it (17 digits: read back
// exactly).
// Built with the C++ tests only; nothing ships it.

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <optional>

#include "fake_clock.hpp"
#include "core/duration.hpp"
#include "core/semaphore_core.hpp"

namespace {

using quorvanix::Duration;
using quorvanix::SemaphoreCore;
using quorvanix::testing::FakeClock;

Duration from_micros(std::uint64_t micros) {
  return Duration(micros / 1'000'000U, (micros % 1'000'000U) * 1'000U);
}

std::uint64_t nanos(Duration span) {
  return span.seconds() * Duration::nanos_per_second + span.subsec_nanos();
}

}  // namespace

int main() {
  std::uint64_t access_times = 0;
  std::uint64_t period_us = 0;
  if (!(std::cin >> access_times >> period_us) || period_us == 0) {
    std::cerr << "expected ACCESS_TIMES PERIOD_US (a period of 1 us or more)\n";
    return 2;
  }
  FakeClock::reset();
  SemaphoreCore<FakeClock> core(access_times, from_micros(period_us));
  std::cout << std::setprecision(17);
  std::uint64_t moment_us = 0;
  while (std::cin >> moment_us) {
    FakeClock::set(from_micros(moment_us));
    const std::optional<Duration> delay = core.next_delay();
    const Duration told = delay.value_or(Duration());
    std::cout << nanos(told) << ' ' << nanos(core.deadline()) << ' ' << core.hits() << ' '
              << (delay ? told.to_seconds() : 0.0) << '\n';
  }
  return 0;
}
