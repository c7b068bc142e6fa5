#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "fake_clock.hpp"
#include "core/shared_core.hpp"

namespace quorvanix::testing {

using FakeCore = BasicSharedCore<FakeClock>;

// A core on the fake clock, for a period the test expects to be accepted.
inline FakeCore make_core(std::uint64_t access_times, std::int64_t seconds,
                          std::int32_t microseconds) {
  Expected<FakeCore, PeriodError> core = FakeCore::create(access_times, seconds, microseconds);
  if (!core) throw std::runtime_error("period refused: " + std::string(core.error().message));
  return std::move(core).value();
}

}  // namespace quorvanix::testing
