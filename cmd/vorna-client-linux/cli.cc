#include "cmd/vorna-client-linux/cli.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "cmd/vorna-client-linux/run_command.h"
#include "daemon/api/client_view.h"
#include "daemon/config/config.h"
#include "daemon/core/client.h"
#include "daemon/dataplane/linux_host.h"
#include "daemon/local/ctlsock.h"
#include "daemon/local/peer_ping.h"
#include "daemon/updater/update_residues.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/clientlogger/clientlogger.h"
#include "pkg/webadmin/guard.h"
#include "pkg/webadmin/password.h"

namespace vorna::daemon {
namespace {

void WriteStream(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

std::optional<std::string> ReadSecretLine(int fd, std::string_view prompt) {
  termios saved{};
  bool tty = isatty(fd) == 1 && tcgetattr(fd, &saved) == 0;
  if (tty) {
    // Quiet before the prompt: whatever is typed once it shows must not echo.
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
    WriteStream(stderr, prompt);
  }
  // Byte by byte: nothing past the line is taken from a shared input.
  std::string line;
  bool any = false;
  constexpr size_t kMaxLine = 4096;
  for (char ch; line.size() < kMaxLine;) {
    ssize_t n = read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (ch == '\n') break;
    line += ch;
  }
  if (tty) tcsetattr(fd, TCSAFLUSH, &saved);
  if (!any) return std::nullopt;
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

std::string UsageText() {
  return fmt::format(
      "沃纳 Linux 客户端 {}\n"
      "\n"
      "用法:\n"
      "  vorna-client-linux run                 连接并常驻（Web UI + SSE/自动重连/热更）\n"
      "  vorna-client-linux connect             同 run\n"
      "  vorna-client-linux disconnect          宣告离线并拆除 vorna0（本会话不重连）\n"
      "  vorna-client-linux status              查看状态\n"
      "  vorna-client-linux set-ui-password PWD 设置/重置 Web 管理密码（密文写入配置）\n"
      "                                         省略 PWD "
      "则从标准输入读取；命令行上的密码本机其他用户可见\n"
      "  vorna-client-linux fix-unit            纠偏 systemd（去掉 ExecStop、KillMode=mixed）\n"
      "  vorna-client-linux ping 成员 [-c N] [--until-direct] [--json]\n"
      "                                         经组网 ping "
      "成员（名称/地址/公钥前缀），显示所走路径\n"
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
      "  ui_password_enc        Web 管理密码密文\n",
      kVersion);
}

// Short commands look at the host and may tear the data plane down, but never dial the control
// server and never load modules: a running daemon keeps its signalling session.
namespace {
ExecRunner* g_command_exec = nullptr;
ClientEnv CommandEnv() {
  return ClientEnv{.make_host = NewLinuxHost,
                   .exec = g_command_exec,
                   .probe_backend = false,
                   .signal_watcher = false};
}
}  // namespace

void SetCommandExecForTest(ExecRunner* exec) { g_command_exec = exec; }

// The files' view comes first and unchanged, so scripts that read those lines keep working; a
// running daemon adds its live view, asked for on the control socket.
Status cmdStatus(const CommandIO& io, bool json) {
  std::string text;
  // On a host not set up yet, looking must not set it up: no serial number, keys or
  // configuration file appear until a command that joins or changes something runs.
  ClientEnv env = CommandEnv();
  env.look_only = !fs::Exists(DefaultConfigPath());
  auto c = Client::NewClient(DefaultConfigPath(), std::move(env));
  if (!c) {
    RuntimeState rt = loadRuntime();
    text = fmt::format(
        "version: {}\nconfig_error: {}\nruntime.connected: {}\nruntime.assigned_ip: {}\n"
        "interface exists: {}\n",
        kVersion, c.error(), rt.connected, rt.assigned_ip, InterfaceExists(kInterfaceName));
  } else {
    ClientConfig cfg = (*c)->ConfigCopy();
    text = (*c)->StatusText();
    text += fmt::format("ui_listen: {}\n", cfg.ui_listen);
    text += fmt::format("ui_password_set: {}\n", !str::TrimSpace(cfg.ui_password_enc).empty());
    text += webadmin::SetupCodeStatusLine(ConfigDir(), cfg.ui_password_enc);
  }
  const std::string sock = ControlSocketPath();
  Result<std::string> answer = QueryControl(sock, kControlLiveRequest);
  if (json) {
    nlohmann::json j = StatusJSON(text, sock, answer);
    io.out(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  } else {
    io.out(text + StatusLiveLines(answer));
  }
  return Ok();
}

// One echo per second through the running daemon, which knows the path each one took.
Status cmdPing(const std::vector<std::string>& args, const CommandIO& io) {
  auto sleep =
      io.sleep ? io.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  constexpr std::string_view kUsage =
      "用法: vorna-client-linux ping <成员> [-c 次数] [--until-direct] [--json]";
  std::string target;
  int count = 4;
  bool count_given = false, until_direct = false, json = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" && i + 1 < args.size()) {
      auto n = str::ParseInt(args[++i]);
      if (!n || *n < 1 || *n > 10000) return Failf("{}", kUsage);
      count = static_cast<int>(*n);
      count_given = true;
    } else if (a == "--until-direct") {
      until_direct = true;
    } else if (a == "--json") {
      json = true;
    } else if (target.empty() && !a.starts_with("-")) {
      target = a;
    } else {
      return Failf("{}", kUsage);
    }
  }
  if (str::TrimSpace(target).empty() || target.find('\n') != std::string::npos) {
    return Failf("{}", kUsage);
  }
  // Waiting for a direct path takes as long as hole punching may: a minute unless told.
  if (until_direct && !count_given) count = 60;

  const std::string sock = ControlSocketPath();
  nlohmann::json replies = nlohmann::json::array();
  nlohmann::json peer;
  int got = 0, direct = 0;
  int64_t sum = 0, lo = -1, hi = -1;
  for (int seq = 1; seq <= count; ++seq) {
    if (seq > 1) sleep(std::chrono::seconds(1));
    Result<std::string> answer =
        QueryControl(sock, std::string(kControlPingPrefix) + target, std::chrono::seconds(10));
    if (!answer) return Failf("无法询问运行中的守护进程（需 root）: {}", answer.error());
    nlohmann::json a = nlohmann::json::parse(*answer, nullptr, false);
    if (!a.is_object()) return Failf("守护进程的应答无法解析");
    if (a.contains("error")) return Failf("{}", a.value("error", std::string()));
    peer = a["peer"];
    const nlohmann::json& path = a["path"];
    const bool ok = a.value("ok", false);
    const std::string kind = path.value("kind", std::string());
    nlohmann::json reply = {
        {"seq", seq}, {"ok", ok}, {"rtt_ms", a["rtt_ms"]}, {"path", path}, {"reason", a["reason"]}};
    replies.push_back(reply);
    const std::string who =
        fmt::format("{} ({})", peer.value("name", std::string()), peer.value("address", ""));
    if (ok) {
      int64_t ms = a["rtt_ms"].get<int64_t>();
      ++got;
      sum += ms;
      lo = lo < 0 ? ms : std::min(lo, ms);
      hi = std::max(hi, ms);
      if (kind == "direct") ++direct;
      if (!json) {
        io.out(fmt::format("来自 {}: seq={} 时间={} ms 路径: {}\n", who, seq, ms,
                           path.value("text", std::string())));
      }
    } else if (!json) {
      io.out(fmt::format("{}: seq={} 无应答（{}）路径: {}\n", who, seq,
                         a.value("reason", std::string()), path.value("text", std::string())));
    }
    if (until_direct && ok && kind == "direct") break;
  }
  const int sent = static_cast<int>(replies.size());
  const int loss = sent > 0 ? (sent - got) * 100 / sent : 0;
  if (json) {
    nlohmann::json summary = {{"sent", sent},     {"received", got},   {"loss_pct", loss},
                              {"direct", direct}, {"min_ms", nullptr}, {"avg_ms", nullptr},
                              {"max_ms", nullptr}};
    if (got > 0) {
      summary["min_ms"] = lo;
      summary["avg_ms"] = sum / got;
      summary["max_ms"] = hi;
    }
    nlohmann::json j = {{"schema", "vorna-client-linux/ping"},
                        {"schema_version", 1},
                        {"peer", peer},
                        {"replies", replies},
                        {"summary", summary}};
    io.out(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    return Ok();
  }
  std::string figures =
      got > 0 ? fmt::format("，时间 最小/平均/最大 = {}/{}/{} ms", lo, sum / got, hi) : "";
  io.out(fmt::format("--- {} ping 统计: 发送 {}，应答 {}，丢失 {}%，直连应答 {}{}\n",
                     peer.value("name", std::string()), sent, got, loss, direct, figures));
  return Ok();
}

Status cmdDisconnect() {
  auto c = Client::NewClient(DefaultConfigPath(), CommandEnv());
  if (!c) return Fail(c.error());
  (*c)->MarkUserStopped();
  return (*c)->Disconnect();
}

Status cmdSetUIPassword(const std::vector<std::string>& args, const CommandIO& io) {
  // A password on the command line is visible to every user of the host (ps, /proc); the
  // argument stays for scripts, standard input is the quiet way.
  std::string password;
  if (args.size() >= 2) {
    password = args[1];
  } else {
    auto line = io.read_secret ? io.read_secret("新密码: ") : std::nullopt;
    if (!line) return Failf("用法: vorna-client-linux set-ui-password <新密码>");
    password = std::move(*line);
  }
  std::string path = DefaultConfigPath();
  auto c = Client::NewClient(path, CommandEnv());
  if (!c) return Fail(c.error());
  auto label = webadmin::LoadOrCreateKeyLabel(ConfigDir());
  if (!label) return Fail(label.error());
  auto sealed = webadmin::SealPassword(password, *label);
  if (!sealed) return Fail(sealed.error());
  if (auto s = (*c)->SetPasswordEnc(*sealed); !s) return s;
  io.out(fmt::format("已写入管理密码密文到 {}（字段 ui_password_enc）\n", path));
  return Ok();
}

Status cmdFixUnit(const CommandIO& io) {
  return FixUnitCommand(ServiceManager(DaemonServiceEnv()), io.out);
}

int Dispatch(const std::vector<std::string>& args, const CommandIO& io) {
  const std::string cmd = args.empty() ? "run" : args[0];
  Status s;
  if (cmd == "run" || cmd == "connect") {
    s = cmdRunDaemon();
  } else if (cmd == "disconnect") {
    s = cmdDisconnect();
  } else if (cmd == "status") {
    s = cmdStatus(io, args.size() > 1 && args[1] == "--json");
  } else if (cmd == "set-ui-password" || cmd == "passwd") {
    s = cmdSetUIPassword(args, io);
  } else if (cmd == "fix-unit") {
    s = cmdFixUnit(io);
  } else if (cmd == "ping") {
    s = cmdPing(args, io);
  } else if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    io.err(UsageText());
    return 0;
  } else {
    io.err(UsageText());
    return 2;
  }
  if (!s) {
    logErr("{}", s.error());
    return 1;
  }
  return 0;
}

void initLogger() { clientlogger::InitWithDir(fs::Join(ConfigDir(), "log"), "linux", true); }

int RunMain(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The usage text (asked for, or for a word that is no command) touches no file: a first `help`
  // on a fresh host must not leave a log folder beside the program.
  static constexpr std::string_view kCommands[] = {
      "run", "connect", "disconnect", "status", "set-ui-password", "passwd", "fix-unit", "ping"};
  if (!args.empty() &&
      std::find(std::begin(kCommands), std::end(kCommands), args[0]) == std::end(kCommands)) {
    return Dispatch(args, CommandIO{
                              .out = [](std::string_view s) { WriteStream(stdout, s); },
                              .err = [](std::string_view s) { WriteStream(stderr, s); },
                          });
  }
  // Scripts read `status --json` (and `ping --json`) from standard output: the JSON object alone
  // goes there, so the process log keeps to its file.
  if (!args.empty() && args[0] == "status" && !fs::Exists(DefaultConfigPath())) {
    // Nothing to log into yet: the few lines go to standard error, and no log folder appears.
  } else if ((args.size() > 1 && args[0] == "status" && args[1] == "--json") ||
             (!args.empty() && args[0] == "ping" &&
              std::find(args.begin(), args.end(), "--json") != args.end())) {
    clientlogger::InitWithDir(fs::Join(ConfigDir(), "log"), "linux", false);
  } else {
    initLogger();
  }
  CleanupUpdateResidues();
  CommandIO io{
      .out = [](std::string_view s) { WriteStream(stdout, s); },
      .err = [](std::string_view s) { WriteStream(stderr, s); },
      .read_secret = [](std::string_view prompt) { return ReadSecretLine(STDIN_FILENO, prompt); },
  };
  return Dispatch(args, io);
}

}  // namespace vorna::daemon
