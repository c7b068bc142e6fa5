#!/usr/bin/env python3
"""Checks that src/ is laid out in layers and that every include in it points down.

Each folder of src/ is one library of the CMake files: every source file of a library lies in one
folder, and every source file of src/ is in a library. A unit (a header and its source file, or a
header alone) belongs to its folder's library, and includes only units of its own folder or of the
folders of libraries that its library links, directly or not. Taken as units, the includes form no
cycle. Prints each fault and exits 1; with --layers, prints the units bottom up, each on the level
its includes put it, with its library."""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
CMAKE_FILES = [ROOT / "CMakeLists.txt", *sorted((ROOT / "cmake").glob("*.cmake"))]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def unit_of(path):
    return path.relative_to(SRC).with_suffix("").as_posix()


def include_graph():
    graph = {}
    for path in sorted(SRC.rglob("*.[ch]pp")):
        unit = unit_of(path)
        edges = graph.setdefault(unit, set())
        for name in INCLUDE.findall(path.read_text()):
            if (SRC / name).exists():
                edges.add(unit_of(SRC / name))
        edges.discard(unit)
    return graph


def libraries():
    """Each library's units, and the libraries each one links."""
    text = "\n".join(path.read_text() for path in CMAKE_FILES)
    units, links = {}, {}
    for name, body in re.findall(r"add_library\((\w+)([^)]*)\)", text):
        units[name] = {unit_of(ROOT / source) for source in re.findall(r"src/\S+\.cpp", body)}
    for name, body in re.findall(r"target_link_libraries\((\w+)([^)]*)\)", text):
        links.setdefault(name, set()).update(word for word in body.split() if word in units)
    return units, links


def reachable(graph, start):
    seen, todo = set(), [start]
    while todo:
        for target in graph.get(todo.pop(), ()):
            if target not in seen:
                seen.add(target)
                todo.append(target)
    return seen


def main():
    graph = include_graph()
    faults = []

    for unit in sorted(graph):
        for other in sorted(graph[unit]):
            if other > unit and unit in reachable(graph, other):
                faults.append(f"include loop: {unit} and {other} reach each other")

    units, links = libraries()
    folder_of = {}
    for name, members in units.items():
        folders = {unit.split("/", 1)[0] for unit in members}
        if len(folders) > 1:
            faults.append(f"library {name} has sources in several folders: {sorted(folders)}")
        for folder in folders:
            if folder_of.setdefault(folder, name) != name:
                faults.append(f"folder {folder} holds sources of {folder_of[folder]} and {name}")
    for path in sorted(SRC.rglob("*.cpp")):
        if not any(unit_of(path) in members for members in units.values()):
            faults.append(f"{unit_of(path)} is in no library")

    below = {name: reachable(links, name) for name in units}
    library_of = {unit: folder_of.get(unit.split("/", 1)[0]) for unit in graph}
    for unit in sorted(graph):
        own = library_of[unit]
        if own is None:
            faults.append(f"{unit} lies in a folder that is no library's")
            continue
        for other in sorted(graph[unit]):
            target = library_of[other]
            if target is not None and target != own and target not in below[own]:
                faults.append(
                    f"include does not point down: {unit} ({own}) includes {other} ({target})"
                )

    if "--layers" in sys.argv[1:] and not faults:
        level = {}

        def level_of(unit):
            if unit not in level:
                level[unit] = 1 + max((level_of(other) for other in graph[unit]), default=-1)
            return level[unit]

        for unit in sorted(graph, key=lambda unit: (level_of(unit), unit)):
            print(f"{level_of(unit)}  {unit}  [{library_of[unit]}]")

    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
