#include "daemon/service/service_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include "pkg/base/exec.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vorna::daemon {
namespace {

// The template's warning about ExecStop; it names the setting without setting it.
constexpr std::string_view kStopComment =
    "# 勿再 ExecStop=disconnect：会另起进程拆 vorna0，主进程停在 stop-sigterm 直到 90s SIGKILL。";

constexpr std::string_view kNoSystemdInstallText =
    "本机未检测到 systemd（当前仅自动适配 systemd 系发行版）";
constexpr std::string_view kNoRunnerText = "找不到 systemd-run 或 systemctl";

std::string Trimmed(const std::string& s) { return std::string(str::TrimSpace(s)); }

// How a failed command is named when there is no output to show.
std::string ExecErrorText(const std::string& program, const ExecResult& r) {
  if (!r.started)
    return fmt::format("exec: {}: executable file not found in $PATH", str::Quote(program));
  if (r.timed_out) return "signal: killed";
  return fmt::format("exit status {}", r.exit_code);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A word for /bin/sh -c: kept as it is when it holds nothing the shell would interpret, so the
// usual paths read plainly in the transient unit; quoted otherwise.
std::string ShellWord(std::string_view w) {
  bool plain = !w.empty();
  for (char c : w) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' ||
          c == '-' || c == '+' || c == ':' || c == '=' || c == ',' || c == '@')) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(w);
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// systemd expands specifiers ("%n", "%h" ...) in the values we write; a literal "%" is "%%".
std::string EscapeSpecifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string UnescapeSpecifiers(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

// One word of a unit setting as systemd splits them: blanks separate words, so a word with a
// blank, a quote or a backslash goes in double quotes with C-style escapes.
std::string UnitWord(std::string_view s) {
  std::string word = EscapeSpecifiers(s);
  if (!s.empty() && s.find_first_of(" \t\"'\\;") == std::string_view::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The words of a unit setting's value, quotes removed and escapes resolved, the way systemd reads
// ExecStart= and Environment=. Specifiers are left for the caller.
std::vector<std::string> UnitWords(std::string_view v) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      cur += n == 'n' ? '\n' : n == 't' ? '\t' : n == 's' ? ' ' : n;
      in_word = true;
    } else if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::exchange(cur, {}));
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

// A file path as the path of a file:// address: bytes outside the unreserved set and "/" are
// percent-encoded (systemd accepts only ASCII without blanks there).
std::string FileURLPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The value the unit gives an environment variable through Environment= (the last one counts),
// or "" when it sets none.
std::string UnitEnvironment(std::string_view unit_text, std::string_view name) {
  std::string value;
  for (const auto& line : str::Split(unit_text, "\n")) {
    std::string_view t = str::TrimSpace(line);
    if (!t.starts_with("Environment=")) continue;
    for (const auto& word : UnitWords(t.substr(std::string_view("Environment=").size()))) {
      std::string_view w = word;
      if (w.size() > name.size() && w.starts_with(name) && w[name.size()] == '=') {
        value = UnescapeSpecifiers(w.substr(name.size() + 1));
      }
    }
  }
  return value;
}

// The program the unit's first ExecStart= line starts, or "".
std::string UnitExecBinary(std::string_view unit_text) {
  for (const auto& line : str::Split(unit_text, "\n")) {
    std::string_view t = str::TrimSpace(line);
    if (!t.starts_with("ExecStart=")) continue;
    auto words = UnitWords(t.substr(std::string_view("ExecStart=").size()));
    return words.empty() ? std::string() : UnescapeSpecifiers(words[0]);
  }
  return "";
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

}  // namespace

std::string renderUnitFile(std::string_view binary, std::string_view config_path,
                           std::string_view config_dir) {
  if (config_path.empty()) config_path = kUnitDefaultConfigPath;
  if (config_dir.empty()) config_dir = kUnitDefaultConfigDir;
  // Paths with blanks, quotes or "%" must reach the service as they are, not split or expanded.
  const std::string doc = EscapeSpecifiers(FileURLPath(config_path));
  const std::string exec = UnitWord(binary);
  const std::string env_path = UnitWord(fmt::format("VORNA_CONFIG={}", config_path));
  const std::string env_dir = UnitWord(fmt::format("VORNA_CONFIG_DIR={}", config_dir));
  return fmt::format(
      "[Unit]\n"
      "Description=沃纳联网 Linux客户端 (vorna-client-linux)\n"
      "Documentation=file://{}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} run\n"
      "# 停服只给主进程 SIGTERM，由 run 内 Shutdown（Close 1000 + 拆网卡）收尾。\n"
      "{}\n"
      "KillMode=mixed\n"
      "KillSignal=SIGTERM\n"
      "TimeoutStopSec=15\n"
      "# always：热更成功后主进程会干净退出（code 0），必须由 systemd 拉起新二进制\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "Environment={}\n"
      "Environment={}\n"
      "EnvironmentFile=-/etc/vorna/client.env\n"
      "LimitNOFILE=65535\n"
      "# 建网卡需要 CAP_NET_ADMIN；以 root 运行时已具备\n"
      "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      doc, exec, kStopComment, env_path, env_dir);
}

bool unitNeedsRewrite(std::string_view unit_text) {
  std::string text(unit_text);
  for (size_t at; (at = text.find(kStopComment)) != std::string::npos;) {
    text.erase(at, kStopComment.size());
  }
  return text.find("ExecStop=") != std::string::npos ||
         text.find("KillMode=mixed") == std::string::npos ||
         text.find("TimeoutStopSec=") == std::string::npos ||
         text.find("Restart=always") == std::string::npos;
}

ServiceManager::ServiceManager(ServiceEnv env)
    : env_(std::move(env)),
      exec_(env_.exec != nullptr ? *env_.exec : RealExec()),
      clock_(env_.clock != nullptr ? *env_.clock : RealClock()) {}

std::string ServiceManager::env(const char* name) const {
  if (env_.getenv) return env_.getenv(name);
  const char* v = ::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool ServiceManager::isRoot() const { return (env_.euid ? env_.euid() : geteuid()) == 0; }

std::string ServiceManager::UnitPath() const { return fs::Join(env_.unit_dir, kUnitFileName); }

std::string ServiceManager::DropInPath() const {
  return fs::Join(fs::Join(env_.unit_dir, kDropInDirName), kDropInFileName);
}

bool ServiceManager::UnitFileExists() const { return fs::Exists(UnitPath()); }

bool ServiceManager::SystemdRunning() const { return fs::Exists(env_.systemd_run_dir); }

ExecResult ServiceManager::systemctl(std::vector<std::string> args) const {
  args.insert(args.begin(), "systemctl");
  return exec_.Run(args);
}

bool ServiceManager::SystemdAvailable() const {
  if (fs::Exists(env_.systemd_run_dir)) return true;
  ExecResult r = systemctl({"--version"});
  return r.ok() && str::ToLower(r.output).find("systemd") != std::string::npos;
}

bool ServiceManager::RunningUnderSystemd() const {
  auto set = [this](const char* name) { return !str::TrimSpace(env(name)).empty(); };
  return set("INVOCATION_ID") || (set("JOURNAL_STREAM") && set("SYSTEMD_EXEC_PID"));
}

bool ServiceManager::serviceIsEnabled() const {
  return systemctl({"is-enabled", "--quiet", std::string(kServiceName)}).ok();
}

bool ServiceManager::serviceIsActive() const {
  return systemctl({"is-active", "--quiet", std::string(kServiceName)}).ok();
}

nlohmann::json ServiceManager::ServiceStatusMap() const {
  const bool supported = SystemdAvailable();
  nlohmann::json m = nlohmann::json::object();
  m["supported"] = supported;
  m["unit"] = std::string(kServiceName);
  m["installed"] = supported && UnitFileExists();
  m["enabled"] = supported && serviceIsEnabled();
  m["active"] = supported && serviceIsActive();
  m["running_under_systemd"] = RunningUnderSystemd();
  m["auto_install_supported"] = supported;
  return m;
}

Result<std::string> ServiceManager::resolveExePath() const {
  auto exe = fs::ExecutablePathResolved();
  if (!exe || exe->empty()) return Failf("无法确定可执行文件路径");
  if (auto abs = fs::Abs(*exe)) return *abs;
  return *exe;
}

Status ServiceManager::InstallAndEnableService(const std::string& config_path) const {
  // An installed systemd that does not run this host (a container, a chroot) must not get a unit.
  if (!SystemdRunning()) return Fail(Error(std::string(kNoSystemdInstallText)));
  if (!isRoot()) return Failf("安装系统服务需要 root 权限");
  auto bin = resolveExePath();
  if (!bin) return Fail(bin.error());
  const std::string dir = env_.config_dir ? env_.config_dir() : std::string();
  std::string path = config_path;
  if (str::TrimSpace(path).empty()) {
    path = env_.default_config_path ? env_.default_config_path() : std::string();
  }
  // A line break would end the unit line early and start a line of its own choosing.
  for (const std::string& p : {*bin, path, dir}) {
    if (HasLineBreak(p)) return Failf("路径含换行，无法写入 unit: {}", str::Quote(p));
  }

  if (!dir.empty()) (void)fs::MkdirAll(dir, 0755);
  (void)fs::MkdirAll(env_.system_config_dir, 0755);

  if (auto s = fs::ReplaceFile(UnitPath(), renderUnitFile(*bin, path, dir), 0644); !s) {
    return Fail(Wrapf(s.error(), "写入 unit 失败: {}", s.error()));
  }
  if (ExecResult r = systemctl({"daemon-reload"}); !r.ok()) {
    return Failf("daemon-reload 失败: {}", Trimmed(r.output));
  }
  if (ExecResult r = systemctl({"enable", "--now", std::string(kServiceName)}); !r.ok()) {
    return Failf("enable --now 失败: {}", Trimmed(r.output));
  }
  logInfo("已安装并启动 systemd 服务: {}（ExecStart={}）", kServiceName, *bin);
  return Ok();
}

Status ServiceManager::DisableService() const {
  if (!SystemdAvailable()) return Fail(Error(std::string(kNoSystemdText)));
  if (!isRoot()) return Failf("需要 root 权限");
  if (RunningUnderSystemd()) {
    // Stopping our own service now would kill this process before it answers.
    if (auto s = scheduleSystemctlNoBlock({"disable", "--now", std::string(kServiceName)}); !s) {
      return s;
    }
    logInfo("已预约 disable --now {}", kServiceName);
    return Ok();
  }
  (void)systemctl({"disable", "--now", std::string(kServiceName)});
  logInfo("已 disable --now {}", kServiceName);
  return Ok();
}

Status ServiceManager::RestartService() const {
  if (!SystemdAvailable()) return Fail(Error(std::string(kNoSystemdText)));
  if (!UnitFileExists()) return Fail(Error(std::string(kNotInstalledText)));
  if (RunningUnderSystemd()) {
    if (auto s = scheduleSystemctlNoBlock({"restart", std::string(kServiceName)}); !s) return s;
    logInfo("已预约重启服务 {}", kServiceName);
    return Ok();
  }
  if (ExecResult r = systemctl({"restart", std::string(kServiceName)}); !r.ok()) {
    return Failf("restart 失败: {}", Trimmed(r.output));
  }
  logInfo("已重启服务 {}", kServiceName);
  return Ok();
}

Result<bool> ServiceManager::MaybeAutoInstallService(std::optional<bool> auto_install_service,
                                                     const std::string& config_path) const {
  if (auto_install_service.has_value() && !*auto_install_service) return false;
  if (RunningUnderSystemd()) return false;
  if (!SystemdAvailable()) {
    logWarn("未检测到 systemd，跳过自动安装服务（请手动用 scripts/deploy/vorna-client.service）");
    return false;
  }
  if (!SystemdRunning()) {
    logWarn("systemd 已安装但不是本机的服务管理器（无 {}），跳过自动安装服务",
            env_.systemd_run_dir);
    return false;
  }
  if (serviceIsActive()) {
    logWarn("检测到 {} 已在运行，本前台进程退出以免双开", kServiceName);
    return true;
  }
  if (!isRoot()) {
    logWarn("非 root 且未以服务运行：跳过自动安装（可用 sudo 启动一次完成安装）");
    return false;
  }
  if (auto s = InstallAndEnableService(config_path); !s) return Fail(s.error());
  const SysTime deadline = clock_.Now() + kActiveWait;
  while (clock_.Now() < deadline) {
    if (serviceIsActive()) return true;
    clock_.SleepFor(kActivePoll);
  }
  if (serviceIsActive()) return true;
  // Ending here would leave the host with no client at all. The service is stopped (it stays
  // enabled for the next boot) so that a late start cannot run a second daemon beside this one.
  (void)systemctl({"stop", std::string(kServiceName)});
  logWarn("服务 {} 启动后 {} 秒内未进入运行状态（已停止该服务以免双开），本进程继续前台运行",
          kServiceName, kActiveWait.count());
  return false;
}

std::string ServiceManager::ServiceExecBinary() const {
  auto text = fs::ReadFile(UnitPath());
  return text ? UnitExecBinary(*text) : std::string();
}

void ServiceManager::rewriteMainUnit() const {
  const std::string unit = fs::ReadFile(UnitPath()).value_or("");
  std::string bin = UnitExecBinary(unit);
  if (bin.empty()) {
    if (auto exe = resolveExePath()) bin = *exe;
  }
  if (bin.empty()) {
    logWarn("无法解析服务二进制，仅写入 drop-in");
    return;
  }
  // The service's own configuration wins: "fix-unit" runs from a shell that does not carry the
  // service's environment, and must not move the service to another configuration.
  std::string path = UnitEnvironment(unit, "VORNA_CONFIG");
  if (path.empty()) path = Trimmed(env("VORNA_CONFIG"));
  if (path.empty() && env_.default_config_path) path = env_.default_config_path();
  std::string dir = UnitEnvironment(unit, "VORNA_CONFIG_DIR");
  if (dir.empty() && env_.config_dir) dir = env_.config_dir();
  for (const std::string& p : {bin, path, dir}) {
    if (HasLineBreak(p)) {
      logWarn("改写主 unit 失败（drop-in 仍生效）: 路径含换行: {}", str::Quote(p));
      return;
    }
  }
  if (auto s = fs::ReplaceFile(UnitPath(), renderUnitFile(bin, path, dir), 0644); !s) {
    logWarn("改写主 unit 失败（drop-in 仍生效）: {}", s.error());
  }
}

Status ServiceManager::FixUnit() const {
  // A unit on a host that systemd does not run stays as it is, and nothing is reloaded.
  if (!SystemdRunning()) return Fail(Error(std::string(kNoSystemdText)));
  if (!isRoot()) return Failf("需要 root 权限");
  if (!UnitFileExists()) return Fail(Error(std::string(kNotInstalledText)));
  auto unit = fs::ReadFile(UnitPath());
  if (!unit) return Fail(Wrapf(unit.error(), "读取 unit 失败: {}", unit.error()));

  auto dropin = fs::ReadFile(DropInPath());
  const bool dropin_current = dropin && *dropin == kDropInText;
  const bool rewrite = unitNeedsRewrite(*unit);
  if (dropin_current && !rewrite) return Ok();

  if (auto s = fs::MkdirAll(fs::Dir(DropInPath()), 0755); !s) {
    return Fail(Wrapf(s.error(), "创建 drop-in 目录失败: {}", s.error()));
  }
  if (auto s = fs::ReplaceFile(DropInPath(), kDropInText, 0644); !s) {
    return Fail(Wrapf(s.error(), "写入 drop-in 失败: {}", s.error()));
  }
  if (rewrite) rewriteMainUnit();
  if (ExecResult r = systemctl({"daemon-reload"}); !r.ok()) {
    return Failf("daemon-reload 失败: {}", Trimmed(r.output));
  }
  logInfo("已纠偏 {}：drop-in 清空 ExecStop、KillMode=mixed、TimeoutStopSec=15", kServiceName);
  return Ok();
}

void ServiceManager::EnsureUnitFileCurrent() const {
  auto s = FixUnit();
  if (s) return;
  const std::string& text = s.error().text();
  if (text == kNotInstalledText || text == kNoSystemdText) return;
  logWarn("纠偏 systemd unit: {}", s.error());
}

std::string ServiceManager::findBin(const std::vector<std::string>& candidates) const {
  const std::string path_var = env("PATH");
  for (const auto& c : candidates) {
    const std::string base = fs::Base(c);
    if (!base.empty()) {
      for (const auto& dir : str::Split(path_var, ":")) {
        if (dir.empty()) continue;
        std::string full = fs::Join(dir, base);
        if (IsExecutableFile(full)) return full;
      }
    }
    if (c.find('/') != std::string::npos && fs::Exists(c)) return c;
  }
  return "";
}

Status ServiceManager::runTransient(const std::string& runner,
                                    const std::string& shell_text) const {
  // The transient unit outlives this process, so a service can restart or stop itself.
  ExecResult r = exec_.Run({runner, "--no-block", "--collect", "/bin/sh", "-c", shell_text});
  if (r.ok()) return Ok();
  // systemd before 236 does not know --collect.
  r = exec_.Run({runner, "--no-block", "/bin/sh", "-c", shell_text});
  if (r.ok()) return Ok();
  return Failf("systemd-run 失败: {} {}", ExecErrorText(runner, r), Trimmed(r.output));
}

Status ServiceManager::scheduleSystemctlNoBlock(
    const std::vector<std::string>& systemctl_args) const {
  const std::string runner = findBin(env_.runner_candidates);
  const std::string control = findBin(env_.control_candidates);
  if (runner.empty() || control.empty()) return Fail(Error(std::string(kNoRunnerText)));
  std::string shell = "sleep 1; exec " + ShellWord(control);
  for (const auto& a : systemctl_args) shell += " " + ShellWord(a);
  return runTransient(runner, shell);
}

Status ServiceManager::ScheduleHotUpdateRestart() const {
  if (!SystemdAvailable()) return Failf("本机无 systemd");
  if (!UnitFileExists()) return Fail(Error(std::string(kNotInstalledText)));
  const std::string runner = findBin(env_.runner_candidates);
  const std::string control = findBin(env_.control_candidates);
  if (runner.empty() || control.empty()) return Fail(Error(std::string(kNoRunnerText)));
  const std::string shell =
      fmt::format("sleep 2; exec {} restart {}", ShellWord(control), kServiceName);
  if (auto s = runTransient(runner, shell); !s) return s;
  logInfo("已预约 2 秒后重启服务 {}", kServiceName);
  return Ok();
}

Status FixUnitCommand(const ServiceManager& svc, const std::function<void(std::string_view)>& out) {
  if (auto s = svc.FixUnit(); !s) return s;
  out("已纠偏 vorna-client.service（去掉 ExecStop，TimeoutStopSec=15）。请再执行: sudo systemctl "
      "restart vorna-client\n");
  return Ok();
}

// ---- Detached start ----

namespace {

std::string LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* p = ::getenv("PATH");
  for (const auto& dir : str::Split(p != nullptr ? p : "", ":")) {
    if (dir.empty()) continue;
    std::string full = fs::Join(dir, program);
    if (IsExecutableFile(full)) return full;
  }
  return "";
}

void CloseRange(int first, int last) {
  if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) ==
      0) {
    return;
  }
  for (int fd = first; fd <= last && fd < 65536; ++fd) close(fd);
}

[[noreturn]] void ChildFail(int err_fd, int err) {
  ssize_t n = write(err_fd, &err, sizeof err);
  (void)n;
  _exit(127);
}

// Runs in the forked child. Everything here must be async-signal-safe: the parent may have other
// threads, so no allocation and no locks.
[[noreturn]] void ChildExec(const char* path, char* const* argv, int err_fd) {
  auto fail = [&err_fd](int err) { ChildFail(err_fd, err); };
  if (setsid() < 0) fail(errno);
  // The grandchild is not a session leader (it can never take a controlling terminal), and its
  // parent exits at once, so nobody has to wait for it.
  pid_t pid = fork();
  if (pid < 0) fail(errno);
  if (pid > 0) _exit(0);

  // Standard input, output and error are about to be replaced; keep the report pipe above them.
  if (err_fd <= 2) {
    int moved = fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) fail(errno);
    err_fd = moved;
  }
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) fail(errno);
  for (int fd = 0; fd <= 2; ++fd) {
    if (dup2(null_fd, fd) < 0) fail(errno);
  }
  // Sockets and files of the old process (the web listener above all) must not live on in the
  // new one, whether or not whoever opened them asked for close-on-exec.
  if (err_fd > 3) CloseRange(3, err_fd - 1);
  CloseRange(err_fd + 1, INT_MAX);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);

  execv(path, argv);
  ChildFail(err_fd, errno);
}

}  // namespace

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  const std::string path = LookPath(program);
  if (path.empty()) {
    return Failf("exec: {}: executable file not found in $PATH", str::Quote(program));
  }
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int errp[2];
  if (pipe2(errp, O_CLOEXEC) != 0) return Failf("fork/exec {}: {}", program, fs::ErrnoText(errno));
  std::optional<SpawnInFlight> spawning(std::in_place);
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(errp[0]);
    close(errp[1]);
    return Failf("fork/exec {}: {}", program, fs::ErrnoText(e));
  }
  if (pid == 0) {
    close(errp[0]);
    ChildExec(path.c_str(), argv.data(), errp[1]);
  }
  close(errp[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The write end closes on a successful exec; before that, a failure sends its errno.
  int child_err = 0;
  ssize_t n;
  while ((n = read(errp[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  spawning.reset();
  close(errp[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    return Failf("fork/exec {}: {}", program, fs::ErrnoText(child_err));
  }
  logInfo("已脱离会话启动: {} {}", program, str::Join(args, " "));
  return Ok();
}

}  // namespace vorna::daemon
