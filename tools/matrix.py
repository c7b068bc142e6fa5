#!/usr/bin/env python3
"""The one reader of tools/pythons (the rows) and tools/kinds (how each kind is had, built for and
run). The wheel tools and the tables import it; the Makefile, tools/get-python and tools/find-python
call it:

  tools/matrix.py make [--only WORDS]                 the Makefile's variables, separated by ";"
  tools/matrix.py versions KIND|any SHIPS [--only WORDS]  one a line (any: as KIND/X.Y)
  tools/matrix.py the default|tsan|bench              "X.Y KIND" of the one row that ships it
  tools/matrix.py interpreter X.Y ARCH LIBC           the row's places (- without one), the triplet
  tools/matrix.py listed source|suite ARCH            the rows built from source, or ARCH's suites
  tools/matrix.py rows [--only WORDS]                 the rows, checked

WORDS narrows the rows to those a word names: X.Y, KIND or KIND:X.Y.
Standard library only, for the system's python3: what calls it may have no venv yet.
"""

import re
import sys
from dataclasses import dataclass
from functools import cache
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROWS = HERE / "pythons"
KINDS = HERE / "kinds"
PROJECT = "quorvanix"
# This machine's architecture: every other one runs under its kind's emulator.
NATIVE_ARCH = "amd64"
SHIPS = ("default", "suite", "headers", "wheel", "cpp", "tsan", "bench")
SOURCE_PREFIX = "source:"
NONE = "-"


def table(path, columns):
    """(place, fields) of each line of `path` that is not a comment; SystemExit on a line of
    another width."""
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        where = f"{path.name}:{number}"
        if len(fields) != columns:
            sys.exit(f"error: {where}: expected {columns} columns, found {line!r}")
        yield where, fields


@dataclass(frozen=True)
class Kind:
    name: str
    arch: str
    libc: str
    gil: bool
    triplet: str
    preset: str
    toolchain: str
    runs: str
    wheel: str
    after: str

    @property
    def machine(self):
        return self.triplet.split("-")[0]

    @property
    def emulated(self):
        return self.runs.startswith("qemu:")

    @property
    def qemu(self):
        return f"qemu-{self.machine}-static" if self.emulated else NONE

    @property
    def cpu(self):
        """The CPU model QEMU is told to emulate; empty for its default (qemu:-)."""
        model = self.runs.removeprefix("qemu:") if self.emulated else NONE
        return "" if model == NONE else model

    @property
    def platform_family(self):
        return self.wheel.split("_")[0]

    def field(self, name):
        value = getattr(self, name.replace("-", "_"))
        return ("on" if value else "off") if name == "gil" else value


@cache
def kinds(path=KINDS):
    found = {}
    for where, fields in table(path, 10):
        name, arch, libc, gil, triplet, preset, toolchain, runs, wheel, after = fields
        if libc not in ("glibc", "musl") or gil not in ("on", "off"):
            sys.exit(f"error: {where}: libc is glibc or musl, gil on or off: {fields}")
        if not re.fullmatch(r"[a-z0-9_]+-linux-[a-z]+", triplet):
            sys.exit(f"error: {where}: {triplet!r} is not a GNU triplet")
        if (runs == "native") != (arch == NATIVE_ARCH) or not re.fullmatch(r"native|qemu:.+", runs):
            sys.exit(f"error: {where}: {NATIVE_ARCH} runs native, any other arch qemu:CPU")
        if (wheel == NONE) != (toolchain == NONE):
            sys.exit(f"error: {where}: a kind with a wheel tag has a toolchain, and only such")
        if after != NONE and not re.fullmatch(r"[^=]+=[^=]+", after):
            sys.exit(f"error: {where}: after is FROM=TO (a NEEDED entry renamed) or -")
        if name in found:
            sys.exit(f"error: {where}: the kind {name} is listed twice")
        found[name] = Kind(*fields[:3], gil == "on", *fields[4:])
    return found


