#!/usr/bin/env python3
"""tools/pip_tree.py DIR: pip for a CPython that has none of its own and cannot make one (Debian's,
as tools/get-python assembles them, have no ensurepip). Run by a Python that has pip, it downloads
pip's current wheel into DIR and unpacks the wheel's `pip` package into DIR/tree, whose path it
prints. The other interpreter runs pip from there, `PYTHONPATH=DIR/tree PYTHON -m pip ...`: to
install DIR/pip-*.whl into its venv (tools/make-venv), or a wheel into a venv that keeps no pip
(tools/aarch64/install-and-check).

The tree holds the package alone, not its .dist-info: with pip's metadata on the path, pip would
take itself for installed and leave the venv without it.
"""

import argparse
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path


def main():
    parser = argparse.ArgumentParser(description="Unpacks pip's wheel for a pip-less CPython.")
    parser.add_argument("dir", type=Path, metavar="DIR")
    directory = parser.parse_args().dir
    directory.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        [sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check"]
        + ["--no-deps", "--only-binary", ":all:", "-d", directory, "pip"],
        check=True,
    )
    (wheel,) = directory.glob("pip-*.whl")
    tree = directory / "tree"
    shutil.rmtree(tree, ignore_errors=True)
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(tree, [name for name in archive.namelist() if name.startswith("pip/")])
    print(tree)


if __name__ == "__main__":
    main()
