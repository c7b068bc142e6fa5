#!/usr/bin/env python3
"""Builds the sdist once, then from it a wheel for each row of tools/pythons it is given: a
manylinux x86-64 wheel for each X.Y, a manylinux aarch64 wheel for each X.Y after --arm64, and a
musllinux x86-64 wheel for each X.Y after --musl.

Run by the interpreter of the venv made from requirements/dist.txt:
`tools/build_wheels.py DIR X.Y... [--arm64 X.Y...] [--musl X.Y...]` (the Makefile gives the rows of
tools/pythons). Each interpreter (from tools/get-python, as `make test-all` gets it; one that
cannot be had stops the run) builds in a venv of its own, .venvs/build-X.Y from
requirements/build.txt, with no build isolation, so the pinned backend builds every wheel.
auditwheel repairs each wheel to the oldest manylinux tag its symbols allow; the wheel must come
out manylinux_2_17 or older with no library grafted in.

An aarch64 wheel is cross-built by .venvs/build-X.Y's backend through cmake/aarch64-linux-gnu.cmake:
Debian's aarch64 GCC against the arm64 CPython X.Y that tools/get-python assembles, whose
interpreter CMake asks through QEMU.

A musllinux wheel is built against the musl CPython X.Y that tools/get-python builds, in a venv of
that interpreter (.venvs/build-musl-X.Y), which CMake asks for its SOABI and configuration like any
other. The compiler is zig's, for x86_64-linux-musl, from this venv: Debian has no C++ runtime for
musl, and zig links its libc++ into the module. zig names musl's C library `libc.so`, which
musl's loader maps to itself; the wheel is given Alpine's name for it, libc.musl-x86_64.so.1,
before auditwheel repairs it to musllinux_1_2 with nothing grafted in and nothing else NEEDED.

Builds are reproducible: SOURCE_DATE_EPOCH (the last commit's time unless set) stamps every
archive, the sdist is unpacked to a fixed place and each interpreter builds in a fixed directory,
so a second run gives the same bytes. Prints each file's name, tag and SHA-256.
"""

import argparse
import fnmatch
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import interpreters

ROOT = Path(__file__).resolve().parent.parent
REQUIREMENTS = ROOT / "requirements/build.txt"
WORK = ROOT / "build/wheels"
GLIBC_TAG = interpreters.PLATFORM_TAGS["glibc"]
NEWEST_GLIBC = tuple(int(part) for part in GLIBC_TAG.split("_")[1:3])
MUSL_TAG = interpreters.PLATFORM_TAGS["musl"]
MUSL_LIBC = "libc.musl-x86_64.so.1"
AUDITWHEEL = [sys.executable, "-m", "auditwheel"]
# auditwheel offers the musllinux tags only where it finds Alpine's /lib/libc.musl-*.so.1, and
# reads musl's version from what that loader prints. Here musl is Debian's, whose loader is
# /lib/ld-musl-x86_64.so.1 and prints the same; it is named in that search's stead (auditwheel
# is pinned, so the private function stays what it is).
MUSL_LOADER = Path("/lib/ld-musl-x86_64.so.1")
AUDITWHEEL_MUSL = [
    sys.executable,
    "-c",
    "import pathlib, sys, auditwheel.libc, auditwheel.main; "
    f"auditwheel.libc._find_musl_libc = lambda: pathlib.Path({str(MUSL_LOADER)!r}); "
    "sys.argv[0] = 'auditwheel'; sys.exit(auditwheel.main.main())",
]


def run(*command, **options):
    return subprocess.run(command, check=True, cwd=ROOT, **options)


def source_date_epoch():
    if epoch := os.environ.get("SOURCE_DATE_EPOCH"):
        return epoch
    last_commit = run("git", "log", "-1", "--format=%ct", capture_output=True, text=True)
    return last_commit.stdout.strip()


def build_venv(version, libc="glibc"):
    """The venv that builds the wheel for `version` and `libc`. Kept between runs, and made afresh
    when the requirements change."""
    venv = ROOT / ".venvs" / (f"build-{version}" if libc == "glibc" else f"build-{libc}-{version}")
    ready = venv / ".ready"
    if not ready.exists() or REQUIREMENTS.stat().st_mtime > ready.stat().st_mtime:
        if libc == "glibc":
            env = dict(os.environ, VENV_PYTHON_VERSION=version)
        else:
            found = run(
                "tools/get-python", version, "--libc", libc, capture_output=True, text=True
            )
            env = dict(os.environ, VENV_PYTHON=found.stdout.strip())
        run("tools/make-venv", venv, REQUIREMENTS, env=env)
        ready.touch()
    return venv / "bin/python"


