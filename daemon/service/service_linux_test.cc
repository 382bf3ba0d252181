/*
 * Tests the Linux systemd service manager: the rendered unit text and its drop-in, systemd
 * detection, install, fix-up and status, and the start, stop and restart paths. A second group
 * starts a real detached process. ServiceTest builds a throwaway root under a temp directory with
 * units, run/systemd/system, a bin directory of stub programs and a fake executable, then hands
 * ServiceManager injected exec, clock, environment and euid hooks. ScriptedExec wraps the fake
 * exec runner so is-active answers can change after a set number of checks. Every expectation
 * reads back files, recorded command lines and captured logs rather than touching the real host.
 */
#include "daemon/service/service_linux.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "daemon/testing/test_util.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vorna::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// Byte-exact expected output of renderUnitFile for the paths used in TemplateAndDropInAreExact.
// Any change to the template must be mirrored here, and unitNeedsRewrite must still accept the new
// text as current.
constexpr std::string_view kGoldenUnit =
    "[Unit]\n"
    "Description=沃纳联网 Linux客户端 (vorna-client-linux)\n"
    "Documentation=file:///srv/v/client.yaml\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/opt/x/vorna-client-linux run\n"
    "# 停服只给主进程 SIGTERM，由 run 内 Shutdown（Close 1000 + 拆网卡）收尾。\n"
    "# 勿再 ExecStop=disconnect：会另起进程拆 vorna0，主进程停在 stop-sigterm 直到 90s SIGKILL。\n"
    "KillMode=mixed\n"
    "KillSignal=SIGTERM\n"
    "TimeoutStopSec=15\n"
    "# always：热更成功后主进程会干净退出（code 0），必须由 systemd 拉起新二进制\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "Environment=VORNA_CONFIG=/srv/v/client.yaml\n"
    "Environment=VORNA_CONFIG_DIR=/srv/v\n"
    "EnvironmentFile=-/etc/vorna/client.env\n"
    "LimitNOFILE=65535\n"
    "# 建网卡需要 CAP_NET_ADMIN；以 root 运行时已具备\n"
    "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Replaces only the first occurrence of from; if from is absent, s comes back unchanged, so a case
// built on a missing anchor silently equals the template.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Pins both the full template and the defaults that empty config arguments fall back to.
TEST(UnitTextTest, TemplateAndDropInAreExact) {
  std::string unit = renderUnitFile("/opt/x/vorna-client-linux", "/srv/v/client.yaml", "/srv/v");
  EXPECT_EQ(unit, kGoldenUnit);
  // Splitting on "\n" yields one piece per newline plus the empty remainder after the final
  // newline, so 26 newline-terminated lines give 27 pieces.
  EXPECT_EQ(str::Split(unit, "\n").size(), 27u);  // 26 lines and the empty rest after the last

  // Empty config path and dir fall back to /etc/vorna/client.yaml and /etc/vorna in the
  // Documentation URL and both Environment lines.
  std::string defaults = renderUnitFile("/b", "", "");
  EXPECT_NE(defaults.find("Documentation=file:///etc/vorna/client.yaml\n"), std::string::npos);
  EXPECT_NE(defaults.find("Environment=VORNA_CONFIG=/etc/vorna/client.yaml\n"), std::string::npos);
  EXPECT_NE(defaults.find("Environment=VORNA_CONFIG_DIR=/etc/vorna\n"), std::string::npos);

  // Only the length of the drop-in is pinned here; its exact bytes are compared against
  // kDropInText in the FixUnit tests.
  EXPECT_EQ(kDropInText.size(), 72u);
}

// A text counts as current only when it is free of any ExecStop line and keeps KillMode=mixed,
// TimeoutStopSec=15 and Restart=always. A commented-out ExecStop still forces a rewrite, so the
// check is textual, and empty text also needs rewriting.
TEST(UnitTextTest, NeedsRewrite) {
  const std::string current(kGoldenUnit);
  struct Case {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"our own template", current, false},
      {"a stop command", Replace(current, "KillSignal", "ExecStop=/x disconnect\nKillSignal"),
       true},
      {"a stop command in a comment",
       Replace(current, "KillSignal", "#ExecStop=/x stop\nKillSignal"), true},
      {"another kill mode", Replace(current, "KillMode=mixed", "KillMode=process"), true},
      {"no stop time-out", Replace(current, "TimeoutStopSec=15\n", ""), true},
      {"restart on failure only", Replace(current, "Restart=always", "Restart=on-failure"), true},
      {"empty", "", true},
  };
  // The case name is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(unitNeedsRewrite(c.text), c.want) << c.name;
}

