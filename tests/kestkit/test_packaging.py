"""What the installed distribution holds, and kestkit on the oldest Python it supports."""

from __future__ import annotations

import glob
import importlib.metadata
import os
import shutil
import subprocess

import pytest

import kest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Modules that need no SDK: they must import wherever kest does. Every other
# kestkit module either imports or says which extra to install.
SDK_FREE = {"_events", "_faults", "_sink", "_turns", "guard", "store", "metrics", "replay"}


def test_the_installed_wheel_holds_the_module_kestkit_and_the_stubs():
    files = {str(f) for f in importlib.metadata.distribution("kest-regulator").files or ()}
    for name in (
        "kest.abi3.so",
        "kestkit/__init__.py",
        "kestkit/py.typed",
        "kestkit/openai.py",
        "kest-stubs/__init__.pyi",
    ):
        assert name in files, name


def pyenv_39() -> list:
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    return sorted(glob.glob(os.path.join(root, "versions", "3.9*", "bin", "python")))


SMOKE = r"""
import importlib, os, pkgutil, sys
sys.path[:0] = [MODULE_DIR, ROOT]
import kest
assert kest.__file__.endswith("kest.abi3.so"), kest.__file__
import kestkit
assert os.path.dirname(kestkit.__file__) == os.path.join(ROOT, "kestkit"), kestkit.__file__
sink = kestkit.as_sink(kest.Regulator.for_user("py39"))
sink.turn_start("Deploy the billing server")
assert sink.decide().decision.is_continue()
for info in pkgutil.iter_modules(kestkit.__path__):
    try:
        importlib.import_module("kestkit." + info.name)
    except ImportError as exc:
        if info.name in SDK_FREE or "kest-regulator[" not in str(exc):
            raise
        print("needs an extra:", info.name)
    else:
        print("imports:", info.name)
"""


@pytest.mark.parametrize("python", pyenv_39() or [None])
def test_kestkit_imports_on_python_3_9(python, tmp_path):
    if python is None:
        pytest.skip("no Python 3.9 under pyenv")
    # Only the abi3 file goes on the path: nothing else of this venv's 3.11
    # packages may leak into the 3.9 interpreter.
    module_dir = tmp_path / "module"
    module_dir.mkdir()
    shutil.copy(kest.__file__, module_dir)
    code = (
        f"MODULE_DIR = {str(module_dir)!r}; ROOT = {ROOT!r}; SDK_FREE = {sorted(SDK_FREE)!r}\n"
        + SMOKE
    )
    done = subprocess.run([python, "-I", "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "needs an extra: openai" in done.stdout
