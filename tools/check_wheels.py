#!/usr/bin/env python3
"""tools/check_wheels.py DIR [--jobs N] [--only WORDS]: each wheel in DIR of a row of tools/pythons
that ships one, installed alone into a venv of its own interpreter and checked there as its kind
runs (tools/kinds), then the sdist, built and checked on the default interpreter.

- native: tools/install-and-check SDIST WHEEL, one after another, their output as it comes.
- qemu:CPU: tools/emulated/install-and-check WHEEL, the whole suite under QEMU with the kind's
  launcher (build/emulated/KIND/qemu-run, which the Makefile builds). Each suite is one emulated
  interpreter, which keeps one core busy for minutes; N of them run side by side (before the
  native ones), each writing to a log of its own (build/emulated/logs/KIND-X.Y.log), shown whole
  when it ends, so no two interleave.

WORDS, as tools/matrix.py takes them (the Makefile's PYTHONS), narrow the rows; the sdist is
checked all the same. Every check runs; the exit status says whether any failed.
Standard library only, for the system's python3.
"""

import argparse
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import matrix

ROOT = Path(__file__).resolve().parent.parent
LOGS = ROOT / "build/emulated/logs"


def wheel_of(directory, row):
    """The one wheel in `directory` of `row`; None, said, when there is none or more than one."""
    found = sorted(directory.glob(row.wheel_glob()))
    if len(found) != 1:
        print(
            f"error: {directory}: {len(found)} wheels of {row} ({row.wheel_glob()})",
            file=sys.stderr,
        )
        return None
    return found[0]


def check_emulated(row, wheel):
    """The emulated check of `row`'s wheel, its log shown when it ends; whether it passed."""
    LOGS.mkdir(parents=True, exist_ok=True)
    log = LOGS / f"{row.kind.name}-{row.version}.log"
    # One write a line, so that the threads' lines do not run into each other.
    sys.stdout.write(f"{row}: checking {wheel.name} under QEMU (log: {log.relative_to(ROOT)})\n")
    sys.stdout.flush()
    launcher = ROOT / "build/emulated" / row.kind.name / "qemu-run"
    with log.open("w") as output:
        status = subprocess.run(
            ["tools/emulated/install-and-check", wheel],
            cwd=ROOT,
            stdout=output,
            stderr=subprocess.STDOUT,
            env=dict(os.environ, QEMU_RUN=str(launcher)),
        ).returncode
    sys.stdout.write(log.read_text(errors="replace"))
    sys.stdout.flush()
    return status == 0


def check_native(sdist, wheel=None):
    command = ["tools/install-and-check", sdist] + ([wheel] if wheel else [])
    return subprocess.run(command, cwd=ROOT).returncode == 0


def main():
    parser = argparse.ArgumentParser(description="Checks the wheels and the sdist of DIR.")
    parser.add_argument("dir", type=Path, metavar="DIR")
    parser.add_argument("--jobs", type=int, default=2, help="emulated checks at once")
    parser.add_argument("--only", default="", metavar="WORDS", help="the rows these words name")
    arguments = parser.parse_args()
    directory = arguments.dir.resolve()
    start = time.monotonic()
    failed = []
    sdists = sorted(directory.glob("quorvanix-*.tar.gz"))
    if len(sdists) != 1:
        sys.exit(f"error: {directory}: expected one sdist, found {sdists} (make wheels)")
    (sdist,) = sdists

    wheels = [
        (row, wheel_of(directory, row))
        for row in matrix.ships("wheel", only=arguments.only.split())
    ]
    failed += [row for row, wheel in wheels if wheel is None]
    emulated = [(row, wheel) for row, wheel in wheels if wheel and row.kind.emulated]
    native = [(row, wheel) for row, wheel in wheels if wheel and not row.kind.emulated]

    if emulated:
        with ThreadPoolExecutor(max(1, arguments.jobs)) as pool:
            passed = list(pool.map(lambda pair: check_emulated(*pair), emulated))
        failed += [row for (row, _), ok in zip(emulated, passed, strict=True) if not ok]
        print(f"emulated wheels checked in {time.monotonic() - start:.0f} s", flush=True)
    for row, wheel in native:
        if not check_native(sdist, wheel):
            failed.append(row)
    if not check_native(sdist):
        failed.append("the sdist")

    took = f"{time.monotonic() - start:.0f} s"
    if failed:
        sys.exit(f"error: failed: {', '.join(map(str, failed))} ({took})")
    print(f"checked: {len(wheels)} wheels and the sdist in {took}")


if __name__ == "__main__":
    main()
