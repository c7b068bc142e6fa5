#include "core/exclusive_lock.hpp"

#include <thread>

namespace quorvanix {
namespace {

// About as long as the critical section takes, so that a waiter that arrives mid-section usually
// gets the lock without leaving the processor.
constexpr unsigned spin_limit = 64;
// With more threads than processors the holder may have been preempted: a few yields hand it the
// processor back before this thread goes to sleep. Measured with benchmarks/core_bench on two
// processors, a ParkingLock that slept straight after spinning kept about a quarter of one
// thread's throughput at four and eight threads, at about 300 ns of processor time per lock; with
// these yields first about two thirds, at about 115 ns, close to the yielding lock.
constexpr unsigned yield_limit = 16;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void YieldingLock::lock_contended() noexcept {
  unsigned spins = 0;
  for (;;) {
    // Reading before exchanging keeps the cache line shared while the holder finishes.
    while (locked_.load(std::memory_order_relaxed)) {
      if (spins < spin_limit) {
        cpu_relax();
        ++spins;
      } else {
        std::this_thread::yield();
      }
    }
    if (!locked_.exchange(true, std::memory_order_acquire)) return;
  }
}

void ParkingLock::lock_contended() noexcept {
  for (unsigned tries = 0; tries < spin_limit + yield_limit; ++tries) {
    if (tries < spin_limit) {
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
    std::uint32_t expected = unlocked;
    if (state_.load(std::memory_order_relaxed) == unlocked &&
        state_.compare_exchange_weak(expected, locked, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  // From here this thread sleeps until woken, so whenever it takes the lock it leaves the
  // sleepers mark: it cannot know whether another waiter still sleeps, and an extra wake costs
  // only a system call, while a missing one would leave a waiter asleep for good.
  while (state_.exchange(locked_with_sleepers, std::memory_order_acquire) != unlocked) {
    state_.wait(locked_with_sleepers, std::memory_order_relaxed);
  }
}

}  // namespace quorvanix
