#pragma once

#include <atomic>
#include <source_location>

namespace quorvanix {

// An exclusive, non-re-entrant lock taken with one atomic exchange and released with a plain
// release store. It guards a few dozen instructions that never call out, and every caller from
// Python already holds the interpreter lock, so it is almost never contended; a waiter spins
// briefly and then yields the processor to the holder.
class ExclusiveLock {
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
