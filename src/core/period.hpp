#pragma once

#include <cstdint>
#include <string_view>

#include "core/duration.hpp"
#include "support/expected.hpp"

namespace quorvanix {

enum class PeriodErrorKind { DeltaIsNegative, ExcessVerbosity };

// A refused period. The message is one of three fixed texts that live as long as the process.
struct PeriodError {
  PeriodErrorKind kind;
  std::string_view message;

  friend bool operator==(const PeriodError&, const PeriodError&) = default;
};

inline constexpr std::string_view negative_seconds_message = "Timedelta seconds cannot be negative";
inline constexpr std::string_view negative_microseconds_message =
    "Timedelta meicroseconds cannot be negative";
inline constexpr std::string_view zero_period_message =
    "Rate limit semaphore does not make any sense with no required delay. Set a delay for "
    "datetime.timdelta";

// The period from a timedelta's whole seconds (days included, so it may be negative) and its
// microseconds. The first test that holds decides: negative seconds, negative microseconds, then
// a period of zero.
Expected<Duration, PeriodError> check_period(std::int64_t seconds, std::int32_t microseconds);

}  // namespace quorvanix
