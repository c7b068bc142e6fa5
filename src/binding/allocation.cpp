#include "binding/allocation.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "binding/failure_report.hpp"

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
  std::array<char, 64> line;
  constexpr std::string_view head = "memory allocation of ";
  constexpr std::string_view tail = " bytes failed\n";
  char* out = std::copy(head.begin(), head.end(), line.data());
  out = std::to_chars(out, line.data() + line.size() - tail.size(), requested_bytes).ptr;
  out = std::copy(tail.begin(), tail.end(), out);
  write_standard_error(std::string_view(line.data(), static_cast<std::size_t>(out - line.data())));
  std::abort();
}

}  // namespace quorvanix
