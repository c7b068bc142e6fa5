#include "core/shared_core.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catch_failure.hpp"
#include "fake_clock.hpp"
#include "make_core.hpp"

namespace quorvanix {
namespace {

using testing::catch_failure;
using testing::FakeClock;
using testing::make_core;
using Core = testing::FakeCore;

// The form for a caller that cannot vouch for its handle: the copy is an owner of its own that
// keeps the block alive until the computation is done.
template <class Clock>
double calc_delay_as_owner(BasicSharedCore<Clock> owner) {
  return owner.calc_delay();
}

TEST(SharedCore, CreateRefusesAPeriodWithoutReadingTheClock) {
  FakeClock::reset();
  const Expected<Core, PeriodError> refused = Core::create(3, 0, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PeriodErrorKind::ExcessVerbosity);
  EXPECT_EQ(FakeClock::reads(), 0U);

  FakeClock::reset(Duration(42, 0));
  const Core core = make_core(3, 0, 1);
  EXPECT_EQ(FakeClock::reads(), 1U);
  const SemaphoreCore<FakeClock> state = core.state();
  EXPECT_EQ(state.access_times(), 3U);
  EXPECT_EQ(state.per_period(), Duration(0, 1'000));
  EXPECT_EQ(state.deadline(), Duration());
  EXPECT_EQ(state.hits(), 0U);
  EXPECT_EQ(state.started(), Duration(42, 0));
  EXPECT_EQ(core.owner_count(), 1);
  EXPECT_FALSE(core.damaged());
  EXPECT_FALSE(core.locked());
}

TEST(SharedCore, OwnersAreCountedByHandle) {
  Expected<SharedCore, PeriodError> created = SharedCore::create(3, 1, 0);
  ASSERT_TRUE(created.has_value());
  const SharedCore original = std::move(created).value();
  EXPECT_EQ(original.owner_count(), 1);
  {
    SharedCore copy = original;
    EXPECT_EQ(original.owner_count(), 2);
    EXPECT_TRUE(copy.same_block(original));
    const SharedCore moved = std::move(copy);
    EXPECT_EQ(original.owner_count(), 2);
    EXPECT_TRUE(moved.same_block(original));
  }
  EXPECT_EQ(original.owner_count(), 1);

  // The copying form's own owner is gone again when it returns.
  EXPECT_EQ(calc_delay_as_owner(original), 0.0);
  EXPECT_EQ(original.owner_count(), 1);
  EXPECT_GT(calc_delay_as_owner(original), 0.0);
  EXPECT_EQ(original.owner_count(), 1);

  // Assignment gives up the old block and shares the new one.
  Expected<SharedCore, PeriodError> other = SharedCore::create(1, 2, 0);
  ASSERT_TRUE(other.has_value());
  SharedCore assigned = std::move(other).value();
  assigned = original;
  EXPECT_TRUE(assigned.same_block(original));
  EXPECT_EQ(original.owner_count(), 2);
}

// A computation that fails under the lock damages its block for good. Each case brings one block
// to an overflow: opening a window past the largest Duration, or moving the end past it.
TEST(SharedCore, FailureUnderTheLockDamagesOnlyThatBlock) {
  struct Case {
    std::string name;
    std::uint64_t access_times;
    std::int64_t period_seconds;
    Duration failing_reading;
    int successful_calls;  // Made at reading zero before the failing one.
    Duration deadline_after;
    std::uint64_t hits_after;
  };
  constexpr std::uint64_t largest_even_seconds = UINT64_MAX - 1;  // 2 * INT64_MAX
  const std::vector<Case> cases = {
      {"opening", 3, 1, Duration(UINT64_MAX, 0), 0, Duration(), 0},
      {"opening after a window", 3, 1, Duration(UINT64_MAX, 0), 2, Duration(1, 0), 2},
      // Opens at INT64_MAX seconds; the first waiter moves the end to 2 * INT64_MAX seconds and
      // the second cannot move it further.
      {"moving the end", 1, INT64_MAX, Duration(), 2, Duration(largest_even_seconds, 0), 1},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock::reset();
    const Core core = make_core(c.access_times, c.period_seconds, 0);
    for (int call = 0; call < c.successful_calls; ++call) {
      ASSERT_FALSE(catch_failure([&] { (void)core.calc_delay(); }).has_value());
    }
    FakeClock::set(c.failing_reading);

    std::optional<InternalFailure> failure = catch_failure([&] { (void)core.calc_delay(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text(), "overflow when adding durations");
    ASSERT_FALSE(core.locked());
    EXPECT_TRUE(core.damaged());
    const SemaphoreCore<FakeClock> state = core.state();
    EXPECT_EQ(state.deadline(), c.deadline_after);
    EXPECT_EQ(state.hits(), c.hits_after);

    // Later computations fail at once, without the clock, and leave the lock free each time.
    FakeClock::set(Duration());
    const std::uint64_t reads_before = FakeClock::reads();
    for (int call = 0; call < 3; ++call) {
      failure = catch_failure([&] { (void)core.calc_delay(); });
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->text(), damaged_lock_message);
      ASSERT_FALSE(core.locked());
    }
    failure = catch_failure([&] { (void)calc_delay_as_owner(core); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text(), damaged_lock_message);
    EXPECT_FALSE(core.locked());
    EXPECT_EQ(FakeClock::reads(), reads_before);
    EXPECT_EQ(core.state().deadline(), c.deadline_after);
    EXPECT_EQ(core.state().hits(), c.hits_after);

    // Another block goes on working.
    const Core healthy = make_core(c.access_times, 1, 0);
    EXPECT_EQ(healthy.calc_delay(), 0.0);
    EXPECT_EQ(healthy.calc_delay(), 1.0);
    EXPECT_FALSE(healthy.damaged());

    // Handles to the damaged block are still copied and released; the last release frees it.
    EXPECT_EQ(core.owner_count(), 1);
    {
      const Core copy = core;
      EXPECT_EQ(core.owner_count(), 2);
      EXPECT_TRUE(copy.damaged());
    }
    EXPECT_EQ(core.owner_count(), 1);
  }
}

// The lock serialises computations from several threads: none of them is lost or torn, and the
// owners taken by the copying form all come back.
TEST(SharedCore, ConcurrentComputationsAreSerialised) {
  FakeClock::reset(Duration(10, 0));
  const Core core = make_core(UINT64_MAX, 1, 0);
  constexpr int thread_count = 4;
  constexpr int calls_per_thread = 20'000;
  std::vector<int> opened(thread_count, 0);
  std::vector<int> waited(thread_count, 0);
  {
    std::vector<std::jthread> threads;
    threads.reserve(thread_count);
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&, t] {
        const Core own = core;
        for (int call = 0; call < calls_per_thread; ++call) {
          const double delay = call % 2 == 0 ? own.calc_delay() : calc_delay_as_owner(own);
          if (delay == 0.0) {
            ++opened[t];
          } else if (delay == 1.0) {
            ++waited[t];
          }
        }
      });
    }
  }
  int total_opened = 0;
  int total_waited = 0;
  for (int t = 0; t < thread_count; ++t) {
    total_opened += opened[t];
    total_waited += waited[t];
  }
  constexpr int total = thread_count * calls_per_thread;
  EXPECT_EQ(total_opened, 1);
  EXPECT_EQ(total_waited, total - 1);
  EXPECT_EQ(core.state().hits(), static_cast<std::uint64_t>(total));
  EXPECT_EQ(FakeClock::reads(), static_cast<std::uint64_t>(total) + 1);
  EXPECT_EQ(core.owner_count(), 1);
  EXPECT_FALSE(core.locked());
}

}  // namespace
}  // namespace quorvanix
