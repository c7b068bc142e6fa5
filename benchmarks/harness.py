"""What the benchmarks share: where the harness is, how a subcommand of bench.py runs in a process
of its own, the targets the figures are held against, and how a peer that cannot run here is left
out."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
TARGET_RATIO = 1.15
TARGET_BYTES = 128


def note(text: str) -> None:
    print(f"note: {text}", flush=True)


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


class Unavailable(Exception):
    """A case or a configuration that cannot run here (a peer that does not import, a period it
    does not take); the message says why."""


def import_peer(name: str):
    """The module `name`, or `Unavailable` when it does not import here."""
    try:
        return __import__(name, fromlist=["_"])
    except Exception as error:  # A peer that breaks on import is reported, not fatal.
        version = f"{sys.version_info.major}.{sys.version_info.minor}"
        raise Unavailable(f"{name} does not import on Python {version}: {error!r}") from error
