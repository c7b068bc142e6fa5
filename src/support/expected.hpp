#pragma once

#include <cassert>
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

  // The value of a success, the error of a failure; asking for the other is a fault of the caller.
  T& value() & noexcept { return *value_in(*this); }
  T&& value() && noexcept { return std::move(*value_in(*this)); }
  const T& value() const& noexcept { return *value_in(*this); }
  T& operator*() & noexcept { return value(); }
  T* operator->() noexcept { return &value(); }

  E& error() & noexcept { return *error_in(*this); }
  E&& error() && noexcept { return std::move(*error_in(*this)); }
  const E& error() const& noexcept { return *error_in(*this); }

 private:
  template <class Self>
  static auto* value_in(Self& self) noexcept {
    assert(self.has_value());
    return std::get_if<0>(&self.state_);
  }
  template <class Self>
  static auto* error_in(Self& self) noexcept {
    assert(!self.has_value());
    return std::get_if<1>(&self.state_);
  }

  std::variant<T, E> state_;
};

// For operations that give nothing but may fail.
struct Success {};

}  // namespace quorvanix
