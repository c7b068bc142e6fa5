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
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

import cases as case_table
from allocations import command_allocations, print_allocations, run_allocations
from chart import plot
from harness import TARGET_BYTES, TARGET_RATIO, note
from instructions import command_loop, print_instructions, run_instructions
from memory import command_memory, print_memory, run_memory
from timings import (
    command_timings,
    print_table,
    print_threads,
    run_timings,
    summarise,
    summarise_threads,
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
            "met": memory["met"],
        }
        print(
            f"  bytes per semaphore {total:.1f} (at most {TARGET_BYTES}): "
            f"{'met' if memory['met'] else 'missed'}"
        )
    construct = summary.get("construct")
    if construct:
        print(
            f"  construction (made and dropped): {construct['ns']:.0f} ns, "
            f"{construct['ratio']:.1f} x floor"
        )
    return targets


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
    memory = run_memory(report.get("core_bench"), args.memory_count)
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
    everything.add_argument(
        "--core-bench", help="path of the built C++ core benchmark (also gives the block size)"
    )
    everything.add_argument("--alloc-counter", help="path of the built allocation counter")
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
    loop.add_argument("case", choices=sorted(set(case_table.BY_KEY) | set(case_table.LOOP_ONLY)))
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
