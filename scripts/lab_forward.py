#!/usr/bin/python3
"""Makes each lab member's web page reachable from the host itself: member i's page (lab address,
port 17890, inside the member's network namespace) answers on http://127.0.0.1:(17890+i)/.

Started by scripts/run.sh beside the lab; it reads the lab's state file, forwards TCP connections
into each member's namespace, and ends when the lab process (--parent) ends.

    lab_forward.py --parent PID [--workdir DIR] [--base-port 17890]
"""

import argparse
import ctypes
import json
import os
import select
import socket
import sys
import threading
import time

CLONE_NEWNET = 0x40000000
MAX_CONNS = 64          # per member; more wait in the listen queue
IDLE_TIMEOUT = 120.0    # a connection with no bytes either way for this long is closed
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


def _socket_in(ns_path):
    """A TCP socket created inside the namespace at ns_path; the calling thread returns to its
    own namespace before this returns (a socket keeps the namespace it was made in)."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(ns_path, os.O_RDONLY)
    try:
        _setns(target)
        try:
            return socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        finally:
            _setns(own)
    finally:
        os.close(target)
        os.close(own)


def _pump(a, b):
    socks = [a, b]
    a.settimeout(IDLE_TIMEOUT)
    b.settimeout(IDLE_TIMEOUT)
    try:
        while True:
            r, _, _ = select.select(socks, [], [], IDLE_TIMEOUT)
            if not r:
                return
            for s in r:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return
    finally:
        a.close()
        b.close()


class Forwarder:
    def __init__(self, name, ns, target, listen):
        self.name, self.ns_path, self.target, self.listen = name, f"/var/run/netns/{ns}", target, listen
        self.slots = threading.BoundedSemaphore(MAX_CONNS)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(listen)
        self.sock.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.slots.acquire()
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            up = _socket_in(self.ns_path)
            up.settimeout(5)
            try:
                up.connect(self.target)
            except OSError:
                up.close()
                c.close()
                return
            _pump(c, up)
        except OSError:
            c.close()
        finally:
            self.slots.release()


def _joined(member):
    path = os.path.join(member.get("env", {}).get("VORNA_CONFIG_DIR", ""), "runtime.json")
    try:
        with open(path) as f:
            return json.load(f).get("connected") is True
    except (OSError, ValueError):
        return False


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--parent", type=int, required=True)
    ap.add_argument("--workdir", default="/tmp/vorna-lab")
    ap.add_argument("--base-port", type=int, default=17890)
    ap.add_argument("--host", default="127.0.0.1")
    args, _ = ap.parse_known_args(argv)
    state_path = os.path.join(args.workdir, "lab.json")

    # The lab writes its state once its members have started; wait for this lab's own.
    members = None
    while members is None:
        if not _alive(args.parent):
            return 0
        try:
            with open(state_path) as f:
                state = json.load(f)
            if state.get("pid") == args.parent and state.get("members"):
                members = state["members"]
        except (OSError, ValueError):
            pass
        time.sleep(0.5)

    lines = []
    for name, m in sorted(members.items(), key=lambda kv: int(kv[0].rsplit("-", 1)[-1])):
        index = int(name.rsplit("-", 1)[-1])
        port = args.base_port + index
        web_port = int(m["web"].rstrip("/").rsplit(":", 1)[-1])
        try:
            Forwarder(name, m["ns"], (m["ip"], web_port), (args.host, port))
        except OSError as e:
            lines.append(f"[forward] {name}: cannot listen on {args.host}:{port}: {e}")
            continue
        lines.append(f"[forward] {name} web page from this host: http://{args.host}:{port}/"
                     f"  (forwarded to {m['ip']}:{web_port} in its namespace)")
    # The banner comes once every member has joined (bounded), so it follows the lab's own
    # instructions instead of getting lost above them.
    deadline = time.time() + 90
    while time.time() < deadline and _alive(args.parent) and not all(
            _joined(m) for m in members.values()):
        time.sleep(0.5)
    time.sleep(1)
    print("\n".join(lines), flush=True)
    while _alive(args.parent):
        time.sleep(1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