def zig_tools():
    """cc and c++ that call this venv's zig for x86_64-linux-musl, with zig's cache where
    `make test-cross` keeps it, so the C++ runtime is built once."""
    import ziglang

    zig = Path(ziglang.__file__).parent / "zig"
    tools = WORK / "zig-musl"
    tools.mkdir(parents=True, exist_ok=True)
    for tool in ("cc", "c++"):
        script = tools / tool
        script.write_text(f'#!/bin/sh\nexec "{zig}" {tool} -target x86_64-linux-musl "$@"\n')
        script.chmod(0o755)
    cache = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "quorvanix/zig"
    return {
        "CC": str(tools / "cc"),
        "CXX": str(tools / "c++"),
        "ZIG_GLOBAL_CACHE_DIR": str(cache),
        "ZIG_LOCAL_CACHE_DIR": str(cache),
    }


def name_musl_libc(wheel, out):
    """`wheel` again in `out`, its module's NEEDED libc.so renamed to MUSL_LIBC; `wheel pack`
    writes the RECORD afresh and stamps the archive with SOURCE_DATE_EPOCH."""
    unpacked = WORK / f"unpacked-{wheel.stem}"
    shutil.rmtree(unpacked, ignore_errors=True)
    run(sys.executable, "-m", "wheel", "unpack", "-d", unpacked, wheel)
    (tree,) = unpacked.iterdir()
    (module,) = tree.glob("quorvanix.*.so")
    run("patchelf", "--replace-needed", "libc.so", MUSL_LIBC, module)
    out.mkdir(parents=True, exist_ok=True)
    run(sys.executable, "-m", "wheel", "pack", "-d", out, tree, capture_output=True)
    (packed,) = out.glob("*.whl")
    return packed


def needed(wheel):
    """The NEEDED entries of the wheel's module."""
    unpacked = WORK / f"needed-{wheel.stem}"
    shutil.rmtree(unpacked, ignore_errors=True)
    with zipfile.ZipFile(wheel) as archive:
        (name,) = [n for n in archive.namelist() if n.endswith(".so")]
        module = Path(archive.extract(name, unpacked))
    shown = run("patchelf", "--print-needed", module, capture_output=True, text=True)
    return shown.stdout.split()


def audit(wheel, libc="glibc"):
    """The wheel's platform tag by its symbols; fails on a manylinux tag newer than NEWEST_GLIBC
    (a musllinux wheel: on another tag than MUSL_TAG) or on a library that the policy does not let
    it assume."""
    auditwheel = AUDITWHEEL_MUSL if libc == "musl" else AUDITWHEEL
    shown = run(*auditwheel, "show", "--json", wheel, capture_output=True, text=True)
    report = json.loads(shown.stdout)
    tag = report["overall_tag"]
    prefix, major, minor, _ = (tag.split("_", 3) + ["", "", ""])[:4]
    if libc == "musl":
        if f"{prefix}_{major}_{minor}" != MUSL_TAG:
            sys.exit(f"error: {wheel.name} is {tag}, not {MUSL_TAG}: {report}")
        if needs := [name for name in needed(wheel) if name != MUSL_LIBC]:
            sys.exit(f"error: {wheel.name} needs {needs} besides {MUSL_LIBC}")
    elif prefix != "manylinux" or (int(major), int(minor)) > NEWEST_GLIBC:
        sys.exit(f"error: {wheel.name} needs {tag}, newer than {GLIBC_TAG}: {report}")
    if report["external_libs"]:
        sys.exit(
            f"error: {wheel.name} needs libraries beyond the policy: {report['external_libs']}"
        )
    return tag


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def repair(wheel, out, *options, auditwheel=AUDITWHEEL):
    """`wheel` repaired by auditwheel into `out`; the repaired file's path."""
    before = set(out.glob("*.whl"))
    run(*auditwheel, "repair", *options, "-w", out, wheel)
    (repaired,) = set(out.glob("*.whl")) - before
    return repaired


def pip_wheel(python, source, name, defines=(), env=None):
    """The raw wheel that `python`'s pip builds of `source` in WORK/build-NAME."""
    raw = WORK / f"raw-{name}"
    build_dir = WORK / f"build-{name}"
    options = ["-q", "--no-deps", "--no-build-isolation", "-C", f"build-dir={build_dir}"]
    for define, value in defines:
        options += ["-C", f"cmake.define.{define}={value}"]
    run(python, "-m", "pip", "wheel", *options, "-w", raw, source, env=env)
    (wheel,) = raw.glob("*.whl")
    return wheel


