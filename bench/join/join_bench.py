#!/usr/bin/python3
"""How long joining takes on the lab network (root only; nothing is asserted).

Brings up testbed/lab with N members and measures, per member, from the process start (its start
time in /proc) to
  - Welded: its "已连接: sn=..." log line, written once the grant is applied,
  - the first successful ping of the overlay gateway, and
  - the first successful ping of another member's overlay address (every member pings every other
    one as soon as that one has written its address; the first answer counts),
and, in the same run, the control server's own reply time: a bare signalling member
(vorna-lab-sigprobe) from dial to its grant. Figures are printed as shares of the 400 ms STUN
window and of the server's reply time. Every member is measured twice: at its first start (it
makes its keys and waits for them to reach the disk) and after a restart (keys kept).

    bench/join/join_bench.py --build build/release [--members 3] [--probes 5]

The member figure is the one the join goal speaks of: start to first overlay ping of another
member, at most the STUN window plus 100 ms on a release build.
"""

import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402

STUN_WINDOW_S = 0.4
SIGPROBE = os.path.join("testbed", "lab", "vorna-lab-sigprobe")
LIMIT_S = 90  # every wait below is bounded by this


def boot_time():
    # /proc/stat's btime is whole seconds, up to a second early; process start times count on the
    # boot clock, so its offset from the wall clock is the exact boot time.
    return time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)


def process_start(pid):
    return boot_time() + vlab._start_ticks(pid) / os.sysconf("SC_CLK_TCK")


def welded_at(member, since=0.0):
    """Epoch time of the first "已连接" line (the grant applied, phase Welded) written at or after
    `since`, or None."""
    # The daily log file is written line by line; standard output may sit in a buffer.
    text = ""
    logdir = os.path.join(member.config_dir, "log")
    daily = sorted(os.listdir(logdir)) if os.path.isdir(logdir) else []
    for path in [member.log_path] + [os.path.join(logdir, n) for n in daily]:
        try:
            with open(path, "rb") as f:
                text += f.read().decode(errors="replace")
        except OSError:
            pass
    for line in text.splitlines():
        if "[INFO] 已连接: sn=" not in line:
            continue
        try:
            stamp = datetime.datetime.strptime(line[:26], "%Y/%m/%d %H:%M:%S.%f")
        except ValueError:
            continue
        if stamp.timestamp() >= since:  # the log writes local time, as does strptime
            return stamp.timestamp()
    return None


def answered_at(member, ip):
    """Epoch time of the first answered echo of `ip` from `member` within 2 s, or None. Echoes go
    out every 5 ms, so a request lost while the tunnel comes up costs 5 ms, not a time-out."""
    p = member.host.run(["ping", "-n", "-D", "-i", "0.005", "-c", "1", "-w", "2", ip],
                        check=False, timeout=10)
    for line in p.stdout.splitlines():
        if line.startswith("[") and " bytes from " in line:  # only answers, not "From ...: Unreachable"
            try:
                return float(line[1:line.index("]")])
            except ValueError:
                return None
    return None


def first_ping(member, out):
    deadline = time.time() + LIMIT_S
    while time.time() < deadline:
        at = answered_at(member, vlab.GATEWAY_IP)
        if at is not None:
            out[member.name] = at
            return


def overlay_address(member):
    """The member's overlay address once it has written itself connected, else ""."""
    try:
        with open(os.path.join(member.config_dir, "runtime.json")) as f:
            st = json.load(f)
    except (OSError, ValueError):
        return ""
    return st.get("assigned_ip", "") if st.get("connected") else ""


def first_member_ping(src, others, out, lock):
    """Records in out[src.name] (time, peer name) of src's first answered ping of another member.
    One pinger per peer, so a peer that is still joining does not hold up the others."""
    deadline = time.time() + LIMIT_S
    done = threading.Event()

    def pair(dst):
        while time.time() < deadline and not done.is_set():
            ip = overlay_address(dst)
            if not ip:
                time.sleep(0.005)
                continue
            at = answered_at(src, ip)
            if at is not None:
                with lock:
                    if src.name not in out or at < out[src.name][0]:
                        out[src.name] = (at, dst.name)
                done.set()
                return

    threads = [threading.Thread(target=pair, args=(d,), daemon=True) for d in others]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=LIMIT_S + 10)


def server_reply(lab, probes):
    """Seconds from starting a bare signalling member to its grant, `probes` times."""
    binary = os.path.join(lab.build, SIGPROBE)
    if not os.access(binary, os.X_OK):
        return []
    host = lab.members[0].host
    times = []
    for i in range(probes):
        priv = subprocess.run(["wg", "genkey"], capture_output=True, text=True).stdout.strip()
        pub = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True,
                             text=True).stdout.strip()
        t0 = time.time()
        p = host.popen([binary, "--server", lab.server_url, "--pub", pub, "--sn", f"probe-{i}"],
                       env={"VORNA_NETWORK_TOKEN": lab.token}, stderr=subprocess.DEVNULL, text=True)
        got = []

        def read():
            line = p.stdout.readline()
            if line:
                got.append(time.time())
        t = threading.Thread(target=read, daemon=True)
        t.start()
        t.join(timeout=20)
        p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        if got:
            times.append(got[0] - t0)
    return times


