"""Runs a Python script under valgrind's memcheck against the module in a build directory, and
fails on any invalid access or definite leak whose stack passes through the module.

    python tools/check/memcheck.py BUILD_DIR SCRIPT [ARG...]

Errors whose stacks never touch the module belong to the interpreter; they are listed, and do not
fail the run. The XML log is kept beside the module as memcheck.xml.
"""

import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from collections import Counter
from pathlib import Path

# Every kind that memcheck reports for a bad access or a lost block; uninitialised reads count as
# invalid reads here.
FAILING_KINDS = set(
    "InvalidRead InvalidWrite InvalidFree MismatchedFree InvalidJump InvalidMemPool Overlap"
    " FishyValue UninitCondition UninitValue SyscallParam ClientCheck Leak_DefinitelyLost".split()
)


def ours(frame, module):
    """A frame in the module's code: its object file is the module, or its source is in src/."""
    obj = frame.findtext("obj") or ""
    directory = frame.findtext("dir") or ""
    return Path(obj).name == module.name or directory.startswith("src") or "/src/" in directory


def main():
    build, script, *arguments = sys.argv[1:]
    build = Path(build).resolve()
    modules = sorted(build.glob("quorvanix*.so"))
    if len(modules) != 1:
        sys.exit(f"error: expected one built module in {build}, found {len(modules)}")
    module = modules[0]
    log = build / "memcheck.xml"
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(build)] + ([environment["PYTHONPATH"]] if environment.get("PYTHONPATH") else [])
    )
    # Every object in malloc, where memcheck watches it; pymalloc's arenas would hide an object
    # used after it was freed, and its own reads past a block's end are reported falsely.
    environment["PYTHONMALLOC"] = "malloc"
    options = "--tool=memcheck --leak-check=full --show-leak-kinds=definite"
    options += " --errors-for-leak-kinds=definite --num-callers=40 --xml=yes"
    command = ["valgrind", *options.split(), f"--xml-file={log}", sys.executable, script]
    command += arguments
    done = subprocess.run(command, env=environment)
    if done.returncode != 0:
        sys.exit(f"error: {script} failed under valgrind (exit status {done.returncode})")

    errors = ElementTree.parse(log).getroot().findall("error")
    by_kind = Counter()
    in_module = []
    for error in errors:
        kind = error.findtext("kind")
        by_kind[kind] += 1
        # Every stack counts: where a block was allocated or freed, not only where it was used.
        frames = error.findall("stack/frame")
        if kind in FAILING_KINDS and any(ours(frame, module) for frame in frames):
            in_module.append(error)

    print(f"memcheck: {len(errors)} error(s) in all: {dict(by_kind) or 'none'}")
    for error in in_module:
        what = error.findtext("what") or error.findtext("xwhat/text")
        print(f"  in the module: {error.findtext('kind')}: {what}")
        for frame in error.find("stack").findall("frame")[:12]:
            place = frame.findtext("file") or frame.findtext("obj")
            print(f"    {frame.findtext('fn')} {place}:{frame.findtext('line') or ''}")
    if in_module:
        sys.exit(f"error: {len(in_module)} memcheck error(s) pass through {module.name}")
    print(f"memcheck: no invalid access and no definite leak in {module.name}")


if __name__ == "__main__":
    main()
