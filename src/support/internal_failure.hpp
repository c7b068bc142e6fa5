#pragma once

#include <optional>
#include <source_location>

#include "support/allocation.hpp"

namespace quorvanix {

// Counts the failure in flight, writes its report, and throws it. A failure raised while another
// is propagating on the same thread is a double failure: its report carries a stack trace and the
// process ends at once.
[[noreturn]] void raise_failure(String text,
                                std::source_location location = std::source_location::current());
[[noreturn]] void raise_failure_without_text(
    std::source_location location = std::source_location::current());

// Throws a failure that has already been reported elsewhere (one that came back through Python
// code as an exception): counted in flight, but no second report, and never a double failure.
// Another failure may be unwinding below it (Python code run by its clean-up made the nested call);
// the one carried on breaks no invariant of its own and is caught by the guard of the nested call,
// so the failure below goes on unwinding as before.
[[noreturn]] void continue_failure(String text,
                                   std::source_location location = std::source_location::current());

// A broken invariant in native code: thrown where it happens, never returned, and caught only by
// the guard of an entry point.
//
// Every InternalFailure in existence was made by one of the functions above, so that each has
// been counted in flight on its thread and (unless it continues a failure that came back through
// Python code) reported on standard error before it starts to unwind. The guard that catches one
// calls `failure_caught` to take it out of the count again.
class InternalFailure {
 public:
  // The message text; absent for a failure that carries no text.
  const std::optional<String>& text() const noexcept { return text_; }
  std::optional<String> take_text() noexcept { return std::move(text_); }
  // The operation that failed; used by the report alone.
  const std::source_location& location() const noexcept { return location_; }

 private:
  InternalFailure(std::optional<String> text, std::source_location location) noexcept
      : text_(std::move(text)), location_(location) {}

  friend void raise_failure(String, std::source_location);
  friend void raise_failure_without_text(std::source_location);
  friend void continue_failure(String, std::source_location);

  std::optional<String> text_;
  std::source_location location_;
};

// Called by a guard once it holds a caught InternalFailure.
void failure_caught() noexcept;

// InternalFailures raised on the calling thread and not yet caught by a guard.
unsigned failures_in_flight() noexcept;

}  // namespace quorvanix
