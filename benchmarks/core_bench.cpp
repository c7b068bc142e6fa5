// Cost of one delay computation next to the clock reading it is built on.
//
// Each case runs a batch of calls and reports nanoseconds per call; the cases take turns within
// every repeat, so drift in the machine's speed touches them all alike, and the median of the
// repeats is printed. Nothing is asserted: the figures are for reading. Last, the size of the block
// each semaphore asks of malloc.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "semaphore/shared_core.hpp"

namespace {

using quorvanix::SharedCore;

constexpr int repeats = 5;
constexpr std::uint64_t calls_per_batch = 2'000'000;

// Keeps results observable so the calls are not optimised away.
volatile double double_sink = 0.0;
volatile long long_sink = 0;

SharedCore make_core(std::uint64_t access_times, std::int64_t seconds, std::int32_t microseconds) {
  auto created = SharedCore::create(access_times, seconds, microseconds);
  if (!created) {
    std::fprintf(stderr, "period refused\n");
    std::exit(1);
  }
  return std::move(created).value();
}

struct Case {
  std::string name;
  // Runs `calls` calls and gives how many of them returned 0.0 (opened a window).
  std::function<std::uint64_t(std::uint64_t calls)> run;
  std::vector<double> nanos_per_call;
  std::uint64_t opened = 0;
  std::uint64_t total_calls = 0;
};

std::uint64_t run_held(const SharedCore& core, std::uint64_t calls) {
  std::uint64_t opened = 0;
  double sum = 0.0;
  for (std::uint64_t i = 0; i < calls; ++i) {
    const double delay = core.calc_delay();
    opened += delay == 0.0;
    sum += delay;
  }
  double_sink = sum;
  return opened;
}

std::uint64_t run_copying(const SharedCore& core, std::uint64_t calls) {
  std::uint64_t opened = 0;
  double sum = 0.0;
  for (std::uint64_t i = 0; i < calls; ++i) {
    // An owner of its own for the call, as a caller that cannot vouch for its handle takes.
    const double delay = SharedCore(core).calc_delay();
    opened += delay == 0.0;
    sum += delay;
  }
  double_sink = sum;
  return opened;
}

std::uint64_t run_clock(clockid_t clock, std::uint64_t calls) {
  long sum = 0;
  for (std::uint64_t i = 0; i < calls; ++i) {
    timespec reading;
    ::clock_gettime(clock, &reading);
    sum += reading.tv_nsec;
  }
  long_sink = sum;
  return 0;
}

}  // namespace

int main() {
  // A day-long period: after the first call every call waits and is counted; the end moves once
  // every hundred calls.
  const SharedCore counting = make_core(100, 86'400, 0);
  // The shortest period: a window opens whenever the clock has passed the end in force. The
  // share of calls that opened one is printed beside the figure.
  const SharedCore opening = make_core(UINT64_MAX, 0, 1);
  const SharedCore copied = make_core(100, 86'400, 0);

  const auto held_counting = [&](std::uint64_t calls) { return run_held(counting, calls); };
  const auto held_opening = [&](std::uint64_t calls) { return run_held(opening, calls); };
  const auto copying = [&](std::uint64_t calls) { return run_copying(copied, calls); };
  const auto boottime = [](std::uint64_t calls) { return run_clock(CLOCK_BOOTTIME, calls); };
  const auto monotonic = [](std::uint64_t calls) { return run_clock(CLOCK_MONOTONIC, calls); };
  std::vector<Case> cases = {
      {"calc_delay, held, 1 day period (counting)", held_counting, {}},
      {"calc_delay, held, 1 us period (opening)", held_opening, {}},
      {"calc_delay, copying form, 1 day period", copying, {}},
      {"clock_gettime(CLOCK_BOOTTIME)", boottime, {}},
      {"clock_gettime(CLOCK_MONOTONIC)", monotonic, {}},
  };

  for (Case& c : cases) c.run(calls_per_batch / 10);  // Warm-up.

  for (int repeat = 0; repeat < repeats; ++repeat) {
    for (Case& c : cases) {
      const auto begin = std::chrono::steady_clock::now();
      c.opened += c.run(calls_per_batch);
      const auto end = std::chrono::steady_clock::now();
      c.total_calls += calls_per_batch;
      const double nanos = std::chrono::duration<double, std::nano>(end - begin).count();
      c.nanos_per_call.push_back(nanos / static_cast<double>(calls_per_batch));
    }
  }

  std::printf("%-45s %10s %10s %10s %9s\n", "case", "median ns", "min ns", "max ns", "opened");
  for (Case& c : cases) {
    std::sort(c.nanos_per_call.begin(), c.nanos_per_call.end());
    const bool is_core = c.name.starts_with("calc_delay");
    char opened[32] = "-";
    if (is_core) {
      std::snprintf(opened, sizeof opened, "%.1f%%",
                    100.0 * static_cast<double>(c.opened) / static_cast<double>(c.total_calls));
    }
    std::printf("%-45s %10.2f %10.2f %10.2f %9s\n", c.name.c_str(),
                c.nanos_per_call[c.nanos_per_call.size() / 2], c.nanos_per_call.front(),
                c.nanos_per_call.back(), opened);
  }
  std::printf("(%d interleaved repeats of %llu calls each)\n", repeats,
              static_cast<unsigned long long>(calls_per_batch));
  // bench.py prints the request beside what the allocator hands out for it.
  std::printf("core block: %zu bytes asked of malloc per semaphore\n",
              SharedCore::allocation_size());
  return 0;
}
