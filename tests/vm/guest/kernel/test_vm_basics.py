import os
import subprocess


def test_the_guest_has_kernel_wireguard():
    subprocess.run(["modprobe", "wireguard"], check=True)
    assert os.path.isdir("/sys/module/wireguard")
    subprocess.run(["ip", "link", "add", "wgprobe", "type", "wireguard"], check=True)
    subprocess.run(["ip", "link", "del", "wgprobe"], check=True)
