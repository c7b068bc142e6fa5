"""`bench.py timings`: one process times every case in interleaved repeats, plus THREADS threads on
one object; the parent runs a few such processes and takes the medians of their medians."""

from __future__ import annotations

import argparse
import gc
import json
import statistics
import tempfile
import threading
import time
from itertools import repeat
from pathlib import Path

import cases as case_table
from cases import CASES, Case, Unavailable, make_loop
from harness import note, run_child

THREADS = 4
THREAD_CASES = ["floor", "counting", "opening", "python_rule"]


def prepare(cases: list[Case]) -> tuple[list[tuple[Case, dict]], list[str]]:
    ready, skipped = [], []
    for case in cases:
        try:
            ready.append((case, case.setup()))
        except Unavailable as why:
            skipped.append(f"{case.label}: skipped, {why}")
    return ready, skipped


def timed_batch(case: Case, names: dict, calls: int) -> float:
    """Nanoseconds per call over one batch, with the collector off as timeit has it."""
    loop = make_loop(case.stmt, names)
    collecting = gc.isenabled()
    gc.disable()
    try:
        elapsed = loop(repeat(None, calls), time.perf_counter_ns)
    finally:
        if collecting:
            gc.enable()
    return elapsed / calls


def calibrate(case: Case, names: dict, target_ns: float) -> int:
    if case.fixed_batch:
        return case.fixed_batch
    calls = 1_000
    while True:
        # The best of three: a batch that the scheduler interrupted must not set the size.
        samples = []
        for _ in range(3):
            samples.append(timed_batch(case, names, calls))
            if case.settle:
                case.settle(names)
        per_call = min(samples)
        if per_call * calls >= target_ns / 4 or calls >= 1 << 24:
            return max(calls, int(target_ns / max(per_call, 1e-3)))
        calls *= 4


def opened_share(names: dict, calls: int) -> float:
    """The share of calls that returned 0.0 (opened a window), from a loop shaped like the timed
    one with one test added: close to, not exactly, the timed loop's share."""
    calc_delay = names["calc_delay"]
    opened = 0
    for _ in repeat(None, calls):
        if not calc_delay():
            opened += 1
    return opened / calls


def time_threads(case: Case, calls_per_thread: int) -> float:
    """Nanoseconds per call, all threads together, with THREADS threads sharing one object."""
    names = case.setup()
    loop = make_loop(case.stmt, names)
    start = threading.Barrier(THREADS + 1)

    def worker() -> None:
        start.wait()
        loop(repeat(None, calls_per_thread), time.perf_counter_ns)

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    start.wait()
    begin = time.perf_counter_ns()
    for thread in threads:
        thread.join()
    return (time.perf_counter_ns() - begin) / (THREADS * calls_per_thread)


def command_timings(args: argparse.Namespace) -> None:
    ready, skipped = prepare(CASES)
    for line in skipped:
        note(line)
    target_ns = args.target_ms * 1e6
    batches = {case.key: calibrate(case, names, target_ns) for case, names in ready}
    per_call: dict[str, list[float]] = {case.key: [] for case, _ in ready}
    ratios: dict[str, list[float]] = {case.key: [] for case, _ in ready}
    shares: list[float] = []
    floor_case, floor_names = ready[0]
    assert floor_case.key == "floor"
    others = list(range(1, len(ready)))
    for round_ in range(args.repeats):
        # Every case in every repeat, starting one further along each time, so that neither a slow
        # spell of the machine nor a place in the order favours one case. Each case is paired
        # with a floor batch right beside it, before it in one repeat and after it in the next,
        # and its ratio is taken within the pair: the machine's speed moves little in between.
        shift = round_ % len(others)
        for index in others[shift:] + others[:shift]:
            case, names = ready[index]
            if case.fresh:
                names = case.fresh(names)
                ready[index] = (case, names)
            floor_first = round_ % 2 == 0
            if floor_first:
                base = timed_batch(floor_case, floor_names, batches["floor"])
            value = timed_batch(case, names, batches[case.key])
            if case.settle:
                case.settle(names)
            if not floor_first:
                base = timed_batch(floor_case, floor_names, batches["floor"])
            per_call[case.key].append(value)
            per_call["floor"].append(base)
            ratios[case.key].append(value / base)
            if case.key == "opening":
                shares.append(opened_share(names, batches[case.key]))
    ratios["floor"] = [1.0] * len(per_call["floor"])

    result: dict = {"cases": {}, "skipped": skipped}
    for case, _ in ready:
        result["cases"][case.key] = {
            "label": case.label,
            "group": case.group,
            "calls_per_batch": batches[case.key],
            "ns": per_call[case.key],
            "ratios": ratios[case.key],
            "note": case.note,
        }
    if shares:
        result["cases"]["opening"]["opened_share"] = statistics.median(shares)

    thread_cases = [case_table.BY_KEY[key] for key in THREAD_CASES]
    calls = args.thread_calls
    thread_ns: dict[str, list[float]] = {case.key: [] for case in thread_cases}
    for _ in range(args.thread_repeats):
        for case in thread_cases:
            thread_ns[case.key].append(time_threads(case, calls))
    result["threads"] = {
        case.key: {
            "label": case.label,
            "ns": thread_ns[case.key],
            "ratios": [v / b for v, b in zip(thread_ns[case.key], thread_ns["floor"], strict=True)],
        }
        for case in thread_cases
    }
    result["threads_calls_per_thread"] = calls
    Path(args.json).write_text(json.dumps(result))


