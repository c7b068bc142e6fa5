/*
 * Builds the failure message for a clock that could not be read and raises it, away from the
 * inlined reading path.
 */
#include "core/deadline_clock.hpp"

#include <array>
#include <cerrno>
#include <string_view>

#include "platform/os_error_text.hpp"
#include "support/decimal.hpp"
#include "support/internal_failure.hpp"

namespace quorvanix {
namespace {

std::string_view error_kind(int error_number) {
  switch (error_number) {
    case EINVAL: return "InvalidInput";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case EFAULT: return "InvalidAddress";
    case ENOSYS:
    case EOPNOTSUPP: return "Unsupported";
    default: return "Other";
  }
}

}  // namespace

// With EPERM, which is 1 on Linux, the text holds "code: 1, kind: PermissionDenied", followed by
// the system's message in quotes.
String clock_error_text(int error_number) {
  std::array<char, 256> buffer{};
  const char* message = os_error_text(error_number, buffer);
  String text = "reading the monotonic clock failed: OsError { code: ";
  text += Decimal(error_number);
  text += ", kind: ";
  text += error_kind(error_number);
  text += ", message: \"";
  text += message;
  text += "\" }";
  return text;
}

// The location is passed through, so the failure names the clock reading and not this helper.
void DeadlineClock::fail_reading(int error_number, std::source_location where) {
  raise_failure(clock_error_text(error_number), where);
}

}  // namespace quorvanix
