/* The bytes that the C allocator holds for the process it is preloaded into (LD_PRELOAD), for the
 * leak check on C libraries that keep no statistics of their own (musl has no mallinfo2). Every
 * allocating and freeing entry is wrapped: the wrapper calls the C library's own function, found
 * with dlsym(RTLD_NEXT), and adds or takes away the block's usable size. The program reads the
 * figure through heap_counter_in_use (ctypes.CDLL(None) finds it); tests/python/native_memory.py
 * does.
 *
 * The C library's own entries may call one another (musl's calloc calls malloc, its realloc may
 * call malloc and free): a thread already inside a wrapper calls straight through, so each block
 * is counted once, by the outermost call. For musl only: glibc's dlsym may itself allocate, and
 * glibc has mallinfo2.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <stddef.h>

static size_t in_use;

/* Initial-exec: a preloaded library's thread-local block is placed at start-up, and reaching it
 * then never calls into the allocator. */
static __thread __attribute__((tls_model("initial-exec"))) int inside;

__attribute__((visibility("default"))) size_t heap_counter_in_use(void) {
  return __atomic_load_n(&in_use, __ATOMIC_RELAXED);
}

static void add(void* block) {
  if (block != NULL) __atomic_fetch_add(&in_use, malloc_usable_size(block), __ATOMIC_RELAXED);
}

static void take(void* block) {
  if (block != NULL) __atomic_fetch_sub(&in_use, malloc_usable_size(block), __ATOMIC_RELAXED);
}

/* The C library's own NAME, looked up once; a race looks it up twice and stores the same value. */
#define REAL(type, name, arguments)                                        \
  static type (*real_##name) arguments;                                    \
  static type (*find_##name(void)) arguments {                             \
    type (*found) arguments = __atomic_load_n(&real_##name, __ATOMIC_ACQUIRE); \
    if (found == NULL) {                                                   \
      *(void**)&found = dlsym(RTLD_NEXT, #name);                           \
      __atomic_store_n(&real_##name, found, __ATOMIC_RELEASE);             \
    }                                                                      \
    return found;                                                          \
  }

REAL(void*, malloc, (size_t))
REAL(void*, calloc, (size_t, size_t))
REAL(void*, realloc, (void*, size_t))
REAL(void, free, (void*))
REAL(void*, aligned_alloc, (size_t, size_t))
REAL(void*, memalign, (size_t, size_t))
REAL(int, posix_memalign, (void**, size_t, size_t))

void* malloc(size_t size) {
  if (inside) return find_malloc()(size);
  inside = 1;
  void* block = find_malloc()(size);
  add(block);
  inside = 0;
  return block;
}

void* calloc(size_t count, size_t size) {
  if (inside) return find_calloc()(count, size);
  inside = 1;
  void* block = find_calloc()(count, size);
  add(block);
  inside = 0;
  return block;
}

void* realloc(void* block, size_t size) {
  if (inside) return find_realloc()(block, size);
  inside = 1;
  const size_t before = block != NULL ? malloc_usable_size(block) : 0;
  void* moved = find_realloc()(block, size);
  /* On failure the old block stays, and so does its count. */
  if (moved != NULL) {
    __atomic_fetch_sub(&in_use, before, __ATOMIC_RELAXED);
    add(moved);
  }
  inside = 0;
  return moved;
}

void free(void* block) {
  if (inside) {
    find_free()(block);
    return;
  }
  inside = 1;
  take(block);
  find_free()(block);
  inside = 0;
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (inside) return find_aligned_alloc()(alignment, size);
  inside = 1;
  void* block = find_aligned_alloc()(alignment, size);
  add(block);
  inside = 0;
  return block;
}

void* memalign(size_t alignment, size_t size) {
  if (inside) return find_memalign()(alignment, size);
  inside = 1;
  void* block = find_memalign()(alignment, size);
  add(block);
  inside = 0;
  return block;
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (inside) return find_posix_memalign()(out, alignment, size);
  inside = 1;
  const int failed = find_posix_memalign()(out, alignment, size);
  if (failed == 0) add(*out);
  inside = 0;
  return failed;
}
