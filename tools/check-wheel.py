#!/usr/bin/env python3
"""Checks that a built kest-regulator wheel holds what users import.

Usage: tools/check-wheel.py path/to/kest_regulator-*.whl
"""

import sys
import zipfile

REQUIRED = [
    "kest.abi3.so",
    "kestkit/__init__.py",
    "kestkit/py.typed",
    "kestkit/openai.py",
    "kest-stubs/__init__.pyi",
]


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    path = sys.argv[1]
    with zipfile.ZipFile(path) as wheel:
        names = set(wheel.namelist())
        metadata = next((n for n in names if n.endswith(".dist-info/METADATA")), None)
        text = wheel.read(metadata).decode() if metadata else ""
        marker = "kest-stubs/py.typed"
        partial = marker in names and "partial" in wheel.read(marker).decode()
    missing = [name for name in REQUIRED if name not in names]
    # The stubs are complete: a "partial" marker would make type checkers
    # look for the rest elsewhere.
    if partial:
        missing.append("kest-stubs without a partial py.typed")
    for extra in ("openai", "otel", "langchain", "agents"):
        if f"Provides-Extra: {extra}" not in text:
            missing.append(f"the [{extra}] extra in METADATA")
    if missing:
        print(f"check-wheel: {path} lacks: {', '.join(missing)}", file=sys.stderr)
        return 1
    print(
        f"check-wheel: {path}: {len(names)} files, kest.abi3.so, kestkit/ and kest-stubs/ present"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
