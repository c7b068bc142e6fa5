#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <string_view>

namespace quorvanix {

// An integer as decimal text, held on the stack: a part of a message that costs no allocation.
class Decimal {
 public:
  template <std::integral I>
  explicit Decimal(I value) noexcept {
    // Written in the body: clang takes a member read in another member's initialiser for a read
    // of uninitialised memory, although the array is initialised first.
    const char* end = std::to_chars(digits_.data(), digits_.data() + digits_.size(), value).ptr;
    size_ = static_cast<std::size_t>(end - digits_.data());
  }

  explicit(false) operator std::string_view() const noexcept { return {digits_.data(), size_}; }

 private:
  // The longest 64-bit value, a sign included, is 20 characters.
  std::array<char, 20> digits_{};
  std::size_t size_ = 0;
};

}  // namespace quorvanix