// Counts is-active answers so a test can let the service come up after a few checks.
class ScriptedExec : public FakeExecRunner {
 public:
  int active_after = -1;  // is-active succeeds from this check on (0-based); -1: never
  // Delegates to the base fake so calls are recorded and scripted answers apply, then overrides
  // only the exit code of "systemctl is-active" calls.
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& opts = {}) override {
    ExecResult r = FakeExecRunner::Run(argv, opts);
    if (argv.size() >= 2 && argv[1] == "is-active") {
      // Each is-active call takes the next index. With active_after = 3, checks 0, 1 and 2 get 3
      // and check 3 onward gets 0; with -1 every check gets 3.
      const int n = active_checks++;
      r.exit_code = (active_after >= 0 && n >= active_after) ? 0 : 3;
    }
    return r;
  }
  // Counts every is-active call made through this runner; it is the index compared against
  // active_after.
  int active_checks = 0;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Everything the manager probes lives under dir_. The presence of run/systemd/system is what
  // makes systemd count as booted. bin holds executable stubs so PATH lookups find them, and opt
  // holds the file reported as this process's executable.
  void SetUp() override {
    ASSERT_TRUE(fs::MkdirAll(dir_ / "units", 0755));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "run/systemd/system", 0755));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "bin", 0755));
    for (const char* p : {"systemd-run", "systemctl"}) {
      ASSERT_TRUE(fs::WriteFile(dir_ / (std::string("bin/") + p), "#!/bin/sh\n", 0755));
    }
    ASSERT_TRUE(fs::MkdirAll(dir_ / "opt", 0755));
    ASSERT_TRUE(fs::WriteFile(dir_ / "opt/vorna-client-linux", "", 0755));
    fs::SetExecutablePathForTest(dir_ / "opt/vorna-client-linux");
    // PATH reaches the manager only through the getenv hook below, so lookups never see the host's
    // real PATH.
    env_["PATH"] = dir_ / "bin";
  }
  // The executable-path override is process-wide, so it is reset to keep it from leaking into
  // later tests.
  void TearDown() override { fs::ResetExecutablePathForTest(); }

  // Builds a fresh manager per call, so any state it caches never carries over between checks; all
  // hooks read the fixture's members when called, so changing env_ or euid_ afterwards takes
  // effect.
  ServiceManager Svc() {
    return ServiceManager(ServiceEnv{
        .exec = &exec_,
        .clock = &clock_,
        .unit_dir = dir_ / "units",
        .systemd_run_dir = dir_ / "run/systemd/system",
        .runner_candidates = {"systemd-run"},  // the host's own must not be found
        .control_candidates = {"systemctl"},
        .system_config_dir = dir_ / "etc-vorna",
        .getenv = [this](const char* n) { return env_.count(n) ? env_[n] : std::string(); },
        .euid = [this] { return euid_; },
        .config_dir = [this] { return dir_ / "conf"; },
        .default_config_path = [this] { return dir_ / "conf/client.yaml"; },
    });
  }
  // Removes both signals of systemd: the runtime directory, and a successful "systemctl
  // --version".
  void NoSystemd() {
    ASSERT_TRUE(fs::Remove(dir_ / "run/systemd/system"));
    exec_.On({"systemctl", "--version"}, {.exit_code = 1, .output = "not here"});
  }
  std::string Unit() { return dir_ / "units/vorna-client.service"; }
  std::string DropIn() { return dir_ / "units/vorna-client.service.d/stop.conf"; }
  std::string Read(const std::string& p) { return fs::ReadFile(p).value_or("<missing>"); }
  // Writes a unit rendered with paths that differ from the fixture's on purpose, which shows that
  // only stop behaviour, not the paths, decides whether a unit is current.
  void InstallCurrent() {
    ASSERT_TRUE(
        fs::WriteFile(Unit(), renderUnitFile("/opt/x/vorna-client-linux", "/a", "/b"), 0644));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "units/vorna-client.service.d", 0755));
    ASSERT_TRUE(fs::WriteFile(DropIn(), kDropInText, 0644));
  }
  std::string Bin(const char* name) { return dir_ / (std::string("bin/") + name); }

  TempDir dir_;
  ScriptedExec exec_;
  // A fake clock records sleeps instead of waiting, so polling loops finish at once and their
  // waits can be counted.
  FakeClock clock_{FromUnixSeconds(1773479101)};
  std::map<std::string, std::string> env_;
  uid_t euid_ = 0;
  // Captures every log line for the whole test; tests that need a clean slate for one step open
  // their own log::Capture.
  log::Capture logs_;
};

// When run/systemd/system exists no command is run at all; otherwise the output of "systemctl
// --version" decides.
TEST_F(ServiceTest, SystemdDetection) {
  EXPECT_TRUE(Svc().SystemdAvailable());
  EXPECT_THAT(exec_.CallLines(), IsEmpty());  // the directory alone decides

  ASSERT_TRUE(fs::Remove(dir_ / "run/systemd/system"));
  struct Case {
    ExecResult version;
    bool want;
  } cases[] = {
      {{.exit_code = 0, .output = "SYSTEMD 252 (252.30-1~deb12u2)\n+PAM +AUDIT"}, true},
      {{.exit_code = 0, .output = "some other init 1.0"}, false},
      {{.exit_code = 1, .output = "systemd: cannot talk to bus"}, false},
      {{.exit_code = -1, .started = false}, false},
  };
  for (const auto& c : cases) {
    exec_.On({"systemctl", "--version"}, c.version);
    EXPECT_EQ(Svc().SystemdAvailable(), c.want) << c.version.output;
  }
}

// A non-blank INVOCATION_ID alone is enough; JOURNAL_STREAM counts only together with
// SYSTEMD_EXEC_PID, and a whitespace-only value counts as unset.
TEST_F(ServiceTest, RunningUnderSystemd) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool want;
  } cases[] = {
      {{}, false},
      {{{"INVOCATION_ID", "4f1c"}}, true},
      {{{"INVOCATION_ID", "  "}}, false},
      {{{"JOURNAL_STREAM", "8:1234"}}, false},
      {{{"JOURNAL_STREAM", "8:1234"}, {"SYSTEMD_EXEC_PID", "77"}}, true},
  };
  for (const auto& c : cases) {
    env_ = c.vars;
    EXPECT_EQ(Svc().RunningUnderSystemd(), c.want) << ::testing::PrintToString(c.vars);
  }
}

