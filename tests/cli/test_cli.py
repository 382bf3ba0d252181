#!/usr/bin/env python3
"""Command-line behaviour of the built vorna-client-linux executable.

Usage: test_cli.py <path to vorna-client-linux>

Every run gets its own VORNA_CONFIG / VORNA_CONFIG_DIR in a temporary directory, so nothing touches
/etc/vorna, and VORNA_SN, so no serial-number file is written beside the executable.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

EXE = None

USAGE = (
    "沃纳 Linux 客户端 1.1.122\n"
    "\n"
    "用法:\n"
    "  vorna-client-linux run                 连接并常驻（Web UI + SSE/自动重连/热更）\n"
    "  vorna-client-linux connect             同 run\n"
    "  vorna-client-linux disconnect          宣告离线并拆除 vorna0（本会话不重连）\n"
    "  vorna-client-linux status              查看状态\n"
    "  vorna-client-linux set-ui-password PWD 设置/重置 Web 管理密码（密文写入配置）\n"
    "                                         省略 PWD 则从标准输入读取；命令行上的密码本机其他用户可见\n"
    "  vorna-client-linux fix-unit            纠偏 systemd（去掉 ExecStop、KillMode=mixed）\n"
    "  vorna-client-linux ping 成员 [-c N] [--until-direct] [--json]\n"
    "                                         经组网 ping 成员（名称/地址/公钥前缀），显示所走路径\n"
    "\n"
    "环境变量:\n"
    "  VORNA_CONFIG         配置文件路径（默认 /etc/vorna/client.yaml）\n"
    "  VORNA_CONFIG_DIR     密钥与 runtime 目录（默认 /etc/vorna）\n"
    "  VORNA_SERVER_URL     覆盖 server_url\n"
    "  VORNA_NETWORK_TOKEN  覆盖 network_token\n"
    "\n"
    "配置（client.yaml）:\n"
    "  ui_listen              默认 0.0.0.0:17890；off 关闭 Web\n"
    "  auto_install_service   默认 true；首次非服务启动时自动安装 systemd\n"
    "  ui_password_enc        Web 管理密码密文\n"
)

# A process-log line: local date and time, then the message.
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d+)? ")

IFACE_EXISTS = "true" if os.path.exists("/sys/class/net/vorna0") else "false"


class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vorna-cli-")
        self.conf_dir = os.path.join(self.dir, "conf")
        self.cfg = os.path.join(self.conf_dir, "client.yaml")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VORNA_")}
        env.update(VORNA_CONFIG=self.cfg, VORNA_CONFIG_DIR=self.conf_dir, VORNA_SN="SN-CLI-TEST")
        return env

    def run_cli(self, *args, stdin=b""):
        p = subprocess.run([EXE, *args], env=self.env(), cwd=self.dir, capture_output=True,
                           input=stdin, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def password_enc(self):
        with open(self.cfg) as f:
            return re.search(r"ui_password_enc: *(\S+)", f.read()).group(1)

    def write_config(self, text):
        os.makedirs(self.conf_dir, exist_ok=True)
        with open(self.cfg, "w") as f:
            f.write(text)

    @staticmethod
    def report(out):
        """Standard output without the process-log lines."""
        return "".join(l for l in out.splitlines(keepends=True) if not LOG_LINE.match(l))

    def test_help_and_unknown_commands(self):
        cases = [
            (["help"], 0), (["-h"], 0), (["--help"], 0),
            # Command words are case-sensitive.
            (["HELP"], 2), (["Help"], 2), (["Run"], 2), (["STATUS"], 2), (["Passwd"], 2),
            (["bogus"], 2), ([""], 2), (["--status"], 2),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                code, out, err = self.run_cli(*args)
                self.assertEqual(code, want)
                self.assertEqual(err, USAGE)
                self.assertEqual(self.report(out), "")

    def test_command_errors_exit_1_with_an_error_line(self):
        cases = [
            (["passwd"], "[ERROR] 用法: vorna-client-linux set-ui-password <新密码>"),
            (["set-ui-password"], "[ERROR] 用法: vorna-client-linux set-ui-password <新密码>"),
            (["passwd", "short"], "[ERROR] 管理密码至少 6 位"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                code, out, err = self.run_cli(*args)
                self.assertEqual(code, 1)
                lines = [LOG_LINE.sub("", l) for l in (out + err).splitlines() if LOG_LINE.match(l)]
                self.assertIn(line, lines)
                self.assertNotIn("用法:\n", err)

    def test_passwd_creates_a_private_configuration(self):
        code, _, _ = self.run_cli("passwd")
        self.assertEqual(code, 1)
        self.assertFalse(os.path.exists(self.cfg))
        code, _, _ = self.run_cli("passwd", "long-enough")
        self.assertEqual(code, 0)
        self.assertEqual(os.stat(self.cfg).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.join(self.conf_dir, "private.key")).st_mode & 0o777, 0o600)

    def test_passwd_reads_standard_input_when_no_argument_is_given(self):
        # One line is taken, its end dropped; the argument form still works beside it.
        code, out, err = self.run_cli("passwd", stdin=b"short\nlong-enough\n")
        self.assertEqual(code, 1)
        self.assertIn("[ERROR] 管理密码至少 6 位", out + err)
        self.assertFalse(os.path.exists(self.cfg))
        for given in (b"long-enough\n", b"long-enough\r\n", b"long-enough"):
            with self.subTest(given=given):
                code, out, err = self.run_cli("set-ui-password", stdin=given)
                self.assertEqual(code, 0, out + err)
                self.assertIn("已写入管理密码密文到", out)
                self.assertNotIn("long-enough", out + err)
                self.assertTrue(self.password_enc().startswith("v1."))

    def test_passwd_from_a_terminal_does_not_echo(self):
        import pty
        import select
        master, slave = pty.openpty()
        p = subprocess.Popen([EXE, "passwd"], env=self.env(), cwd=self.dir, stdin=slave,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(slave)
        try:
            # The prompt shows once the terminal is quiet; then type.
            seen = b""
            while b": " not in seen:
                ready, _, _ = select.select([p.stderr], [], [], 30)
                self.assertTrue(ready, seen)
                chunk = os.read(p.stderr.fileno(), 4096)
                self.assertTrue(chunk, seen)
                seen += chunk
            os.write(master, b"typed-secret\n")
            out, err = p.communicate(timeout=60)
            echoed = b""
            while select.select([master], [], [], 0.2)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                echoed += chunk
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(master)
        self.assertEqual(p.returncode, 0, (out, err))
        self.assertNotIn(b"typed-secret", echoed)
        self.assertTrue(self.password_enc().startswith("v1."))

    def test_broken_yaml(self):
        text = "mtu: [1380\n"
        self.write_config(text)
        code, out, _ = self.run_cli("status")
        self.assertEqual(code, 0)
        self.assertEqual(
            self.report(out),
            "version: 1.1.122\n"
            "config_error: 解析配置失败: yaml: line 2, column 1: end of sequence flow not found\n"
            "runtime.connected: false\n"
            "runtime.assigned_ip: \n"
            f"interface exists: {IFACE_EXISTS}\n")
        # The daemon (no argument, run, connect) and the other commands refuse to start on it and
        # never rewrite it.
        for args in ([], ["run"], ["connect"], ["disconnect"], ["passwd", "long-enough"]):
            with self.subTest(args=args):
                code, out, err = self.run_cli(*args)
                self.assertEqual(code, 1)
                self.assertIn("[ERROR] 解析配置失败: yaml: line 2, column 1: "
                              "end of sequence flow not found", out + err)
        with open(self.cfg) as f:
            self.assertEqual(f.read(), text)
        self.assertFalse(os.path.exists(os.path.join(self.conf_dir, "private.key")))

    def test_status_fallback_reads_runtime_state(self):
        self.write_config("mtu: abc\n")
        with open(os.path.join(self.conf_dir, "runtime.json"), "w") as f:
            f.write('{"connected": true, "assigned_ip": "10.9.0.7"}')
        code, out, _ = self.run_cli("status")
        self.assertEqual(code, 0)
        self.assertEqual(
            self.report(out),
            "version: 1.1.122\n"
            'config_error: 解析配置失败: yaml: line 1, column 6: '
            'cannot decode "abc" into integer key mtu\n'
            "runtime.connected: true\n"
            "runtime.assigned_ip: 10.9.0.7\n"
            f"interface exists: {IFACE_EXISTS}\n")

    def test_status_and_password(self):
        self.write_config('ui_password_enc: "   "\nui_listen: 127.0.0.1:17999\n')
        code, out, _ = self.run_cli("status")
        self.assertEqual(code, 0)
        report = self.report(out)
        self.assertTrue(report.startswith(
            "version: 1.1.122\nsn: SN-CLI-TEST\nserver: \nruntime.connected: false\n"
            f"runtime.assigned_ip: \ninterface vorna0 exists: {IFACE_EXISTS}\n"), report)
        self.assertRegex(report, r"\ndataplane: (kernel|userspace)\n")
        self.assertTrue(report.endswith(
            "QoS: 0 Mbps\n"
            "auto_connect: true user_stopped: false force_update: false\n"
            "ui_listen: 127.0.0.1:17999\n"
            "ui_password_set: false\n"), report)

        password = "Correct-Horse-9"
        code, out, err = self.run_cli("passwd", password)
        self.assertEqual(code, 0)
        self.assertEqual(self.report(out),
                         f"已写入管理密码密文到 {self.cfg}（字段 ui_password_enc）\n")
        self.assertNotIn(password, out + err)
        with open(self.cfg) as f:
            saved = f.read()
        self.assertNotIn(password, saved)
        self.assertRegex(saved, r"\nui_password_enc: v1\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\n")
        for root, _, files in os.walk(os.path.join(self.conf_dir, "log")):
            for name in files:
                with open(os.path.join(root, name), errors="replace") as f:
                    self.assertNotIn(password, f.read())

        code, out, _ = self.run_cli("status")
        self.assertEqual(code, 0)
        self.assertTrue(self.report(out).endswith("ui_password_set: true\n"))

    def test_disconnect_records_not_connected(self):
        code, out, err = self.run_cli("disconnect")
        if IFACE_EXISTS == "true":
            self.assertEqual(code, 1)
        else:
            self.assertEqual(code, 0, out + err)
            self.assertIn("[INFO] 已断开数据面（信令监督继续）", out)
        with open(os.path.join(self.conf_dir, "runtime.json")) as f:
            text = f.read()
        self.assertRegex(text, r'^\{\n  "connected": false,\n  "assigned_ip": "",\n')
        self.assertIn('"sn": "SN-CLI-TEST"', text)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
