#!/usr/bin/env python3
"""A process killed (SIGKILL) at any instant while it saves a file leaves the old file or the new
one, never an empty or cut one; and the save is durable (the new content is flushed before it
replaces the old one, the directory after).

Usage: test_crash_saves.py <vorna-client-linux> <daemon_core_test> <peerremark_test>

strace kills the process: a dry run lists the system calls of the save, then the save runs again
once per call with SIGKILL delivered as that call is entered.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

EXE = CORE_TEST = REMARK_TEST = None

# Every call that can create, fill, flush, move or remove a file.
CALLS = ("openat,open,creat,write,writev,pwrite64,ftruncate,fchmod,fchown,fsync,fdatasync,close,"
         "rename,renameat,renameat2,link,linkat,unlink,unlinkat")

PASSWORD_LINE = re.compile(r"^ui_password_enc: v1\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$",
                           re.M)
# "1234 name(args) = result", "1234 name(args <unfinished ...>"
CALL_LINE = re.compile(r"^(\d+) +(\w+)\((.*)$")

# The content of the sealed password does not matter here, only its shape.
OLD_CONFIG = (
    "api_mode: custom\n"
    "server_url: http://127.0.0.1:9\n"
    "network_token: ''\n"
    "mtu: 1380\n"
    "auto_connect: false\n"
    "sn: SN-CRASH\n"
    "install_deps: false\n"
    "ui_listen: 127.0.0.1:17999\n"
    "ui_password_enc: v1.AAAAAAAAAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
)
KEY_LABEL = "abcdefghijklmnopqrstuvwxyz"
OLD_REMARKS = '{\n  "peer-a": "旧备注"\n}'


def masked(text):
    """The text with the sealed password blanked: every seal of one password differs."""
    return PASSWORD_LINE.sub("ui_password_enc: <sealed>", text)


class CrashSaveTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vorna-crash-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def sandbox(self, n):
        """A fresh copy of the starting files: conf/ with client.yaml and the keys."""
        d = os.path.join(self.root, f"run{n}")
        conf = os.path.join(d, "conf")
        os.makedirs(conf)
        os.makedirs(os.path.join(d, "bin"))
        for name, text in (("client.yaml", OLD_CONFIG), ("peer_remarks.json", OLD_REMARKS),
                           (".vorna_admin_key", KEY_LABEL)):
            with open(os.path.join(conf, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(conf, name), 0o600)
        return d

    def env(self, d):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VORNA_", "GTEST_"))}
        env.update(VORNA_CONFIG=os.path.join(d, "conf", "client.yaml"),
                   VORNA_CONFIG_DIR=os.path.join(d, "conf"), VORNA_SN="SN-CRASH",
                   VORNA_CRASH_SAVE_DIR=d, ASAN_OPTIONS="detect_leaks=0")
        return env

    def strace(self, d, cmd, trace_out, inject=None):
        args = ["strace", "-f", "-q", "-y", "-s", "64", "-o", trace_out, "-e", "trace=" + CALLS]
        if inject:
            args += ["-e", "inject=%s:signal=KILL:when=%d" % inject]
        return subprocess.run(args + ["--", *cmd], env=self.env(d), cwd=d, capture_output=True,
                              timeout=120)

    @staticmethod
    def main_calls(trace_out):
        """(name, n-th call of that name, args) of the first process's own thread, in order."""
        calls, counts, main = [], {}, None
        with open(trace_out, errors="replace") as f:
            for line in f:
                m = CALL_LINE.match(line)
                if not m:
                    continue
                pid, name, rest = m.groups()
                main = main or pid
                if pid != main or name == "execve":
                    continue
                counts[name] = counts.get(name, 0) + 1
                calls.append((name, counts[name], rest))
        return calls

    def sweep(self, cmd, base):
        """Kills `cmd` at every call of its save of conf/`base`; answers the finished content."""
        d = self.sandbox(0)
        target = os.path.join(d, "conf", base)
        with open(target) as f:
            old = f.read()
        trace = os.path.join(self.root, "dry.trace")
        p = self.strace(d, cmd, trace)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())
        with open(target) as f:
            new = f.read()
        self.assertNotEqual(new, old)
        calls = self.main_calls(trace)
        path = "/conf/" + base
        opened = [i for i, (n, _, a) in enumerate(calls) if n in ("openat", "open", "creat") and
                  path in a and re.search(r"O_WRONLY|O_RDWR", a)]
        self.assertTrue(opened, f"{base} was not opened for writing")
        last = max(i for i, c in enumerate(calls) if path in c[2])
        # From the first opening for writing (of the file, its temporary or its lock) to the
        # flush of the directory that follows the last call on the file.
        window = calls[opened[0]:last + 4]
        for n, (name, nth, args) in enumerate(window, start=1):
            with self.subTest(kill_at=f"{name}#{nth} {args[:70]}"):
                run = self.sandbox(n)
                out = os.path.join(self.root, f"kill{n}.trace")
                p = self.strace(run, cmd, out, inject=(name, nth))
                self.assertEqual(p.returncode, -9, "the process was not killed")
                got_path = os.path.join(run, "conf", base)
                with open(got_path) as f:
                    got = f.read()
                self.assertIn(masked(got), (masked(old), masked(new)),
                              "the file is neither the old one nor the new one")
                if base == "client.yaml":
                    self.assertRegex(got, PASSWORD_LINE)
        self.check_durable_order(calls[opened[0]:], base)
        return new

    def check_durable_order(self, calls, base):
        """fsync of the new content, then the rename over the file, then fsync of conf/."""
        names = [(n, a) for n, _, a in calls]
        target = "/conf/" + base

        def renames_onto_target(n, a):
            paths = re.findall(r'"([^"]*)"', a)
            return n.startswith("rename") and len(paths) >= 2 and paths[-1].endswith(target)

        rename = next((i for i, (n, a) in enumerate(names) if renames_onto_target(n, a)), None)
        self.assertIsNotNone(rename, f"{base} is not replaced by a rename")
        self.assertTrue(any(n in ("fsync", "fdatasync") and target + "." in a
                            for n, a in names[:rename]), f"{base}: new content not flushed")
        self.assertTrue(any(n in ("fsync", "fdatasync") and a.split(">")[0].endswith("/conf")
                            for n, a in names[rename:]), f"{base}: directory not flushed")

    def test_passwd(self):
        self.sweep([EXE, "passwd", "New-Password-2"], "client.yaml")

    def test_settings_save_on_the_page(self):
        new = self.sweep([CORE_TEST, "--gtest_filter=CrashProbe.PageSettingsSave"], "client.yaml")
        self.assertIn("mtu: 1420\n", new)

    def test_remark_save(self):
        new = self.sweep([REMARK_TEST, "--gtest_filter=CrashProbe.RemarkSave"], "peer_remarks.json")
        self.assertIn('"新备注"', new)


if __name__ == "__main__":
    EXE, CORE_TEST, REMARK_TEST = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