def median(values: list[float]) -> float:
    return statistics.median(values)


def run_timings(runs: int, options: argparse.Namespace) -> list[dict]:
    results = []
    with tempfile.TemporaryDirectory() as scratch:
        for run in range(runs):
            path = Path(scratch) / f"run{run}.json"
            stdout = run_child(
                [
                    "timings",
                    "--json",
                    str(path),
                    "--repeats",
                    str(options.repeats),
                    "--target-ms",
                    str(options.target_ms),
                    "--thread-calls",
                    str(options.thread_calls),
                ]
            )
            if run == 0:
                print(stdout, end="")
            results.append(json.loads(path.read_text()))
            print(f"timing run {run + 1} of {runs} done", flush=True)
    return results


def summarise(runs: list[dict]) -> dict:
    summary = {}
    for key, first in runs[0]["cases"].items():
        per_run = [run["cases"][key] for run in runs]
        entry = {
            "label": first["label"],
            "group": first["group"],
            "note": first["note"],
            "run_ns": [median(r["ns"]) for r in per_run],
            "run_ratios": [median(r["ratios"]) for r in per_run],
        }
        entry["ns"] = median(entry["run_ns"])
        entry["ratio"] = median(entry["run_ratios"])
        shares = [r["opened_share"] for r in per_run if "opened_share" in r]
        if shares:
            entry["opened_share"] = median(shares)
        summary[key] = entry
    return summary


def summarise_threads(runs: list[dict]) -> dict:
    out = {}
    for key, first in runs[0]["threads"].items():
        run_ns = [median(run["threads"][key]["ns"]) for run in runs]
        run_ratios = [median(run["threads"][key]["ratios"]) for run in runs]
        out[key] = {
            "label": first["label"],
            "ns": median(run_ns),
            "ratio": median(run_ratios),
            "run_ratios": run_ratios,
        }
    return out


def ratio_text(ratio: float) -> str:
    return f"{ratio:.3f}" if ratio < 10 else f"{ratio:.1f}" if ratio < 100 else f"{ratio:.0f}"


def print_table(summary: dict, runs: int) -> None:
    print()
    print(
        f"ns per call and ratio to the floor; medians of {runs} runs, each ratio taken within "
        "one process (interleaved repeats)"
    )
    header = f"{'case':<44} {'ns/call':>9} {'x floor':>8}   {'x floor in each run':<22} note"
    print(header)
    print("-" * len(header))
    group = None
    for entry in summary.values():
        if group is not None and entry["group"] != group:
            print()
        group = entry["group"]
        each = " ".join(ratio_text(ratio) for ratio in entry["run_ratios"])
        extra = entry["note"]
        if "opened_share" in entry:
            extra = f"about {100 * entry['opened_share']:.0f}% of calls opened a window"
        print(
            f"{entry['label']:<44} {entry['ns']:>9.1f} {ratio_text(entry['ratio']):>8}   "
            f"{each:<22} {extra}"
        )


def print_threads(threads: dict, calls: int) -> None:
    print()
    print(f"{THREADS} threads sharing one object, {calls} calls each: wall time over all calls")
    for entry in threads.values():
        print(
            f"  {entry['label']:<42} {entry['ns']:>9.1f} ns/call {entry['ratio']:>7.3f} x floor"
            f"   (runs: {' '.join(f'{r:.3f}' for r in entry['run_ratios'])})"
        )
