"""`bench.py loop`: one case run N times, which callgrind measures; the parent runs it with N and
2N calls and prints the instructions of one loop iteration."""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from itertools import repeat
from pathlib import Path

from cases import loop_case, make_loop
from harness import HERE, note
from timings import opened_share

INSTRUCTION_CASES = ["empty", "floor", "counting", "opening", "python_rule"]


def command_loop(args: argparse.Namespace) -> None:
    case = loop_case(args.case)
    names = case.setup()
    loop = make_loop(case.stmt, names)
    loop(repeat(None, args.calls), int)
    if case.key == "opening":
        # The same fixed work in the N and the 2N run, so it cancels out of the difference.
        print(f"opened share {opened_share(names, 1000):.3f}", flush=True)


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
