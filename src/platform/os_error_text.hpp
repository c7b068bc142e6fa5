#pragma once

#include <span>

namespace quorvanix {

// The C library's text for an errno value, as strerror gives it, read safely from any thread:
// either in `buffer` or a static text of the library's own. Never null.
const char* os_error_text(int error_number, std::span<char> buffer) noexcept;

}  // namespace quorvanix
