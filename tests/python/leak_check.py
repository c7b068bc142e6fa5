"""The leak check: a callable run many times must leave nothing behind."""

import array
import gc
import sys

import pytest
from native_memory import UNCOUNTED, native_allocated_bytes

# A malloc'd block costs at least 16 bytes of payload, so a path that leaks one block per call
# grows by at least twice this in every round.
LEAK_BYTES_PER_CALL = 8


def assert_steady(action, watched=(), calls=5_000, warmup=200):
    """Runs `action` many times and fails if anything it touches accumulates.

    `watched` are the objects a call handles (its arguments, their types, the exception types it
    raises); each must end with the reference count it had. The interpreter's allocated blocks
    (pymalloc's count; zero under PYTHONMALLOC=malloc) and the native allocator's bytes must stay
    flat too: a leaked object or native block per call shows in one of them.

    The warm-up fills every cache a first call fills (exception types, interned names, the
    datetime interface). Memory is then measured over two rounds of `calls` calls, and only growth
    in both rounds counts: with every object in malloc (the sanitized run), the interpreter's own
    free lists and caches settle by steps of tens of kilobytes at times of their choosing, which
    shows in one round; a leak grows every round by the same amount.
    """
    for _ in range(warmup):
        action()
    gc.collect()
    # Every figure is held as a machine integer: a list of Python ints would itself refer to any
    # watched small integer equal to one of the figures (the blocks are 0 under malloc), and move
    # that integer's count.
    # Bound before the counts are read: the flag is a reference to True or False, either of which
    # may be watched.
    counted = native_allocated_bytes is not None
    counts_before = array.array("q", [sys.getrefcount(obj) for obj in watched])
    blocks = array.array("q", [sys.getallocatedblocks()])
    held = array.array("q", [native_allocated_bytes() if counted else 0])
    for _ in range(2):
        for _ in range(calls):
            action()
        gc.collect()
        blocks.append(sys.getallocatedblocks())
        held.append(native_allocated_bytes() if counted else 0)
    counts_after = array.array("q", [sys.getrefcount(obj) for obj in watched])

    changed = [
        f"{obj!r}: {before} -> {after}"
        for obj, before, after in zip(watched, counts_before, counts_after, strict=True)
        if before != after
    ]
    assert not changed, "reference counts moved: " + "; ".join(changed)
    blocks_grown = min(blocks[1] - blocks[0], blocks[2] - blocks[1])
    bytes_grown = min(held[1] - held[0], held[2] - held[1])
    assert blocks_grown < calls // 20, f"interpreter blocks by round: {blocks.tolist()}"
    assert bytes_grown < calls * LEAK_BYTES_PER_CALL, f"native bytes by round: {held.tolist()}"
    if not counted:
        # What could be checked passed; the native half of the check did not run, and says so.
        pytest.skip(UNCOUNTED)
