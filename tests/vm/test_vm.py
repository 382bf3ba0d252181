"""One guest per suite: the kernel back-end on a real kernel WireGuard (minimal init), and the
service, package and self-update under systemd as PID 1."""

from vmtest import guest_pytest


def test_kernel_suite(vm_ready, build_dir):
    guest_pytest("kernel", build_dir, mode="minimal")


def test_systemd_suite(vm_ready, build_dir):
    guest_pytest("systemd", build_dir, mode="systemd")
