"""Speed and memory of quorvanix's calc_delay() next to the clock read it is built on and next to
the rate limiters Python programs use today. `make bench` runs `bench.py all`; see README.md here.

Subcommands (all print figures; nothing is asserted):
  all          everything below, then the summary table, JSON and (optionally) a PNG chart
  timings      one process: every case in interleaved repeats, plus 4 threads on one semaphore
  loop         runs one case N times and exits (what callgrind measures)
  allocations  run under the allocation-counting preload: allocations over N calls per case
  memory       bytes per semaphore: the object and its core block, as allocated
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from itertools import repeat
from pathlib import Path

import cases as case_table
from cases import CASES, Case, Unavailable, make_loop

HERE = Path(__file__).resolve().parent
TARGET_RATIO = 1.15
TARGET_BYTES = 128
THREADS = 4
THREAD_CASES = ["floor", "counting", "opening", "python_rule"]
INSTRUCTION_CASES = ["empty", "floor", "counting", "opening", "python_rule"]


def note(text: str) -> None:
    print(f"note: {text}", flush=True)


# ---------------------------------------------------------------------------------------------
# One timing process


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


# ---------------------------------------------------------------------------------------------
# Loops for valgrind and the allocation counter


LOOP_ONLY = {"empty": Case("empty", "empty loop (pass)", "baseline", "pass", lambda: {})}


def loop_case(key: str) -> Case:
    return LOOP_ONLY.get(key) or case_table.BY_KEY[key]


def command_loop(args: argparse.Namespace) -> None:
    case = loop_case(args.case)
    names = case.setup()
    loop = make_loop(case.stmt, names)
    loop(repeat(None, args.calls), int)
    if case.key == "opening":
        # The same fixed work in the N and the 2N run, so it cancels out of the difference.
        print(f"opened share {opened_share(names, 1000):.3f}", flush=True)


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


# ---------------------------------------------------------------------------------------------
# Memory per semaphore


class MallInfo2(ctypes.Structure):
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


def malloc_in_use() -> int:
    libc = ctypes.CDLL(None)
    mallinfo2 = libc.mallinfo2
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    # Chunks in use, headers included, in the heap and in separately mapped chunks.
    return info.uordblks + info.hblkhd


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


# ---------------------------------------------------------------------------------------------
# Everything, with the summary


def run_child(args: list[str], env: dict | None = None, timeout: float = 900) -> str:
    completed = subprocess.run(
        [sys.executable, str(HERE / "bench.py"), *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if completed.returncode != 0:
        raise RuntimeError(f"bench.py {' '.join(args)} failed:\n{completed.stderr}")
    return completed.stdout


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


def callgrind_total(out_file: Path) -> int:
    totals = summary = None
    for line in out_file.read_text().splitlines():
        if line.startswith("totals:"):
            totals = int(line.split()[1])
        elif line.startswith("summary:"):
            summary = int(line.split()[1])
    value = totals if totals is not None else summary
    if value is None:
        raise RuntimeError(f"no instruction total in {out_file}")
    return value


def run_instructions(calls: int) -> dict | None:
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        note("valgrind is not installed: no instruction counts (make bench installs it as root)")
        return None
    env = dict(os.environ, PYTHONHASHSEED="0")
    counts: dict = {}
    with tempfile.TemporaryDirectory() as scratch:
        for key in INSTRUCTION_CASES:
            totals = []
            for n in (calls, 2 * calls):
                out_file = Path(scratch) / f"{key}.{n}"
                completed = subprocess.run(
                    [
                        valgrind,
                        "--tool=callgrind",
                        f"--callgrind-out-file={out_file}",
                        sys.executable,
                        str(HERE / "bench.py"),
                        "loop",
                        key,
                        str(n),
                    ],
                    env=env,
                    capture_output=True,
                    text=True,
                    timeout=900,
                )
                if completed.returncode != 0:
                    raise RuntimeError(f"callgrind on {key} failed:\n{completed.stderr[-2000:]}")
                totals.append(callgrind_total(out_file))
                share = re.search(r"opened share ([0-9.]+)", completed.stdout)
            counts[key] = {
                "label": loop_case(key).label,
                "per_call": (totals[1] - totals[0]) / calls,
            }
            if share:
                counts[key]["opened_share"] = float(share.group(1))
    return {"calls": calls, "cases": counts}


def print_instructions(result: dict) -> None:
    cases = result["cases"]
    floor = cases["floor"]["per_call"]
    empty = cases["empty"]["per_call"]
    print()
    print(
        f"instructions per loop iteration under callgrind (PYTHONHASHSEED=0; the run with "
        f"{2 * result['calls']} calls less the run with {result['calls']}, divided by "
        f"{result['calls']})"
    )
    print(
        f"  {'case':<42} {'instr/call':>10} {'x floor':>8} {'beyond the loop':>16} "
        f"{'beyond the floor':>17}"
    )
    for entry in cases.values():
        extra = ""
        if "opened_share" in entry:
            extra = f"   ({100 * entry['opened_share']:.0f}% opened under valgrind)"
        print(
            f"  {entry['label']:<42} {entry['per_call']:>10.1f} "
            f"{entry['per_call'] / floor:>8.3f} {entry['per_call'] - empty:>16.1f} "
            f"{entry['per_call'] - floor:>17.1f}{extra}"
        )
    print(
        "  (valgrind serves clock_gettime by a system call, not the vDSO: the clock's own work "
        "is not among these instructions)"
    )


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


def run_memory(block_size_tool: Path | None, count: int) -> dict:
    memory = json.loads(run_child(["memory", "--count", str(count)]))
    if block_size_tool is not None and block_size_tool.exists():
        memory["block_request"] = int(
            subprocess.run(
                [str(block_size_tool)], capture_output=True, text=True, check=True
            ).stdout
        )
    return memory


def print_memory(memory: dict) -> None:
    total = memory["object_bytes"] + memory["malloc_bytes"]
    memory["total_bytes"] = total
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
        f"{'met' if total <= TARGET_BYTES else 'missed'}); resident set grew "
        f"{memory['rss_bytes']:.1f} B per semaphore"
    )


def print_targets(summary: dict, allocations: dict | None, memory: dict | None) -> dict:
    targets = {}
    print()
    print("targets")
    for key in ("counting", "opening"):
        ratio = summary[key]["ratio"]
        targets[f"{key}_ratio"] = {
            "value": ratio,
            "limit": TARGET_RATIO,
            "met": ratio <= TARGET_RATIO,
        }
        print(
            f"  {summary[key]['label']:<44} {ratio:.3f} x floor (at most {TARGET_RATIO}): "
            f"{'met' if ratio <= TARGET_RATIO else 'missed'}"
        )
    if allocations:
        base = allocations["cases"]["empty"]["allocations"]
        for key in ("counting", "opening"):
            entry = allocations["cases"][key]
            count = entry["allocations"] - base
            targets[f"{key}_allocations"] = {
                "value": count,
                "calls": entry["calls"],
                "met": count == 0,
            }
            print(
                f"  allocations, {summary[key]['label']:<31} {count} in {entry['calls']} calls: "
                f"{'met' if count == 0 else 'missed'}"
            )
    if memory:
        total = memory["total_bytes"]
        targets["bytes_per_semaphore"] = {
            "value": total,
            "limit": TARGET_BYTES,
            "met": total <= TARGET_BYTES,
        }
        print(
            f"  bytes per semaphore {total:.1f} (at most {TARGET_BYTES}): "
            f"{'met' if total <= TARGET_BYTES else 'missed'}"
        )
    construct = summary.get("construct")
    if construct:
        print(
            f"  construction (made and dropped): {construct['ns']:.0f} ns, "
            f"{construct['ratio']:.1f} x floor"
        )
    return targets


def plot(summary: dict, path: Path) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
    except ImportError as error:
        note(f"matplotlib does not import ({error}): no chart")
        return
    colours = {
        case_table.FLOOR: "#777777",
        case_table.NATIVE: "#1f77b4",
        case_table.REFERENCE: "#2ca02c",
        case_table.PEER: "#d62728",
    }
    entries = list(summary.values())
    figure, axes = pyplot.subplots(figsize=(10, 0.42 * len(entries) + 1.5))
    positions = range(len(entries))[::-1]
    axes.barh(
        list(positions),
        [e["ratio"] for e in entries],
        color=[colours.get(e["group"], "#999999") for e in entries],
    )
    axes.set_yticks(list(positions), [e["label"] for e in entries], fontsize=8)
    axes.set_xscale("log")
    axes.axvline(1.0, color="black", linewidth=0.8)
    axes.axvline(TARGET_RATIO, color="#1f77b4", linewidth=0.8, linestyle="--")
    for position, entry in zip(positions, entries, strict=True):
        axes.text(
            entry["ratio"] * 1.05,
            position,
            f"{ratio_text(entry['ratio'])}x",
            va="center",
            fontsize=7,
        )
    axes.set_xlim(0.8, max(e["ratio"] for e in entries) * 2)
    from matplotlib.patches import Patch

    names = {
        case_table.FLOOR: "floor",
        case_table.NATIVE: "quorvanix",
        case_table.REFERENCE: "references",
        case_table.PEER: "rate limiters from PyPI",
    }
    handles = [Patch(color=colour, label=names[group]) for group, colour in colours.items()]
    handles.append(
        matplotlib.lines.Line2D(
            [], [], color="#1f77b4", linestyle="--", label=f"target {TARGET_RATIO}x"
        )
    )
    axes.legend(handles=handles, loc="upper right", fontsize=8)
    axes.set_xlabel("time per call / time of monotonic() in the same process (log scale)")
    axes.set_title("Cost of one rate-limit check, as a multiple of one clock read")
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    print(f"chart: {path}")


def machine_facts() -> dict:
    return {
        "python": sys.version.split()[0],
        "platform": platform.platform(),
        "processor": platform.processor() or platform.machine(),
        "cpus": os.cpu_count(),
        "load_average": os.getloadavg(),
        "when": time.strftime("%Y-%m-%d %H:%M:%S %z"),
    }


def command_all(args: argparse.Namespace) -> None:
    out_dir = Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    report: dict = {"machine": machine_facts()}
    print(
        f"Python {report['machine']['python']}, {report['machine']['cpus']} processors, "
        f"load average {' '.join(f'{x:.2f}' for x in report['machine']['load_average'])}"
    )

    if args.core_bench:
        core = Path(args.core_bench)
        if core.exists():
            print("\nC++ core benchmark (no interpreter):", flush=True)
            text = subprocess.run([str(core)], capture_output=True, text=True, check=True).stdout
            print(text, end="")
            report["core_bench"] = text
        else:
            note(f"{core} is not built: no C++ core figures")

    print(f"\ntiming: {args.runs} processes, {args.repeats} interleaved repeats each", flush=True)
    runs = run_timings(args.runs, args)
    summary = summarise(runs)
    threads = summarise_threads(runs)
    report.update(runs=runs, summary=summary, threads=threads)
    print_table(summary, args.runs)
    print_threads(threads, runs[0]["threads_calls_per_thread"])

    if not args.no_instructions:
        print("\ncounting instructions under callgrind...", flush=True)
        instructions = run_instructions(args.instruction_calls)
        if instructions:
            report["instructions"] = instructions
            print_instructions(instructions)
    allocations = run_allocations(
        Path(args.alloc_counter) if args.alloc_counter else None, args.allocation_calls
    )
    if allocations:
        report["allocations"] = allocations
        print_allocations(allocations)
    memory = run_memory(Path(args.block_size) if args.block_size else None, args.memory_count)
    report["memory"] = memory
    print_memory(memory)
    report["targets"] = print_targets(summary, allocations, memory)

    json_path = out_dir / "results.json"
    json_path.write_text(json.dumps(report, indent=1))
    print(f"\nresults: {json_path}")
    if args.plot:
        plot(summary, out_dir / "ratios.png")


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    commands = parser.add_subparsers(dest="command", required=True)

    def timing_options(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--repeats", type=int, default=41)
        sub.add_argument("--target-ms", type=float, default=2.0, help="time of one batch")
        sub.add_argument("--thread-calls", type=int, default=100_000)

    everything = commands.add_parser("all")
    timing_options(everything)
    everything.add_argument("--runs", type=int, default=3)
    everything.add_argument("--out", default="build/bench")
    everything.add_argument("--plot", action="store_true", help="draw ratios.png (matplotlib)")
    everything.add_argument("--core-bench", help="path of the built C++ core benchmark")
    everything.add_argument("--alloc-counter", help="path of the built allocation counter")
    everything.add_argument("--block-size", help="path of the built block-size probe")
    everything.add_argument("--no-instructions", action="store_true")
    everything.add_argument("--instruction-calls", type=int, default=100_000)
    everything.add_argument("--allocation-calls", type=int, default=1_000_000)
    everything.add_argument("--memory-count", type=int, default=100_000)
    everything.set_defaults(run=command_all)

    timings = commands.add_parser("timings")
    timing_options(timings)
    timings.add_argument("--json", required=True)
    timings.add_argument("--thread-repeats", type=int, default=5)
    timings.set_defaults(run=command_timings)

    loop = commands.add_parser("loop")
    loop.add_argument("case", choices=sorted(set(case_table.BY_KEY) | set(LOOP_ONLY)))
    loop.add_argument("calls", type=int)
    loop.set_defaults(run=command_loop)

    allocations = commands.add_parser("allocations")
    allocations.add_argument("--calls", type=int, default=1_000_000)
    allocations.set_defaults(run=command_allocations)

    memory = commands.add_parser("memory")
    memory.add_argument("--count", type=int, default=100_000)
    memory.set_defaults(run=command_memory)

    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
