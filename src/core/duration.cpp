/*
 * Holds the carrying constructor and the out-of-line failures of duration arithmetic.
 */
#include "core/duration.hpp"

#include "support/internal_failure.hpp"

namespace quorvanix {

Duration::Duration(std::uint64_t seconds, std::uint64_t nanoseconds) {
  // For 1 second and 2,500,000,000 nanoseconds the carry is 2, giving 3 seconds and 500,000,000
  // nanoseconds. The remainder is below one second, so it fits 32 bits.
  const std::uint64_t carried = nanoseconds / nanos_per_second;
  if (add_overflows(seconds, carried, seconds_)) {
    fail_addition(std::source_location::current());
  }
  nanos_ = static_cast<std::uint32_t>(nanoseconds % nanos_per_second);
}

void Duration::fail_addition(std::source_location where) {
  raise_failure("overflow when adding durations", where);
}

void Duration::fail_subtraction(std::source_location where) {
  raise_failure("overflow when subtracting durations", where);
}

}  // namespace quorvanix
