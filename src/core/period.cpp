#include "core/period.hpp"

namespace quorvanix {

Expected<Duration, PeriodError> check_period(std::int64_t seconds, std::int32_t microseconds) {
  if (seconds < 0) {
    return Unexpected(PeriodError{PeriodErrorKind::DeltaIsNegative, negative_seconds_message});
  }
  if (microseconds < 0) {
    return Unexpected(PeriodError{PeriodErrorKind::DeltaIsNegative, negative_microseconds_message});
  }
  if (seconds == 0 && microseconds == 0) {
    return Unexpected(PeriodError{PeriodErrorKind::ExcessVerbosity, zero_period_message});
  }
  // Microseconds of a second or more (never from a timedelta) carry into the seconds; even the
  // largest of both cannot overflow the sum.
  return Duration(static_cast<std::uint64_t>(seconds),
                  static_cast<std::uint64_t>(microseconds) * 1000U);
}

}  // namespace quorvanix
