#include "binding/failure_report.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "binding/allocation.hpp"
#include "binding/decimal.hpp"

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

void write_stack_trace() noexcept {
  std::array<void*, 64> frames;
  const int depth = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  write_standard_error("stack trace:\n");
  // Writes each frame to the descriptor itself, symbolised where the dynamic symbol table allows;
  // the others show as an object file and offset for addr2line.
  ::backtrace_symbols_fd(frames.data(), depth, STDERR_FILENO);
}

// "internal failure in thread '<unnamed>': 'text', file:line:column". The module starts no
// threads of its own, so it never knows a thread's name.
void write_report_line(std::optional<std::string_view> text,
                       const std::source_location& location) noexcept {
  String line = "internal failure in thread '<unnamed>': '";
  line += text ? *text : failure_without_text;
  line += "', ";
  line += location.file_name();
  line += ':';
  line += Decimal(location.line());
  line += ':';
  line += Decimal(location.column());
  line += '\n';
  write_standard_error(line);
}

}  // namespace

void write_standard_error(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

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
