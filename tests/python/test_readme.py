"""The README's examples run, and what it shows of the module's output is what the module says."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")
PYTHON_BLOCKS = re.findall(r"```python\n(.*?)```", README, flags=re.DOTALL)
# A block whose first line names a file of examples/ shows that file's recipe, which needs a
# service to call: the file is run against one (test_recipes.py), and the block is checked to be
# the file's code below.
SHOWN_FILE = re.compile(r"# (examples/\w+\.py)\n")
RECIPES = {m[1]: block[m.end() :] for block in PYTHON_BLOCKS if (m := SHOWN_FILE.match(block))}
STANDALONE = [block for block in PYTHON_BLOCKS if not SHOWN_FILE.match(block)]


def test_readme_has_examples():
    assert len(STANDALONE) >= 3
    assert len(RECIPES) >= 5


@pytest.mark.parametrize("path", sorted(RECIPES))
def test_recipe_shown_is_the_files_code(path):
    """What the README shows is the file up to its `__main__` part, to the letter."""
    code = (ROOT / path).read_text(encoding="utf-8")
    shown = code.split('\n\nif __name__ == "__main__":')[0].rstrip("\n") + "\n"
    assert RECIPES[path] == shown


@pytest.mark.parametrize("source", STANDALONE, ids=lambda s: s.splitlines()[0][:40])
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
