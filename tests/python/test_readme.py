"""The README's examples run, and what it shows of the module's output is what the module says."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
PYTHON_BLOCKS = re.findall(r"```python\n(.*?)```", README, flags=re.DOTALL)


def test_readme_has_examples():
    assert len(PYTHON_BLOCKS) >= 3


@pytest.mark.parametrize("source", PYTHON_BLOCKS, ids=lambda s: s.splitlines()[0][:40])
def test_example_runs(source):
    completed = subprocess.run(
        [sys.executable, "-c", source], capture_output=True, text=True, timeout=60
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip()


def test_error_example_prints_the_refusal():
    source = next(block for block in PYTHON_BLOCKS if "except ValueError" in block)
    completed = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True)
    assert completed.stdout.startswith("ExcessVerbosityError Rate limit semaphore does not make")


def test_report_shown_is_the_one_written():
    shown = re.search(r"\n    (internal failure in thread .*)\n    (note: .*)\n", README)
    assert shown is not None
    child = (
        "from datetime import timedelta\n"
        "from quorvanix import Semaphore\n"
        "s = Semaphore(1, timedelta.max)\n"
        "try:\n"
        "    while True:\n"
        "        s.calc_delay()\n"
        "except BaseException:\n"
        "    pass\n"
    )
    env = dict(os.environ)
    env.pop("QUORVANIX_BACKTRACE", None)
    completed = subprocess.run(
        [sys.executable, "-c", child], capture_output=True, text=True, env=env, timeout=60
    )
    written = completed.stderr.splitlines()[:2]
    # The line and column move with edits to the source; the rest must match to the letter.
    position = re.compile(r":\d+:\d+$")
    assert [position.sub(":L:C", line) for line in written] == [
        position.sub(":L:C", line) for line in shown.groups()
    ]
