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


def _native_counter():
    """Under AddressSanitizer every malloc goes to its allocator, which glibc's statistics never
    see, so the sanitizer is asked; otherwise glibc."""
    try:
        sanitizer = ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
    except AttributeError:
        return malloc_in_use
    sanitizer.restype = ctypes.c_size_t
    sanitizer.argtypes = []
    return sanitizer


native_allocated_bytes = _native_counter()
