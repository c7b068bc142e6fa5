#pragma once

namespace quorvanix {

// For a C API call that must give an object and gave none: prints the pending exception (if any)
// and throws InternalFailure "Python API call failed".
[[noreturn]] void api_call_failed();

inline constexpr const char* api_call_failed_message = "Python API call failed";

}  // namespace quorvanix
