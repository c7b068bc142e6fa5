/*
 * Checks addition, subtraction and multiplication of unsigned integers for two answers: whether
 * the operation overflows, and the value it leaves behind, wrapped to the width of the type. Each
 * test hands a table of cases to expect_cases, which runs the whole table through both forms by
 * way of apply. The tables differ by width, 64 and 32 bits, and a row holds its operands beside
 * both expected answers.
 */
#include "support/checked_arithmetic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvanix {
namespace {

enum class Operation { add, subtract, multiply };

template <class T>
struct Case {
  Operation operation;
  T a;
  T b;
  bool overflows;
  T result;  // Wrapped modulo 2^N where the operation overflows.
};

// The form that this compiler builds, and the standard form that a compiler without the overflow
// built-ins builds: both must answer every case alike.
enum class Form { chosen, standard };

template <class T>
bool apply(Form form, Operation operation, T a, T b, T& result) {
  const bool chosen = form == Form::chosen;
  switch (operation) {
    case Operation::add:
      return chosen ? add_overflows(a, b, result) : standard_form::add_overflows(a, b, result);
    case Operation::subtract:
      return chosen ? subtract_overflows(a, b, result)
                    : standard_form::subtract_overflows(a, b, result);
    case Operation::multiply:
      return chosen ? multiply_overflows(a, b, result)
                    : standard_form::multiply_overflows(a, b, result);
  }
  // The switch has no default, so this serves only a value outside the three enumerators.
  return false;
}

template <class T>
void expect_cases(const std::vector<Case<T>>& cases) {
  // Indexed by the value of Operation, so the order must stay that of its enumerators.
  constexpr const char* names[] = {" + ", " - ", " * "};
  for (const Form form : {Form::chosen, Form::standard}) {
    for (const Case<T>& c : cases) {
      SCOPED_TRACE(std::string(form == Form::chosen ? "chosen: " : "standard: ") +
                   std::to_string(c.a) + names[static_cast<int>(c.operation)] +
                   std::to_string(c.b));
      T result = 0;
      EXPECT_EQ(apply(form, c.operation, c.a, c.b, result), c.overflows);
      EXPECT_EQ(result, c.result);
    }
  }
}

using enum Operation;

TEST(CheckedArithmetic, SixtyFourBitsAtZeroAndTheExtremes) {
  constexpr std::uint64_t max = UINT64_MAX;
  constexpr std::uint64_t half = std::uint64_t{1} << 32;  // Its square is 2^64.
  // The rows sit on either side of the limit: (half - 1) * (half + 1) is 2^64 - 1 and still fits,
  // while half * half is 2^64 and wraps to 0. The product of max and max wraps to 1, since max
  // stands for -1 modulo 2^64.
  expect_cases<std::uint64_t>({
      {add, 0, 0, false, 0},
      {add, max, 0, false, max},
      {add, 0, max, false, max},
      {add, max - 1, 1, false, max},
      {add, max, 1, true, 0},
      {add, 1, max, true, 0},
      {add, max, max, true, max - 1},
      {subtract, 0, 0, false, 0},
      {subtract, max, max, false, 0},
      {subtract, max, 0, false, max},
      {subtract, 1, 1, false, 0},
      {subtract, 0, 1, true, max},
      {subtract, 0, max, true, 1},
      {subtract, max - 1, max, true, max},
      {multiply, 0, 0, false, 0},
      {multiply, 0, max, false, 0},
      {multiply, max, 0, false, 0},
      {multiply, 1, max, false, max},
      {multiply, max, 1, false, max},
      {multiply, half - 1, half + 1, false, max},
      {multiply, half, half - 1, false, max - (half - 1)},
      {multiply, half, half, true, 0},
      {multiply, max / 2 + 1, 2, true, 0},
      {multiply, max / 3, 3, false, max},
      {multiply, max, 2, true, max - 1},
      {multiply, max, max, true, 1},
  });
}

TEST(CheckedArithmetic, ThirtyTwoBitsWrapAtTheirOwnWidth) {
  constexpr std::uint32_t max = UINT32_MAX;
  // Here max + 1 would fit in 64 bits, so that row fails if overflow is judged at a wider width
  // than the operands have.
  expect_cases<std::uint32_t>({
      {add, max, 0, false, max},
      {add, max, 1, true, 0},
      {subtract, 0, 1, true, max},
      {subtract, max, max, false, 0},
      {multiply, 65'536, 65'535, false, max - 65'535},
      {multiply, 65'536, 65'536, true, 0},
      {multiply, max, max, true, 1},
  });
}

}  // namespace
}  // namespace quorvanix