def build_glibc(source, version, out):
    """The manylinux x86-64 wheel of `version`, repaired into `out`; its path."""
    return repair(pip_wheel(build_venv(version), source, version), out)


def build_aarch64(source, version, out):
    """The manylinux aarch64 wheel of `version`, cross-built and repaired into `out`; its path."""
    found = run(
        "tools/get-python", version, "--arch", "arm64", "--root", capture_output=True, text=True
    )
    root = Path(found.stdout.strip())
    defines = [
        ("CMAKE_TOOLCHAIN_FILE", source / "cmake/aarch64-linux-gnu.cmake"),
        ("QUORVANIX_AARCH64_ROOT", root),
        # scikit-build-core points CMake at the interpreter running it, the host's, and at that
        # one's headers, whose pyconfig.h describes x86-64.
        ("Python_EXECUTABLE", root / f"usr/bin/python{version}"),
        ("Python_ROOT_DIR", root / "usr"),
        ("Python_INCLUDE_DIR", root / f"usr/include/python{version}"),
    ]
    # What the wheel's platform tag is made of, for the build alone: the host interpreter's own
    # would say x86_64, and a pip that made the build venv with it would fetch aarch64 tools.
    machine = interpreters.MACHINES["arm64"]
    cross = dict(os.environ, _PYTHON_HOST_PLATFORM=f"linux-{machine}")
    python = build_venv(version)
    wheel = pip_wheel(python, source, f"aarch64-{version}", defines, env=cross)
    if not wheel.name.endswith(f"_{machine}.whl"):
        sys.exit(f"error: {wheel.name} is not tagged for {machine}")
    return repair(wheel, out)


def build_musl(source, version, out):
    """The musllinux x86-64 wheel of `version`, repaired into `out`; its path."""
    python = build_venv(version, "musl")
    # The musllinux cmake wheel's own binary crashes at start on this glibc host; the same pinned
    # release from this venv configures instead. The musl venv's ninja runs.
    cmake = Path(sys.executable).parent / "cmake"
    env = dict(os.environ, **zig_tools(), CMAKE_EXECUTABLE=str(cmake))
    wheel = pip_wheel(python, source, f"musl-{version}", env=env)
    renamed = name_musl_libc(wheel, WORK / f"renamed-musl-{version}")
    plat = ("--plat", f"{MUSL_TAG}_{interpreters.MACHINES['amd64']}")
    return repair(renamed, out, *plat, auditwheel=AUDITWHEEL_MUSL)


def main():
    parser = argparse.ArgumentParser(description="Builds the sdist and the wheels into DIR.")
    parser.add_argument("dir", type=Path, metavar="DIR")
    parser.add_argument("glibc", nargs="*", metavar="X.Y", help="manylinux x86-64 wheels")
    parser.add_argument("--arm64", nargs="*", default=[], metavar="X.Y", help="aarch64 wheels")
    parser.add_argument("--musl", nargs="*", default=[], metavar="X.Y", help="musllinux wheels")
    arguments = parser.parse_args()
    out = arguments.dir.resolve()
    os.environ["SOURCE_DATE_EPOCH"] = source_date_epoch()
    # auditwheel runs the patchelf that this venv's bin/ holds.
    os.environ["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"
    shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(WORK, ignore_errors=True)
    (WORK / "src").mkdir(parents=True)

    # The venv running this script holds the pinned backend, so the sdist needs no isolation.
    run(sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", out, ".")
    (sdist,) = out.glob("quorvanix-*.tar.gz")
    with tarfile.open(sdist) as archive:
        (top,) = {name.split("/", 1)[0] for name in archive.getnames()}
        archive.extractall(WORK / "src")
    source = WORK / "src" / top

    built = [(sdist, "sdist")]
    for versions, build, arch, libc in (
        (arguments.glibc, build_glibc, "amd64", "glibc"),
        (arguments.arm64, build_aarch64, "arm64", "glibc"),
        (arguments.musl, build_musl, "amd64", "musl"),
    ):
        for version in versions:
            repaired = build(source, version, out)
            # `make dist-check` finds each row's wheel by this name.
            if not fnmatch.fnmatch(repaired.name, interpreters.wheel_glob(version, arch, libc)):
                sys.exit(f"error: {repaired.name} is not named as {version} {arch} {libc}'s wheel")
            built.append((repaired, audit(repaired, libc)))

    print(f"SOURCE_DATE_EPOCH={os.environ['SOURCE_DATE_EPOCH']}")
    for path, tag in built:
        print(f"{path.name}  {tag}  sha256:{sha256(path)}")


if __name__ == "__main__":
    main()
