#include "support/failure_report.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

#include "platform/stack_trace.hpp"
#include "platform/standard_error.hpp"
#include "support/allocation.hpp"
#include "support/decimal.hpp"

namespace quorvanix {
namespace {

// Set until the first report that would write the stack-trace note has cleared it.
std::atomic<bool> note_pending{true};

// Composed at compile time, so that the note goes out in one write like every other line.
constexpr auto backtrace_note = [] {
  constexpr std::string_view head = "note: set the environment variable ";
  constexpr std::string_view name = backtrace_variable;
  constexpr std::string_view tail = "=1 to add a stack trace to these reports\n";
  std::array<char, head.size() + name.size() + tail.size()> text{};
  std::copy(tail.begin(), tail.end(),
            std::copy(name.begin(), name.end(), std::copy(head.begin(), head.end(), text.begin())));
  return text;
}();

enum class TraceSetting : int { unknown, off, on };
std::atomic<TraceSetting> trace_setting{TraceSetting::unknown};

bool stack_traces_on() noexcept {
  TraceSetting setting = trace_setting.load(std::memory_order_acquire);
  if (setting == TraceSetting::unknown) {
    const char* value = std::getenv(backtrace_variable);
    const bool on = value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
    TraceSetting decided = on ? TraceSetting::on : TraceSetting::off;
    // Two threads deciding at once read the same environment; whichever stores first stands.
    if (trace_setting.compare_exchange_strong(setting, decided, std::memory_order_acq_rel)) {
      setting = decided;
    }
  }
  return setting == TraceSetting::on;
}

// "internal failure in thread '<unnamed>': 'text', file:line:column". The module starts no
// threads of its own, so it never knows a thread's name.
void write_report_line(std::optional<std::string_view> text,
                       const std::source_location& location) noexcept {
  String line = "internal failure in thread '<unnamed>': '";
  line += text ? *text : failure_without_text;
  line += "', ";
  // A Windows compiler may spell the path with backslashes; reports read the same everywhere.
  for (const char* name = location.file_name(); *name != '\0'; ++name) {
    line += *name == '\\' ? '/' : *name;
  }
  line += ':';
  line += Decimal(location.line());
  line += ':';
  line += Decimal(location.column());
  line += '\n';
  write_standard_error(line);
}

}  // namespace

void report_failure(std::optional<std::string_view> text,
                    const std::source_location& location) noexcept {
  write_report_line(text, location);
  if (stack_traces_on()) {
    write_stack_trace();
  } else if (note_pending.exchange(false, std::memory_order_acq_rel)) {
    write_standard_error(std::string_view(backtrace_note.data(), backtrace_note.size()));
  }
}

void report_double_failure(std::optional<std::string_view> text,
                           const std::source_location& location) noexcept {
  write_report_line(text, location);
  write_stack_trace();
  write_standard_error(
      "fatal: internal failure while another internal failure was being handled; aborting\n");
  std::abort();
}

void fatal_error(std::string_view notice) noexcept {
  std::string_view prefix = "fatal: ";
  write_standard_error(prefix);
  write_standard_error(notice);
  write_standard_error("\n");
  std::abort();
}

}  // namespace quorvanix
