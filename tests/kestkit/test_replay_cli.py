"""python -m kestkit.replay: where the pictures go, and what it says when they cannot."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest
from replay_support import record_session

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run_cli(*args):
    path = [ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    return subprocess.run(
        [sys.executable, "-m", "kestkit.replay", *map(str, args)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )


@pytest.fixture(scope="module")
def log(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "session.jsonl"
    record_session(str(path), 12)
    return path


UNWRITABLE = [
    # (case, path under the test's directory or absolute, what the line says)
    ("no such directory", "missing/out", "no directory"),
    ("a directory", ".", "Is a directory"),
    ("under a file", "file.txt/out", "is not a directory"),
    ("a full device", "/dev/full", "No space left on device"),
]


@pytest.mark.parametrize("flag", ["--plot", "--html"])
@pytest.mark.parametrize("case, where, says", UNWRITABLE, ids=[c[0] for c in UNWRITABLE])
def test_an_unwritable_output_is_one_line_and_exit_2(tmp_path, log, flag, case, where, says):
    if flag == "--plot":
        pytest.importorskip("matplotlib")
    if where.startswith("/") and not os.path.exists(where):
        pytest.skip(f"{where} is not on this machine")
    (tmp_path / "file.txt").write_text("not a directory\n")
    target = where if where.startswith("/") else os.path.normpath(tmp_path / where)
    done = run_cli(log, flag, target)
    assert done.returncode == 2, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith(f"replay: cannot write {target}: ") and says in lines[0]


def test_both_pictures_are_written_in_one_run(tmp_path, log):
    pytest.importorskip("matplotlib")
    png, page = tmp_path / "timeline.png", tmp_path / "timeline.html"
    done = run_cli(log, "--plot", png, "--html", page)
    assert done.returncode == 0 and done.stderr == ""
    assert f"timeline written to {png}" in done.stdout
    assert f"timeline page written to {page}" in done.stdout
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    text = page.read_text(encoding="utf-8")
    assert text.startswith("<!DOCTYPE html>") and "kest replay: session.jsonl" in text
    # The log holds no tokens: the table says what it cannot give, once.
    assert done.stdout.count("conf and cover are '-'") == 1
