#include "binding/internal_failure.hpp"

#include <utility>

#include "binding/failure_report.hpp"

namespace quorvanix {
namespace {

// Initial-exec keeps an access to this counter from going through __tls_get_addr in a module that
// is loaded with dlopen. Only failure paths touch it.
__attribute__((tls_model("initial-exec"))) thread_local unsigned in_flight = 0;

// True when this raise is a double failure. The count is raised first, so a failure raised from
// the report itself is seen as one too.
bool count_in_flight() noexcept { return ++in_flight >= 2; }

}  // namespace

void raise_failure(std::string text, std::source_location location) {
  if (count_in_flight()) report_double_failure(text, location);
  report_failure(text, location);
  throw InternalFailure(std::move(text), location);
}

void raise_failure_without_text(std::source_location location) {
  if (count_in_flight()) report_double_failure(std::nullopt, location);
  report_failure(std::nullopt, location);
  throw InternalFailure(std::nullopt, location);
}

void continue_failure(std::string text, std::source_location location) {
  if (count_in_flight()) report_double_failure(text, location);
  throw InternalFailure(std::move(text), location);
}

void failure_caught() noexcept {
  if (in_flight > 0) --in_flight;
}

unsigned failures_in_flight() noexcept { return in_flight; }

}  // namespace quorvanix
