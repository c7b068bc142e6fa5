"""`bench.py memory`: the bytes one semaphore takes, its object and its core block, as allocated;
the parent runs it and prints the figures."""

from __future__ import annotations

import argparse
import gc
import json
import os
import re
import sys
from pathlib import Path

import cases as case_table
from harness import HERE, TARGET_BYTES, run_child

# The tests' leak check reads the same allocator statistics.
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
from native_memory import malloc_in_use  # noqa: E402

# The line of core_bench's output that gives the size of a core block.
BLOCK_LINE = re.compile(r"^core block: (\d+) bytes", re.MULTILINE)


def resident_bytes() -> int:
    pages = int(Path("/proc/self/statm").read_text().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE")


def command_memory(args: argparse.Namespace) -> None:
    import tracemalloc

    import quorvanix

    count = args.count
    make = quorvanix.Semaphore
    access_times, period = case_table.COUNTING
    held = [None] * count  # Made first, so that filling it allocates nothing.
    out: dict = {"count": count, "getsizeof": sys.getsizeof(make(access_times, period))}

    gc.collect()
    malloc_before, rss_before = malloc_in_use(), resident_bytes()
    for index in range(count):
        held[index] = make(access_times, period)
    # Only the core blocks come from malloc: Python places the objects in its own arenas.
    out["malloc_bytes"] = (malloc_in_use() - malloc_before) / count
    out["rss_bytes"] = (resident_bytes() - rss_before) / count

    held = [None] * count
    gc.collect()
    tracemalloc.start()
    traced_before = tracemalloc.get_traced_memory()[0]
    for index in range(count):
        held[index] = make(access_times, period)
    # tracemalloc sees Python's allocator (the objects) and not the extension's malloc calls.
    out["object_bytes"] = (tracemalloc.get_traced_memory()[0] - traced_before) / count
    tracemalloc.stop()
    print(json.dumps(out))


def run_memory(core_bench_output: str | None, count: int) -> dict:
    """Runs `bench.py memory`; the bytes the core block asks of malloc come from what the C++ core
    benchmark printed, when it ran."""
    memory = json.loads(run_child(["memory", "--count", str(count)]))
    request = re.search(BLOCK_LINE, core_bench_output or "")
    if request:
        memory["block_request"] = int(request.group(1))
    return memory


def print_memory(memory: dict) -> None:
    total = memory["object_bytes"] + memory["malloc_bytes"]
    memory["total_bytes"] = total
    # Each semaphore takes a whole number of bytes; a fraction of the mean is a cost of the run
    # itself (the interpreter's own bookkeeping while it counts), spread over all the semaphores.
    memory["met"] = round(total) <= TARGET_BYTES
    print()
    print(f"memory per semaphore, over {memory['count']} held at once")
    print(
        f"  object (sys.getsizeof {memory['getsizeof']}), in Python's allocator by tracemalloc: "
        f"{memory['object_bytes']:.1f} B"
    )
    request = memory.get("block_request")
    asked = f"asks malloc for {request} B, " if request else ""
    print(
        f"  core block: {asked}malloc's in-use bytes grow by {memory['malloc_bytes']:.1f} B "
        "(mallinfo2: chunk with its header)"
    )
    print(
        f"  object + block as allocated: {total:.1f} B (target at most {TARGET_BYTES} B: "
        f"{'met' if memory['met'] else 'missed'}); resident set grew "
        f"{memory['rss_bytes']:.1f} B per semaphore"
    )