// Each entry point fails fast with its own message, and EnsureUnitFileCurrent does nothing, even
// though an installed unit exists.
TEST_F(ServiceTest, WithoutSystemdEveryOperationSaysSo) {
  NoSystemd();
  InstallCurrent();
  auto svc = Svc();
  EXPECT_EQ(svc.InstallAndEnableService("").error().text(),
            "本机未检测到 systemd（当前仅自动适配 systemd 系发行版）");
  EXPECT_EQ(svc.DisableService().error().text(), "本机未检测到 systemd");
  EXPECT_EQ(svc.RestartService().error().text(), "本机未检测到 systemd");
  EXPECT_EQ(svc.FixUnit().error().text(), "本机未检测到 systemd");
  EXPECT_EQ(svc.ScheduleHotUpdateRestart().error().text(), "本机无 systemd");
  svc.EnsureUnitFileCurrent();
  EXPECT_EQ(svc.MaybeAutoInstallService(std::nullopt, ""), false);
  EXPECT_THAT(logs_.Lines(), ElementsAre("[WARN] 未检测到 systemd，跳过自动安装服务（请手动用 "
                                         "scripts/deploy/vorna-client.service）"));

  // The status map still reports every key, all false, with the fixed unit name.
  nlohmann::json m = svc.ServiceStatusMap();
  EXPECT_EQ(m, nlohmann::json({{"supported", false},
                               {"unit", "vorna-client"},
                               {"installed", false},
                               {"enabled", false},
                               {"active", false},
                               {"running_under_systemd", false},
                               {"auto_install_supported", false}}));
  // The only commands ever issued are the version probes.
  for (const auto& line : exec_.CallLines()) EXPECT_EQ(line, "systemctl --version");
}

// With the runtime directory present, status costs exactly two systemctl calls. is-enabled exits
// 1, so enabled is false; active_after = 0 makes the first is-active succeed.
TEST_F(ServiceTest, StatusMapAsksSystemctl) {
  InstallCurrent();
  env_["INVOCATION_ID"] = "x";
  exec_.active_after = 0;
  exec_.On({"systemctl", "is-enabled"}, {.exit_code = 1});
  nlohmann::json m = Svc().ServiceStatusMap();
  EXPECT_EQ(m, nlohmann::json({{"supported", true},
                               {"unit", "vorna-client"},
                               {"installed", true},
                               {"enabled", false},
                               {"active", true},
                               {"running_under_systemd", true},
                               {"auto_install_supported", true}}));
  EXPECT_THAT(exec_.CallLines(), ElementsAre("systemctl is-enabled --quiet vorna-client",
                                             "systemctl is-active --quiet vorna-client"));
}

TEST_F(ServiceTest, InstallWritesUnitReloadsAndEnables) {
  // A whitespace-only config argument is treated as absent, so the default path under the config
  // dir is written into the unit.
  ASSERT_TRUE(Svc().InstallAndEnableService("  "));
  const std::string bin = dir_ / "opt/vorna-client-linux";
  EXPECT_EQ(Read(Unit()), renderUnitFile(bin, dir_ / "conf/client.yaml", dir_ / "conf"));
  // The unit is written with mode 0644, and both the config dir and the system config dir are
  // created.
  EXPECT_EQ(testing::FileMode(Unit()), 0644u);
  EXPECT_TRUE(fs::IsDir(dir_ / "conf"));
  EXPECT_TRUE(fs::IsDir(dir_ / "etc-vorna"));
  // Reload has to come before enable so that systemd sees the newly written file.
  EXPECT_THAT(exec_.CallLines(),
              ElementsAre("systemctl daemon-reload", "systemctl enable --now vorna-client"));
  EXPECT_THAT(
      logs_.Lines(),
      ElementsAre("[INFO] 已安装并启动 systemd 服务: vorna-client（ExecStart=" + bin + "）"));

  // A link to the executable installs the file it points to; a given path is used as it is.
  ASSERT_EQ(symlink((dir_ / "opt/vorna-client-linux").c_str(), (dir_ / "link").c_str()), 0);
  // The reported executable becomes a symlink; the unit must still name the resolved target, bin,
  // while the explicit config path is kept verbatim.
  fs::SetExecutablePathForTest(dir_ / "link");
  ASSERT_TRUE(Svc().InstallAndEnableService("/srv/c.yaml"));
  EXPECT_EQ(Read(Unit()), renderUnitFile(bin, "/srv/c.yaml", dir_ / "conf"));
}

TEST_F(ServiceTest, InstallFailures) {
  // The root check comes before anything is written or run.
  euid_ = 1000;
  EXPECT_EQ(Svc().InstallAndEnableService("").error().text(), "安装系统服务需要 root 权限");
  euid_ = 0;

  // Command output is trimmed before it is put into the error text.
  exec_.On({"systemctl", "daemon-reload"}, {.exit_code = 1, .output = "  Access denied\n"});
  EXPECT_EQ(Svc().InstallAndEnableService("").error().text(), "daemon-reload 失败: Access denied");
  // Each scripted answer replaces the previous one for that command prefix, so daemon-reload
  // succeeds again from here.
  exec_.On({"systemctl", "daemon-reload"}, {});
  exec_.On({"systemctl", "enable"}, {.exit_code = 1, .output = "Unit is masked.\n"});
  EXPECT_EQ(Svc().InstallAndEnableService("").error().text(), "enable --now 失败: Unit is masked.");

  // With no resolvable executable, installation fails with no unit to point at.
  fs::SetExecutablePathForTest(std::nullopt);
  EXPECT_FALSE(Svc().InstallAndEnableService(""));

  fs::SetExecutablePathForTest(dir_ / "opt/vorna-client-linux");
  // A newline in a path would start a new unit directive, so such paths are refused before any
  // text is written.
  EXPECT_THAT(Svc().InstallAndEnableService("/a\nExecStartPre=/bin/evil").error().text(),
              ::testing::StartsWith("路径含换行"));

  // The earlier attempts wrote the unit before their systemctl step failed, so the file exists and
  // must go before the directory can be removed with rmdir.
  ASSERT_TRUE(fs::Remove(dir_ / "units/vorna-client.service"));
  ASSERT_EQ(rmdir((dir_ / "units").c_str()), 0);
  exec_.ClearCalls();
  // When the unit directory is missing the write fails, and the recorded calls show systemctl is
  // never reached.
  EXPECT_THAT(Svc().InstallAndEnableService("").error().text(),
              ::testing::StartsWith("写入 unit 失败: "));
  EXPECT_THAT(exec_.CallLines(), IsEmpty());
}

