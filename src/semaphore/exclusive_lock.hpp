#pragma once

#include <atomic>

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

  bool try_lock() noexcept { return !locked_.exchange(true, std::memory_order_acquire); }

  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

  bool is_locked() const noexcept { return locked_.load(std::memory_order_relaxed); }

 private:
  [[gnu::noinline]] void lock_contended() noexcept;

  std::atomic<bool> locked_{false};
};

}  // namespace quorvanix
