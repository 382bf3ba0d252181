import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import netlab  # noqa: E402


def pytest_collection_modifyitems(config, items):
    if netlab.have_root():
        return
    skip = pytest.mark.skip(reason="needs root with ip and nsenter")
    for item in items:
        item.add_marker(skip)


@pytest.fixture
def lab():
    with netlab.Lab() as l:
        yield l


@pytest.fixture(scope="session")
def build_dir():
    d = os.environ.get("VORNA_BUILD")
    if not d:
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        d = os.path.join(root, "build", "asan")
    return d