// In each row MaybeAutoInstallService leaves no unit file. It returns true only when the
// foreground process should give way, here because the service is already active, and that holds
// even for a non-root user.
TEST_F(ServiceTest, AutoInstallRules) {
  struct Case {
    const char* name;
    std::optional<bool> flag;
    std::map<std::string, std::string> vars;
    bool systemd;
    bool active;
    uid_t euid;
    bool want;
    std::vector<std::string> logs;
  } cases[] = {
      {"switched off", false, {}, true, true, 0, false, {}},
      {"already the service", true, {{"INVOCATION_ID", "x"}}, true, true, 0, false, {}},
      {"service runs already",
       std::nullopt,
       {},
       true,
       true,
       1000,
       true,
       {"[WARN] 检测到 vorna-client 已在运行，本前台进程退出以免双开"}},
      {"not root",
       std::nullopt,
       {},
       true,
       false,
       1000,
       false,
       {"[WARN] 非 root 且未以服务运行：跳过自动安装（可用 sudo 启动一次完成安装）"}},
  };
  // Each row gets a fresh log capture and cleared calls. PATH is restored because env_ is replaced
  // wholesale by the row's variables.
  for (const auto& c : cases) {
    log::Capture logs;
    env_ = c.vars;
    env_["PATH"] = dir_ / "bin";
    euid_ = c.euid;
    // 0 makes the first is-active check succeed; -1 keeps it failing.
    exec_.active_after = c.active ? 0 : -1;
    exec_.ClearCalls();
    EXPECT_EQ(Svc().MaybeAutoInstallService(c.flag, ""), c.want) << c.name;
    EXPECT_EQ(logs.Lines(), c.logs) << c.name;
    EXPECT_FALSE(fs::Exists(Unit())) << c.name;
  }
}

TEST_F(ServiceTest, AutoInstallHandsOverOnlyOnceTheServiceIsActive) {
  exec_.active_after = 3;  // the first check is "already running?"; then two waits
  EXPECT_EQ(Svc().MaybeAutoInstallService(true, ""), true);
  EXPECT_TRUE(fs::Exists(Unit()));
  // Checks 1 and 2 fail and each is followed by one sleep; check 3 succeeds, so the hand-over
  // happens after two polls.
  EXPECT_EQ(clock_.Sleeps().size(), 2u);

  // A service that never comes up does not own the host: the foreground process keeps it, says
  // why, and the service is stopped so that a late start cannot run a second daemon beside it.
  FakeClock fresh(FromUnixSeconds(0));
  // A separate runner and clock starting at zero isolate the sleep count from the fixture's. No
  // candidate lists are given, and this env never reports active.
  ScriptedExec never;
  ServiceEnv env{.exec = &never,
                 .clock = &fresh,
                 .unit_dir = dir_ / "units",
                 .systemd_run_dir = dir_ / "run/systemd/system",
                 .system_config_dir = dir_ / "etc-vorna",
                 .getenv = [](const char*) { return std::string(); },
                 .euid = [] { return uid_t{0}; }};
  log::Capture logs;
  // The service never comes up, so the call returns false and the foreground process keeps
  // running.
  EXPECT_EQ(ServiceManager(env).MaybeAutoInstallService(std::nullopt, ""), false);
  Duration waited{};
  // Polling sleeps in equal steps of kActivePoll until at least kActiveWait has passed. The total
  // therefore lies in [kActiveWait, kActiveWait + kActivePoll).
  for (auto d : fresh.Sleeps()) {
    EXPECT_EQ(d, kActivePoll);
    waited += d;
  }
  EXPECT_GE(waited, kActiveWait);
  EXPECT_LT(waited, kActiveWait + kActivePoll);
  // The final command stops the unit that was just started.
  EXPECT_EQ(never.CallLines().back(), "systemctl stop vorna-client");
  EXPECT_TRUE(
      logs.Contains("[WARN] 服务 vorna-client 启动后 8 "
                    "秒内未进入运行状态（已停止该服务以免双开），本进程继续前台运行"));

  // A failed installation leaves the foreground process running.
  exec_.active_after = -1;
  // The scripted enable failure makes the install return an error, whose text is checked below.
  exec_.On({"systemctl", "enable"}, {.exit_code = 1, .output = "boom"});
  auto r = Svc().MaybeAutoInstallService(std::nullopt, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "enable --now 失败: boom");
}

// The binary reports systemd but run/systemd/system is missing, so the host was not booted with it
// and nothing may be installed or changed.
TEST_F(ServiceTest, SystemdInstalledButNotRunningGetsNoUnit) {
  ASSERT_TRUE(fs::Remove(dir_ / "run/systemd/system"));
  exec_.On({"systemctl", "--version"},
           {.exit_code = 0, .output = "systemd 252 (252.30-1~deb12u2)"});
  auto svc = Svc();
  EXPECT_FALSE(svc.InstallAndEnableService(""));
  EXPECT_EQ(svc.MaybeAutoInstallService(std::nullopt, ""), false);
  EXPECT_FALSE(fs::Exists(Unit()));

  // A unit left from another boot stays as it is.
  const std::string outdated = "[Service]\nExecStart=/opt/x/vorna-client-linux run\nExecStop=/x\n";
  ASSERT_TRUE(fs::WriteFile(Unit(), outdated, 0644));
  // FixUnit refuses and EnsureUnitFileCurrent leaves the outdated text untouched, with no drop-in
  // created and no reload or enable issued.
  EXPECT_FALSE(svc.FixUnit());
  svc.EnsureUnitFileCurrent();
  EXPECT_EQ(Read(Unit()), outdated);
  EXPECT_FALSE(fs::Exists(DropIn()));
  for (const auto& line : exec_.CallLines()) {
    EXPECT_EQ(line.find("daemon-reload"), std::string::npos);
    EXPECT_EQ(line.find("enable"), std::string::npos);
  }
}

