#!/usr/bin/env python3
"""The rows of tools/pythons, and the wheel each row's interpreter gets: its tags, the glob of its
file name, and the row a wheel's file name is for.

For the shell tools:
  tools/interpreters.py wheel-glob X.Y ARCH LIBC   the glob of that row's wheel file, e.g.
      quorvanix-*-cp313-cp313-manylinux*_aarch64.whl for `3.13 arm64 glibc`
  tools/interpreters.py wheel-row WHEEL            the row "X.Y ARCH LIBC" that WHEEL is for
  tools/interpreters.py rows                       the rows, checked, as tools/pythons has them
Standard library only, for any python3 from 3.10 on: the tools that call it may have no venv yet.
"""

import re
import sys
from dataclasses import dataclass
from pathlib import Path

ROWS = Path(__file__).resolve().parent / "pythons"
PROJECT = "quorvanix"
ARCHES = ("amd64", "arm64")
LIBCS = ("glibc", "musl")
# The machine of an architecture as a wheel's platform tag names it.
MACHINES = {"amd64": "x86_64", "arm64": "aarch64"}
# The platform tag every wheel of a C library must come out with, or an older one: the oldest
# glibc and musl policies whose symbols the module's build fits.
PLATFORM_TAGS = {"glibc": "manylinux_2_17", "musl": "musllinux_1_2"}
SOURCE_PREFIX = "source:"


@dataclass(frozen=True)
class Row:
    version: str
    arch: str
    libc: str
    places: tuple[str, ...]

    @property
    def free_threaded(self):
        return self.version.endswith("t")

    @property
    def base_version(self):
        """X.Y without the "t" of a free-threaded build."""
        return self.version.removesuffix("t")

    @property
    def from_source(self):
        return self.places[0].startswith(SOURCE_PREFIX)

    @property
    def pyenv(self):
        return self.places[0] == "pyenv"

    @property
    def suites(self):
        """The Debian suites the interpreter (or, built from source, its tarball) comes from."""
        if self.from_source:
            return self.places[0].removeprefix(SOURCE_PREFIX).split(",")
        return [place for place in self.places if place != "pyenv"]

    def __str__(self):
        return f"{self.version} {self.arch} {self.libc}"


def parse_places(text, where):
    """The places of a row's last column, in the order they are tried; SystemExit when malformed."""
    suite = r"[a-z][a-z0-9-]*"
    if text.startswith(SOURCE_PREFIX):
        if not re.fullmatch(rf"{suite}(,{suite})*", text.removeprefix(SOURCE_PREFIX)):
            sys.exit(f"error: {where}: {text!r}: source: takes Debian suites, comma-separated")
        return (text,)
    places = tuple(text.split(","))
    if any(not re.fullmatch(suite, place) for place in places):
        sys.exit(f"error: {where}: {text!r} is not pyenv and Debian suites, comma-separated")
    suites = [place for place in places if place != "pyenv"]
    if "pyenv" in places[1:] or len(suites) > 1:
        sys.exit(f"error: {where}: {text!r}: pyenv first if at all, then one Debian suite at most")
    return places


def rows(path=ROWS):
    """The rows of tools/pythons, in its order; SystemExit naming the first malformed line."""
    found = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        where = f"{path.name}:{number}"
        if len(fields) != 4:
            sys.exit(f"error: {where}: expected X.Y ARCH LIBC WHERE-FROM, found {line!r}")
        version, arch, libc, places = fields
        if not re.fullmatch(r"3\.\d+t?", version) or arch not in ARCHES or libc not in LIBCS:
            sys.exit(f"error: {where}: {line!r} is not X.Y[t] {'|'.join(ARCHES)} {'|'.join(LIBCS)}")
        row = Row(version, arch, libc, parse_places(places, where))
        if (row.free_threaded or libc == "musl") != row.from_source:
            sys.exit(f"error: {where}: free-threaded and musl rows, and those alone, are source:")
        if row.pyenv and arch != "amd64":
            sys.exit(f"error: {where}: pyenv has this machine's own (amd64) interpreters only")
        if any(str(other) == str(row) for other in found):
            sys.exit(f"error: {where}: {row} is listed twice")
        found.append(row)
    return found


def tags(version):
    """The Python and ABI tags of CPython `version`'s wheels: cp313 and cp313 (3.13t: cp313t)."""
    major, minor = version.removesuffix("t").split(".")
    python = f"cp{major}{minor}"
    return python, python + ("t" if version.endswith("t") else "")


def platform_glob(arch, libc):
    """What the platform tags of a repaired wheel for `arch` and `libc` match: auditwheel may name
    the policy twice (manylinux2014_x86_64.manylinux_2_17_x86_64), and the glob takes either."""
    family = PLATFORM_TAGS[libc].split("_")[0]
    return f"{family}*_{MACHINES[arch]}"


def wheel_glob(version, arch, libc):
    """The glob of the wheel file for the row `version arch libc`."""
    python, abi = tags(version)
    return f"{PROJECT}-*-{python}-{abi}-{platform_glob(arch, libc)}.whl"


def wheel_row(name):
    """(version, arch, libc) of the row that the wheel file `name` is for; ValueError for a name
    that no row's wheel has."""
    parts = Path(name).name.removesuffix(".whl").split("-")
    if len(parts) != 5 or parts[0] != PROJECT:
        raise ValueError(f"{name}: not a {PROJECT} wheel's file name")
    python, abi, platforms = parts[2:]
    version_match = re.fullmatch(r"cp3(\d+)", python)
    arch = [a for a, machine in MACHINES.items() if platforms.endswith(f"_{machine}")]
    libc = [c for c, tag in PLATFORM_TAGS.items() if platforms.startswith(tag.split("_")[0])]
    if not version_match or abi not in (python, python + "t") or len(arch) != 1 or len(libc) != 1:
        raise ValueError(f"{name}: the tags {python}-{abi}-{platforms} are no row's")
    version = f"3.{version_match.group(1)}" + ("t" if abi.endswith("t") else "")
    return version, arch[0], libc[0]


def main(arguments):
    usage = "usage: tools/interpreters.py wheel-glob X.Y ARCH LIBC | wheel-row WHEEL | rows"
    match arguments:
        case ["wheel-glob", version, arch, libc]:
            if not re.fullmatch(r"3\.\d+t?", version) or arch not in ARCHES or libc not in LIBCS:
                sys.exit(f"error: {version} {arch} {libc} is not X.Y[t] ARCH LIBC\n{usage}")
            print(wheel_glob(version, arch, libc))
        case ["wheel-row", name]:
            try:
                print(*wheel_row(name))
            except ValueError as error:
                sys.exit(f"error: {error}")
        case ["rows"]:
            for row in rows():
                print(row, ",".join(row.places))
        case _:
            sys.exit(usage)


if __name__ == "__main__":
    main(sys.argv[1:])
