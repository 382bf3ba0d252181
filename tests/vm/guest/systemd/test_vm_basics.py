import os


def test_systemd_is_pid_1():
    assert os.readlink("/proc/1/exe").endswith("/systemd")
    assert os.path.isdir("/run/systemd/system")
