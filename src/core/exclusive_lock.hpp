#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>

namespace quorvanix {

// Two exclusive, non-re-entrant locks for a critical section of a few dozen instructions that
// never calls out. Both are taken with one atomic operation when free; they differ in how a
// waiter waits, which depends on whether the callers run at once.

// For callers that an interpreter lock already keeps apart: a waiter is rare, so it spins briefly
// and then yields the processor to the holder, and release is a plain store.
class YieldingLock {
 public:
  void lock() noexcept {
    if (locked_.exchange(true, std::memory_order_acquire)) [[unlikely]] {
      lock_contended();
    }
  }

  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

  bool is_locked() const noexcept { return locked_.load(std::memory_order_relaxed); }

 private:
  [[gnu::noinline]] void lock_contended() noexcept;

  std::atomic<bool> locked_{false};
};

// For callers that run at once (a free-threaded interpreter): a waiter spins briefly, yields a few
// times, then sleeps in the kernel until a release wakes it. Yielding without end would burn,
// whenever there are more threads than cores, the very processor time the holder needs to finish.
// The state says whether anyone may be asleep, so that a release wakes a sleeper only when there
// can be one; that makes release an exchange rather than a plain store.
class ParkingLock {
 public:
  void lock() noexcept {
    std::uint32_t expected = unlocked;
    if (!state_.compare_exchange_strong(expected, locked, std::memory_order_acquire,
                                        std::memory_order_relaxed)) [[unlikely]] {
      lock_contended();
    }
  }

  void unlock() noexcept {
    if (state_.exchange(unlocked, std::memory_order_release) == locked_with_sleepers) [[unlikely]] {
      state_.notify_one();
    }
  }

  bool is_locked() const noexcept { return state_.load(std::memory_order_relaxed) != unlocked; }

 private:
  static constexpr std::uint32_t unlocked = 0;
  static constexpr std::uint32_t locked = 1;
  static constexpr std::uint32_t locked_with_sleepers = 2;

  [[gnu::noinline]] void lock_contended() noexcept;

  std::atomic<std::uint32_t> state_{unlocked};
};

// The lock of every SharedCore. A build for a free-threaded interpreter defines
// QUORVANIX_PARKING_LOCK; the others keep the lock whose release costs nothing extra.
#if defined(QUORVANIX_PARKING_LOCK)
using ExclusiveLock = ParkingLock;
#else
using ExclusiveLock = YieldingLock;
#endif

// Holds an ExclusiveLock from construction to destruction, and knows where it was taken: a failure
// about the lock names that place.
class LockHold {
 public:
  explicit LockHold(ExclusiveLock& lock,
                    std::source_location taken = std::source_location::current()) noexcept
      : lock_(lock), taken_(taken) {
    lock_.lock();
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold() { lock_.unlock(); }

  std::source_location taken() const noexcept { return taken_; }

 private:
  ExclusiveLock& lock_;
  std::source_location taken_;
};

}  // namespace quorvanix
