"""The module takes no static TLS, so it imports even where the process has none left."""

import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import quorvanix

# A library whose thread-local block must be placed in the static TLS reserve when it is loaded
# with dlopen: the initial-exec model fixes its offset from the thread pointer at link time.
STATIC_TLS_LIBRARY = """
__attribute__((tls_model("initial-exec"))) __thread char block[SIZE];
char* block_address(void) { return block; }
"""
# The loader's words when it refuses one. glibc places such blocks in a reserve until that runs
# out; musl keeps none for libraries loaded later and refuses the first copy of each.
REFUSAL = (
    "initial-exec TLS resolves to dynamic definition"
    if (sysconfig.get_config_var("SOABI") or "").endswith("-musl")
    else "static TLS"
)
# Blocks of decreasing size, so that not even one byte of the reserve is left at the end.
BLOCK_SIZES = {256: 64, 16: 17, 1: 17}

LOAD_UNTIL_EXHAUSTED = """
import ctypes
import sys
from datetime import timedelta

# Arguments: the libraries the module needs, then groups of copies of one library, "--" after each
# group. The module's own needs come first: what is measured is the module, not a sanitizer runtime
# it is linked with under `make check`. Copies of a group are loaded until the loader refuses one.
needed, *groups = " ".join(sys.argv[1:]).split(" -- ")
for name in needed.split():
    ctypes.CDLL(name)
for group in filter(None, groups):
    for path in group.split():
        try:
            ctypes.CDLL(path)
        except OSError as error:
            print("refused:", error)
            break
    else:
        print("never refused")

from quorvanix import Semaphore

print("delay:", Semaphore(1, timedelta(seconds=1)).calc_delay())
"""


@pytest.fixture
def readelf(tool):
    program = tool("readelf")

    def read(*options):
        return subprocess.run(
            [program, "-W", *options, quorvanix.__file__],
            check=True,
            capture_output=True,
            text=True,
        ).stdout

    return read


def test_module_image_asks_for_no_static_tls(readelf):
    assert "STATIC_TLS" not in readelf("--dynamic")
    # TPOFF (x86-64) and TPREL (AArch64) are the offsets from the thread pointer that initial-exec
    # code is relocated with.
    relocations = readelf("--relocs")
    assert [line for line in relocations.splitlines() if "TPOFF" in line or "TPREL" in line] == []


def test_imports_after_the_static_tls_reserve_is_used_up(readelf, build_shared_library, tmp_path):
    arguments = re.findall(r"\(NEEDED\).*\[(.+)\]", readelf("--dynamic")) + ["--"]
    for size, count in BLOCK_SIZES.items():
        source = tmp_path / f"static_tls_{size}.c"
        source.write_text(STATIC_TLS_LIBRARY.replace("SIZE", str(size)))
        # Each copy is a library of its own to the loader, with a block of its own to place.
        copies = [tmp_path / f"static_tls_{size}_{i}.so" for i in range(count)]
        build_shared_library(source, copies[0])
        for copy in copies[1:]:
            shutil.copyfile(copies[0], copy)
        arguments += [*map(str, copies), "--"]
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(LOAD_UNTIL_EXHAUSTED), *arguments],
        capture_output=True,
        text=True,
        timeout=120,
    )
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stderr
    # The loader refused a block of every size before the module was imported.
    assert len(lines) == len(BLOCK_SIZES) + 1, lines
    assert all(line.startswith("refused:") and REFUSAL in line for line in lines[:-1]), lines
    assert lines[-1] == "delay: 0.0"
