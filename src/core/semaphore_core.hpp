#pragma once

#include <cstdint>
#include <optional>

#include "core/duration.hpp"

namespace quorvanix {

// The rate-window state of one semaphore. Elapsed time since `started` is cut into windows; the
// window in force ends at `deadline`. A request at or past that end opens a new window one period
// long and goes at once. A request before it waits for that end and is counted in `hits`; when
// the count reaches `access_times` the end moves one period on and the count starts again, so the
// waiters that follow are told later ends.
//
// Invariant this buys: the go times (request time + delay) put at most max(access_times, 1)
// requests into any half-open interval of length `per_period`.
//
// `Clock` is a type with a static `Duration now()`; production uses DeadlineClock and tests a
// clock they set by hand. Not synchronised: SharedCore runs it under its lock.
template <class Clock>
class SemaphoreCore {
 public:
  SemaphoreCore(std::uint64_t access_times, Duration per_period)
      : access_times_(access_times), per_period_(per_period), started_(Clock::now()) {}

  // How long the request made now waits, or nothing when it opens a window and goes at once.
  // Throws InternalFailure when a deadline would leave the range of Duration; `deadline` is then
  // unchanged.
  std::optional<Duration> next_delay() {
    const Duration elapsed = elapsed_time();
    if (elapsed < deadline_) {
      ++hits_;  // Wraps modulo 2^64; unreachable within one window in practice.
      // Taken before the end moves: the request that moves it is told the old end.
      const Duration delay = deadline_ - elapsed;
      // Also at or past the count, not only on reaching it: with access_times 0 or 1 the
      // count is already past it at the first waiter, and every waiter must push the end on.
      if (hits_ >= access_times_) {
        deadline_ += per_period_;
        hits_ = 0;
      }
      return delay;
    }
    deadline_ = elapsed + per_period_;
    hits_ = 1;
    return std::nullopt;
  }

  std::uint64_t access_times() const noexcept { return access_times_; }
  Duration per_period() const noexcept { return per_period_; }
  Duration deadline() const noexcept { return deadline_; }
  std::uint64_t hits() const noexcept { return hits_; }
  Duration started() const noexcept { return started_; }

 private:
  // Never negative: a reading before `started` counts as no time at all.
  Duration elapsed_time() const {
    const Duration now = Clock::now();
    return now < started_ ? Duration() : now - started_;
  }

  std::uint64_t access_times_;
  Duration per_period_;
  Duration deadline_;
  std::uint64_t hits_ = 0;
  Duration started_;
};

}  // namespace quorvanix
