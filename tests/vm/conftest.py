"""Tests that boot the lab VM (testbed/vm/vm.py): each host-side test boots one guest and runs a
suite of guest-side tests (tests/vm/guest/) inside it on a real kernel WireGuard or under systemd
as PID 1. The guest-side suites are collected only inside a guest (VORNA_IN_VM=1)."""

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "vm"))

import vm  # noqa: E402

collect_ignore = [] if os.environ.get("VORNA_IN_VM") == "1" else ["guest"]


@pytest.fixture(scope="session")
def build_dir():
    d = os.environ.get("VORNA_BUILD") or os.path.join(ROOT, "build", "asan")
    return os.path.abspath(d)


@pytest.fixture(scope="session")
def vm_ready():
    reason = vm.why_not()
    if reason:
        pytest.skip(reason)
