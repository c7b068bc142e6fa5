"""The bytes that the native allocator holds for this process, for the leak check of the tests and
for the memory figure of the benchmarks."""

import ctypes
import functools


class MallInfo2(ctypes.Structure):
    """glibc's `struct mallinfo2`."""

    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


@functools.cache
def _mallinfo2():
    function = ctypes.CDLL(None).mallinfo2
    function.restype = MallInfo2
    function.argtypes = []
    return function


def malloc_in_use():
    """glibc's bytes in use: chunks with their headers, in every arena and in separately mapped
    chunks."""
    info = _mallinfo2()()
    return info.uordblks + info.hblkhd


def _preloaded_counter():
    """tests/python/heap_counter.c's figure, where that library is preloaded (LD_PRELOAD): the C
    libraries without glibc's statistics (musl) count that way."""
    counter = ctypes.CDLL(None).heap_counter_in_use
    counter.restype = ctypes.c_size_t
    counter.argtypes = []
    return counter


def _native_counter():
    """Under AddressSanitizer every malloc goes to its allocator, which glibc's statistics never
    see, so the sanitizer is asked; otherwise the preloaded counter, then glibc. None where none
    of them is at hand."""
    process = ctypes.CDLL(None)
    if hasattr(process, "__sanitizer_get_current_allocated_bytes"):
        sanitizer = process.__sanitizer_get_current_allocated_bytes
        sanitizer.restype = ctypes.c_size_t
        sanitizer.argtypes = []
        return sanitizer
    if hasattr(process, "heap_counter_in_use"):
        return _preloaded_counter()
    if hasattr(process, "mallinfo2"):
        return malloc_in_use
    return None


native_allocated_bytes = _native_counter()

# Why the native bytes go uncounted, when they do.
UNCOUNTED = (
    "this C library keeps no allocator statistics (no mallinfo2): build tests/python/heap_counter.c"
    " as a shared library and preload it (LD_PRELOAD) to count the native bytes"
)
