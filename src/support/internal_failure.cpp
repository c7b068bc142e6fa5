#include "support/internal_failure.hpp"

#include <utility>

#include "support/failure_report.hpp"

namespace quorvanix {
namespace {

// The default TLS model: the module takes no static TLS, so it loads with dlopen even in a process
// that has used up the static TLS reserve. Only failure paths touch the counter, so the cost of
// reaching it through __tls_get_addr stays off the success path.
thread_local unsigned in_flight = 0;

// True when this raise is a double failure. The count is raised first, so a failure raised from
// the report itself is seen as one too.
bool count_in_flight() noexcept { return ++in_flight >= 2; }

}  // namespace

void raise_failure(String text, std::source_location location) {
  if (count_in_flight()) report_double_failure(text, location);
  report_failure(text, location);
  throw InternalFailure(std::move(text), location);
}

void raise_failure_without_text(std::source_location location) {
  if (count_in_flight()) report_double_failure(std::nullopt, location);
  report_failure(std::nullopt, location);
  throw InternalFailure(std::nullopt, location);
}

void continue_failure(String text, std::source_location location) {
  ++in_flight;
  throw InternalFailure(std::move(text), location);
}

void failure_caught() noexcept {
  if (in_flight > 0) --in_flight;
}

unsigned failures_in_flight() noexcept { return in_flight; }

}  // namespace quorvanix
