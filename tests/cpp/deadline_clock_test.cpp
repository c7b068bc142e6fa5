#include "core/deadline_clock.hpp"

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanix {
namespace {

TEST(DeadlineClock, ErrorTextNamesCodeKindAndMessage) {
  struct Case {
    int error_number;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {EINVAL, "InvalidInput"},
      {EPERM, "PermissionDenied"},
      {EACCES, "PermissionDenied"},
      {EFAULT, "InvalidAddress"},
      {ENOSYS, "Unsupported"},
      {EOPNOTSUPP, "Unsupported"},
      {EIO, "Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(
        std::string_view(clock_error_text(c.error_number)),
        "reading the monotonic clock failed: OsError { code: " + std::to_string(c.error_number) +
            ", kind: " + c.kind + ", message: \"" + ::strerror(c.error_number) + "\" }");
  }
  const std::string einval{std::string_view(clock_error_text(EINVAL))};
  EXPECT_NE(einval.find("code: 22,"), std::string::npos);
  EXPECT_NE(einval.find("kind: InvalidInput,"), std::string::npos);
}

#if defined(CLOCK_BOOTTIME)
// Where the system names a clock that counts suspended time, the semaphore's clock is that one.
Duration boottime() {
  timespec reading{};
  EXPECT_EQ(::clock_gettime(CLOCK_BOOTTIME, &reading), 0);
  return Duration::from_normalised(static_cast<std::uint64_t>(reading.tv_sec),
                                   static_cast<std::uint32_t>(reading.tv_nsec));
}

// A reading of another clock (the wall clock; CLOCK_MONOTONIC once the machine has been
// suspended) or a conversion that mixes up the fields falls outside the readings taken around it.
TEST(DeadlineClock, ReadsTheBootTimeClock) {
  for (int read = 0; read < 1'000; ++read) {
    const Duration before = boottime();
    const Duration reading = DeadlineClock::now();
    const Duration after = boottime();
    ASSERT_LE(before, reading);
    ASSERT_LE(reading, after);
  }
}
#endif

}  // namespace
}  // namespace quorvanix
