"""The README's snippets run as written, and the docs' Python blocks parse."""

from __future__ import annotations

import glob
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BLOCK = re.compile(r"```python\n(.*?)```", re.S)


def blocks(path: str) -> list:
    with open(path, encoding="utf-8") as f:
        return BLOCK.findall(f.read())


@pytest.mark.parametrize("n", range(len(blocks(os.path.join(ROOT, "README.md")))))
def test_readme_snippet_runs_as_written(n, tmp_path):
    code = blocks(os.path.join(ROOT, "README.md"))[n]
    script = tmp_path / f"readme_{n}.py"
    script.write_text(code)
    done = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=60, cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip()


@pytest.mark.parametrize(
    "path", sorted(glob.glob(os.path.join(ROOT, "docs", "*.md"))), ids=os.path.basename
)
def test_docs_python_blocks_parse(path):
    for n, code in enumerate(blocks(path)):
        compile(code, f"{os.path.basename(path)} block {n}", "exec")
