/* A test fixture, preloaded into a child interpreter (LD_PRELOAD), that makes one allocation of the
 * quorvanix extension fail. Only calls of malloc, calloc and realloc made from the extension's own
 * code count: the caller's return address must lie inside its mapping. Everything else, and
 * everything before arming, goes to the next allocator unchanged (glibc's, or the sanitizer's
 * when one is loaded after this library).
 *
 * The test drives it through ctypes:
 *   failing_malloc_arm(k, name, log)  count from now on; the k-th counted call gives NULL, and
 *                                     "failing <size>\n" goes to the file `log` first (k = 0:
 *                                     count only). `name` ends the extension's file name.
 *   failing_malloc_count()            counted calls since arming.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void* (*next_malloc)(size_t);
static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t);
static void (*next_free)(void*);

static uintptr_t module_start, module_end;
static unsigned long fail_at, counted;
static int log_fd = -1;
static int armed;

/* dlsym may allocate while it resolves; such calls are served from here. */
static char early[4096];
static size_t early_used;

static void* early_allocate(size_t size) {
  size = (size + 15) & ~(size_t)15;
  if (early_used + size > sizeof early) return NULL;
  void* block = early + early_used;
  early_used += size;
  return block;
}

__attribute__((constructor)) static void resolve(void) {
  next_malloc = dlsym(RTLD_NEXT, "malloc");
  next_calloc = dlsym(RTLD_NEXT, "calloc");
  next_realloc = dlsym(RTLD_NEXT, "realloc");
  next_free = dlsym(RTLD_NEXT, "free");
}

static int is_early(void* pointer) {
  return (char*)pointer >= early && (char*)pointer < early + sizeof early;
}

static int find_module(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  const char* name = data;
  size_t length = strlen(info->dlpi_name), suffix = strlen(name);
  if (length < suffix || strcmp(info->dlpi_name + length - suffix, name) != 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    if (segment->p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + segment->p_vaddr;
    uintptr_t end = start + segment->p_memsz;
    if (module_start == 0 || start < module_start) module_start = start;
    if (end > module_end) module_end = end;
  }
  return 1;
}

__attribute__((visibility("default"))) int failing_malloc_arm(unsigned long k, const char* name,
                                                              const char* log) {
  module_start = module_end = 0;
  if (!dl_iterate_phdr(find_module, (void*)name)) return -1;
  log_fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return -1;
  fail_at = k;
  counted = 0;
  __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST);
  return 0;
}

__attribute__((visibility("default"))) unsigned long failing_malloc_count(void) { return counted; }

/* True when this call is the one to fail. */
static int fails(void* caller, size_t size) {
  if (!__atomic_load_n(&armed, __ATOMIC_RELAXED)) return 0;
  uintptr_t address = (uintptr_t)caller;
  if (address < module_start || address >= module_end) return 0;
  if (++counted != fail_at) return 0;
  char line[64];
  int length = snprintf(line, sizeof line, "failing %zu\n", size);
  if (length > 0) (void)!write(log_fd, line, (size_t)length);
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) {
  if (next_malloc == NULL) return early_allocate(size);
  if (fails(__builtin_return_address(0), size)) return NULL;
  return next_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (next_calloc == NULL) {
    void* block = count && size > SIZE_MAX / count ? NULL : early_allocate(count * size);
    if (block) memset(block, 0, count * size);
    return block;
  }
  if (fails(__builtin_return_address(0), count * size)) return NULL;
  return next_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  if (next_realloc == NULL || is_early(pointer)) {
    void* block = early_allocate(size);
    /* Only early blocks reach here with a pointer: copy no further than the arena's end. */
    size_t left = pointer ? (size_t)(early + sizeof early - (char*)pointer) : 0;
    if (block && pointer) memcpy(block, pointer, size < left ? size : left);
    return block;
  }
  if (fails(__builtin_return_address(0), size)) return NULL;
  return next_realloc(pointer, size);
}

void free(void* pointer) {
  if (pointer == NULL || is_early(pointer)) return;
  next_free(pointer);
}
