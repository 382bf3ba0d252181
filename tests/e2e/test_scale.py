"""Many members on one lab member: a diff that brings a thousand online members whose endpoints
never answer, on wireguard-go. The device must stay readable and the weld must finish, with the
centre still reached through the tunnel.

The silent endpoints sit on the lab's own segment (nobody answers ARP for them), which is where a
blocked send hurts most: every datagram to them waits in the kernel for a neighbour that never
comes, holding room in wireguard-go's one UDP socket.
"""

import base64
import os
import secrets
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402
from conftest import joined_lab  # noqa: E402
from test_join import IFACE, log_text, peer, push, wait_until  # noqa: E402

SILENT = 1000
WELD_FAILED = "名单焊接失败"


@pytest.fixture(scope="module")
def lab1(build_dir):
    with joined_lab(build_dir, members=1) as lab:
        yield lab


def fake_key():
    return base64.b64encode(secrets.token_bytes(32)).decode()


def silent_peers(n):
    # Addresses of the lab segment that no host holds, several ports each; overlay addresses
    # outside the members' range.
    return [peer(fake_key(), f"10.9.{100 + i // 250}.{1 + i % 250}",
                 f"{vlab.LAN_PREFIX}.{100 + i % 100}:{40000 + i // 100}") for i in range(n)]


def device_peers(member, timeout=10):
    """The keys `wg show` lists, or None when the device does not answer in time."""
    try:
        p = member.host.run(["wg", "show", IFACE, "peers"], check=False, timeout=timeout)
    except Exception:  # the tool's own time-out: the device did not answer
        return None
    return set(p.stdout.split()) if p.returncode == 0 else None


def test_a_thousand_silent_members_weld_and_the_device_keeps_answering(lab1):
    m = lab1.members[0]
    log_start = len(log_text(m))
    push(lab1, m, {"version": 1, "event": "snap", "seq": 5000, "peers": [],
                   "derp_fingerprint": "", "qos_fingerprint": ""})
    silent = silent_peers(SILENT)
    keys = {p["public_key"] for p in silent}
    push(lab1, m, {"version": 1, "event": "diff", "seq": 5001, "base": 5000, "add": silent})

    def all_on_device():
        on = device_peers(m)
        return on is not None and keys <= on

    assert wait_until(all_on_device, 60, step=1.0), log_text(m)[log_start:][-3000:]
    # Reads stay answered while the silent members are being greeted, again and again.
    for _ in range(3):
        assert device_peers(m) is not None
        time.sleep(2)
    assert m.ping(vlab.GATEWAY_IP, tries=5)

    push(lab1, m, {"version": 1, "event": "diff", "seq": 5002, "base": 5001,
                   "delete": sorted(keys)})

    def all_gone():
        on = device_peers(m)
        return on is not None and not (keys & on)

    assert wait_until(all_gone, 60, step=1.0), log_text(m)[log_start:][-3000:]
    assert WELD_FAILED not in log_text(m)[log_start:]
    assert m.ping(vlab.GATEWAY_IP, tries=5)