// Only the first ExecStart line counts, whatever indentation precedes it; its first word is the
// binary. If that line is empty the result is "" even when a later ExecStart exists, and commented
// lines are ignored.
TEST_F(ServiceTest, ServiceExecBinary) {
  EXPECT_EQ(Svc().ServiceExecBinary(), "");  // no unit file
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[Service]\nExecStart=/opt/x/vorna-client-linux run\n", "/opt/x/vorna-client-linux"},
      {"[Service]\n   ExecStart=/a/b   run --x\nExecStart=/c run\n", "/a/b"},
      {"[Service]\nExecStart=   \nExecStart=/c run\n", ""},
      {"[Service]\n# ExecStart=/c run\n", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::WriteFile(Unit(), c.text, 0644));
    EXPECT_EQ(Svc().ServiceExecBinary(), c.want) << c.text;
  }
}

// A unit and drop-in that are already current cause no writes, no commands and no log lines.
TEST_F(ServiceTest, FixUnitLeavesACurrentUnitAlone) {
  InstallCurrent();
  const std::string before = Read(Unit());
  ASSERT_TRUE(Svc().FixUnit());
  Svc().EnsureUnitFileCurrent();
  EXPECT_EQ(Read(Unit()), before);
  EXPECT_THAT(exec_.CallLines(), IsEmpty());
  EXPECT_THAT(logs_.Lines(), IsEmpty());
}

TEST_F(ServiceTest, FixUnitRestoresAStaleDropIn) {
  // The stale drop-in below is 71 bytes while kDropInText is 72, so even a near match is compared
  // byte for byte and rewritten.
  const std::string fixed_log =
      "[INFO] 已纠偏 vorna-client：drop-in 清空 ExecStop、KillMode=mixed、TimeoutStopSec=15";
  for (const char* dropin : {"",
                             "[Service]\nExecStop=\nKillMode=mixed\nKillSignal=SIGTERM\n"
                             "TimeoutStopSec=15"}) {
    log::Capture logs;
    InstallCurrent();
    const std::string before = Read(Unit());
    // The empty-string row stands for a missing drop-in: both the file and its directory are
    // removed.
    if (*dropin == '\0') {
      ASSERT_TRUE(fs::Remove(DropIn()));
      ASSERT_EQ(rmdir((dir_ / "units/vorna-client.service.d").c_str()), 0);
    } else {
      ASSERT_TRUE(fs::WriteFile(DropIn(), dropin, 0644));
    }
    exec_.ClearCalls();
    ASSERT_TRUE(Svc().FixUnit());
    EXPECT_EQ(Read(DropIn()), kDropInText);
    EXPECT_EQ(Read(Unit()), before);  // the main unit was current
    // Fixing only the drop-in still needs exactly one reload.
    EXPECT_THAT(exec_.CallLines(), ElementsAre("systemctl daemon-reload"));
    EXPECT_THAT(logs.Lines(), ElementsAre(fixed_log));
  }
  // The recreated directory and file get modes 0755 and 0644.
  EXPECT_EQ(testing::FileMode(DropIn()), 0644u);
  EXPECT_EQ(testing::FileMode(dir_ / "units/vorna-client.service.d"), 0755u);
}

TEST_F(ServiceTest, FixUnitRewritesAnOutdatedMainUnit) {
  InstallCurrent();
  // The commented ExecStop marks this unit for rewrite. Its own ExecStart binary is kept, and
  // since it has no Environment lines the config path comes from VORNA_CONFIG, trimmed, with the
  // dir falling back to the config dir.
  ASSERT_TRUE(fs::WriteFile(Unit(),
                            "[Service]\nExecStart=/usr/local/bin/vc run\n"
                            "#ExecStop=/usr/local/bin/vc disconnect\nKillMode=mixed\n"
                            "TimeoutStopSec=15\nRestart=always\n",
                            0644));
  env_["VORNA_CONFIG"] = " /srv/cfg.yaml ";
  ASSERT_TRUE(Svc().FixUnit());
  EXPECT_EQ(Read(Unit()), renderUnitFile("/usr/local/bin/vc", "/srv/cfg.yaml", dir_ / "conf"));
  EXPECT_EQ(Read(DropIn()), kDropInText);
  EXPECT_THAT(exec_.CallLines(), ElementsAre("systemctl daemon-reload"));

  // No start line: this executable; no VORNA_CONFIG: the default configuration path.
  env_.erase("VORNA_CONFIG");
  ASSERT_TRUE(fs::WriteFile(Unit(), "[Service]\nExecStop=/x\n", 0644));
  ASSERT_TRUE(Svc().FixUnit());
  EXPECT_EQ(Read(Unit()), renderUnitFile(dir_ / "opt/vorna-client-linux", dir_ / "conf/client.yaml",
                                         dir_ / "conf"));

  // Nothing names a binary: only the drop-in is written.
  log::Capture logs;
  // With neither an ExecStart line nor an executable path there is no binary to render, so the
  // main unit is left as is, the drop-in is still restored and a warning is logged.
  fs::SetExecutablePathForTest(std::nullopt);
  ASSERT_TRUE(fs::WriteFile(Unit(), "[Service]\nExecStop=/x\n", 0644));
  ASSERT_TRUE(fs::Remove(DropIn()));
  ASSERT_TRUE(Svc().FixUnit());
  EXPECT_EQ(Read(Unit()), "[Service]\nExecStop=/x\n");
  EXPECT_EQ(Read(DropIn()), kDropInText);
  EXPECT_EQ(logs.Lines().front(), "[WARN] 无法解析服务二进制，仅写入 drop-in");
}

