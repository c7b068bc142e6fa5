#pragma once

#include <atomic>
#include <cstdint>

#include "core/duration.hpp"

namespace quorvanix::testing {

// A clock the test sets by hand. Readings are plain values that only the test's main thread
// writes, and only while no other thread reads them; the read count is atomic so that threads
// sharing one core may read concurrently.
struct FakeClock {
  static Duration now() noexcept {
    reads_.fetch_add(1, std::memory_order_relaxed);
    return reading_;
  }

  // Sets the reading and forgets earlier reads; call at the start of every test.
  static void reset(Duration reading = Duration()) noexcept {
    reading_ = reading;
    reads_.store(0, std::memory_order_relaxed);
  }
  static void set(Duration reading) noexcept { reading_ = reading; }
  static std::uint64_t reads() noexcept { return reads_.load(std::memory_order_relaxed); }

 private:
  static inline Duration reading_;
  static inline std::atomic<std::uint64_t> reads_{0};
};

inline Duration from_millis(std::uint64_t millis) { return Duration(0, millis * 1'000'000U); }

}  // namespace quorvanix::testing
