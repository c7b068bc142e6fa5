#!/usr/bin/env python3
"""Checks the sdist and the wheels (one per row) in a directory (default dist/): each wheel holds
the extension, the stub-only package and the companions, and nothing else, with complete metadata;
the sdist holds what a build needs and no local environment or build output. Exits 1 naming each
fault.
"""

import re
import sys
import tarfile
import zipfile
from email.parser import Parser
from pathlib import Path

import matrix

ROOT = Path(__file__).resolve().parent.parent
STUB = "quorvanix-stubs/__init__.pyi"
COMPANION = [
    "quorvanix_pacing/__init__.py",
    "quorvanix_pacing/__main__.py",
    "quorvanix_pacing/lateness.py",
    "quorvanix_pacing/py.typed",
    "quorvanix_redis/__init__.py",
    "quorvanix_redis/py.typed",
    "quorvanix_redis/rate_window.lua",
]
SDIST_NEEDS = [
    "pyproject.toml",
    "CMakeLists.txt",
    "cmake/module.cmake",
    "cmake/module.map",
    "README.md",
    "stubs/" + STUB,
    *("python/" + name for name in COMPANION),
]
SDIST_REFUSES = re.compile(r"^(\.venvs|build|dist|\.git)/")
METADATA_FIELDS = ["Name", "Version", "Summary", "License", "Requires-Python"]


def declared_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(quorvanix VERSION ([0-9][0-9A-Za-z.+-]*)", text).group(1)


def check_wheel(path, faults):
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        (metadata_name,) = [n for n in names if n.endswith(".dist-info/METADATA")]
        metadata = Parser().parsestr(wheel.read(metadata_name).decode("utf-8"))
    # auditwheel writes directory entries too; a grafted library would still show as a file.
    payload = [n for n in names if ".dist-info/" not in n and not n.endswith("/")]
    extensions = [n for n in payload if re.fullmatch(r"quorvanix\.cpython-[^/]+\.so", n)]
    if len(extensions) != 1:
        faults.append(f"{path.name}: expected one top-level extension module, found {extensions}")
    for needed in [STUB, *COMPANION]:
        if needed not in payload:
            faults.append(f"{path.name}: {needed} is missing")
    if extra := sorted(set(payload) - set(extensions) - {STUB, *COMPANION}):
        faults.append(f"{path.name}: unexpected files {extra}")

    for field in METADATA_FIELDS:
        if not metadata.get(field):
            faults.append(f"{path.name}: metadata has no {field}")
    if metadata.get("Version") != declared_version():
        faults.append(f"{path.name}: version {metadata.get('Version')} is not {declared_version()}")
    if metadata.get("Description-Content-Type") != "text/markdown":
        faults.append(f"{path.name}: the long description is not marked as Markdown")
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    if metadata.get_payload().strip() != readme.strip():
        faults.append(f"{path.name}: the long description is not README.md")
    classifiers = metadata.get_all("Classifier") or []
    # The classifier rule: every CPython version of tools/pythons is named, so a new row needs its
    # classifier in pyproject.toml.
    versions = dict.fromkeys(f"Python :: {row.base_version}" for row in matrix.rows())
    for wanted in ["Typing :: Typed", *(f"Programming Language :: {v}" for v in versions)]:
        if wanted not in classifiers:
            faults.append(f"{path.name}: classifier {wanted!r} is missing")
    print(f"{path.name}: {len(payload)} files, metadata {metadata['Name']} {metadata['Version']}")


def check_sdist(path, faults):
    with tarfile.open(path) as sdist:
        names = [name.split("/", 1)[1] for name in sdist.getnames() if "/" in name]
    for needed in SDIST_NEEDS:
        if needed not in names:
            faults.append(f"{path.name}: {needed} is missing")
    if refused := sorted({n.split("/", 1)[0] for n in names if SDIST_REFUSES.match(n)}):
        faults.append(f"{path.name}: holds local directories {refused}")
    print(f"{path.name}: {len(names)} entries")


def main():
    directory = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "dist")
    wheels = sorted(directory.glob("quorvanix-*.whl"))
    sdists = sorted(directory.glob("quorvanix-*.tar.gz"))
    faults = []
    if not wheels or len(sdists) != 1:
        faults.append(f"{directory}: expected wheels and one sdist, found {wheels + sdists}")
    # manylinux and musllinux, x86_64 and aarch64 wheels of one version are each a row's.
    rows = []
    for wheel in wheels:
        try:
            rows.append(str(matrix.wheel_row(wheel.name)))
        except ValueError as error:
            faults.append(str(error))
    if len(set(rows)) != len(rows):
        faults.append(f"{directory}: more than one wheel for an interpreter: {wheels}")
    for wheel in wheels:
        check_wheel(wheel, faults)
    for sdist in sdists:
        check_sdist(sdist, faults)
    for fault in faults:
        print(f"error: {fault}", file=sys.stderr)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
