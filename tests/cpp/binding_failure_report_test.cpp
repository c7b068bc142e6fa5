#include "support/failure_report.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <string>

#include "support/allocation.hpp"
#include "support/internal_failure.hpp"
#include "embedded_python.hpp"
#include "platform/standard_error.hpp"

// Each statement below runs in a child that executes the test binary afresh (see binding_main.cpp),
// so its first report is the first of its process whatever ran before in the parent.

namespace quorvanix {
namespace {

using testing::regex_escape;

// The report line of a failure, as a pattern.
std::string report_line(std::string_view text, const std::source_location& location) {
  return regex_escape(std::string("internal failure in thread '<unnamed>': '") + std::string(text) +
                      "', " + location.file_name() + ":" + std::to_string(location.line()) +
                      ":" + std::to_string(location.column()));
}

const std::string note_line = regex_escape(
    "note: set the environment variable QUORVANIX_BACKTRACE=1 to add a stack trace to these "
    "reports");

// The frames of a stack trace, one per line as backtrace_symbols_fd writes them (an object file,
// a symbol or offset, an address). None of them starts with the letter n, which keeps the note
// line from passing for a frame.
const std::string frames = "([^n\n][^\n]*\n)+";

void set_backtrace_setting(const char* value) {
  if (value == nullptr) {
    ::unsetenv(backtrace_variable);
  } else {
    ::setenv(backtrace_variable, value, 1);
  }
}

struct ReportCase {
  const char* name;
  const char* setting;  // QUORVANIX_BACKTRACE at the first report; null: unset
  bool traces;
};

class BindingFailureReportDeathTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(BindingFailureReportDeathTest, OnlyTheFirstReportCarriesTheNoteUnlessTracesAreOn) {
  const std::source_location first = std::source_location::current();
  const std::source_location second = std::source_location::current();
  const std::string first_line = report_line("first", first);
  const std::string second_line = report_line("native code failed without a message", second);
  const std::string expected =
      GetParam().traces
          ? "^" + first_line + "\nstack trace:\n" + frames + second_line + "\nstack trace:\n" +
                frames + "$"
          : "^" + first_line + "\n" + note_line + "\n" + second_line + "\n$";
  EXPECT_EXIT(
      {
        set_backtrace_setting(GetParam().setting);
        report_failure("first", first);
        report_failure(std::nullopt, second);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), expected);
}

const ReportCase report_cases[] = {
    {"Unset", nullptr, false},
    {"Empty", "", false},
    {"Zero", "0", false},
    {"One", "1", true},
    {"AnyOtherValue", "full", true},
};

INSTANTIATE_TEST_SUITE_P(Table, BindingFailureReportDeathTest, ::testing::ValuesIn(report_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The setting is read once, at the first report: switching it on later changes nothing.
TEST(BindingFailureReportDeathTest, SettingIsReadAtTheFirstReportOnly) {
  const std::source_location first = std::source_location::current();
  const std::source_location second = std::source_location::current();
  EXPECT_EXIT(
      {
        set_backtrace_setting(nullptr);
        report_failure("first", first);
        set_backtrace_setting("1");
        report_failure("second", second);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^" + report_line("first", first) + "\n" + note_line + "\n" + report_line("second", second) +
          "\n$");
}

TEST(BindingFailureReportDeathTest, ClosedStandardErrorReceivesNothingAndIsNoError) {
  EXPECT_EXIT(
      {
        ::close(STDERR_FILENO);
        report_failure("lost", std::source_location::current());
        write_standard_error("lost as well\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(BindingFailureReportDeathTest, FailureWhileAnotherIsInFlightEndsTheProcess) {
  EXPECT_DEATH(
      {
        set_backtrace_setting(nullptr);
        try {
          raise_failure("first");
        } catch (const InternalFailure&) {
          // Still in flight: no guard has taken it.
          raise_failure("second");
        }
      },
      "^internal failure in thread '<unnamed>': 'first', [^\n]+\n" + note_line +
          "\ninternal failure in thread '<unnamed>': 'second', [^\n]+\nstack trace:\n" + frames +
          regex_escape("fatal: internal failure while another internal failure was being "
                       "handled; aborting\n") +
          "$");
}

struct OutOfMemoryCase {
  const char* name;
  std::size_t bytes;
  const char* shown;
};

class BindingOutOfMemoryDeathTest : public ::testing::TestWithParam<OutOfMemoryCase> {};

TEST_P(BindingOutOfMemoryDeathTest, WritesOneLineAndEndsTheProcess) {
  EXPECT_DEATH(out_of_memory(GetParam().bytes),
               std::string("^memory allocation of ") + GetParam().shown + " bytes failed\n$");
}

const OutOfMemoryCase out_of_memory_cases[] = {
    {"Zero", 0, "0"},
    {"Some", 123, "123"},
    {"Largest", SIZE_MAX, "18446744073709551615"},
};

INSTANTIATE_TEST_SUITE_P(Table, BindingOutOfMemoryDeathTest,
                         ::testing::ValuesIn(out_of_memory_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvanix
