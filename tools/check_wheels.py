#!/usr/bin/env python3
"""tools/check_wheels.py DIR [--jobs N] [--only WORDS]: each wheel in DIR of a row that ships one,
installed alone into a venv of its own interpreter and checked there as its kind runs, then the
sdist on the default interpreter. An emulated suite keeps one core busy for minutes, so N run side
by side, before the native ones, each into a log of its own shown whole when it ends. Every check
runs; the exit status says whether any failed. Standard library only, for the system's python3.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import matrix

ROOT = Path(__file__).resolve().parent.parent
LOGS = ROOT / "build/emulated/logs"
TEST = "requirements/test.txt"
TYPING = "requirements/typing.txt"
PYTEST = ["-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:run-parallel"]
IMPORTED = (
    "import importlib.metadata, platform, quorvanix; "
    "print('imported', quorvanix.__file__, importlib.metadata.version('quorvanix'){})"
)


class Failed(Exception):
    """A check that found its condition untrue; the message says which."""


class Check:
    """One check's commands, run from the project, their output to `out` (a log) or ours."""

    def __init__(self, out=None):
        self.out = out

    def say(self, text):
        # One write a line, so that the lines of checks run side by side do not run into each other.
        stream = self.out or sys.stdout
        stream.write(text + "\n")
        stream.flush()

    def run(self, *command, env=None, cwd=ROOT, **options):
        command = [str(part) for part in command]
        options.setdefault("stdout", self.out)
        options.setdefault("stderr", subprocess.STDOUT if self.out else None)
        return subprocess.run(command, cwd=cwd, env=env, check=True, text=True, **options)

    def output(self, *command, env=None):
        return self.run(*command, env=env, stdout=subprocess.PIPE).stdout.strip()

    def make_venv(self, venv, *requirements, **env):
        self.run("tools/make-venv", venv, *requirements, env=dict(os.environ, **env))
        return ROOT / venv / "bin/python"


def check_installed(check, venv, env, typing, suite_env=None):
    """The module imported from outside the tree, the suite, and with `typing` the typing checks."""
    python = ROOT / venv / "bin/python"
    check.run(python, "-c", IMPORTED.format(""), env=env, cwd="/")
    suite = dict(env or os.environ, **(suite_env or {}))
    check.run(python, *PYTEST, "tests/python", env=suite)
    if not typing:
        return
    kinds = ("", "shared_", "pacing_")
    samples = [f"tests/typing/{kind}{use}.py" for kind in kinds for use in ("usage", "rejected")]
    # The pacing module's own source, the same as the wheel's: mypy reports nothing of what it
    # reads from site-packages.
    samples.append("python/quorvanix_pacing")
    check.run(python, "-m", "mypy.stubtest", "quorvanix", env=env)
    mypy = "-m mypy --strict --cache-dir build/mypy".split()
    check.run(python, *mypy, *samples, env=env)
    pyright = ["--pythonpath", python, "-p", "tests/typing/pyrightconfig.json"]
    check.run(ROOT / venv / "bin/pyright", *pyright, env=env)
    check.run(python, "tests/typing/usage.py", env=env)
    check.run(python, "tests/typing/hover.py", ROOT / venv / "bin/pyright-langserver", env=env)


def check_sdist(sdist):
    check, start = Check(), time.monotonic()
    python = check.make_venv(".venvs/sdist", TEST, TYPING)
    check.run(python, "-m", "pip", "install", "-q", sdist)
    check_installed(check, ".venvs/sdist", None, True)
    check.say(
        f".venvs/sdist: {sdist.name} installed and checked in {time.monotonic() - start:.0f} s"
    )


def check_native(sdist, row, wheel):
    """`row`'s wheel checked with no compiler reachable: CMake looks in the system's directories
    besides PATH, so CC and CXX name a program that does not exist. That building `sdist` fails
    there shows the condition is real."""
    check, start = Check(), time.monotonic()
    preload = {}
    probe_env = {}
    if row.kind.libc == "musl":
        venv = f".venvs/wheel-musl-{row.version}"
        interpreter = check.output("tools/get-python", *row.get_python())
        check.make_venv(venv, TEST, VENV_PYTHON=interpreter)
        if not shutil.which("musl-gcc"):
            check.run("tools/ensure", "musl-gcc")
        # musl keeps no allocator statistics: the counter stands in for the native bytes that the
        # suite's leak check watches.
        counter = ROOT / "build/musl/heap_counter.so"
        counter.parent.mkdir(parents=True, exist_ok=True)
        flags = "-O2 -Wall -Wextra -Werror -shared -fPIC".split()
        check.run("musl-gcc", *flags, "-o", counter, "tests/python/heap_counter.c")
        preload = {"LD_PRELOAD": str(counter)}
        # The musllinux cmake wheel's binary crashes on this glibc host before it looks for a
        # compiler; the dist venv's configures instead.
        probe_env = {"CMAKE_EXECUTABLE": str(ROOT / ".venvs/dist/bin/cmake")}
    else:
        venv = f".venvs/wheel-{row.version}"
        check.make_venv(
            venv, TEST, *([TYPING] if row.typed else []), VENV_PYTHON_VERSION=row.version
        )
    python = ROOT / venv / "bin/python"
    hidden = dict(os.environ, PATH=str(ROOT / venv / "bin"), QUORVANIX_NO_TOOLCHAIN="1")
    hidden.update(CC="/nonexistent/cc", CXX="/nonexistent/c++")

    with tempfile.TemporaryDirectory() as probe:
        options = "--no-index --no-build-isolation --no-deps -w".split()
        command = [python, "-m", "pip", "wheel", *options, probe, sdist]
        env = dict(hidden, **probe_env)
        built = subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True)
    if built.returncode == 0:
        raise Failed(f"{venv}: the sdist built, so a compiler is reachable")
    if "compiler specified in the environment variable CXX" not in built.stdout + built.stderr:
        check.say(built.stdout + built.stderr)
        raise Failed(f"{venv}: building the sdist failed, but not for want of a compiler")
    for compiler in ("cc", "c++", "gcc", "g++", "clang", "clang++"):
        if found := shutil.which(compiler, path=hidden["PATH"]):
            raise Failed(f"{venv}: {found} is on the PATH of the check")
    fails = "building the sdist fails: CMake finds no CXX"
    check.say(f"{venv}: no compiler reachable (none on PATH; {fails})")
    install = "-m pip install -q --no-index --only-binary :all:".split()
    check.run(python, *install, wheel, env=hidden)
    check_installed(check, venv, hidden, row.typed, preload)
    done = "checked" if row.typed else "its suite run"
    check.say(f"{venv}: {wheel.name} installed and {done} in {time.monotonic() - start:.0f} s")


