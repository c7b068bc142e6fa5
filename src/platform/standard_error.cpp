/*
 * Writes text unbuffered in a loop that drops the bytes each system call accepted and retries with
 * the rest, since one call may take only part.
 */
#include "platform/standard_error.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <cstddef>

namespace quorvanix {

#if defined(_WIN32)

void write_standard_error(std::string_view text) noexcept {
  // The handle itself, as the C runtime's descriptor 2 may not be open in a GUI process.
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    // WriteFile takes a 32-bit length: uncapped, a 4 GiB text would narrow to 0.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1U << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

#else

void write_standard_error(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    // EINTR means nothing was written, so the same bytes are retried; this must precede the check
    // below, which gives up.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

#endif

}  // namespace quorvanix
