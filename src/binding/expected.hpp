#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace quorvanix {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Either the result of an operation that can fail in a foreseen way, or the error value that says
// why. Errors travel up unchanged to the entry point, which alone decides what becomes of them.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  template <class U = T>
    requires std::is_constructible_v<T, U&&>
  Expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F>
  Expected(Unexpected<F> error) : state_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & noexcept { return *std::get_if<0>(&state_); }
  T&& value() && noexcept { return std::move(*std::get_if<0>(&state_)); }
  const T& value() const& noexcept { return *std::get_if<0>(&state_); }
  T& operator*() & noexcept { return value(); }
  T* operator->() noexcept { return &value(); }

  E& error() & noexcept { return *std::get_if<1>(&state_); }
  E&& error() && noexcept { return std::move(*std::get_if<1>(&state_)); }
  const E& error() const& noexcept { return *std::get_if<1>(&state_); }

 private:
  std::variant<T, E> state_;
};

// For operations that give nothing but may fail.
struct Success {};

}  // namespace quorvanix
