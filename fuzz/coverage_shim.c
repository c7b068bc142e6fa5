// Preloaded ahead of AddressSanitizer's runtime by `make fuzz`. That runtime carries weak stand-ins
// for the coverage callbacks that do nothing, and since it is loaded before atheris it would take
// atheris's own calls to them: the fuzzer would see no coverage at all. These definitions come
// first and hand each call on to the fuzzer inside atheris.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

static int find_fuzzer(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  if (strstr(info->dlpi_name, "atheris/core_with_libfuzzer") == NULL) return 0;
  *(const char**)data = info->dlpi_name;
  return 1;
}

// The fuzzer's own definition of `name`; atheris is loaded by then, since it makes these calls.
static void* fuzzer_symbol(const char* name) {
  static void* fuzzer;
  if (fuzzer == NULL) {
    const char* path = NULL;
    dl_iterate_phdr(find_fuzzer, &path);
    if (path != NULL) fuzzer = dlopen(path, RTLD_NOLOAD | RTLD_LAZY);
  }
  return fuzzer != NULL ? dlsym(fuzzer, name) : NULL;
}

#define FORWARD(name, parameters, arguments)                    \
  void name parameters {                                        \
    static void(*target) parameters;                            \
    if (target == NULL) target = (void(*) parameters)fuzzer_symbol(#name); \
    if (target != NULL) target arguments;                       \
  }

FORWARD(__sanitizer_cov_8bit_counters_init, (uint8_t * start, uint8_t* stop), (start, stop))
FORWARD(__sanitizer_cov_pcs_init, (const uintptr_t* start, const uintptr_t* stop), (start, stop))
FORWARD(__sanitizer_cov_trace_cmp1, (uint8_t a, uint8_t b), (a, b))
FORWARD(__sanitizer_cov_trace_cmp2, (uint16_t a, uint16_t b), (a, b))
FORWARD(__sanitizer_cov_trace_cmp4, (uint32_t a, uint32_t b), (a, b))
FORWARD(__sanitizer_cov_trace_cmp8, (uint64_t a, uint64_t b), (a, b))
FORWARD(__sanitizer_cov_trace_const_cmp1, (uint8_t a, uint8_t b), (a, b))
FORWARD(__sanitizer_cov_trace_const_cmp2, (uint16_t a, uint16_t b), (a, b))
FORWARD(__sanitizer_cov_trace_const_cmp4, (uint32_t a, uint32_t b), (a, b))
FORWARD(__sanitizer_cov_trace_const_cmp8, (uint64_t a, uint64_t b), (a, b))
FORWARD(__sanitizer_cov_trace_switch, (uint64_t value, uint64_t* cases), (value, cases))
