#pragma once

namespace quorvanix {

// Writes the calling thread's stack to standard error: the line "stack trace:", then a line per
// frame. Where the C library offers no way to walk the stack, one line that says so instead.
void write_stack_trace() noexcept;

// Whether this build can walk the stack: glibc, macOS, the BSDs and Windows can; musl cannot.
bool stack_walk_available() noexcept;

}  // namespace quorvanix
