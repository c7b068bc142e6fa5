"""`bench.py allocations`: run with the allocation counter preloaded, counts the heap allocations
over N calls of each case; the parent runs it and prints the counts."""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import sys
from itertools import repeat
from pathlib import Path

from cases import CASES, Unavailable, loop_case, make_loop
from harness import note, run_child


def allocation_counter():
    process = ctypes.CDLL(None)
    try:
        total = process.alloc_counter_total
    except AttributeError:
        sys.exit("the allocation counter is not preloaded (LD_PRELOAD)")
    total.restype = ctypes.c_uint64
    return total


def command_allocations(args: argparse.Namespace) -> None:
    total = allocation_counter()
    # Quorvanix first: the peers start timer threads that allocate on their own.
    keys = ["empty"] + [case.key for case in CASES]
    out: dict = {"python_malloc": os.environ.get("PYTHONMALLOC", ""), "cases": {}, "skipped": []}
    for key in keys:
        case = loop_case(key)
        try:
            names = case.setup()
        except Unavailable as why:
            out["skipped"].append(f"{case.label}: skipped, {why}")
            continue
        loop = make_loop(case.stmt, names)
        if case.fresh:
            names = case.fresh(names)
            loop = make_loop(case.stmt, names)
        calls = args.calls if case.alloc_calls >= 1_000_000 else case.alloc_calls
        gc.collect()  # Also empties the interpreter's free lists ...
        gc.disable()
        loop(repeat(None, 1000), int)  # ... which these first calls fill again, with any caches.
        before = total()
        # `int` as the loop's clock: it gives the cached 0 and allocates nothing.
        loop(repeat(None, calls), int)
        after = total()
        gc.enable()
        if case.settle:
            case.settle(names)
        out["cases"][key] = {"label": case.label, "calls": calls, "allocations": after - before}
    print(json.dumps(out))


def run_allocations(counter: Path | None, calls: int) -> dict | None:
    if counter is None or not counter.exists():
        note("no allocation counter library given (--alloc-counter): allocations not counted")
        return None
    env = dict(os.environ, LD_PRELOAD=str(counter.resolve()), PYTHONMALLOC="malloc")
    return json.loads(run_child(["allocations", "--calls", str(calls)], env=env))


def print_allocations(result: dict) -> None:
    base = result["cases"]["empty"]["allocations"]
    print()
    print(
        "heap allocations (preloaded malloc counter, PYTHONMALLOC=malloc so Python objects count "
        "too),"
    )
    print(f"less the {base} that reading the counter around an empty loop costs")
    for line in result["skipped"]:
        note(line)
    for key, entry in result["cases"].items():
        if key == "empty":
            continue
        allocations = entry["allocations"] - base
        print(
            f"  {entry['label']:<44} {allocations:>10} in {entry['calls']:>9} calls "
            f"({allocations / entry['calls']:.2f} per call)"
        )
