/*
 * Compares the text made for a failed clock reading with a table of error numbers, then reads the
 * real clock repeatedly to see that it does not go back.
 */
#include "semaphore/monotonic_clock.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanix {
namespace {

TEST(MonotonicClock, ErrorTextNamesCodeKindAndMessage) {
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
  // The table above builds its expected code from the same constant it passes in, so these lines
  // pin the literal digits: EINVAL has to appear as 22.
  const std::string einval{std::string_view(clock_error_text(EINVAL))};
  EXPECT_NE(einval.find("code: 22,"), std::string::npos);
  EXPECT_NE(einval.find("kind: InvalidInput,"), std::string::npos);
}

TEST(MonotonicClock, NeverRunsBackwards) {
  Duration previous = MonotonicClock::now();
  for (int read = 0; read < 100'000; ++read) {
    const Duration reading = MonotonicClock::now();
    // Equal neighbours pass, since two reads may fall within one clock tick.
    ASSERT_GE(reading, previous);
    previous = reading;
  }
}

}  // namespace
}  // namespace quorvanix
