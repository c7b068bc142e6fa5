#include "core/exclusive_lock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvanix {
namespace {

// Both kinds of lock, whichever one this build's SharedCore uses.
template <class Lock>
class ExclusiveLockTest : public ::testing::Test {};
using LockKinds = ::testing::Types<YieldingLock, ParkingLock>;
TYPED_TEST_SUITE(ExclusiveLockTest, LockKinds);

TYPED_TEST(ExclusiveLockTest, ReportsWhetherItIsHeld) {
  TypeParam lock;
  EXPECT_FALSE(lock.is_locked());
  lock.lock();
  EXPECT_TRUE(lock.is_locked());
  lock.unlock();
  EXPECT_FALSE(lock.is_locked());
}

// More threads than this machine has cores, so that waiters outlast their spin and wait the long
// way (yield or sleep): a lost wake-up hangs the test, a broken exclusion shows as an overlap or a
// lost increment of the plain counter.
TYPED_TEST(ExclusiveLockTest, KeepsThreadsOutOfEachOther) {
  TypeParam lock;
  const unsigned thread_count = std::max(4U, 2 * std::thread::hardware_concurrency());
  constexpr std::uint64_t rounds = 20'000;
  std::uint64_t counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  {
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < thread_count; ++t) {
      threads.emplace_back([&] {
        for (std::uint64_t round = 0; round < rounds; ++round) {
          const std::lock_guard<TypeParam> hold(lock);
          if (inside.fetch_add(1, std::memory_order_relaxed) != 0) {
            overlaps.fetch_add(1, std::memory_order_relaxed);
          }
          ++counter;
          inside.fetch_sub(1, std::memory_order_relaxed);
        }
      });
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, thread_count * rounds);
  EXPECT_FALSE(lock.is_locked());
}

// A waiter that went to sleep behind a long hold is woken by the release alone.
TYPED_TEST(ExclusiveLockTest, ReleaseWakesAWaiterThatStoppedSpinning) {
  TypeParam lock;
  lock.lock();
  std::atomic<bool> acquired{false};
  std::jthread waiter([&] {
    const std::lock_guard<TypeParam> hold(lock);
    acquired.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load());
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

}  // namespace
}  // namespace quorvanix
