"""One guest per suite: the kernel back-end on a real kernel WireGuard (minimal init), and the
service, package and self-update under systemd as PID 1."""

from vmtest import guest_pytest


def test_kernel_suite(vm_ready, build_dir):
    # -s: the suite prints its figures ("[kernel] ..." lines); --durations: where the time goes.
    guest_pytest("kernel", build_dir, mode="minimal", args=("-s", "--durations=8"))


def test_systemd_suite(vm_ready, build_dir):
    guest_pytest("systemd", build_dir, mode="systemd")
