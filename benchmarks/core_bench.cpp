// Cost of one delay computation next to the clock reading it is built on, then what the lock
// around it costs when threads contend for it.
//
// Each case runs a batch of calls and reports nanoseconds per call; the cases take turns within
// every repeat, so drift in the machine's speed touches them all alike, and the median of the
// repeats is printed. Nothing is asserted: the figures are for reading. Then the size of the block
// each semaphore asks of malloc, and last the contention table.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/exclusive_lock.hpp"
#include "core/deadline_clock.hpp"
#include "core/semaphore_core.hpp"
#include "core/shared_core.hpp"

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

// Contention: every thread takes one lock around one rate-window computation on state they all
// share, the critical section of SharedCore::calc_delay (a clock read and a few dozen
// instructions). Each lock kind is measured alone, so that the figures show the lock's waiting
// strategy rather than the core's other work.
constexpr int contention_repeats = 5;
constexpr std::uint64_t pairs_per_thread = 250'000;
constexpr unsigned contention_threads[] = {1, 2, 4, 8};

template <class Lock>
struct Contended {
  Lock lock;
  // Every call waits and moves the end on by a day: the counting path, which writes the state.
  quorvanix::SemaphoreCore<quorvanix::DeadlineClock> core{1, quorvanix::Duration(86'400, 0)};
};

struct ContentionRun {
  double pairs_per_second;
  double cpu_nanos_per_pair;
  // Voluntary context switches per thousand pairs: a waiter that went to sleep in the kernel. A
  // yield that gives the processor away counts as an involuntary one and is not among them.
  double switches_per_thousand;
};

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <class Lock>
ContentionRun run_contended(unsigned threads) {
  using Clock = std::chrono::steady_clock;
  Contended<Lock> shared;
  // The threads are made before the clock starts and released together. Each reads the clock
  // itself: the main thread may wake from the latch after the others have run for a while.
  std::latch start(threads + 1);
  std::vector<Clock::time_point> begins(threads), ends(threads);
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      begins[t] = Clock::now();
      double sum = 0.0;
      for (std::uint64_t i = 0; i < pairs_per_thread; ++i) {
        const std::lock_guard<Lock> hold(shared.lock);
        const std::optional<quorvanix::Duration> delay = shared.core.next_delay();
        sum += delay ? delay->to_seconds() : 0.0;
      }
      double_sink = sum;
      ends[t] = Clock::now();
    });
  }
  rusage before;
  ::getrusage(RUSAGE_SELF, &before);
  start.arrive_and_wait();
  for (std::thread& worker : workers) worker.join();
  rusage after;
  ::getrusage(RUSAGE_SELF, &after);

  const double pairs = static_cast<double>(pairs_per_thread) * threads;
  const double seconds =
      std::chrono::duration<double>(*std::max_element(ends.begin(), ends.end()) -
                                    *std::min_element(begins.begin(), begins.end()))
          .count();
  return {pairs / seconds, (cpu_seconds(after) - cpu_seconds(before)) * 1e9 / pairs,
          static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) * 1000.0 / pairs};
}

struct LockKind {
  const char* name;
  ContentionRun (*run)(unsigned threads);
};

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_contention() {
  const LockKind kinds[] = {
      {"YieldingLock (GIL builds)", run_contended<quorvanix::YieldingLock>},
      {"ParkingLock (free-threaded builds)", run_contended<quorvanix::ParkingLock>},
      {"std::mutex (for reference)", run_contended<std::mutex>},
  };
  constexpr std::size_t kind_count = std::size(kinds);
  constexpr std::size_t thread_count = std::size(contention_threads);
  std::vector<ContentionRun> runs[kind_count][thread_count];
  // Like the cases above, every configuration takes its turn in every repeat.
  for (int repeat = 0; repeat < contention_repeats; ++repeat) {
    for (std::size_t k = 0; k < kind_count; ++k) {
      for (std::size_t t = 0; t < thread_count; ++t) {
        runs[k][t].push_back(kinds[k].run(contention_threads[t]));
      }
    }
  }

  std::printf("\nlock contention: threads take one lock around one rate-window computation\n");
  std::printf("%-36s %7s %14s %11s %12s %14s\n", "lock", "threads", "pairs/s", "x 1 thread",
              "CPU ns/pair", "sleeps/1k pairs");
  for (std::size_t k = 0; k < kind_count; ++k) {
    double one_thread = 0.0;
    for (std::size_t t = 0; t < thread_count; ++t) {
      std::vector<double> rates, cpu, switches;
      for (const ContentionRun& run : runs[k][t]) {
        rates.push_back(run.pairs_per_second);
        cpu.push_back(run.cpu_nanos_per_pair);
        switches.push_back(run.switches_per_thousand);
      }
      const double rate = median_of(rates);
      if (t == 0) one_thread = rate;
      std::printf("%-36s %7u %14.0f %11.2f %12.1f %14.2f\n", kinds[k].name, contention_threads[t],
                  rate, rate / one_thread, median_of(cpu), median_of(switches));
    }
  }
  std::printf(
      "(medians of %d interleaved repeats of %llu lock/unlock pairs per thread; CPU time of the\n"
      " process over the run; sleeps are voluntary context switches; %u processors)\n",
      contention_repeats, static_cast<unsigned long long>(pairs_per_thread),
      std::thread::hardware_concurrency());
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
  std::fflush(stdout);
  print_contention();
  return 0;
}
