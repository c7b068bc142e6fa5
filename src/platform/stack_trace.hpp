#pragma once

namespace quorvanix {

// Writes the calling thread's stack to standard error: the line "stack trace:", then a line per
// frame. Where the C library offers no way to walk the stack, one line that says so instead.
void write_stack_trace() noexcept;

// Whether this build can walk the stack: with execinfo (glibc, macOS, the BSDs), with Windows' own
// walk, or with the compiler's unwinder (musl and the other C libraries that lack execinfo).
bool stack_walk_available() noexcept;

}  // namespace quorvanix