def check_emulated(row, wheel, check):
    """`row`'s wheel and the whole suite under QEMU, in a venv whose bin/python is the kind's
    launcher (sys.executable, so child interpreters run under QEMU too). uv, run with that python,
    asks the guest for its tags and takes only wheels that fit."""
    start = time.monotonic()
    kind, version = row.kind, row.version
    launcher = Path("build/emulated") / kind.name / "qemu-run"
    if not os.access(ROOT / launcher, os.X_OK):
        raise Failed(f"no launcher at {launcher} (make {launcher})")
    if not (qemu := shutil.which(kind.qemu)):
        raise Failed(f"{kind.qemu} not found: install Debian's qemu-user-static")
    root = Path(check.output("tools/get-python", *row.get_python(), "--root"))
    uv = check.output("tools/ensure-uv")

    venv = ROOT / f".venvs/wheel-{kind.name}-{version}"
    site = venv / f"lib/python{version}/site-packages"
    shutil.rmtree(venv, ignore_errors=True)
    site.mkdir(parents=True)
    (venv / "bin").mkdir()
    (venv / "pyvenv.cfg").write_text(
        f"home = {root}/usr/bin\ninclude-system-site-packages = false\nversion = {version}\n"
    )
    shutil.copy2(ROOT / launcher, venv / "bin/python")
    (venv / "bin/python.guest").write_text(f"{qemu}\n{root}\n{root}/usr/bin/python{version}\n")
    for name in ("python3", f"python{version}"):
        (venv / "bin" / name).symlink_to("python")
    python = venv / "bin/python"

    # The suite's requirements but the build tools, as wheels; the file's own option lines stay
    # out, since a narrower --only-binary would override :all:.
    lines = (ROOT / TEST).read_text().splitlines()
    wanted = [r for r in lines if not re.match(r"(#|$|-)|(scikit-build-core|cmake|ninja)\b", r)]
    # --python names the interpreter itself, so uv neither looks for another nor downloads one.
    uv_env = dict(os.environ, UV_PYTHON_DOWNLOADS="never")
    install = [uv, "pip", "install", "-q", "--python", python, "--only-binary", ":all:"]
    check.run(*install, *wanted, env=uv_env)
    check.run(*install, "--no-index", "--no-deps", wheel, env=uv_env)
    # Unwritten bytecode would be compiled again at every start of pytest under QEMU, for minutes:
    # the x86-64 CPython of the same X.Y writes the same once.
    same = check.output("tools/get-python", version)
    check.run(same, "-m", "compileall", "-q", "-j", "0", site, stdout=subprocess.DEVNULL)
    check.say(
        f"{venv.name}: {wheel.name} installed by uv for the guest interpreter's tags in "
        f"{time.monotonic() - start:.0f} s"
    )

    # The names that the tests reading or building native objects look for.
    tools = venv / "toolchain-bin"
    tools.mkdir()
    for name, program in (("nm", "nm"), ("readelf", "readelf"), ("cc", "gcc")):
        if not (target := shutil.which(f"{kind.triplet}-{program}")):
            raise Failed(f"{kind.triplet}-{program} not found")
        (tools / name).symlink_to(target)
    env = dict(os.environ, PATH=f"{tools}:{venv}/bin:{os.environ['PATH']}", CC=str(tools / "cc"))
    check.run(python, "-c", IMPORTED.format(", 'on', platform.machine()"), env=env, cwd="/")
    suite_start = time.monotonic()
    try:
        check.run(python, *PYTEST, "tests/python", env=env)
    finally:
        check.say(
            f"{venv.name}: suite (whole) under QEMU in {time.monotonic() - suite_start:.0f} s;"
            f" {wheel.name} checked in {time.monotonic() - start:.0f} s"
        )


def passed(what, check_function, *arguments):
    try:
        check_function(*arguments)
        return True
    except (Failed, subprocess.CalledProcessError, OSError) as error:
        print(f"error: {what}: {error}", file=sys.stderr, flush=True)
        return False


def emulated_in_log(row, wheel):
    LOGS.mkdir(parents=True, exist_ok=True)
    log = LOGS / f"{row.kind.name}-{row.version}.log"
    sys.stdout.write(f"{row}: checking {wheel.name} under QEMU (log: {log.relative_to(ROOT)})\n")
    sys.stdout.flush()
    with log.open("w") as output:
        ok = passed(str(row), check_emulated, row, wheel, Check(output))
    sys.stdout.write(log.read_text(errors="replace"))
    sys.stdout.flush()
    return ok


def wheel_of(directory, row):
    found = sorted(directory.glob(row.wheel_glob()))
    if len(found) != 1:
        print(
            f"error: {directory}: {len(found)} wheels of {row} ({row.wheel_glob()})",
            file=sys.stderr,
        )
        return None
    return found[0]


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
            results = list(pool.map(lambda pair: emulated_in_log(*pair), emulated))
        failed += [row for (row, _), ok in zip(emulated, results, strict=True) if not ok]
        print(f"emulated wheels checked in {time.monotonic() - start:.0f} s", flush=True)
    for row, wheel in native:
        if not passed(str(row), check_native, sdist, row, wheel):
            failed.append(row)
    if not passed("the sdist", check_sdist, sdist):
        failed.append("the sdist")

    took = f"{time.monotonic() - start:.0f} s"
    if failed:
        sys.exit(f"error: failed: {', '.join(map(str, failed))} ({took})")
    print(f"checked: {len(wheels)} wheels and the sdist in {took}")


if __name__ == "__main__":
    main()
