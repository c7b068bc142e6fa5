#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "core/deadline_clock.hpp"
#include "core/exclusive_lock.hpp"
#include "core/period.hpp"
#include "core/semaphore_core.hpp"
#include "support/allocation.hpp"
#include "support/expected.hpp"
#include "support/internal_failure.hpp"

namespace quorvanix {

inline constexpr const char* damaged_lock_message =
    "taking the semaphore lock failed: DamagedLock { an earlier computation failed while holding "
    "it }";

// A handle to one heap block that holds a SemaphoreCore, its lock and its owner count. Copying a
// handle adds an owner, destroying one removes it, and the handle that removes the last owner
// frees the block. There is no other kind of reference to a block.
//
// The damaged rule: when a failure thrown under the lock unwinds through it, the block is marked
// damaged before the lock is let go, and every later computation on it fails at once without
// reading the state or the clock. A failure that was already propagating when the lock was taken
// is not caught here, so it marks nothing.
template <class Clock>
class BasicSharedCore {
 public:
  // Checks the period, then allocates the block; nothing is allocated and the clock is not read
  // when the period is refused.
  static Expected<BasicSharedCore, PeriodError> create(std::uint64_t access_times,
                                                       std::int64_t seconds,
                                                       std::int32_t microseconds) {
    Expected<Duration, PeriodError> period = check_period(seconds, microseconds);
    if (!period) return Unexpected(period.error());
    SemaphoreCore<Clock> core(access_times, *period);
    return BasicSharedCore(new (allocate_or_abort(sizeof(Block))) Block(core));
  }

  BasicSharedCore(const BasicSharedCore& other) noexcept : block_(other.block_) { add_owner(); }
  BasicSharedCore(BasicSharedCore&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)) {}
  BasicSharedCore& operator=(BasicSharedCore other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~BasicSharedCore() { release(); }

  // Seconds to wait before the request made now, 0.0 to go at once. The caller vouches that this
  // handle stays alive for the whole call (a Python object that the caller holds a reference to,
  // keeping it under a borrow), so no owner of its own is taken. Any number of threads may call
  // at once: the block's lock orders them.
  double calc_delay() const {
    Block& block = *block_;
    const LockHold hold(block.lock);
    if (block.damaged) [[unlikely]]
      raise_failure(damaged_lock_message, hold.taken());
    std::optional<Duration> delay;
    try {
      delay = block.core.next_delay();
    } catch (...) {
      block.damaged = true;
      throw;
    }
    return delay ? delay->to_seconds() : 0.0;
  }

  // Observers for tests and diagnostics; they take the lock where the state needs it.
  std::int64_t owner_count() const noexcept {
    return block_->owners.load(std::memory_order_seq_cst);
  }
  bool damaged() const noexcept {
    const LockHold hold(block_->lock);
    return block_->damaged;
  }
  bool locked() const noexcept { return block_->lock.is_locked(); }
  SemaphoreCore<Clock> state() const noexcept {
    const LockHold hold(block_->lock);
    return block_->core;
  }
  bool same_block(const BasicSharedCore& other) const noexcept { return block_ == other.block_; }

  static constexpr std::size_t allocation_size() noexcept { return sizeof(Block); }

 private:
  struct Block {
    explicit Block(const SemaphoreCore<Clock>& initial) noexcept : core(initial) {}

    std::atomic<std::int64_t> owners{1};
    ExclusiveLock lock;
    bool damaged = false;  // Read and written under `lock` only.
    SemaphoreCore<Clock> core;
  };

  explicit BasicSharedCore(Block* block) noexcept : block_(block) {}

  void add_owner() const noexcept {
    const std::int64_t before = block_->owners.fetch_add(1, std::memory_order_seq_cst);
    // Past the largest count the block could be freed under a live handle: end the process.
    if (before == INT64_MAX || before < 0) [[unlikely]]
      std::abort();
  }

  void release() noexcept {
    if (block_ == nullptr) return;  // Moved from.
    if (block_->owners.fetch_sub(1, std::memory_order_seq_cst) == 1) {
      block_->~Block();
      deallocate(block_);
    }
    block_ = nullptr;
  }

  Block* block_;
};

using SharedCore = BasicSharedCore<DeadlineClock>;

}  // namespace quorvanix
