/*
 * Runs check_period over a table of second and microsecond pairs and compares either the refusal,
 * by kind and exact message, or the accepted period, by whole seconds and leftover nanoseconds.
 * Each row fills in one of the two outcomes: an error, or no error and the two period numbers.
 */
#include "core/period.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvanix {
namespace {

TEST(CheckPeriod, RefusesOrConvertsInTheOrderOfItsTests) {
  struct Case {
    std::int64_t seconds;
    std::int32_t microseconds;
    std::optional<PeriodError> error;
    // Both period numbers are 0 in rows that expect an error, where they are not compared.
    std::uint64_t period_seconds;
    std::uint32_t period_nanos;
  };
  // The fixed texts, misspellings included.
  const PeriodError negative_seconds{PeriodErrorKind::DeltaIsNegative,
                                     "Timedelta seconds cannot be negative"};
  const PeriodError negative_micros{PeriodErrorKind::DeltaIsNegative,
                                    "Timedelta meicroseconds cannot be negative"};
  const PeriodError zero{PeriodErrorKind::ExcessVerbosity,
                         "Rate limit semaphore does not make any sense with no required delay. "
                         "Set a delay for datetime.timdelta"};
  // Rows with both inputs negative expect the seconds message, which fixes that test as the first.
  // In the last row 2,147,483,647 us is 2,147 s and 483,647 us, so the seconds become INT64_MAX +
  // 2,147, beyond the signed range but within the unsigned one.
  const std::vector<Case> cases = {
      {-1, 0, negative_seconds, 0, 0},
      {-1, -1, negative_seconds, 0, 0},
      {-259'195, 0, negative_seconds, 0, 0},
      {INT64_MIN, INT32_MIN, negative_seconds, 0, 0},
      {0, -1, negative_micros, 0, 0},
      {5, -1, negative_micros, 0, 0},
      {0, 0, zero, 0, 0},
      {0, 1, std::nullopt, 0, 1'000},
      {86'399, 999'999, std::nullopt, 86'399, 999'999'000},
      {2'147'483'647, 0, std::nullopt, 2'147'483'647, 0},
      {86'400, 0, std::nullopt, 86'400, 0},
      {86'399'999'999'999, 999'999, std::nullopt, 86'399'999'999'999, 999'999'000},
      // Microseconds of a second or more carry into the seconds, even at the largest of both.
      {0, 1'500'000, std::nullopt, 1, 500'000'000},
      {INT64_MAX, INT32_MAX, std::nullopt, 9'223'372'036'854'777'954ULL, 483'647'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s, " + std::to_string(c.microseconds) + " us");
    const Expected<Duration, PeriodError> period = check_period(c.seconds, c.microseconds);
    if (c.error) {
      // Asserted rather than expected, so that error() is not read from a result that holds a
      // period.
      ASSERT_FALSE(period.has_value());
      EXPECT_EQ(period.error().kind, c.error->kind);
      EXPECT_EQ(period.error().message, c.error->message);
    } else {
      ASSERT_TRUE(period.has_value());
      EXPECT_EQ(period.value().seconds(), c.period_seconds);
      EXPECT_EQ(period.value().subsec_nanos(), c.period_nanos);
    }
  }
}

}  // namespace
}  // namespace quorvanix
