#include "semaphore/exclusive_lock.hpp"

#include <thread>

namespace quorvanix {
namespace {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void ExclusiveLock::lock_contended() noexcept {
  unsigned spins = 0;
  for (;;) {
    // Reading before exchanging keeps the cache line shared while the holder finishes.
    while (locked_.load(std::memory_order_relaxed)) {
      if (spins < 64) {
        cpu_relax();
        ++spins;
      } else {
        std::this_thread::yield();
      }
    }
    if (!locked_.exchange(true, std::memory_order_acquire)) return;
  }
}

}  // namespace quorvanix
