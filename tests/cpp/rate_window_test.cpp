/*
 * Drives a rate-window core on a hand-set clock and checks the delays it tells and the state it
 * leaves. A request at or past the current end opens a window and goes at once; an earlier one is
 * told the time left to that end, and the waiter that fills the count moves the end one period on.
 * Tabled timelines and edge cases pin single steps, and random timelines check the resulting rate.
 * Each test resets the shared fake clock before making its core, because the core takes its start
 * from that clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fake_clock.hpp"
#include "make_core.hpp"
#include "core/shared_core.hpp"

namespace quorvanix {
namespace {

using testing::FakeClock;
using testing::from_millis;
using testing::make_core;
using Core = testing::FakeCore;

// An arbitrary origin: every elapsed time below is measured from it, not from the clock's zero.
constexpr Duration started_at = Duration::from_normalised(1'000, 250'000'000);

// One request at `elapsed_ms` after `started`, its result and the state it leaves.
struct Row {
  std::uint64_t elapsed_ms;
  // Measured to the end in force before the request, while deadline_ms is the end after it. A
  // waiter at 500 told 1,000 can therefore stand beside a deadline of 2,500: it was told the old
  // end, 1,500, and then moved it.
  std::uint64_t result_ms;
  std::uint64_t deadline_ms;
  // An opening request leaves 1, and a waiter that moves the end leaves 0.
  std::uint64_t hits;
};

struct Timeline {
  std::string name;
  std::uint64_t access_times;
  std::uint64_t period_ms;
  std::vector<Row> rows;
};

// With one access or none, every waiting request moves the end one period on: the count is at or
// past `access_times` already at the first waiter.
const std::vector<Row> single_access_rows = {
    {0, 0, 2'000, 1},         {500, 1'500, 4'000, 0},    {1'000, 3'000, 6'000, 0},
    {2'000, 4'000, 8'000, 0}, {2'000, 6'000, 10'000, 0},
};

// In the first timeline the request at 500 opens a window that ends at 1,500. The next two are
// each told 1,500 - 500 = 1,000; the second of them brings the count to 3, so the end moves to
// 2,500 and the count returns to 0. The request at 3,500 meets the end exactly, so it opens a
// window instead of waiting.
const std::vector<Timeline> timelines = {
    {"ThreePerSecond",
     3,
     1'000,
     {
         {500, 0, 1'500, 1},
         {500, 1'000, 1'500, 2},
         {500, 1'000, 2'500, 0},
         {500, 2'000, 2'500, 1},
         {500, 2'000, 2'500, 2},
         {500, 2'000, 3'500, 0},
         {500, 3'000, 3'500, 1},
         {2'500, 1'000, 3'500, 2},
         {3'500, 0, 4'500, 1},
     }},
    {"TwoPerSecond",
     2,
     1'000,
     {
         {200, 0, 1'200, 1},
         {400, 800, 2'200, 0},
         {600, 1'600, 2'200, 1},
         {800, 1'400, 3'200, 0},
         {1'300, 1'900, 3'200, 1},
     }},
    {"OnePerTwoSeconds", 1, 2'000, single_access_rows},
    {"NonePerTwoSeconds", 0, 2'000, single_access_rows},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Timeline; failures then show the name instead of raw bytes.
void PrintTo(const Timeline& timeline, std::ostream* out) { *out << timeline.name; }

class WorkedTimeline : public ::testing::TestWithParam<Timeline> {};

TEST_P(WorkedTimeline, GivesTheTabledResultsAndStates) {
  const Timeline& timeline = GetParam();
  FakeClock::reset(started_at);
  const Duration period = from_millis(timeline.period_ms);
  // The period is split into whole seconds and microseconds; dividing by 1,000 loses nothing
  // because the table holds whole milliseconds.
  const Core core = make_core(timeline.access_times, static_cast<std::int64_t>(period.seconds()),
                              static_cast<std::int32_t>(period.subsec_nanos() / 1'000));
  int request = 0;
  for (const Row& row : timeline.rows) {
    SCOPED_TRACE("request " + std::to_string(++request));
    FakeClock::set(started_at + from_millis(row.elapsed_ms));
    EXPECT_EQ(core.calc_delay(), from_millis(row.result_ms).to_seconds());
    const SemaphoreCore<FakeClock> state = core.state();
    EXPECT_EQ(state.deadline(), from_millis(row.deadline_ms));
    EXPECT_EQ(state.hits(), row.hits);
    EXPECT_EQ(state.started(), started_at);
  }
}

INSTANTIATE_TEST_SUITE_P(RateWindow, WorkedTimeline, ::testing::ValuesIn(timelines),
                         [](const ::testing::TestParamInfo<Timeline>& info) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // or underscores.
                           return info.param.name;
                         });

TEST(RateWindow, FirstRequestAtElapsedZeroGoesAtOnce) {
  FakeClock::reset(started_at);
  const Core core = make_core(3, 1, 0);
  EXPECT_EQ(core.calc_delay(), 0.0);
  EXPECT_EQ(core.state().deadline(), Duration(1, 0));
  EXPECT_EQ(core.state().hits(), 1U);
}

TEST(RateWindow, RequestAtTheDeadlineOpensAndOneNanosecondEarlierWaits) {
  FakeClock::reset(started_at);
  const Core core = make_core(5, 2, 0);
  EXPECT_EQ(core.calc_delay(), 0.0);
  FakeClock::set(started_at + Duration(1, 999'999'999));
  // The end is at 2 s, so at 1.999999999 s exactly one nanosecond is left.
  EXPECT_EQ(core.calc_delay(), 1e-9);
  EXPECT_EQ(core.state().hits(), 2U);
  FakeClock::set(started_at + Duration(2, 0));
  EXPECT_EQ(core.calc_delay(), 0.0);
  EXPECT_EQ(core.state().deadline(), Duration(4, 0));
  EXPECT_EQ(core.state().hits(), 1U);
}

TEST(RateWindow, LargestAccessCountNeverMovesTheEnd) {
  FakeClock::reset(started_at);
  const Core core = make_core(UINT64_MAX, 1, 0);
  EXPECT_EQ(core.calc_delay(), 0.0);
  // The last waiter comes at 10,000 * 50 us = 0.5 s, still inside the one-second window, so all of
  // them wait for the same end and the count reaches 10,001 with the opener.
  for (std::uint64_t waiter = 1; waiter <= 10'000; ++waiter) {
    FakeClock::set(started_at + Duration(0, waiter * 50'000));
    ASSERT_EQ(core.calc_delay(), (Duration(1, 0) - Duration(0, waiter * 50'000)).to_seconds());
  }
  EXPECT_EQ(core.state().deadline(), Duration(1, 0));
  EXPECT_EQ(core.state().hits(), 10'001U);
}

TEST(RateWindow, ReadingBeforeStartedCountsAsElapsedZero) {
  FakeClock::reset(Duration(100, 0));
  const Core core = make_core(3, 7, 0);
  FakeClock::set(Duration(40, 0));
  EXPECT_EQ(core.calc_delay(), 0.0);
  EXPECT_EQ(core.state().deadline(), Duration(7, 0));
  FakeClock::set(Duration(99, 999'999'999));
  // This reading is also before the start, so elapsed time is still zero and the full 7 s remain.
  EXPECT_EQ(core.calc_delay(), 7.0);
  EXPECT_EQ(core.state().hits(), 2U);
}

// The invariant the window rule exists for: go times (request time + delay) put at most
// max(access_times, 1) requests into any half-open interval one period long.
TEST(RateWindow, GoTimesNeverExceedTheRateOnRandomTimelines) {
  // The fixed seed makes a failing sequence repeatable with the same standard library; the
  // distributions may draw other values under another one.
  std::mt19937_64 random(0x5eed'2024);
  const std::vector<std::uint64_t> access_choices = {0, 1, 2, 3, 7, 50};
  int sequences_at_the_bound = 0;
  constexpr int sequence_count = 400;

  for (int sequence = 0; sequence < sequence_count; ++sequence) {
    const std::uint64_t access_times = access_choices[std::uniform_int_distribution<std::size_t>(
        0, access_choices.size() - 1)(random)];
    const auto seconds = std::uniform_int_distribution<std::int64_t>(0, 3)(random);
    // With zero seconds the draw starts at 1, because a zero period is refused and make_core would
    // throw.
    const auto microseconds =
        std::uniform_int_distribution<std::int32_t>(seconds == 0 ? 1 : 0, 999'999)(random);
    const Duration period(static_cast<std::uint64_t>(seconds),
                          static_cast<std::uint64_t>(microseconds) * 1'000U);
    const std::uint64_t period_ns =
        period.seconds() * Duration::nanos_per_second + period.subsec_nanos();
    const std::uint64_t bound = std::max<std::uint64_t>(access_times, 1);
    SCOPED_TRACE("sequence " + std::to_string(sequence) + ": " + std::to_string(access_times) +
                 " per " + std::to_string(period_ns) + " ns");

    FakeClock::reset(started_at);
    const Core core = make_core(access_times, seconds, microseconds);
    const int requests = std::uniform_int_distribution<int>(1, 300)(random);
    Duration elapsed;
    std::vector<Duration> go_times;
    for (int request = 0; request < requests; ++request) {
      std::uint64_t gap_ns = 0;
      // Three draws in ten repeat the moment, one adds a nanosecond and four add up to a quarter
      // period, which crowds the windows; the last two add longer gaps that can let a window run
      // out.
      switch (std::uniform_int_distribution<int>(0, 9)(random)) {
        case 0:
        case 1:
        case 2: gap_ns = 0; break;
        case 3: gap_ns = 1; break;
        case 8:
          gap_ns = std::uniform_int_distribution<std::uint64_t>(0, 2 * period_ns)(random);
          break;
        case 9:
          gap_ns = std::uniform_int_distribution<std::uint64_t>(period_ns, 5 * period_ns)(random);
          break;
        default: gap_ns = std::uniform_int_distribution<std::uint64_t>(0, period_ns / 4)(random);
      }
      elapsed += Duration(0, gap_ns);
      FakeClock::set(started_at + elapsed);
      // Read before the call, since calc_delay may move the end.
      const Duration deadline_before = core.state().deadline();
      const double delay = core.calc_delay();
      // A waiting request is told exactly the time left to the end in force, so its go time is
      // that end; only an opening request goes at once.
      if (elapsed < deadline_before) {
        ASSERT_EQ(delay, (deadline_before - elapsed).to_seconds());
        ASSERT_GT(delay, 0.0);
        go_times.push_back(deadline_before);
      } else {
        ASSERT_EQ(delay, 0.0);
        go_times.push_back(elapsed);
      }
    }

    std::sort(go_times.begin(), go_times.end());
    std::uint64_t busiest = 0;
    // Trying only intervals that start at a go time is enough: any other can slide forward to its
    // first go time without losing one. Both indexes only advance, as the sorted times make each
    // window end no earlier than the last. A go time exactly one period later is left out, so with
    // a 1 s period, times of 500 and 1,500 ms do not share an interval.
    for (std::size_t first = 0, end = 0; first < go_times.size(); ++first) {
      const Duration window_end = go_times[first] + period;
      while (end < go_times.size() && go_times[end] < window_end) ++end;
      busiest = std::max<std::uint64_t>(busiest, end - first);
    }
    ASSERT_LE(busiest, bound);
    if (busiest == bound) ++sequences_at_the_bound;
  }
  // The timelines must press against the bound, or the check above would prove little.
  EXPECT_GT(sequences_at_the_bound, sequence_count / 2);
}

}  // namespace
}  // namespace quorvanix
