// The platform layer on whichever system this binary was built for: the same tests run natively,
// under wine and (compiled and linked only) for the systems that cannot run here.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/failure_report.hpp"
#include "platform/monotonic_clock.hpp"
#include "platform/os_error_text.hpp"
#include "platform/stack_trace.hpp"
#include "platform/standard_error.hpp"

namespace quorvanix {
namespace {

std::chrono::nanoseconds since_zero(const ClockReading& reading) {
  return std::chrono::seconds(reading.seconds) + std::chrono::nanoseconds(reading.nanoseconds);
}

ClockReading read_clock() {
  ClockReading reading{};
  EXPECT_TRUE(read_monotonic_clock(reading)) << ::strerror(errno);
  return reading;
}

// A wrong unit (ticks taken for nanoseconds, a timebase applied upside down) shows here as a
// factor of 24 or more; the bounds leave a loaded machine more than enough room.
TEST(PlatformClock, CountsRealTimeInNanoseconds) {
  const ClockReading before = read_clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const ClockReading after = read_clock();
  EXPECT_LT(before.nanoseconds, 1'000'000'000U);
  EXPECT_LT(after.nanoseconds, 1'000'000'000U);
  EXPECT_GE(since_zero(after) - since_zero(before), std::chrono::milliseconds(49));
  EXPECT_LT(since_zero(after) - since_zero(before), std::chrono::seconds(30));
}

TEST(PlatformErrorText, IsTheCLibrarysTextWhateverFormStrerrorRTakes) {
  for (const int error_number : {EINVAL, EPERM, ENOENT, EIO}) {
    SCOPED_TRACE(error_number);
    std::array<char, 256> buffer;
    EXPECT_STREQ(os_error_text(error_number, buffer), ::strerror(error_number));
  }
  // A buffer too small for the text: a static text of the library's, or the buffer cut short and
  // still terminated.
  std::array<char, 4> small;
  const std::string_view text = os_error_text(EINVAL, small);
  const std::string_view whole = ::strerror(EINVAL);
  EXPECT_TRUE(text == whole || (text.size() < small.size() && whole.starts_with(text))) << text;
}

// Matches a child's standard error by a predicate; death tests take this in place of a pattern,
// whose dialect differs between the POSIX systems and Windows.
class TextSatisfying final : public ::testing::MatcherInterface<const std::string&> {
 public:
  TextSatisfying(std::string description, std::function<bool(std::string_view)> predicate)
      : description_(std::move(description)), predicate_(std::move(predicate)) {}
  bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
    return predicate_(text);
  }
  void DescribeTo(std::ostream* out) const override { *out << description_; }

 private:
  std::string description_;
  std::function<bool(std::string_view)> predicate_;
};

::testing::Matcher<const std::string&> text_satisfying(
    std::string description, std::function<bool(std::string_view)> predicate) {
  return ::testing::Matcher<const std::string&>(
      new TextSatisfying(std::move(description), std::move(predicate)));
}

::testing::Matcher<const std::string&> exactly(std::string text) {
  return ::testing::Matcher<const std::string&>(std::move(text));
}

void set_environment(const char* name, const char* value) {
#if defined(_WIN32)
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

// Each statement below runs in a fresh process (the threadsafe style re-executes this binary), so
// its first report is the first of its process whatever ran before in the parent.
class PlatformReportDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The line of a report made at `where` in this file, spelled out in full: the file name must read
// as a path from the project's root with forward slashes, on every system and with every compiler.
std::string report_line(const char* text, const std::source_location& where) {
  return std::string("internal failure in thread '<unnamed>': '") + text +
         "', tests/cpp/platform_test.cpp:" + std::to_string(where.line()) + ":" +
         std::to_string(where.column()) + "\n";
}

TEST_F(PlatformReportDeathTest, NamesTheSourceFileTheSameEverywhere) {
  const std::source_location where = std::source_location::current();
  EXPECT_EXIT(
      {
        set_environment(backtrace_variable, "0");
        report_failure("here", where);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      exactly(report_line("here", where) +
              "note: set the environment variable QUORVANIX_BACKTRACE=1 to add a stack trace to "
              "these reports\n"));
}

// What follows the report line when stack traces are on: "stack trace:" and one line per frame
// where the system can walk the stack, and otherwise one line that says this build has none.
bool is_stack_trace(std::string_view text, bool walks) {
  if (!walks) return text == "stack trace: none, this build's C library cannot walk the stack\n";
  constexpr std::string_view head = "stack trace:\n";
  if (!text.starts_with(head)) return false;
  text.remove_prefix(head.size());
  // At least the walk's own frame, the report's and this test's: a walk that stops at once, or
  // gathers frames and writes none, is caught here as well as a missing walk.
  constexpr std::ptrdiff_t fewest_frames = 3;
  return !text.empty() && text.front() != '\n' && text.ends_with('\n') &&
         text.find("\n\n") == std::string_view::npos &&
         std::ranges::count(text, '\n') >= fewest_frames;
}

// Never nothing: a stack trace, or a line that says there is none.
TEST_F(PlatformReportDeathTest, StackTraceOrALineThatSaysThereIsNone) {
  const std::source_location where = std::source_location::current();
  const std::string line = report_line("traced", where);
  const bool walks = stack_walk_available();
  EXPECT_EXIT(
      {
        set_environment(backtrace_variable, "1");
        report_failure("traced", where);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      text_satisfying(walks ? "the report line, \"stack trace:\", then one line per frame"
                            : "the report line, then one line that says there is no stack trace",
                      [line, walks](std::string_view text) {
    return text.starts_with(line) && is_stack_trace(text.substr(line.size()), walks);
  }));
}

// Straight to the descriptor or handle: _Exit flushes no stream, so only what went out unbuffered
// arrives, and a text far larger than one write takes arrives whole.
TEST_F(PlatformReportDeathTest, StandardErrorGetsTheWholeTextUnbuffered) {
  std::string text;
  for (int line = 0; line < 20'000; ++line) text += "line " + std::to_string(line) + "\n";
  EXPECT_EXIT(
      {
        write_standard_error(text);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), exactly(text));
}

}  // namespace
}  // namespace quorvanix
