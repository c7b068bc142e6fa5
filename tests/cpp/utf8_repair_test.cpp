/*
 * Feeds byte strings to replace_ill_formed_utf8 and compares the whole result, so that well-formed
 * text has to come back unchanged and broken sequences have to yield the right number of
 * replacement characters. One table supplies the inputs, the expected outputs and the test names.
 */
#include "support/utf8_repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvanix {
namespace {

using namespace std::string_view_literals;

struct Utf8Case {
  // Becomes part of the test name, so it has to be unique and hold only letters, digits or
  // underscores.
  const char* name;
  // A plain literal converts to a view that ends at its first NUL, so a row with an embedded NUL
  // needs the sv suffix.
  std::string_view bytes;
  std::string_view repaired;
};

// Each maximal subpart of an ill-formed sequence (the longest prefix that could still begin a
// well-formed one, or else a single byte) becomes one U+FFFD (EF BF BD), which is also what
// Python's bytes.decode("utf-8", "replace") gives for these inputs.
class Utf8Repair : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Repair, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(std::string_view(replace_ill_formed_utf8(GetParam().bytes)), GetParam().repaired);
}

// E2 82 could still begin a character, so it becomes one replacement, whereas ED A0 80 gives
// three: A0 cannot follow ED, and neither A0 nor 80 can start a sequence. In the Mixed row F1 80
// 80, E1 80 and C2 give one each before the b. Literals are split before letters such as A or b
// because a hex escape would otherwise take them in as further digits.
const Utf8Case utf8_cases[] = {
    {"Empty", "", ""},
    {"Ascii", "plain ascii", "plain ascii"},
    {"EmbeddedNul", "a\0b"sv, "a\0b"sv},
    {"TwoBytes", "\xC3\xA9", "\xC3\xA9"},
    {"ThreeBytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"FourBytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"LastScalarValue", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"LastBeforeSurrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"FirstAfterSurrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
    {"LowSurrogate", "\xED\xB2\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"HighSurrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"TruncatedTwo", "\xC3", "\xEF\xBF\xBD"},
    {"TruncatedThree", "\xE2\x82", "\xEF\xBF\xBD"},
    {"TruncatedFour", "\xF0\x9F\x98", "\xEF\xBF\xBD"},
    {"TruncatedThenAscii", "\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
    {"TruncatedFourThenAscii", "\xF0\x9F\x98" "A", "\xEF\xBF\xBD" "A"},
    {"TruncatedThenWellFormed", "\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},
    {"OverlongTwo", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"OverlongTwoC1", "\xC1\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"OverlongThree", "\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"OverlongThreeHighest", "\xE0\x9F\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"OverlongFour", "\xF0\x8F\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"BeyondLastScalarValue", "\xF4\x90\x80\x80",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"LoneContinuation", "\x80", "\xEF\xBF\xBD"},
    {"TwoContinuations", "\xBF\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"ContinuationBetweenAscii", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
    {"LeadF5", "\xF5", "\xEF\xBF\xBD"},
    {"FiveByteForm", "\xF8\x88\x80\x80\x80",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"FeFf", "\xFE\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"Ff", "\xFF", "\xEF\xBF\xBD"},
    // Unicode's own example of maximal subparts.
    {"Mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
};

INSTANTIATE_TEST_SUITE_P(Table, Utf8Repair, ::testing::ValuesIn(utf8_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvanix
