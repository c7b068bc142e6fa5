"""The threads table: calc_delay() from 1, 2, 4 and 8 threads at once on a free-threaded CPython,
with its global lock off (that interpreter's default) and on (PYTHON_GIL=1). `make bench-threads`
runs it alone, `make bench` last; see README.md here. It prints figures and asserts nothing.

The interpreter chooses its mode at start-up, so the parent runs one child per mode with the
environment set, prints each child's table as it comes, and at the end the ratios that set the two
modes side by side. A child (`--child`) measures every configuration in interleaved runs and
writes them as JSON.

Every row is a loop of one statement compiled per thread by cases.make_loop, so the loop function
and its iterator are each thread's own and the only object the threads may share is the target. A
per-thread target is made by its thread, so that the interpreter counts its references as the
owning thread's, as it would in a program whose threads each make their own.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from datetime import timedelta
from itertools import repeat
from pathlib import Path

from cases import make_loop
from harness import note

THREAD_COUNTS = (1, 2, 4, 8)
# Every call after the first waits and moves the end on by a day: the counting path, on which each
# call writes the shared state.
COUNTING = (1, timedelta(days=1))
MODES = (("GIL off", None), ("GIL on (PYTHON_GIL=1)", "1"))


@dataclass(frozen=True)
class Kind:
    key: str
    label: str
    stmt: str
    make: Callable[[], object]
    # The loop's names, taken by each thread from its target.
    names: Callable[[object], dict] = lambda target: {"target": target}
    # The share of --calls each thread makes, so that a slow row takes no longer than the others.
    calls_share: float = 1.0


def _semaphore() -> object:
    import quorvanix

    return quorvanix.Semaphore(*COUNTING)


def _python_rule() -> object:
    from python_rule import PythonRule

    return PythonRule(*COUNTING)


KINDS = (
    Kind("module", "quorvanix Semaphore", "target.calc_delay()", _semaphore),
    # The method bound once by each thread: the call then touches the object only inside the
    # module, since calling a bound C method takes no reference to its object, and the bound
    # method is the thread's own. What is left shared is the module's own writes.
    Kind(
        "module_bound",
        "quorvanix, calc_delay bound per thread",
        "calc_delay()",
        _semaphore,
        lambda target: {"calc_delay": target.calc_delay},
    ),
    Kind(
        "python_rule",
        "Python rule under a Lock",
        "target.calc_delay()",
        _python_rule,
        calls_share=0.2,
    ),
    # A C method that reads nothing but the object's type and returns an immortal small int: what
    # calling a method on an object costs the interpreter itself, shared or not, with no lock and
    # no state written.
    Kind("sizeof", "reference: object().__sizeof__()", "target.__sizeof__()", object),
)
SHARING = (("shared", "one shared"), ("own", "one per thread"))


def time_threads(kind: Kind, shared: bool, threads: int, calls: int) -> dict:
    """Wall time from the barrier's release to the last thread's end, and the process's CPU time
    over the same span, with `threads` threads each making `calls` calls."""
    common = kind.make() if shared else None
    start = threading.Barrier(threads + 1)
    spans: list[tuple[int, int]] = []

    def worker() -> None:
        target = common if shared else kind.make()
        loop = make_loop(kind.stmt, kind.names(target))
        start.wait()
        # Each thread reads the clock itself: on a busy machine the parent may wake from the
        # barrier long after the threads it released, which would shorten the span.
        begin = time.perf_counter_ns()
        loop(repeat(None, calls), time.perf_counter_ns)
        spans.append((begin, time.perf_counter_ns()))

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for thread in workers:
        thread.start()
    collecting = gc.isenabled()
    gc.disable()
    try:
        cpu_begin = time.process_time_ns()
        start.wait()
        for thread in workers:
            thread.join()
        cpu = time.process_time_ns() - cpu_begin
    finally:
        if collecting:
            gc.enable()
    wall = max(end for _, end in spans) - min(begin for begin, _ in spans)
    total = threads * calls
    return {"calls_per_second": total / (wall / 1e9), "cpu_ns_per_call": cpu / total}


def command_child(args: argparse.Namespace) -> None:
    import quorvanix  # noqa: F401  (imported before the mode is read: a module can turn it on)

    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    configurations = [
        (kind, sharing, threads)
        for kind in KINDS
        for sharing, _ in SHARING
        for threads in THREAD_COUNTS
    ]
    runs: dict[str, list[dict]] = {key(*c): [] for c in configurations}
    for kind in KINDS:  # Warm-up: imports, first allocations.
        time_threads(kind, True, 2, min(calls_of(kind, args.calls), 10_000))
    for run in range(args.runs):
        # Every configuration in every run, starting one further along each time, so that a slow
        # spell of the machine falls on all of them rather than on one.
        shift = run * len(configurations) // max(args.runs, 1)
        for kind, sharing, threads in configurations[shift:] + configurations[:shift]:
            runs[key(kind, sharing, threads)].append(
                time_threads(kind, sharing == "shared", threads, calls_of(kind, args.calls))
            )
    Path(args.json).write_text(
        json.dumps(
            {
                "python": sys.version.split()[0],
                "gil_enabled": gil,
                "python_gil": os.environ.get("PYTHON_GIL"),
                "runs": runs,
            }
        )
    )


def calls_of(kind: Kind, calls: int) -> int:
    return max(1, round(calls * kind.calls_share))


def key(kind: Kind, sharing: str, threads: int) -> str:
    return f"{kind.key}/{sharing}/{threads}"


def summarise(result: dict) -> dict:
    out = {}
    for name, runs in result["runs"].items():
        rates = [r["calls_per_second"] for r in runs]
        out[name] = {
            "calls_per_second": statistics.median(rates),
            "min": min(rates),
            "max": max(rates),
            "cpu_ns_per_call": statistics.median(r["cpu_ns_per_call"] for r in runs),
        }
    return out


def millions(rate: float) -> str:
    return f"{rate / 1e6:.2f}"


def print_mode(title: str, result: dict, summary: dict, runs: int, calls: int) -> None:
    print()
    print(
        f"{title}: Python {result['python']}, sys._is_gil_enabled() {result['gil_enabled']}, "
        f"{os.cpu_count()} processors"
    )
    print(
        f"calls per second over all threads (medians of {runs} runs), x 1 thread, CPU time per "
        "call; each thread makes "
        + ", ".join(
            f"{calls_of(kind, calls)} ({kind.label})" for kind in KINDS if kind.calls_share != 1
        )
        + f", else {calls} calls"
    )
    header = (
        f"{'row':<52} {'threads':>7} {'M calls/s':>9} {'min..max':>13} {'x 1 thread':>10} "
        f"{'CPU ns/call':>11}"
    )
    print(header)
    print("-" * len(header))
    for kind in KINDS:
        for sharing, sharing_label in SHARING:
            one = summary[key(kind, sharing, 1)]["calls_per_second"]
            for threads in THREAD_COUNTS:
                entry = summary[key(kind, sharing, threads)]
                spread = f"{millions(entry['min'])}..{millions(entry['max'])}"
                print(
                    f"{kind.label + ', ' + sharing_label:<52} {threads:>7} "
                    f"{millions(entry['calls_per_second']):>9} {spread:>13} "
                    f"{entry['calls_per_second'] / one:>10.2f} {entry['cpu_ns_per_call']:>11.0f}"
                )
        print()


def ratio(summary: dict, kind: str, sharing: str, threads: int) -> float:
    return (
        summary[f"{kind}/{sharing}/{threads}"]["calls_per_second"]
        / summary[f"{kind}/{sharing}/1"]["calls_per_second"]
    )


def print_goals(summaries: dict) -> None:
    titles = list(summaries)
    print(f"throughput against 1 thread, {os.cpu_count()} processors on this machine")
    print(f"  {'':<62}" + "".join(f"{title:>24}" for title in titles))
    rows = [
        ("quorvanix, one shared Semaphore, 2 threads / 1", "module", "shared", 2),
        ("quorvanix, one shared Semaphore, 8 threads / 1", "module", "shared", 8),
        ("quorvanix, one Semaphore per thread, 2 threads / 1", "module", "own", 2),
        ("quorvanix bound per thread, one shared, 2 threads / 1", "module_bound", "shared", 2),
        ("reference __sizeof__(), one shared object, 2 threads / 1", "sizeof", "shared", 2),
        ("reference __sizeof__(), one object per thread, 2 threads / 1", "sizeof", "own", 2),
    ]
    for label, kind, sharing, threads in rows:
        figures = "".join(
            f"{ratio(summaries[title], kind, sharing, threads):>24.2f}" for title in titles
        )
        print(f"  {label:<62}{figures}")
    # What a second thread on the same object adds to each row's call, set beside what it adds to
    # the reference's, which writes nothing of its own.
    print("CPU ns per call on one shared object, 1 thread -> 2 threads")
    print(f"  {'':<62}" + "".join(f"{title:>24}" for title in titles))
    for kind in KINDS:
        figures = ""
        for title in titles:
            one = summaries[title][f"{kind.key}/shared/1"]["cpu_ns_per_call"]
            two = summaries[title][f"{kind.key}/shared/2"]["cpu_ns_per_call"]
            figures += f"{f'{one:.0f} -> {two:.0f}':>24}"
        print(f"  {kind.label:<62}{figures}")


def command_parent(args: argparse.Namespace) -> None:
    started = time.monotonic()
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"\nthreads table: {os.cpu_count()} processors, load average {load}", flush=True)
    report: dict = {"cpus": os.cpu_count(), "load_average_at_start": os.getloadavg(), "modes": {}}
    summaries = {}
    failed = False
    for title, python_gil in MODES:
        env = dict(os.environ)
        env.pop("PYTHON_GIL", None)
        if python_gil is not None:
            env["PYTHON_GIL"] = python_gil
        scratch = Path(args.json).with_suffix(".child.json")
        completed = subprocess.run(
            [
                sys.executable,
                str(Path(__file__).resolve()),
                "--child",
                "--json",
                str(scratch),
                "--runs",
                str(args.runs),
                "--calls",
                str(args.calls),
            ],
            env=env,
            capture_output=True,
            text=True,
            timeout=1800,
        )
        if completed.returncode != 0:
            note(f"{title}: the measuring process failed:\n{completed.stderr}")
            failed = True
            continue
        result = json.loads(scratch.read_text())
        scratch.unlink()
        if python_gil is None and result["gil_enabled"]:
            note("the global lock is on although PYTHON_GIL was not set: not a free-threaded run")
        summary = summarise(result)
        summaries[title] = summary
        report["modes"][title] = {**result, "summary": summary}
        print_mode(title, result, summary, args.runs, args.calls)
    if summaries:
        print_goals(summaries)
    report["load_average_at_end"] = os.getloadavg()
    Path(args.json).write_text(json.dumps(report, indent=1))
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    print(
        f"load average at the end {load}; {time.monotonic() - started:.0f} s; results: {args.json}"
    )
    if failed:
        sys.exit(1)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--calls", type=int, default=200_000, help="calls per thread")
    parser.add_argument("--json", default="build/bench/threads.json")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    Path(args.json).parent.mkdir(parents=True, exist_ok=True)
    if args.child:
        command_child(args)
    else:
        command_parent(args)


if __name__ == "__main__":
    main()
