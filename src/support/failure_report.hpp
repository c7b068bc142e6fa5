#pragma once

#include <optional>
#include <source_location>
#include <string_view>

namespace quorvanix {

// Everything here writes straight to standard error (platform/standard_error.hpp), not through
// Python's sys.stderr, and ignores errors while writing: a closed standard error simply receives
// nothing. No text is ever used as a format string.

// Stack traces are off unless the environment variable named here is set to a value other than
// "" or "0" when the process makes its first report; it is not looked at again after that.
inline constexpr const char* backtrace_variable = "QUORVANIX_BACKTRACE";

// Writes one failure report: the thread, the message and where the failure happened; then a
// stack trace when switched on, or else, after the first report of the process only, a note that
// says how to switch stack traces on.
void report_failure(std::optional<std::string_view> text,
                    const std::source_location& location) noexcept;

// The report of a failure raised while another one was propagating on the same thread, always
// with a stack trace, then a line that says so; the process ends.
[[noreturn]] void report_double_failure(std::optional<std::string_view> text,
                                        const std::source_location& location) noexcept;

// One line, then the process ends.
[[noreturn]] void fatal_error(std::string_view notice) noexcept;

// The text shown for a failure that carries none.
inline constexpr std::string_view failure_without_text = "native code failed without a message";
// The message of the exception that such a failure becomes.
inline constexpr std::string_view failure_without_text_message = "native code failed";

}  // namespace quorvanix
