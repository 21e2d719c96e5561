"""Fixtures shared by the tests of the installed `kest` module."""

import pytest

import kest
from kest import Regulator
from support import CLASSES


@pytest.fixture
def regulator():
    return Regulator.for_user("alice")


@pytest.fixture(params=CLASSES)
def class_object(request):
    return getattr(kest, request.param)