// Config paths already in the unit take precedence over the caller's environment.
TEST_F(ServiceTest, FixUnitKeepsTheUnitsOwnConfigPaths) {
  InstallCurrent();
  // The command runs from a root shell without the service's environment.
  struct Case {
    const char* name;
    std::string env_lines;
    std::string path, dir;
  } cases[] = {
      {"plain",
       "Environment=VORNA_CONFIG=/srv/own/client.yaml\nEnvironment=VORNA_CONFIG_DIR=/srv/own\n",
       "/srv/own/client.yaml", "/srv/own"},
      {"quoted, on one line, the last one counts",
       "Environment=VORNA_CONFIG=/first.yaml\n"
       "Environment=\"VORNA_CONFIG=/srv/my cfg/100%%.yaml\" VORNA_CONFIG_DIR=/srv/x\n",
       "/srv/my cfg/100%.yaml", "/srv/x"},
      {"only the file", "Environment=VORNA_CONFIG=/srv/only.yaml\n", "/srv/only.yaml",
       dir_ / "conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::WriteFile(
        Unit(), "[Service]\nExecStart=/usr/local/bin/vc run\nExecStop=/x\n" + c.env_lines, 0644));
    ASSERT_TRUE(Svc().FixUnit());
    EXPECT_EQ(Read(Unit()), renderUnitFile("/usr/local/bin/vc", c.path, c.dir));
  }
}

