// Prints the bytes that each semaphore's core block asks of malloc, so the memory figure can show
// the request beside what the allocator actually hands out for it.

#include <cstdio>

#include "semaphore/shared_core.hpp"

int main() {
  std::printf("%zu\n", quorvanix::SharedCore::allocation_size());
  return 0;
}
