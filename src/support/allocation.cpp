#include "support/allocation.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "platform/standard_error.hpp"
#include "support/decimal.hpp"

namespace quorvanix {

void* allocate_or_abort(std::size_t bytes) noexcept {
  // malloc(0) may give null without failing; one byte is asked for instead.
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) [[unlikely]]
    out_of_memory(bytes);
  return memory;
}

void deallocate(void* memory) noexcept { std::free(memory); }

void out_of_memory(std::size_t requested_bytes) noexcept {
  // Composed on the stack: the heap is what just ran out. One write, with nothing that could
  // allocate or take a lock, so that it works whatever state the allocator is in.
  constexpr std::string_view head = "memory allocation of ";
  constexpr std::string_view tail = " bytes failed\n";
  const Decimal digits(requested_bytes);
  const std::string_view bytes = digits;
  std::array<char, 64> line;
  char* out = std::copy(head.begin(), head.end(), line.data());
  out = std::copy(bytes.begin(), bytes.end(), out);
  out = std::copy(tail.begin(), tail.end(), out);
  write_standard_error(std::string_view(line.data(), static_cast<std::size_t>(out - line.data())));
  std::abort();
}

}  // namespace quorvanix