def measure(lab):
    """One join of every member, from the process starts the lab just made: per member its process
    start, first welded line, first gateway ping and first (time, peer) ping of another member."""
    starts = {m.name: process_start(m.proc.pid) for m in lab.members}
    pings, member_pings, lock = {}, {}, threading.Lock()
    threads = [threading.Thread(target=first_ping, args=(m, pings), daemon=True)
               for m in lab.members]
    if len(lab.members) > 1:
        threads += [threading.Thread(target=first_member_ping,
                                     args=(m, [o for o in lab.members if o is not m],
                                           member_pings, lock), daemon=True)
                    for m in lab.members]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=LIMIT_S + 10)
    # The line may follow the first ping by a little: wait for it, bounded.
    welded = {}
    deadline = time.time() + 10
    since = min(starts.values())
    while time.time() < deadline and len(welded) < len(lab.members):
        welded = {m.name: at for m in lab.members
                  if (at := welded_at(m, since)) is not None}
        time.sleep(0.1)
    return starts, welded, pings, member_pings


def restart_members(lab):
    """Stops every member (a normal exit) and starts it again with the keys it made."""
    for m in lab.members:
        m.terminate()
    deadline = time.time() + 20
    for m in lab.members:
        m.finish(deadline)
    for m in lab.members:
        m.start()


def report(title, args, reply, starts, welded, pings, member_pings):
    print(f"{title}:")
    for m in sorted(starts):
        row = [m]
        peer = member_pings.get(m)
        for what, at in (("welded", welded.get(m)), ("first ping of the gateway", pings.get(m)),
                         (f"first ping of a member ({peer[1] if peer else '-'})",
                          peer[0] if peer else None)):
            if at is None:
                row.append(f"{what}: none within {LIMIT_S} s")
                continue
            d = at - starts[m]
            part = f"{what}: {d * 1000:.0f} ms = {d / STUN_WINDOW_S:.2f} x STUN window"
            if reply:
                part += f" = {d / reply:.1f} x server reply"
            row.append(part)
        print("  " + " | ".join(row))
    firsts = [member_pings[m][0] - starts[m] for m in starts if m in member_pings]
    if firsts:
        worst = max(firsts)
        print(f"  start to first ping of another member: worst {worst * 1000:.0f} ms, "
              f"median {statistics.median(firsts) * 1000:.0f} ms; goal <= "
              f"{(STUN_WINDOW_S + 0.1) * 1000:.0f} ms (STUN window + 100 ms): "
              f"{'met' if worst <= STUN_WINDOW_S + 0.1 else 'not met'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--members", type=int, default=3)
    ap.add_argument("--probes", type=int, default=5)
    ap.add_argument("--keep-logs", metavar="DIR",
                    help="copy every member's logs to DIR/<member> before the lab goes down")
    args = ap.parse_args()

    rounds = []
    with vlab.VornaLab(args.build, members=args.members, log=lambda m: None) as lab:
        # A first start makes the member's keys (and waits for them to be on disk); a restart
        # has them: both are measured, in that order.
        rounds.append(("first start (keys made)", measure(lab)))
        restart_members(lab)
        rounds.append(("restart (keys kept)", measure(lab)))
        replies = server_reply(lab, args.probes)
        if args.keep_logs:
            for m in lab.members:
                dst = os.path.join(args.keep_logs, m.name)
                try:
                    shutil.copytree(m.dir, dst, dirs_exist_ok=True,
                                    ignore=shutil.ignore_patterns("*.key", "*.sock", "client.yaml"))
                except shutil.Error:
                    pass  # a file replaced while copying (runtime.json's temporary); the rest is there
            for title, (starts, *_rest) in rounds:
                for m in lab.members:
                    print(f"{title}: {m.name}: process start {starts[m.name]:.3f} (epoch s)")

    reply = statistics.median(replies) if replies else None
    print(f"join on the lab: {args.members} member(s), STUN window {STUN_WINDOW_S * 1000:.0f} ms")
    if reply is not None:
        print(f"server reply (bare member, dial to grant, median of {len(replies)}): "
              f"{reply * 1000:.1f} ms = {reply / STUN_WINDOW_S:.2f} x STUN window")
    else:
        print("server reply: not measured (vorna-lab-sigprobe missing or no grant)")
    for title, figures in rounds:
        report(title, args, reply, *figures)
    return 0


if __name__ == "__main__":
    sys.exit(main())