@dataclass(frozen=True)
class Row:
    version: str
    kind: Kind
    ships: frozenset
    places: tuple

    @property
    def free_threaded(self):
        return self.version.endswith("t")

    @property
    def base_version(self):
        return self.version.removesuffix("t")

    @property
    def from_source(self):
        return self.places[0].startswith(SOURCE_PREFIX)

    @property
    def own_interpreter(self):
        return self.places != (NONE,)

    @property
    def typed(self):
        """Whether its wheel gets the typing checks: they read the stub, the same in every wheel,
        and need their tools' wheels, which run natively with glibc and the GIL."""
        return not self.kind.emulated and self.kind.libc == "glibc" and self.kind.gil

    @property
    def suites(self):
        if self.from_source:
            return self.places[0].removeprefix(SOURCE_PREFIX).split(",")
        return [place for place in self.places if place not in ("pyenv", NONE)]

    def get_python(self):
        """tools/get-python's arguments; a row with no interpreter of its own reads the headers of
        its version's with the GIL."""
        version = self.version if self.own_interpreter else self.base_version
        arguments = [version]
        if self.kind.arch != NATIVE_ARCH:
            arguments += ["--arch", self.kind.arch]
        if self.kind.libc != "glibc":
            arguments += ["--libc", self.kind.libc]
        return arguments

    def wheel_glob(self):
        """auditwheel may name the policy twice (manylinux2014_x86_64.manylinux_2_17_x86_64)."""
        python, abi = tags(self.version)
        platform = f"{self.kind.platform_family}*_{self.kind.machine}"
        return f"{PROJECT}-*-{python}-{abi}-{platform}.whl"

    def matches(self, words):
        names = {self.version, self.kind.name, f"{self.kind.name}:{self.version}"}
        return not words or bool(names & set(words))

    def __str__(self):
        return f"{self.version} {self.kind.name}"


def parse_places(text, where):
    suite = r"[a-z][a-z0-9-]*"
    if text == NONE:
        return (NONE,)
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


def check_row(row, where):
    kind = row.kind
    if row.free_threaded == kind.gil:
        sys.exit(f"error: {where}: X.Yt rows, and those alone, are of a kind with the gil off")
    if not row.own_interpreter:
        if kind.gil or row.ships != {"headers"}:
            sys.exit(
                f"error: {where}: a row without an interpreter (-) is a free-threaded headers row"
            )
    elif (not kind.gil or kind.libc == "musl") != row.from_source:
        sys.exit(f"error: {where}: free-threaded and musl rows, and those alone, are source:")
    if row.places[0] == "pyenv" and kind.arch != NATIVE_ARCH:
        sys.exit(f"error: {where}: pyenv has this machine's own ({NATIVE_ARCH}) interpreters only")
    needs = {
        "wheel": (kind.toolchain != NONE, "a kind that makes wheels"),
        "cpp": (kind.emulated and kind.preset != NONE, "an emulated kind with a preset"),
        "headers": (kind.preset != NONE and not kind.emulated, "a native kind with a preset"),
        "default": (
            not kind.emulated and kind.gil and kind.libc == "glibc",
            "this machine's own glibc kind with the gil",
        ),
        "tsan": (not kind.gil, "a kind without the gil"),
        "bench": (not kind.gil, "a kind without the gil"),
    }
    for ship in row.ships:
        if ship not in SHIPS:
            sys.exit(f"error: {where}: {ship!r} is none of {', '.join(SHIPS)}")
        fits, what = needs.get(ship, (True, ""))
        if not fits:
            sys.exit(f"error: {where}: {ship} is for {what}, not {kind.name}")


def rows(only=(), path=ROWS):
    return [row for row in all_rows(path) if row.matches(only)]


@cache
def all_rows(path):
    known = kinds()
    found = []
    for where, (version, kind, ships, places) in table(path, 4):
        if not re.fullmatch(r"3\.\d+t?", version):
            sys.exit(f"error: {where}: {version!r} is not X.Y or X.Yt")
        if kind not in known:
            sys.exit(f"error: {where}: {kind!r} is none of tools/kinds' ({', '.join(known)})")
        row = Row(version, known[kind], frozenset(ships.split(",")), parse_places(places, where))
        check_row(row, where)
        if any(str(other) == str(row) for other in found):
            sys.exit(f"error: {where}: {row} is listed twice")
        found.append(row)
    for ship in ("default", "tsan", "bench"):
        if sum(ship in row.ships for row in found) != 1:
            sys.exit(f"error: {path.name}: one row ships {ship}")
    return tuple(found)


