#pragma once

#include <compare>
#include <cstdint>
#include <source_location>

#include "support/checked_arithmetic.hpp"

namespace quorvanix {

// A non-negative span of time: whole seconds and the nanoseconds below one more second.
//
// Implementation notes. Both operations that can leave the representable range (a sum past
// 2^64 - 1 seconds, a difference below zero) are checked where they happen and fail with an
// InternalFailure that names the operation; a failed operation changes neither operand. The
// checks are single flag tests on the fast path; the failing branch lives out of line.
class Duration {
 public:
  static constexpr std::uint32_t nanos_per_second = 1'000'000'000;

  constexpr Duration() noexcept = default;
  // Nanoseconds of a second or more carry into the seconds; a carry past the largest count of
  // seconds fails like an addition.
  Duration(std::uint64_t seconds, std::uint64_t nanoseconds);

  // For parts already normalised (a clock reading's nanoseconds are below one second), without
  // the carry's division.
  static constexpr Duration from_normalised(std::uint64_t seconds, std::uint32_t nanos) noexcept {
    Duration made;
    made.seconds_ = seconds;
    made.nanos_ = nanos;
    return made;
  }

  static constexpr Duration max() noexcept {
    return from_normalised(UINT64_MAX, nanos_per_second - 1);
  }

  constexpr std::uint64_t seconds() const noexcept { return seconds_; }
  constexpr std::uint32_t subsec_nanos() const noexcept { return nanos_; }

  // Ordered by seconds, then nanoseconds: the members' order.
  friend constexpr auto operator<=>(const Duration&, const Duration&) noexcept = default;

  Duration& operator+=(const Duration& other) {
    Duration sum;
    if (!checked_add(*this, other, sum)) [[unlikely]] {
      fail_addition(std::source_location::current());
    }
    *this = sum;
    return *this;
  }

  Duration operator+(const Duration& other) const {
    Duration sum = *this;
    sum += other;
    return sum;
  }

  Duration operator-(const Duration& other) const {
    Duration difference;
    if (!checked_subtract(*this, other, difference)) [[unlikely]] {
      fail_subtraction(std::source_location::current());
    }
    return difference;
  }

  double to_seconds() const noexcept {
    return static_cast<double>(seconds_) + static_cast<double>(nanos_) / 1e9;
  }

 private:
  static bool checked_add(const Duration& a, const Duration& b, Duration& out) noexcept {
    std::uint64_t seconds;
    if (add_overflows(a.seconds_, b.seconds_, seconds)) return false;
    // Both below one second, so the sum is below two and fits, and one carry suffices.
    std::uint32_t nanos = a.nanos_ + b.nanos_;
    if (nanos >= nanos_per_second) {
      nanos -= nanos_per_second;
      if (add_overflows(seconds, std::uint64_t{1}, seconds)) return false;
    }
    out.seconds_ = seconds;
    out.nanos_ = nanos;
    return true;
  }

  static bool checked_subtract(const Duration& a, const Duration& b, Duration& out) noexcept {
    std::uint64_t seconds;
    if (subtract_overflows(a.seconds_, b.seconds_, seconds)) return false;
    std::uint32_t nanos;
    if (a.nanos_ < b.nanos_) {
      if (subtract_overflows(seconds, std::uint64_t{1}, seconds)) return false;
      nanos = a.nanos_ + nanos_per_second - b.nanos_;
    } else {
      nanos = a.nanos_ - b.nanos_;
    }
    out.seconds_ = seconds;
    out.nanos_ = nanos;
    return true;
  }

  [[noreturn, gnu::cold, gnu::noinline]] static void fail_addition(std::source_location where);
  [[noreturn, gnu::cold, gnu::noinline]] static void fail_subtraction(std::source_location where);

  std::uint64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace quorvanix
