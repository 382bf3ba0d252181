import contextlib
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


@contextlib.contextmanager
def joined_lab(build_dir, members=2, join_timeout=90, **lab_args):
    """A VornaLab whose members have all joined; skips when the daemon is not built. `lab_args`
    go to VornaLab (backend="kernel" runs the members on kernel WireGuard)."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    sys.path.insert(0, os.path.join(root, "testbed", "lab"))
    import lab as vlab

    binary = os.path.join(build_dir, vlab.DAEMON)
    if not os.access(binary, os.X_OK):
        pytest.skip(f"{binary} is not built")
    with vlab.VornaLab(build_dir, members=members, **lab_args) as lab:
        result = lab.wait_joined(join_timeout)
        if not all(r["joined"] for r in result.values()):
            text = "\n".join(f"{n}: {r['state']} ip={r['assigned_ip']}\n  " +
                             "\n  ".join(r["last_lines"]) for n, r in result.items())
            pytest.fail(f"members did not join:\n{text}")
        yield lab


@pytest.fixture(scope="module")
def lab2(build_dir):
    """Two joined members, shared by the tests of one module."""
    with joined_lab(build_dir) as lab:
        yield lab
