#include "platform/os_error_text.hpp"

#include <string.h>

namespace quorvanix {
namespace {

// The GNU strerror_r (glibc with _GNU_SOURCE, which g++ always defines) returns the text, which
// may be a static one instead of the buffer.
[[maybe_unused]] const char* chosen_text(const char* text, std::span<char>) noexcept {
  return text != nullptr ? text : "";
}

// The POSIX strerror_r (musl, macOS, the BSDs) returns 0 or an error number and fills the buffer,
// which on an error may hold a truncated text or none.
[[maybe_unused]] const char* chosen_text(int, std::span<char> buffer) noexcept {
  buffer.back() = '\0';
  return buffer.data();
}

}  // namespace

const char* os_error_text(int error_number, std::span<char> buffer) noexcept {
  if (buffer.empty()) return "";
  buffer.front() = '\0';
#if defined(_WIN32)
  // Windows has no strerror_r; its C runtime's strerror_s fills the buffer the same way.
  return chosen_text(::strerror_s(buffer.data(), buffer.size(), error_number), buffer);
#else
  // Which form strerror_r takes is known only by its return type.
  return chosen_text(::strerror_r(error_number, buffer.data(), buffer.size()), buffer);
#endif
}

}  // namespace quorvanix