def ships(ship, kind=None, only=()):
    if ship not in SHIPS:
        sys.exit(f"error: {ship!r} is none of {', '.join(SHIPS)}")
    return [row for row in rows(only) if ship in row.ships and kind in (None, row.kind.name)]


def the(ship):
    (row,) = ships(ship)
    return row


def tags(version):
    """cp313 and cp313 (3.13t: cp313 and cp313t)."""
    major, minor = version.removesuffix("t").split(".")
    python = f"cp{major}{minor}"
    return python, python + ("t" if version.endswith("t") else "")


def wheel_row(name):
    for row in rows():
        if "wheel" in row.ships and Path(name).match(row.wheel_glob()):
            return row
    raise ValueError(f"{Path(name).name}: the wheel of no row of tools/pythons")


def kind_of(name):
    if (kind := kinds().get(name)) is None:
        sys.exit(f"error: {name!r} is no kind of tools/kinds ({', '.join(kinds())})")
    return kind


def interpreter(version, arch, libc):
    gil = not version.endswith("t")
    fitting = [k for k in kinds().values() if (k.arch, k.libc, k.gil) == (arch, libc, gil)]
    if not fitting:
        sys.exit(f"error: tools/kinds has no kind of {arch}, {libc}, gil {'on' if gil else 'off'}")
    places = [
        ",".join(row.places)
        for row in rows()
        if row.version == version and row.kind in fitting and row.own_interpreter
    ]
    return places[0] if places else NONE, fitting[0].triplet


def listed(what, arch):
    if what == "source":
        chosen = [row for row in rows() if row.own_interpreter and row.from_source]
    else:
        chosen = [r for r in rows() if r.kind.arch == arch and r.suites and not r.from_source]
    return ", ".join(f"{row} ({','.join(row.suites)})" for row in chosen)


def make_variables(only):
    found = {}
    for ship in SHIPS:
        shipping = [row for row in rows(only) if ship in row.ships]
        found[f"any_{ship}"] = [f"{row.kind.name}/{row.version}" for row in shipping]
        for kind in kinds():
            found[f"{kind}_{ship}"] = [row.version for row in shipping if row.kind.name == kind]
    lines = [f"matrix_rows_{name} := {' '.join(words)}" for name, words in found.items()]
    lines += [f"matrix_the_{ship} := {the(ship).version}" for ship in ("default", "tsan", "bench")]
    for kind in kinds().values():
        for field in ("triplet", "preset", "cpu", "machine"):
            lines.append(f"matrix_kind_{kind.name}_{field} := {kind.field(field)}")
    lines.append("matrix_emulated := " + " ".join(k.name for k in kinds().values() if k.emulated))
    for row in rows():
        arguments = " ".join(row.get_python())
        lines.append(f"matrix_get_python_{row.kind.name}/{row.version} := {arguments}")
    return ";".join(lines)


def main(arguments):
    only = []
    if len(arguments) >= 2 and arguments[-2] == "--only":
        only, arguments = arguments[-1].split(), arguments[:-2]
    match arguments:
        case ["versions", "any", ship]:
            print(*(f"{row.kind.name}/{row.version}" for row in ships(ship, only=only)), sep="\n")
        case ["versions", kind, ship]:
            print(*(row.version for row in ships(ship, kind_of(kind).name, only)), sep="\n")
        case ["make"]:
            print(make_variables(only))
        case ["rows"]:
            for row in rows(only):
                print(row, ",".join(sorted(row.ships)), ",".join(row.places))
        case ["the", ("default" | "tsan" | "bench") as ship]:
            print(the(ship))
        case ["interpreter", version, arch, libc]:
            print(*interpreter(version, arch, libc))
        case ["listed", ("source" | "suite") as what, arch]:
            print(listed(what, arch))
        case _:
            sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
