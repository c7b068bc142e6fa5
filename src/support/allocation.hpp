#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "support/checked_arithmetic.hpp"

namespace quorvanix {

// The module's one path to native memory: its strings, its containers, its argument makers and
// the semaphore's block are all allocated here. Nothing global is replaced, so the interpreter
// and every other library in the process allocate exactly as they would without this module.
//
// Exhausted native memory ends the process at once: the line "memory allocation of N bytes
// failed" (N the size asked for) goes straight to standard error, then abort(), with nothing
// unwound and nothing cleaned up. No allocation of the module therefore ever throws.

// Never null.
[[nodiscard, gnu::malloc, gnu::returns_nonnull]] void* allocate_or_abort(
    std::size_t bytes) noexcept;
void deallocate(void* memory) noexcept;

// The line, then the end of the process.
[[noreturn]] void out_of_memory(std::size_t requested_bytes) noexcept;

// The allocator of the module's standard containers and strings.
template <class T>
struct FatalAllocator {
  static_assert(alignof(T) <= alignof(std::max_align_t), "malloc's alignment must serve T");
  using value_type = T;

  FatalAllocator() noexcept = default;
  template <class U>
  explicit(false) FatalAllocator(const FatalAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) noexcept {
    std::size_t bytes = 0;
    // The containers keep their sizes below max_size(), so this guards against a fault of ours.
    if (multiply_overflows(count, sizeof(T), bytes)) [[unlikely]]
      out_of_memory(static_cast<std::size_t>(-1));
    return static_cast<T*>(allocate_or_abort(bytes));
  }
  void deallocate(T* memory, std::size_t) noexcept { quorvanix::deallocate(memory); }

  friend bool operator==(const FatalAllocator&, const FatalAllocator&) noexcept { return true; }
};

// The module's own string and vector. A std::string would allocate through the global operator
// new, which throws std::bad_alloc, and partly inside libstdc++'s own compiled code.
using String = std::basic_string<char, std::char_traits<char>, FatalAllocator<char>>;
template <class T>
using Vector = std::vector<T, FatalAllocator<T>>;

// A base of every class whose instances the module makes with new: they come from the same path.
struct FatalAllocated {
  static void* operator new(std::size_t bytes) { return allocate_or_abort(bytes); }
  static void operator delete(void* memory) noexcept { deallocate(memory); }
};

}  // namespace quorvanix
