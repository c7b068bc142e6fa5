#pragma once

#include <concepts>
#include <limits>

// Checked arithmetic on unsigned integers: each operation stores the result wrapped modulo 2^N, as
// unsigned arithmetic defines it, and says whether the true result did not fit.
//
// The standard forms build with any C++20 compiler. Where the compiler has the overflow built-ins
// (GCC, clang) those are used instead: with the standard forms GCC proves some of the rate window's
// checks redundant and lays calc_delay out anew, while the built-ins keep its instructions as they
// were measured. Both forms answer alike; the tests hold each to the same table.
#if defined(__has_builtin)
#if __has_builtin(__builtin_add_overflow) && __has_builtin(__builtin_sub_overflow) && \
    __has_builtin(__builtin_mul_overflow)
#define QUORVANIX_OVERFLOW_BUILTINS 1
#endif
#endif

namespace quorvanix {

// Types narrower than unsigned int are refused: they would be promoted to int, where a product
// can overflow, which is undefined.
template <class T>
concept WideUnsigned = std::unsigned_integral<T> && sizeof(T) >= sizeof(unsigned);

namespace standard_form {

// True when a + b exceeds the type's largest value.
template <WideUnsigned T>
[[nodiscard]] constexpr bool add_overflows(T a, T b, T& sum) noexcept {
  sum = a + b;
  return sum < a;
}

// True when a - b is below zero.
template <WideUnsigned T>
[[nodiscard]] constexpr bool subtract_overflows(T a, T b, T& difference) noexcept {
  difference = a - b;
  return a < b;
}

// True when a × b exceeds the type's largest value. The bound is a division by b, which folds away
// where b is a constant (an element size).
template <WideUnsigned T>
[[nodiscard]] constexpr bool multiply_overflows(T a, T b, T& product) noexcept {
  product = a * b;
  return b != 0 && a > std::numeric_limits<T>::max() / b;
}

}  // namespace standard_form

#ifdef QUORVANIX_OVERFLOW_BUILTINS

// Each answers as its standard form.
template <WideUnsigned T>
[[nodiscard]] constexpr bool add_overflows(T a, T b, T& sum) noexcept {
  return __builtin_add_overflow(a, b, &sum);
}
template <WideUnsigned T>
[[nodiscard]] constexpr bool subtract_overflows(T a, T b, T& difference) noexcept {
  return __builtin_sub_overflow(a, b, &difference);
}
template <WideUnsigned T>
[[nodiscard]] constexpr bool multiply_overflows(T a, T b, T& product) noexcept {
  return __builtin_mul_overflow(a, b, &product);
}

#else

using standard_form::add_overflows;
using standard_form::multiply_overflows;
using standard_form::subtract_overflows;

#endif

}  // namespace quorvanix