// Values are escaped for systemd. "%" is doubled in every field, values with a space, quote or
// backslash are wrapped in double quotes, and inside ExecStart a quote or backslash gets a
// backslash. The Documentation URL is percent-encoded first and then doubled, so a space becomes
// %%20 and "%" becomes %%25.
TEST_F(ServiceTest, UnitPathsAreEscapedForSystemd) {
  struct Case {
    std::string binary, config, dir;
    std::vector<std::string> lines;
  } cases[] = {
      {"/opt/my apps/100%/vorna-client-linux",
       "/srv/my cfg/client.yaml",
       "/srv/my cfg",
       {"Documentation=file:///srv/my%%20cfg/client.yaml",
        "ExecStart=\"/opt/my apps/100%%/vorna-client-linux\" run",
        "Environment=\"VORNA_CONFIG=/srv/my cfg/client.yaml\"",
        "Environment=\"VORNA_CONFIG_DIR=/srv/my cfg\""}},
      {"/opt/a\"b\\c/vc",
       "/srv/50%.yaml",
       "/srv/q'uote",
       {"Documentation=file:///srv/50%%25.yaml", "ExecStart=\"/opt/a\\\"b\\\\c/vc\" run",
        "Environment=VORNA_CONFIG=/srv/50%%.yaml", "Environment=\"VORNA_CONFIG_DIR=/srv/q'uote\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    std::string unit = renderUnitFile(c.binary, c.config, c.dir);
    auto lines = str::Split(unit, "\n");
    for (const auto& want : c.lines) EXPECT_THAT(lines, ::testing::Contains(want));
    // What we write reads back as the same paths.
    ASSERT_TRUE(fs::WriteFile(Unit(), unit, 0644));
    // Reading back undoes the escaping, so ServiceExecBinary returns the original path exactly.
    EXPECT_EQ(Svc().ServiceExecBinary(), c.binary);
  }
}

TEST_F(ServiceTest, UnitFilesAreReplacedWholeNotRewrittenInPlace) {
  // Whoever holds the old file open (systemd in the middle of a reload) reads it whole.
  const std::string outdated = "[Service]\nExecStart=/opt/x/vorna-client-linux run\nExecStop=/x\n";
  ASSERT_TRUE(fs::WriteFile(Unit(), outdated, 0644));
  ASSERT_TRUE(fs::MkdirAll(dir_ / "units/vorna-client.service.d", 0755));
  ASSERT_TRUE(fs::WriteFile(DropIn(), "[Service]\n", 0644));
  // Reads up to 4096 bytes from offset 0 of an already open descriptor; a failed read yields "".
  auto read_fd = [](int fd) {
    std::string out(4096, '\0');
    ssize_t n = pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  };
  // The descriptors are opened before the rewrite. If the files were truncated and rewritten in
  // place, these reads would see the new text; seeing the old text proves that new files replaced
  // the paths.
  int unit_fd = open(Unit().c_str(), O_RDONLY | O_CLOEXEC);
  int dropin_fd = open(DropIn().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(Svc().FixUnit());
  EXPECT_EQ(read_fd(unit_fd), outdated);
  EXPECT_EQ(read_fd(dropin_fd), "[Service]\n");
  EXPECT_EQ(Read(DropIn()), kDropInText);
  EXPECT_FALSE(unitNeedsRewrite(Read(Unit())));
  close(unit_fd);

  unit_fd = open(Unit().c_str(), O_RDONLY | O_CLOEXEC);
  // The same holds when a new install changes the config path.
  const std::string before = Read(Unit());
  ASSERT_TRUE(Svc().InstallAndEnableService("/srv/other.yaml"));
  EXPECT_EQ(read_fd(unit_fd), before);
  EXPECT_NE(Read(Unit()), before);
  close(unit_fd);
  close(dropin_fd);
}

// The checks run in a fixed order: root, unit present, unit readable, drop-in directory creatable,
// drop-in writable, reload. Each blocker is set up and removed again so the next check can be
// reached.
TEST_F(ServiceTest, FixUnitErrors) {
  euid_ = 1000;
  EXPECT_EQ(Svc().FixUnit().error().text(), "需要 root 权限");
  euid_ = 0;
  EXPECT_EQ(Svc().FixUnit().error().text(), "服务未安装");

  ASSERT_TRUE(fs::MkdirAll(Unit(), 0755));  // exists, but cannot be read as a file
  EXPECT_THAT(Svc().FixUnit().error().text(), ::testing::StartsWith("读取 unit 失败: "));
  ASSERT_EQ(rmdir(Unit().c_str()), 0);

  ASSERT_TRUE(fs::WriteFile(Unit(), std::string(kGoldenUnit), 0644));
  ASSERT_TRUE(fs::WriteFile(dir_ / "units/vorna-client.service.d", "not a dir", 0644));
  EXPECT_THAT(Svc().FixUnit().error().text(), ::testing::StartsWith("创建 drop-in 目录失败: "));
  ASSERT_TRUE(fs::Remove(dir_ / "units/vorna-client.service.d"));

  ASSERT_TRUE(fs::MkdirAll(DropIn(), 0755));  // the drop-in path is a directory
  EXPECT_THAT(Svc().FixUnit().error().text(), ::testing::StartsWith("写入 drop-in 失败: "));
  ASSERT_EQ(rmdir(DropIn().c_str()), 0);

  exec_.On({"systemctl", "daemon-reload"}, {.exit_code = 1, .output = "Failed to reload\n"});
  EXPECT_EQ(Svc().FixUnit().error().text(), "daemon-reload 失败: Failed to reload");
}

// The command prints its confirmation and restart hint only on success; on failure it returns the
// error and prints nothing.
TEST_F(ServiceTest, FixUnitCommandConfirmsOnlySuccess) {
  std::string printed;
  auto out = [&printed](std::string_view s) { printed += s; };
  EXPECT_EQ(FixUnitCommand(Svc(), out).error().text(), "服务未安装");
  EXPECT_EQ(printed, "");
  InstallCurrent();
  ASSERT_TRUE(FixUnitCommand(Svc(), out));
  EXPECT_EQ(printed,
            "已纠偏 vorna-client.service（去掉 ExecStop，TimeoutStopSec=15）。请再执行: sudo "
            "systemctl restart vorna-client\n");
}

// A missing unit stays silent. A failed reload is logged as a single warning carrying the fix-up
// error text, since this path returns nothing.
TEST_F(ServiceTest, EnsureUnitFileCurrentWarnsOnlyAboutRealProblems) {
  Svc().EnsureUnitFileCurrent();  // not installed
  EXPECT_THAT(logs_.Lines(), IsEmpty());
  InstallCurrent();
  ASSERT_TRUE(fs::Remove(DropIn()));
  exec_.On({"systemctl", "daemon-reload"}, {.exit_code = 1, .output = "bus down"});
  Svc().EnsureUnitFileCurrent();
  EXPECT_THAT(logs_.Lines(), ElementsAre("[WARN] 纠偏 systemd unit: daemon-reload 失败: bus down"));
}

// When running as the service, restart, disable and hot-update restart run systemctl from a
// transient unit after a 1 or 2 second sleep, so the command does not run inside the unit it
// stops. Both programs are called by the full paths findBin resolved.
TEST_F(ServiceTest, SelfStopAndRestartGoThroughATransientUnit) {
  InstallCurrent();
  env_["INVOCATION_ID"] = "x";
  const std::string run = Bin("systemd-run");
  const std::string ctl = Bin("systemctl");

  ASSERT_TRUE(Svc().RestartService());
  ASSERT_TRUE(Svc().DisableService());
  ASSERT_TRUE(Svc().ScheduleHotUpdateRestart());
  EXPECT_THAT(
      exec_.CallLines(),
      ElementsAre(
          run + " --no-block --collect /bin/sh -c sleep 1; exec " + ctl + " restart vorna-client",
          run + " --no-block --collect /bin/sh -c sleep 1; exec " + ctl +
              " disable --now vorna-client",
          run + " --no-block --collect /bin/sh -c sleep 2; exec " + ctl + " restart vorna-client"));
  EXPECT_THAT(logs_.Lines(), ElementsAre("[INFO] 已预约重启服务 vorna-client",
                                         "[INFO] 已预约 disable --now vorna-client",
                                         "[INFO] 已预约 2 秒后重启服务 vorna-client"));

  // An older systemd-run without --collect gets a second try; two failures are reported.
  exec_.ClearCalls();
  // When "--collect" is refused, the call is repeated once without it; if that also fails, the
  // exit status and the trimmed output are reported.
  exec_.On({run, "--no-block", "--collect"}, {.exit_code = 1, .output = "unknown option"});
  ASSERT_TRUE(Svc().RestartService());
  EXPECT_EQ(exec_.CallLines().back(),
            run + " --no-block /bin/sh -c sleep 1; exec " + ctl + " restart vorna-client");
  exec_.On({run, "--no-block"}, {.exit_code = 1, .output = " Failed to start transient unit \n"});
  EXPECT_EQ(Svc().RestartService().error().text(),
            "systemd-run 失败: exit status 1 Failed to start transient unit");
  EXPECT_EQ(Svc().ScheduleHotUpdateRestart().error().text(),
            "systemd-run 失败: exit status 1 Failed to start transient unit");

  // Both programs are needed.
  ASSERT_TRUE(fs::Remove(Bin("systemctl")));
  // Resolving either program failing yields the same error before anything is run.
  for (const auto& st : {Svc().DisableService(), Svc().ScheduleHotUpdateRestart()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "找不到 systemd-run 或 systemctl");
  }
}

// Outside systemd, systemctl is called directly and only after the unit is known to exist.
TEST_F(ServiceTest, ForegroundStopAndRestartCallSystemctlDirectly) {
  EXPECT_EQ(Svc().RestartService().error().text(), "服务未安装");
  EXPECT_EQ(Svc().ScheduleHotUpdateRestart().error().text(), "服务未安装");
  InstallCurrent();

  // Restart skips the local root check; disable requires root.
  euid_ = 1000;  // the service manager decides whether this user may restart
  ASSERT_TRUE(Svc().RestartService());
  EXPECT_EQ(Svc().DisableService().error().text(), "需要 root 权限");
  euid_ = 0;
  // The scripted disable failure does not turn into an error for DisableService; it still returns
  // success and logs.
  exec_.On({"systemctl", "disable"}, {.exit_code = 1, .output = "ignored"});
  ASSERT_TRUE(Svc().DisableService());
  EXPECT_THAT(exec_.CallLines(), ElementsAre("systemctl restart vorna-client",
                                             "systemctl disable --now vorna-client"));
  EXPECT_THAT(logs_.Lines(), ElementsAre("[INFO] 已重启服务 vorna-client",
                                         "[INFO] 已 disable --now vorna-client"));

  exec_.On({"systemctl", "restart"}, {.exit_code = 1, .output = "Job failed.\n"});
  EXPECT_EQ(Svc().RestartService().error().text(), "restart 失败: Job failed.");
}

// Candidates are tried in order. A bare name is looked up on PATH, and a path that does not exist
// is also tried by its base name on PATH. A PATH entry that is not executable is skipped, and an
// empty list gives "".
TEST_F(ServiceTest, FindBin) {
  ASSERT_TRUE(fs::MkdirAll(dir_ / "usr/bin", 0755));
  ASSERT_TRUE(fs::WriteFile(dir_ / "usr/bin/tool", "", 0644));  // exists, not on PATH
  ASSERT_TRUE(fs::WriteFile(dir_ / "bin/plain", "", 0644));     // on PATH but not executable
  auto svc = Svc();
  EXPECT_EQ(svc.findBin({"systemctl", "/usr/bin/systemctl"}), Bin("systemctl"));
  EXPECT_EQ(svc.findBin({"/elsewhere/systemd-run"}), Bin("systemd-run"));  // by base name
  EXPECT_EQ(svc.findBin({"tool", dir_ / "usr/bin/tool"}), dir_ / "usr/bin/tool");
  EXPECT_EQ(svc.findBin({"plain", "tool"}), "");
  EXPECT_EQ(svc.findBin({}), "");
}

// ---- Detached start, for real ----

std::string WaitForFile(const std::string& path) {
  // Polls at most 1000 times 10 ms; if the file never appears, "" is returned and the caller's
  // size check fails.
  for (int i = 0; i < 1000 && !fs::Exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::ReadFile(path).value_or("");
}

// Field `n` (1-based, after the command name) of /proc/<pid>/stat text.
std::string StatField(const std::string& stat, int n) {
  // The command name may itself contain spaces or parentheses, so splitting starts after the last
  // ")". What follows begins at stat field 3, hence the n - 3 index: n = 4 (parent pid) is
  // fields[1], n = 6 (session id) is fields[3]; out-of-range gives "".
  auto fields = str::Fields(stat.substr(stat.rfind(')') + 1));
  return n - 3 < static_cast<int>(fields.size()) ? fields[n - 3] : "";
}

TEST(StartDetachedTest, LeavesTheSessionWithNothingInherited) {
  TempDir dir;
  int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // A descriptor at 50 or above without close-on-exec would be inherited unless the starter closes
  // it explicitly.
  int leaked = fcntl(opened, F_DUPFD, 50);  // not close-on-exec on purpose
  close(opened);
  ASSERT_GE(leaked, 0);
  log::Capture logs;
  // Everything is read before the shell redirects anything of its own.
  const std::string script =
      "s=$(cat /proc/$$/stat); f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); "
      "f2=$(readlink /proc/$$/fd/2); l=$(ls /proc/$$/fd); "
      "printf '%s\\n' \"$s\" \"$f0\" \"$f1\" \"$f2\" $l > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"";
  ASSERT_TRUE(StartDetached("sh", {"-c", script, "sh", dir / "out"}));
  close(leaked);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("[INFO] 已脱离会话启动: sh -c " + script + " sh " + (dir / "out")));
  // The starter has nothing left to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);

  std::string out = WaitForFile(dir / "out");
  auto lines = str::Split(out, "\n");
  ASSERT_GE(lines.size(), 5u) << out;
  // A different session id and a parent other than this process show the child was detached;
  // stdin, stdout and stderr all point at /dev/null and the inherited descriptor is absent.
  EXPECT_NE(StatField(lines[0], 6), std::to_string(getsid(0)));  // another session
  EXPECT_NE(StatField(lines[0], 4), std::to_string(getpid()));   // not our child
  EXPECT_EQ(lines[1], "/dev/null");
  EXPECT_EQ(lines[2], "/dev/null");
  EXPECT_EQ(lines[3], "/dev/null");
  std::vector<std::string> fds(lines.begin() + 4, lines.end());
  EXPECT_THAT(fds, ::testing::Not(::testing::Contains(std::to_string(leaked))));
}

// Missing files, non-executable files and names not found on PATH are reported as errors straight
// away, nothing is logged, and no child process is left behind.
TEST(StartDetachedTest, StartFailuresAreReturned) {
  TempDir dir;
  log::Capture logs;
  EXPECT_THAT(StartDetached(dir / "missing", {"run"}).error().text(),
              ::testing::HasSubstr("no such file or directory"));
  ASSERT_TRUE(fs::WriteFile(dir / "plain", "x", 0644));
  EXPECT_THAT(StartDetached(dir / "plain", {}).error().text(),
              ::testing::HasSubstr("permission denied"));
  EXPECT_THAT(StartDetached("no-such-program-here", {}).error().text(),
              ::testing::HasSubstr("executable file not found"));
  EXPECT_THAT(logs.Lines(), IsEmpty());
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace vorna::daemon
