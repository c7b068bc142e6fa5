"""The README's examples run, and what it shows of the module's output is what the module says; the
other documents' examples run too, and every link between the documents reaches its target."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")
# The documents this project writes for its users, whose code blocks are run as they stand.
DOCS = [
    "README.md",
    "docs/strict-services.md",
    "docs/shared-quota.md",
    "docs/pacing.md",
    "benchmarks/README.md",
]


def python_blocks(text):
    return re.findall(r"```python\n(.*?)```", text, flags=re.DOTALL)


PYTHON_BLOCKS = python_blocks(README)
STANDALONE = [
    block for doc in DOCS for block in python_blocks((ROOT / doc).read_text(encoding="utf-8"))
]


def test_readme_has_examples():
    assert len(PYTHON_BLOCKS) >= 4


def anchor(heading):
    """The fragment a Markdown heading is reached by, as GitHub makes it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(path):
    text = re.sub(r"```.*?```", "", path.read_text(encoding="utf-8"), flags=re.DOTALL)
    return {anchor(heading) for heading in re.findall(r"^#+ (.+)$", text, flags=re.M)}


def links(doc):
    text = (ROOT / doc).read_text(encoding="utf-8")
    text = re.sub(r"```.*?```", "", text, flags=re.DOTALL)
    return [
        target
        for target in re.findall(r"\]\(([^)\s]+)\)", text)
        if not re.match(r"[a-z]+:", target)
    ]


@pytest.mark.parametrize("doc", DOCS)
def test_links_reach_their_targets(doc):
    assert links(doc), doc
    for target in links(doc):
        path, _, fragment = target.partition("#")
        resolved = (ROOT / doc).parent / path if path else ROOT / doc
        assert resolved.exists(), target
        if fragment:
            assert fragment in anchors(resolved), target


@pytest.mark.parametrize(
    ("heading", "fragment"),
    [
        ("Speed", "speed"),
        ("Against a server that counts strictly", "against-a-server-that-counts-strictly"),
        (
            "Threads without the GIL (`make bench-threads`)",
            "threads-without-the-gil-make-bench-threads",
        ),
        ("How `calc_delay` decides", "how-calc_delay-decides"),
    ],
)
def test_anchor_is_githubs(heading, fragment):
    assert anchor(heading) == fragment


@pytest.mark.parametrize("source", STANDALONE, ids=lambda s: s.splitlines()[0][:40])
def test_example_runs(source):
    completed = subprocess.run(
        [sys.executable, "-c", source], capture_output=True, text=True, timeout=60
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip()


def test_quick_start_prints_the_pace_its_comment_gives():
    """12 calls paced 48 ms apart: the first at once, the last told eleven slots later. The span
    printed runs from the first call's own moment, which may come after the moment it was told
    (10 ms later under emulation), so it may print a little less than 0.53 s, never much
    less: a limiter that let the calls through faster than the quota would."""
    source = PYTHON_BLOCKS[0]
    said = re.search(r"# (\d+) calls in ([\d.]+) s$", source, re.M)
    assert said is not None
    completed = subprocess.run(
        [sys.executable, "-c", source], capture_output=True, text=True, timeout=60
    )
    printed = re.fullmatch(r"(\d+) calls in ([\d.]+) s", completed.stdout.strip())
    assert printed is not None, completed.stdout
    assert printed[1] == said[1] == "12"
    assert float(said[2]) == 0.53
    assert float(printed[2]) >= 0.49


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
    # To the letter, the file and line included; paste the lines written when this fails. The
    # column is the compiler's to count (GCC's and clang's differ), so it is left out.
    column = re.compile(r"(:\d+):\d+$")
    assert [column.sub(r"\1", line) for line in written] == [
        column.sub(r"\1", line) for line in shown.groups()
    ], "the README should show:\n" + "\n".join(written)
