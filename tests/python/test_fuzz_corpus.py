"""The binding-layer fuzz target (fuzz/python/binding_fuzz.py) over its
committed corpus: every input that once reached new code in the module is
run again, with the same predictions of each call's outcome."""

import pathlib
import sys

import pytest

pytest.importorskip("atheris")  # the target reads its input through atheris

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "fuzz" / "python"))
import binding_fuzz  # noqa: E402

CORPUS = sorted((ROOT / "fuzz" / "corpus" / "binding").iterdir())


def test_binding_corpus_replays():
    assert CORPUS
    for path in CORPUS:
        binding_fuzz.TestOneInput(path.read_bytes())
