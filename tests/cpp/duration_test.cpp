/*
 * Checks the Duration value type at zero, at its largest value and where nanoseconds carry into or
 * borrow from seconds. The tables hold plain Parts: make turns them into a Duration, expect_parts
 * compares a result field by field, and catch_failure turns an overflow into a value whose text
 * can be compared. Addition and subtraction share one row type, in which an absent result stands
 * for an expected failure.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catch_failure.hpp"

namespace quorvanix {
namespace {

using testing::catch_failure;

constexpr std::uint64_t max_seconds = UINT64_MAX;
constexpr std::uint32_t max_nanos = Duration::nanos_per_second - 1;
constexpr const char* adding_overflow = "overflow when adding durations";
constexpr const char* subtracting_overflow = "overflow when subtracting durations";

// Plain numbers, so that an expected result does not pass through the arithmetic under test.
struct Parts {
  std::uint64_t seconds;
  std::uint32_t nanos;
};

// Goes through the carrying constructor, so the rows keep nanos at or below max_nanos to have
// their fields arrive unchanged.
Duration make(Parts parts) { return Duration(parts.seconds, parts.nanos); }

void expect_parts(const Duration& actual, Parts expected) {
  EXPECT_EQ(actual.seconds(), expected.seconds);
  EXPECT_EQ(actual.subsec_nanos(), expected.nanos);
}

TEST(Duration, DefaultIsZeroAndMaxIsTheLargestValue) {
  expect_parts(Duration(), {0, 0});
  expect_parts(Duration::max(), {max_seconds, max_nanos});
}

TEST(Duration, ConstructionCarriesWholeSecondsOutOfTheNanoseconds) {
  struct Case {
    std::uint64_t seconds;
    std::uint64_t nanoseconds;
    Parts expected;
  };
  // With 5 s and 2'500'000'001 ns, two whole seconds carry over, giving 7 s and 500'000'001 ns.
  // UINT64_MAX nanoseconds alone make 18'446'744'073 s, more than 32 bits of seconds could hold.
  const std::vector<Case> cases = {
      {0, 0, {0, 0}},
      {0, max_nanos, {0, max_nanos}},
      {0, 1'000'000'000, {1, 0}},
      {5, 2'500'000'001, {7, 500'000'001}},
      {0, UINT64_MAX, {18'446'744'073, 709'551'615}},
      {max_seconds, max_nanos, {max_seconds, max_nanos}},
      {max_seconds - 1, 1'999'999'999, {max_seconds, max_nanos}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s + " + std::to_string(c.nanoseconds) + " ns");
    expect_parts(Duration(c.seconds, c.nanoseconds), c.expected);
  }
}

TEST(Duration, ConstructionFailsWhenTheCarryPassesTheLargestSeconds) {
  struct Case {
    std::uint64_t seconds;
    std::uint64_t nanoseconds;
  };
  // The second row carries 18'446'744'073 s onto max_seconds - 18'446'744'072, one more than fits;
  // the first passes the limit by a carry of exactly one second.
  const std::vector<Case> cases = {
      {max_seconds, 1'000'000'000},
      {max_seconds - 18'446'744'072, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s + " + std::to_string(c.nanoseconds) + " ns");
    const std::optional<InternalFailure> failure =
        catch_failure([&] { (void)Duration(c.seconds, c.nanoseconds); });
    // Stops the test here when nothing was thrown, because reading through an empty optional is
    // undefined.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text(), adding_overflow);
  }
}

TEST(Duration, OrdersBySecondsThenNanoseconds) {
  struct Case {
    Parts smaller;
    Parts larger;
  };
  // In {0, max_nanos} against {1, 0} the smaller side has the larger nanoseconds, so comparing
  // nanoseconds first would fail.
  const std::vector<Case> cases = {
      {{0, 0}, {0, 1}},
      {{0, max_nanos}, {1, 0}},
      {{1, 5}, {2, 0}},
      {{max_seconds, max_nanos - 1}, {max_seconds, max_nanos}},
      {{0, 0}, {max_seconds, max_nanos}},
  };
  for (const Case& c : cases) {
    const Duration a = make(c.smaller);
    const Duration b = make(c.larger);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a == make(c.smaller));
    EXPECT_FALSE(a < make(c.smaller));
  }
}

struct ArithmeticCase {
  Parts left;
  Parts right;
  std::optional<Parts> expected;  // Absent: the operation overflows.
};

TEST(Duration, Addition) {
  // Two times max_nanos is 1'999'999'998, which carries one second and leaves max_nanos - 1. In
  // {max_seconds, 500'000'000} + {0, 500'000'000} the seconds alone still fit and only the carry
  // overflows.
  const std::vector<ArithmeticCase> cases = {
      {{0, 0}, {0, 0}, Parts{0, 0}},
      {{0, 0}, {max_seconds, max_nanos}, Parts{max_seconds, max_nanos}},
      {{max_seconds, max_nanos}, {0, 0}, Parts{max_seconds, max_nanos}},
      {{1, 600'000'000}, {2, 400'000'000}, Parts{4, 0}},
      {{1, max_nanos}, {0, 1}, Parts{2, 0}},
      {{1, max_nanos}, {0, max_nanos}, Parts{2, max_nanos - 1}},
      {{max_seconds - 1, 500'000'000}, {0, 500'000'000}, Parts{max_seconds, 0}},
      {{max_seconds, 0}, {0, max_nanos}, Parts{max_seconds, max_nanos}},
      {{max_seconds, 0}, {1, 0}, std::nullopt},
      {{max_seconds, max_nanos}, {0, 1}, std::nullopt},
      {{max_seconds, 500'000'000}, {0, 500'000'000}, std::nullopt},
      {{max_seconds, max_nanos}, {max_seconds, max_nanos}, std::nullopt},
  };
  for (const ArithmeticCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.left.seconds) + "." + std::to_string(c.left.nanos) + " + " +
                 std::to_string(c.right.seconds) + "." + std::to_string(c.right.nanos));
    const Duration left = make(c.left);
    const Duration right = make(c.right);
    // Adding in place works on a copy, so left can be checked for change at the end.
    Duration accumulated = left;
    if (c.expected) {
      expect_parts(left + right, *c.expected);
      accumulated += right;
      expect_parts(accumulated, *c.expected);
    } else {
      std::optional<InternalFailure> failure = catch_failure([&] { (void)(left + right); });
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->text(), adding_overflow);
      failure = catch_failure([&] { accumulated += right; });
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->text(), adding_overflow);
      // A failed += must leave its target as it was, with neither seconds nor nanoseconds partly
      // updated.
      expect_parts(accumulated, c.left);
    }
    expect_parts(left, c.left);
    expect_parts(right, c.right);
  }
}

TEST(Duration, Subtraction) {
  // {2, 0} - {1, 1} borrows a second: 1'000'000'000 - 1 leaves max_nanos and 2 - 1 - 1 leaves 0 s.
  // For {1, 0} - {1, 1} the seconds are equal, so it is the borrow that overflows.
  const std::vector<ArithmeticCase> cases = {
      {{0, 0}, {0, 0}, Parts{0, 0}},
      {{max_seconds, max_nanos}, {max_seconds, max_nanos}, Parts{0, 0}},
      {{max_seconds, max_nanos}, {0, 0}, Parts{max_seconds, max_nanos}},
      {{max_seconds, 0}, {0, 1}, Parts{max_seconds - 1, max_nanos}},
      {{2, 0}, {1, 1}, Parts{0, max_nanos}},
      {{5, 300}, {2, 100}, Parts{3, 200}},
      {{0, 0}, {0, 1}, std::nullopt},
      {{1, 0}, {2, 0}, std::nullopt},
      {{1, 0}, {1, 1}, std::nullopt},
      {{0, max_nanos}, {1, 0}, std::nullopt},
      {{0, 0}, {max_seconds, max_nanos}, std::nullopt},
  };
  for (const ArithmeticCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.left.seconds) + "." + std::to_string(c.left.nanos) + " - " +
                 std::to_string(c.right.seconds) + "." + std::to_string(c.right.nanos));
    const Duration left = make(c.left);
    const Duration right = make(c.right);
    if (c.expected) {
      expect_parts(left - right, *c.expected);
    } else {
      const std::optional<InternalFailure> failure = catch_failure([&] { (void)(left - right); });
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->text(), subtracting_overflow);
    }
    expect_parts(left, c.left);
    expect_parts(right, c.right);
  }
}

TEST(Duration, ToSeconds) {
  struct Case {
    Parts duration;
    double expected;
  };
  const std::vector<Case> cases = {
      {{0, 0}, 0.0},
      {{0, 1}, 1e-9},
      {{0, max_nanos}, 0.999999999},
      {{1, 500'000'000}, 1.5},
      {{86'399, 0}, 86'399.0},
      // 2^64 - 1 rounds to 2^64, and the nanoseconds vanish below its precision.
      {{max_seconds, 0}, 0x1p64},
      {{max_seconds, max_nanos}, 0x1p64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.duration.seconds) + "." + std::to_string(c.duration.nanos));
    // Compared exactly, without a tolerance, so the conversion must yield the very double that
    // each literal denotes.
    EXPECT_EQ(make(c.duration).to_seconds(), c.expected);
  }
}

}  // namespace
}  // namespace quorvanix
