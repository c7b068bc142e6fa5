"""What the subcommands of bench.py share: where the harness is, how a subcommand runs in a
process of its own, and the targets the figures are held against."""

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
