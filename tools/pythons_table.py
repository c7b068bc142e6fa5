#!/usr/bin/env python3
"""The texts that name interpreters and platforms, made from tools/pythons and tools/kinds: the
table of docs/platforms.md and the README's sentence on where a wheel installs.

  tools/pythons_table.py                  prints each text
  tools/pythons_table.py --check DOC...   exits 1, showing the difference, when a DOC's text
                                          between its markers is not the one made (`make lint`)
  tools/pythons_table.py --write DOC...   puts the texts made into each DOC between its markers
"""

import argparse
import difflib
import re
import sys
from pathlib import Path

import matrix

NONE = "none"


def begin(name):
    return f"<!-- {name}: made by tools/pythons_table.py from tools/pythons and tools/kinds -->"


def end(name):
    return f"<!-- end of {name} -->"


def either(names, last="or"):
    """The names joined as `a`, `a or b`, `a, b or c`."""
    return f" {last} ".join([", ".join(names[:-1]), names[-1]] if len(names) > 1 else names)


def platform(kind):
    """Linux x86-64 glibc, Linux aarch64 glibc (under QEMU), ..."""
    text = f"Linux {kind.machine.replace('_', '-')} {kind.libc}"
    if not kind.gil:
        text += ", free-threaded"
    return text + (", under QEMU" if kind.emulated else "")


def where_from(row):
    if not row.own_interpreter:
        return f"the headers of {row.base_version}'s row"
    if row.from_source:
        suites = either([f"{suite}'s" for suite in row.suites])
        return f"built from CPython's source (Debian {suites})"
    places = ["pyenv" if place == "pyenv" else f"Debian {place}" for place in row.places]
    return ", else ".join(places)


def tested(row):
    """What each of the row's ships runs, as the make targets that run it."""
    kind = row.kind
    typing = ", typing" if row.typed else ""
    sdist = ", and the sdist" if "default" in row.ships else ""
    suite = "`make test-all`: suite" if kind.gil else "`make test-free-threaded`: suite, GIL off"
    texts = {
        "default": "`make test`, `make check`, `make test-clang`",
        "suite": suite,
        "headers": "`make check-headers`" + ("" if kind.gil else ", as free-threaded"),
        "wheel": f"`make dist-check`: wheel: suite{typing}{sdist}",
        "cpp": "`make test-cpp-emulated`",
        "tsan": "`make test-tsan`",
        "bench": "`make bench-threads`",
    }
    return "; ".join(text for ship, text in texts.items() if ship in row.ships)


def table(rows):
    header = ["CPython", "platform (kind)", "wheel", "tested here by", "interpreter"]
    lines = [header, ["---"] * len(header)]
    for row in rows:
        python, abi = matrix.tags(row.version)
        wheel = f"{abi} {row.kind.wheel}" if "wheel" in row.ships else NONE
        kind = f"{platform(row.kind)} (`{row.kind.name}`)"
        lines.append([row.version, kind, wheel, tested(row), where_from(row)])
    return ["| " + " | ".join(cells) + " |" for cells in lines]


def wheels_sentence(rows):
    """The README's sentence on the wheels: a clause per kind that makes any, in kinds' order."""
    clauses = []
    for kind in matrix.kinds().values():
        versions = [
            row.version for row in rows if row.kind.name == kind.name and "wheel" in row.ships
        ]
        if not versions:
            continue
        family, major, minor = kind.wheel.split("_")[:3]
        libc = f"{kind.libc} {major}.{minor} or newer ({family}_{major}_{minor})"
        where = f"{kind.machine.replace('_', '-')} Linux with {libc}"
        clauses.append(f"on {where} for CPython {either(versions, 'and')}")
    return [f"A wheel installs with no compiler: {'; '.join(clauses)}."]


TEXTS = {"pythons table": table, "wheels sentence": wheels_sentence}


def made(doc, rows):
    """The texts of `doc` as tools/pythons and tools/kinds make them: (whole text, names found)."""
    text = doc.read_text(encoding="utf-8")
    found = []
    for name, make in TEXTS.items():
        pattern = re.compile(re.escape(begin(name)) + r"\n(.*?)" + re.escape(end(name)), re.S)
        if pattern.search(text):
            found.append(name)
            replacement = "\n".join([begin(name), *make(rows), end(name)])
            text = pattern.sub(lambda _, replacement=replacement: replacement, text)
    if not found:
        sys.exit(f"error: {doc}: no text between markers such as {begin('pythons table')!r}")
    return text, found


def main():
    parser = argparse.ArgumentParser(description="The texts of tools/pythons' interpreters.")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--check", type=Path, nargs="+", metavar="DOC", help="fail when one differs")
    mode.add_argument("--write", type=Path, nargs="+", metavar="DOC", help="write them into DOC")
    arguments = parser.parse_args()
    rows = matrix.rows()
    if arguments.check:
        status = 0
        for doc in arguments.check:
            text, found = made(doc, rows)
            current = doc.read_text(encoding="utf-8")
            if text != current:
                sys.stdout.writelines(
                    line + "\n"
                    for line in difflib.unified_diff(
                        current.splitlines(), text.splitlines(), f"{doc}", "made", lineterm=""
                    )
                )
                print(
                    f"error: {doc}: its {', '.join(found)} not what tools/pythons makes;"
                    f" tools/pythons_table.py --write {doc} makes it so",
                    file=sys.stderr,
                )
                status = 1
            else:
                print(f"{doc}: {', '.join(found)} as tools/pythons makes it")
        sys.exit(status)
    elif arguments.write:
        for doc in arguments.write:
            text, _ = made(doc, rows)
            doc.write_text(text, encoding="utf-8")
    else:
        for name, make in TEXTS.items():
            print(f"{name}:", *make(rows), sep="\n")


if __name__ == "__main__":
    main()
