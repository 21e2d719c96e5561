"""Fixtures shared by the tests of the installed `kest` module, and the
Hypothesis profiles of the property tests."""

import os

import pytest
from hypothesis import HealthCheck, settings
from support import CLASSES

import kest
from kest import Regulator


@pytest.fixture
def regulator():
    return Regulator.for_user("alice")


@pytest.fixture(params=CLASSES)
def class_object(request):
    return getattr(kest, request.param)


# "ci" (the default) is small and derandomized: the same examples on every
# run, so a test run stays quick and never flaky. "dev" searches further:
# HYPOTHESIS_PROFILE=dev make test-python.
settings.register_profile(
    "ci",
    max_examples=150,
    derandomize=True,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.register_profile("dev", max_examples=1000, deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))

# make test-sanitize loads an instrumented build of the module in place of
# the installed one; make sure that is the one under test.
_expected_dir = os.environ.get("KEST_EXPECT_MODULE_DIR")
if _expected_dir and os.path.dirname(os.path.abspath(kest.__file__)) != os.path.abspath(
    _expected_dir
):
    raise RuntimeError(f"kest was loaded from {kest.__file__}, not from {_expected_dir}")
