/* Counts heap allocations of the process it is preloaded into (LD_PRELOAD). Every allocating entry
 * of the C allocator is replaced by one that counts and then calls glibc's own implementation
 * through its __libc_ name, which needs no dlsym lookup and so cannot recurse while the loader is
 * still starting. operator new reaches malloc through the same symbol, and with PYTHONMALLOC=malloc
 * so does every Python object, so one counter sees them all. free is not counted.
 *
 * The program reads the totals through the two exported functions (ctypes.CDLL(None) finds them).
 */

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

static uint64_t allocations;
static uint64_t bytes;

static void count(size_t size) {
  __atomic_fetch_add(&allocations, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&bytes, size, __ATOMIC_RELAXED);
}

__attribute__((visibility("default"))) uint64_t alloc_counter_total(void) {
  return __atomic_load_n(&allocations, __ATOMIC_RELAXED);
}

__attribute__((visibility("default"))) uint64_t alloc_counter_bytes(void) {
  return __atomic_load_n(&bytes, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
  count(size);
  return __libc_malloc(size);
}

void* calloc(size_t count_, size_t size) {
  count(count_ * size);
  return __libc_calloc(count_, size);
}

void* realloc(void* pointer, size_t size) {
  count(size);
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count(size);
  void* memory = __libc_memalign(alignment, size);
  if (memory == NULL) return ENOMEM;
  *out = memory;
  return 0;
}

void* valloc(size_t size) {
  count(size);
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  count(size);
  return __libc_pvalloc(size);
}
