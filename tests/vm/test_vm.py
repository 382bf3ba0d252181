"""One guest per suite: the kernel back-end on a real kernel WireGuard (minimal init), and the
service, package and self-update under systemd as PID 1."""

from vmtest import guest_pytest, prepare_packages


def test_kernel_suite(vm_ready, build_dir):
    # -s: the suite prints its figures ("[kernel] ..." lines); --durations: where the time goes.
    guest_pytest("kernel", build_dir, mode="minimal", args=("-s", "--durations=8"))


def test_systemd_suite(vm_ready, build_dir):
    vm_dir = prepare_packages(build_dir)
    guest_pytest("systemd", build_dir, mode="systemd", env={"VORNA_VM_DIR": vm_dir},
                 args=("-v", "-s"))
