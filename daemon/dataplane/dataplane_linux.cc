/*
 * Drives a WireGuard interface on Linux by running `ip`, `modprobe` and `wg` through the injected
 * runner and by talking to the device through the control handle. For the userspace back-end it
 * also supervises wireguard-go children. RealChild owns one spawned process: a thread drains its
 * merged stdout and stderr into a bounded tail, reaps it and fires the exit callback, while Stop
 * signals it and waits on the same mutex and condition variable. Dataplane keeps the supervised
 * children, the kernel links it built and the loss callback under mu_. It also keeps a generation
 * counter that each device-changing operation here bumps, so ApplyWGConfig reuses an earlier
 * DeviceSnapshot only while that counter has not moved.
 */
#include "daemon/dataplane/dataplane_linux.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "daemon/dataplane/netinfo.h"
#include "daemon/dataplane/qos_linux.h"
#include "daemon/dataplane/uplink_linux.h"
#include "pkg/base/exec.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/diagdump/redact.h"

// The process environment, handed unchanged to posix_spawnp so wireguard-go sees the daemon's
// environment.
extern char** environ;

namespace vorna::daemon {

namespace {

// Pause between kernel link visibility checks, and the cap of the userspace readiness back-off.
constexpr auto kVisibleWait = std::chrono::milliseconds(50);
// First pause of the userspace readiness back-off; it doubles after each miss up to kVisibleWait.
constexpr auto kReadyFirstWait = std::chrono::milliseconds(2);
// Kernel link visibility is polled this many times, about 500 ms at most with kVisibleWait between
// checks.
constexpr int kVisibleChecks = 10;
// Bytes of a child's output kept for error messages; older bytes are dropped.
constexpr size_t kOutputTail = 8192;

std::string Trim(const std::string& s) { return std::string(str::TrimSpace(s)); }

// The failure of a finished command as the process would describe it.
std::string ExecErrorText(const std::vector<std::string>& argv, const ExecResult& r) {
  // Checked first, because a command that never started has no meaningful exit code or timeout.
  if (!r.started)
    return fmt::format("exec: {}: executable file not found in $PATH", str::Quote(argv[0]));
  if (r.timed_out) return "signal: killed";
  return fmt::format("exit status {}", r.exit_code);
}

// Trimmed output, or the error text when the command said nothing.
std::string OutputOrError(const std::vector<std::string>& argv, const ExecResult& r) {
  std::string out = Trim(r.output);
  return out.empty() ? ExecErrorText(argv, r) : out;
}

// Empty names fall back to kInterfaceName for the entry points that accept an unnamed interface.
std::string OrDefault(const std::string& name) { return name.empty() ? kInterfaceName : name; }

// --- real child processes --------------------------------------------------------------------

class RealChild : public ChildProcess {
 public:
  // Takes ownership of the pipe's read end. The supervising thread starts at once, so on_exit may
  // run before the caller receives the object.
  RealChild(pid_t pid, int out_fd, std::function<void(const std::string&)> on_exit)
      : pid_(pid), out_fd_(out_fd), on_exit_(std::move(on_exit)) {
    thread_ = std::thread([this] { Supervise(); });
  }
  ~RealChild() override { Stop(); }

  bool Running() override {
    std::lock_guard lock(mu_);
    return !exited_;
  }

  // Calls after the first find exited_ already true, so they send no signal and only wait for the
  // join.
  void Stop() override {
    {
      std::unique_lock lock(mu_);
      if (!exited_) kill(pid_, SIGTERM);
      if (!cv_.wait_for(lock, std::chrono::seconds(3), [&] { return exited_; })) {
        kill(pid_, SIGKILL);  // still our child: it cannot be reaped while exited_ is false
        cv_.wait(lock, [&] { return exited_; });
      }
    }
    // The join is skipped when Stop runs on the supervisor's own thread, that is from inside
    // on_exit, where joining itself would deadlock.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  std::string Output() override {
    std::lock_guard lock(mu_);
    return tail_;
  }

 private:
  // Reading stops at end of file, which comes once every holder of the pipe's write end has closed
  // it. The child is then reaped, and exited_ is published before on_exit runs. Stop's join
  // therefore also waits for the callback to finish.
  void Supervise() {
    char buf[4096];
    while (true) {
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      tail_.append(buf, static_cast<size_t>(n));
      // Keeps only the last kOutputTail bytes: with 8000 held and 4096 read, 12096 exceed 8192,
      // and the first 3904 are erased.
      if (tail_.size() > kOutputTail) tail_.erase(0, tail_.size() - kOutputTail);
    }
    close(out_fd_);
    int status = 0;
    // Retries only on EINTR; this blocking reap is what finally releases Stop's wait on exited_.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The description given to on_exit, e.g. "exit status 1" or "signal: " followed by the
    // signal's name.
    std::string desc = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                       : WIFSIGNALED(status)
                           ? fmt::format("signal: {}", strsignal(WTERMSIG(status)))
                           : "exited";
    {
      std::lock_guard lock(mu_);
      exited_ = true;
    }
    cv_.notify_all();
    if (on_exit_) on_exit_(desc);
  }

  pid_t pid_;
  int out_fd_;
  std::function<void(const std::string&)> on_exit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;  // guarded by mu_; once true the pid is reaped and never signalled again
  std::string tail_;     // guarded by mu_
  std::thread thread_;
};

class RealProcessLauncher : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>> Start(
      const std::vector<std::string>& argv,
      std::function<void(const std::string&)> on_exit) override {
    int fds[2];
    // O_CLOEXEC keeps both ends out of other programs. The dup2 copies onto fds 1 and 2 in the
    // child do not carry the flag, so there wireguard-go holds the write end.
    if (pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", fs::ErrnoText(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin reads from /dev/null; stdout and stderr share the one pipe, so Output interleaves
    // them.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> args;
    // posix_spawnp wants char* const*. The strings are only read, and argv outlives the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc;
    {
      // posix_spawn returns once the child has exec'd.
      const SpawnInFlight spawning;
      rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    }
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end must close, or Supervise would never see end of file
    // after the child exits.
    close(fds[1]);
    // rc is the error number returned by posix_spawnp itself, not -1 with errno set.
    if (rc != 0) {
      close(fds[0]);
      return Failf("exec: {}: {}", str::Quote(argv[0]), fs::ErrnoText(rc));
    }
    return std::unique_ptr<ChildProcess>(new RealChild(pid, fds[0], std::move(on_exit)));
  }
};

}  // namespace

// One launcher for the whole process, built on first use.
ProcessLauncher& RealLauncher() {
  static RealProcessLauncher launcher;
  return launcher;
}

// A parseable literal endpoint is returned trimmed without a lookup; only names are resolved, and
// a failed lookup also returns the trimmed text.
std::string EndpointWithAddress(const std::string& endpoint) {
  std::string ep(str::TrimSpace(endpoint));
  if (ep.empty() || wg::ParseEndpoint(ep)) return ep;
  if (Result<wg::Endpoint> r = ResolveUDPAddr(ep); r) return r->ToString();
  return ep;
}

Result<wg::Endpoint> ResolveUDPAddr(const std::string& hostport) {
  std::string host, port;
  // Bracketed form: "[::1]:51820" gives close = 4, host "::1" and port "51820"; the text after ']'
  // must start with ':'.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return Failf("address {}: missing ']' in address", hostport);
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return Failf("address {}: missing port in address", hostport);
    }
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
  } else {
    // The unbracketed form splits at the last colon, so "fe80::1:51820" leaves host "fe80::1".
    // That host still holds a colon and is refused as ambiguous.
    size_t colon = hostport.rfind(':');
    if (colon == std::string::npos) return Failf("address {}: missing port in address", hostport);
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return Failf("address {}: too many colons in address", hostport);
    }
  }
  std::optional<uint64_t> p = str::ParseUint(port);
  // Empty, non-numeric and out-of-range ports such as "host:70000" are refused before any lookup.
  if (!p || *p > 65535) return Failf("address {}: invalid port", hostport);
  if (std::optional<wg::IPAddr> ip = wg::ParseIP(host)) {
    return wg::Endpoint{*ip, static_cast<uint16_t>(*p)};
  }
  if (host.empty()) return Failf("address {}: missing host", hostport);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // Asking for datagram sockets only gives one entry per address; the port comes afterwards from
  // the value already parsed.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) return Failf("lookup {}: no such host", host);
  std::optional<wg::Endpoint> v4, v6;
  // Keeps the first IPv4 and the first IPv6 answer. IPv4 wins whatever order the resolver returns,
  // and IPv6 is used only when no IPv4 came back.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    wg::Endpoint ep;
    ep.port = static_cast<uint16_t>(*p);
    if (a->ai_family == AF_INET && !v4) {
      ep.ip.family = 4;
      std::memcpy(ep.ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      v4 = ep;
    } else if (a->ai_family == AF_INET6 && !v6) {
      ep.ip.family = 6;
      std::memcpy(ep.ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
      v6 = ep;
    }
  }
  freeaddrinfo(res);
  if (v4) return *v4;
  if (v6) return *v6;
  return Failf("lookup {}: no such host", host);
}

Dataplane::Dataplane(DataplaneEnv env) : env_(std::move(env)) {}

// Children are moved out under mu_ and stopped outside it. Each is marked expected first, so its
// exit still bumps generation_ but is not reported through on_lost_.
Dataplane::~Dataplane() {
  std::map<std::string, Supervised> children;
  {
    std::lock_guard lock(mu_);
    children.swap(children_);
  }
  for (auto& [name, s] : children) {
    s.expected->store(true);
    s.child->Stop();
  }
}

// Exit handlers copy the callback under mu_ before calling it, so a replacement applies to later
// exits.
void Dataplane::SetOnInterfaceLost(std::function<void(const std::string&, const std::string&)> cb) {
  std::lock_guard lock(mu_);
  on_lost_ = std::move(cb);
}

Status Dataplane::checkIPRoute() {
  if (!env_.exec.Has("ip")) return Failf("未找到 ip 命令（iproute2），请先安装");
  return Ok();
}

// Three steps, cheapest first: the module directory, then a modprobe, then creating a throwaway
// link, the only step that actually exercises the kernel.
Status Dataplane::CheckKernelWireGuard() {
  if (fs::Exists(env_.sys_module_wireguard)) return Ok();
  (void)env_.exec.Run({"modprobe", "wireguard"});
  if (fs::Exists(env_.sys_module_wireguard)) return Ok();
  (void)env_.exec.Run({"ip", "link", "del", "dev", "vorna_wg_probe"});
  // A probe link left from an earlier run was deleted just above, so this creation fails only for
  // lack of support; the probe is deleted again afterwards, with the result ignored.
  std::vector<std::string> add = {"ip",   "link",     "add", "dev", "vorna_wg_probe",
                                  "type", "wireguard"};
  ExecResult r = env_.exec.Run(add);
  if (!r.ok()) {
    return Failf(
        "本机内核无 WireGuard 能力: {}；请安装发行版 wireguard 模块后重试（或开启 install_deps，见 "
        "DOC/08 P3）",
        OutputOrError(add, r));
  }
  (void)env_.exec.Run({"ip", "link", "del", "dev", "vorna_wg_probe"});
  return Ok();
}

Status Dataplane::CheckWireGuard() {
  if (env_.backend == wg::Backend::kKernel) return CheckKernelWireGuard();
  if (!env_.exec.Has("wireguard-go"))
    return Failf("未找到 wireguard-go（用户态 WireGuard），请先安装");
  return Ok();
}

bool Dataplane::InterfaceExists(const std::string& name) {
  return env_.exec.Run({"ip", "link", "show", "dev", name}).ok();
}

Status Dataplane::EnsureInterface(const std::string& name) {
  // Bumped before anything else, so a snapshot taken before the interface is built or rebuilt is
  // not reused.
  generation_.fetch_add(1);
  if (Status st = checkIPRoute(); !st) return st;
  if (env_.backend == wg::Backend::kUserspace) return EnsureUserspaceInterface(name);
  return EnsureKernelInterface(name);
}

Status Dataplane::EnsureKernelInterface(const std::string& name) {
  if (InterfaceExists(name)) {
    {
      std::lock_guard lock(mu_);
      // A link this object created is kept as it is, together with its peers.
      if (kernel_links_.contains(name)) return Ok();
    }
    // A kernel link outlives the process that made it: one this process did not make was left by
    // an earlier one that ended before its tear-down, with that process's peers on it (peers are
    // only ever removed by name, so a member revoked meanwhile would stay reachable). Start from
    // an empty one, as the userspace back-end does.
    logInfo("接口 {} 为此前进程遗留，删除后重建", name);
    (void)env_.exec.Run({"ip", "link", "del", "dev", name});
  }
  (void)env_.exec.Run({"modprobe", "wireguard"});
  std::vector<std::string> add = {"ip", "link", "add", "dev", name, "type", "wireguard"};
  ExecResult r = env_.exec.Run(add);
  if (r.ok()) {
    // The new link may not be listed at once; it is recorded in kernel_links_ only once `ip link
    // show` sees it.
    for (int i = 0; i < kVisibleChecks; ++i) {
      if (InterfaceExists(name)) {
        std::lock_guard lock(mu_);
        kernel_links_.insert(name);
        return Ok();
      }
      env_.clock.SleepFor(kVisibleWait);
    }
    return Failf("创建接口 {} 后仍不可见", name);
  }
  std::string text = OutputOrError(add, r);
  // A creation that failed because the link exists counts as success but is not recorded in
  // kernel_links_, so the next call deletes and rebuilds that link.
  if (text.find("File exists") != std::string::npos || text.find("exists") != std::string::npos) {
    return Ok();
  }
  return Failf("创建接口 {} 失败: {}", name, text);
}

bool Dataplane::UserspaceRunning(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = children_.find(name);
  return it != children_.end() && it->second.child->Running();
}

Status Dataplane::EnsureUserspaceInterface(const std::string& name) {
  {
    std::unique_lock lock(mu_);
    auto it = children_.find(name);
    // A running child whose link is also present is reused; a running child without its link falls
    // through and is replaced.
    if (it != children_.end() && it->second.child->Running()) {
      lock.unlock();
      if (InterfaceExists(name)) return Ok();
    }
  }
  // Whatever runs now is not ours (a dead child, or a device left by an earlier process):
  // remove it so the interface we hand out is always one we supervise.
  StopChild(name);
  // Any device of that name that is still present is deleted so wireguard-go creates it afresh.
  if (InterfaceExists(name)) (void)env_.exec.Run({"ip", "link", "del", "dev", name});
  if (env_.launcher == nullptr) return Failf("创建接口 {} 失败: 未配置 wireguard-go 启动器", name);

  // Starts true, so an exit during start-up shows up in this function's failure return rather than
  // through on_lost_. It turns false only as the child is stored in children_.
  auto expected = std::make_shared<std::atomic<bool>>(true);  // until it is ready
  auto on_exit = [this, name, expected](const std::string& desc) {
    // Every exit moves the generation, expected or not, since the device is gone either way.
    generation_.fetch_add(1);
    if (expected->load()) return;
    logWarn("wireguard-go（{}）意外退出: {}", name, desc);
    std::function<void(const std::string&, const std::string&)> cb;
    {
      std::lock_guard lock(mu_);
      cb = on_lost_;
    }
    // Invoked on the supervisor thread and outside mu_, after the callback was copied under it.
    if (cb) cb(name, desc);
  };
  Result<std::unique_ptr<ChildProcess>> child =
      env_.launcher->Start({"wireguard-go", "-f", name}, on_exit);
  if (!child) return Failf("创建接口 {} 失败: {}", name, child.error());

  // wireguard-go is usually ready within a few milliseconds, and a join waits for it: the first
  // looks come soon after each other and back off to the usual pace.
  auto pause = kReadyFirstWait;
  // With the default of 100 checks, the pauses run 2, 4, 8, 16 and 32 ms and then 50 ms each,
  // about 4.8 s in all before giving up.
  for (int i = 0; i < env_.userspace_ready_checks; ++i) {
    if (!(*child)->Running()) {
      std::string out = Trim((*child)->Output());
      // An early exit returns the child's own output as the error; the unique_ptr going out of
      // scope then stops and reaps it.
      return Failf("创建接口 {} 失败: {}", name, out.empty() ? "wireguard-go 已退出" : out);
    }
    // Ready once the control socket answers and the link is there. The socket is asked first:
    // asking costs a connect, asking `ip` a program run.
    if (env_.control.GetDevice(name) && InterfaceExists(name)) {
      // Cleared just before the child is stored under mu_, so from here on an exit is reported as
      // a loss.
      expected->store(false);
      std::lock_guard lock(mu_);
      children_[name] = Supervised{std::move(*child), expected};
      return Ok();
    }
    env_.clock.SleepFor(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, kVisibleWait);
  }
  (*child)->Stop();
  return Failf("创建接口 {} 后仍不可见", name);
}

void Dataplane::StopChild(const std::string& name) {
  Supervised s;
  {
    std::lock_guard lock(mu_);
    auto it = children_.find(name);
    if (it == children_.end()) return;
    s = std::move(it->second);
    children_.erase(it);
  }
  // Outside the lock: the child's exit callback takes it.
  s.expected->store(true);
  s.child->Stop();
}

Status Dataplane::ConfigureAddressMTU(const std::string& name, const std::string& address, int mtu,
                                      const std::string& subnet_cidr) {
  std::string addr(str::TrimSpace(address));
  addr = addr.substr(0, addr.find('/'));
  (void)env_.exec.Run({"ip", "addr", "flush", "dev", name});
  // After the flush an existing address is unexpected, but "File exists" is still tolerated.
  ExecResult r = env_.exec.Run({"ip", "addr", "add", addr + "/32", "dev", name});
  if (!r.ok() && r.output.find("File exists") == std::string::npos) {
    return Failf("设置地址失败: {}", Trim(r.output));
  }
  (void)env_.exec.Run(
      {"ip", "link", "set", "dev", name, "mtu", std::to_string(mtu < 1 ? 1380 : mtu)});
  // Unlike the MTU change just above, whose failure is ignored and where an mtu below 1 becomes
  // 1380, bringing the link up must succeed.
  r = env_.exec.Run({"ip", "link", "set", "dev", name, "up"});
  if (!r.ok()) return Failf("启动接口失败: {}", Trim(r.output));
  // "replace" keeps the route command repeatable across calls; its result is ignored.
  if (!subnet_cidr.empty())
    (void)env_.exec.Run({"ip", "route", "replace", subnet_cidr, "dev", name});
  env_.hostnet.holdOverlayFwd(name);
  return Ok();
}

namespace {

// Text forms of the prefixes, so order and duplicates do not matter when comparing.
std::set<std::string> NetworkSet(const std::vector<wg::Prefix>& nets) {
  std::set<std::string> out;
  for (const wg::Prefix& p : nets) out.insert(p.ToString());
  return out;
}

}  // namespace

Status Dataplane::ApplyWGConfig(const std::string& name, const std::string& private_key,
                                int listen_port, const std::vector<PeerSpec>& peers,
                                const std::vector<std::string>& removals, DeviceSnapshot* known) {
  Result<wg::Key> priv = wg::ParseKey(private_key);
  if (!priv) return Fail(Wrapf(priv.error(), "私钥无效: {}", priv.error()));

  std::map<wg::Key, const wg::Peer*> current;
  // The earlier read stands in for a fresh one only if it succeeded and no generation bump
  // happened since it was taken.
  const bool use_known =
      known != nullptr && known->read && known->device && known->generation == generation_.load();
  Result<wg::Device> dev = use_known ? known->device : env_.control.GetDevice(name);
  // Only a failure to open the control path is fatal. Any other read failure is treated as an
  // empty device, so every peer plus the key and the port are sent.
  if (!dev && dev.error().Find<wg::OpenFailure>() != nullptr) {
    return Fail(Wrapf(dev.error(), "{} 初始化失败（需内核 WireGuard）: {}", env_.control.Name(),
                      dev.error()));
  }
  if (dev) {
    // Pointers into dev->peers, which stays alive for the rest of the call.
    for (const wg::Peer& p : dev->peers) current[p.public_key] = &p;
  }

  std::vector<wg::PeerConfig> changes;
  for (const PeerSpec& spec : peers) {
    // Blank keys are skipped silently and invalid ones with a warning; neither stops the remaining
    // peers.
    if (str::TrimSpace(spec.PublicKey).empty()) continue;
    Result<wg::Key> key = wg::ParseKey(spec.PublicKey);
    if (!key) {
      logWarn("跳过无效 peer 公钥: {}", key.error());
      continue;
    }
    wg::PeerConfig pc{.public_key = *key, .replace_allowed_ips = true};
    for (const std::string& raw : spec.AllowedIPs) {
      std::string a(str::TrimSpace(raw));
      if (a.empty()) continue;
      if (a.find('/') == std::string::npos) a += "/32";
      if (std::optional<wg::Prefix> p = wg::ParsePrefix(a)) pc.allowed_ips.push_back(*p);
    }
    // The keepalive is whatever the caller asks, 0 included: turning it on makes WireGuard greet
    // the peer at once, so the weld decides which peers get it.
    pc.persistent_keepalive = std::max(spec.Keepalive, 0);
    std::string ep(str::TrimSpace(spec.Endpoint));
    if (!ep.empty()) {
      Result<wg::Endpoint> resolved = ResolveUDPAddr(ep);
      // An endpoint that cannot be resolved leaves the peer without one, rather than failing the
      // call.
      if (resolved) {
        pc.endpoint = *resolved;
      } else {
        logWarn("peer endpoint 解析失败 {}: {}", ep, resolved.error());
      }
    }
    // A peer already on the device with the same endpoint, networks and keepalive is not sent at
    // all.
    if (auto it = current.find(*key); it != current.end()) {
      const wg::Peer& cur = *it->second;
      // Both missing counts as the same; two present endpoints compare by their text form.
      bool same_ep = cur.endpoint.has_value() == pc.endpoint.has_value() &&
                     (!pc.endpoint || cur.endpoint->ToString() == pc.endpoint->ToString());
      // The device may keep the networks in another order than we sent them: compare them as
      // sets, or every weld would resend the peer.
      bool same_ips = NetworkSet(cur.allowed_ips) == NetworkSet(pc.allowed_ips);
      if (same_ep && same_ips) {
        if (cur.persistent_keepalive == *pc.persistent_keepalive) continue;
        // Only the keepalive moves: the endpoint and the networks are not sent again, so the
        // session and its roamed endpoint stay as they are.
        changes.push_back(
            wg::PeerConfig{.public_key = *key, .persistent_keepalive = pc.persistent_keepalive});
        continue;
      }
    }
    changes.push_back(std::move(pc));
  }
  for (const std::string& r : removals) {
    Result<wg::Key> key = wg::ParseKey(r);
    if (!key) continue;
    // Invalid removal keys are skipped; the removal of a peer that is not on the device is still
    // sent.
    changes.push_back(wg::PeerConfig{.public_key = *key, .remove = true});
  }
  // wireguard-go rebinds its socket whenever a listen port is set, even the same one, and drops
  // the datagrams in flight for every peer: the port and the key go out only when they change.
  if (changes.empty()) {
    logInfo("WireGuard 优化: 配置完全一致，已拦截空下发防止断流");
    return Ok();
  }
  // A port outside 1..65535, 0 included, is never sent by this call.
  const bool port_wanted = listen_port > 0 && listen_port <= 65535;
  const bool port_changes = port_wanted && (!dev || dev->listen_port != listen_port);
  const bool key_changes = !dev || dev->private_key != *priv;
  const bool only_removals =
      std::all_of(changes.begin(), changes.end(), [](const wg::PeerConfig& c) { return c.remove; });
  wg::Config cfg{.replace_peers = false, .peers = std::move(changes)};
  if (key_changes) cfg.private_key = *priv;
  if (port_changes) cfg.listen_port = static_cast<uint16_t>(listen_port);
  // fetch_add returns the value before the bump: a snapshot taken at generation 5, with nothing
  // else changing, sees gen 5 here while the counter becomes 6.
  const uint64_t gen = generation_.fetch_add(1);
  if (Status st = env_.control.ConfigureDevice(name, cfg); !st) {
    return Fail(Wrapf(st.error(), "配置 WireGuard 失败: {}", st.error()));
  }
  // Nothing else changed the device since the read (the generation moved by this call alone):
  // the read with these peers taken out is what the device holds now.
  if (use_known && only_removals && known->generation == gen) {
    std::set<wg::Key> gone;
    for (const wg::PeerConfig& c : cfg.peers) gone.insert(c.public_key);
    std::erase_if(known->device->peers,
                  [&](const wg::Peer& p) { return gone.contains(p.public_key); });
    if (cfg.private_key) known->device->private_key = *cfg.private_key;
    if (cfg.listen_port) known->device->listen_port = *cfg.listen_port;
    // gen + 1 is the counter after this call's own bump (5 becomes 6), so a following
    // ApplyWGConfig still trusts the patched snapshot.
    known->generation = gen + 1;
  }
  return Ok();
}

Status Dataplane::TearDownInterface(const std::string& name) {
  // Bumped before the device changes, so no earlier snapshot survives the tear-down.
  generation_.fetch_add(1);
  // wireguard-go exits when its link goes: that exit is ours, not a loss to report or rebuild.
  {
    std::lock_guard lock(mu_);
    if (auto it = children_.find(name); it != children_.end()) it->second.expected->store(true);
    kernel_links_.erase(name);
  }
  env_.hostnet.ReleaseOverlayFwd();
  (void)env_.exec.Run({"ip", "route", "flush", "dev", name});
  // Routes on the link were flushed just before, with the result ignored; then the link itself is
  // deleted.
  std::vector<std::string> del = {"ip", "link", "del", "dev", name};
  ExecResult r = env_.exec.Run(del);
  // The child is stopped after its link is gone, with expected already set above, so its exit is
  // not a loss.
  StopChild(name);
  if (!r.ok()) {
    std::string out = Trim(r.output);
    // A link that is already gone is not an error, so tearing down twice succeeds.
    if (out.find("Cannot find device") == std::string::npos &&
        out.find("does not exist") == std::string::npos) {
      return Failf("删除接口失败: {}", out.empty() ? ExecErrorText(del, r) : out);
    }
  }
  return Ok();
}

TransferStats Dataplane::InterfaceTransferStats(const std::string& name) {
  Result<wg::Device> dev = env_.control.GetDevice(name);
  if (!dev) return {};
  TransferStats s;
  for (const wg::Peer& p : dev->peers) {
    s.rx_bytes += p.rx_bytes;
    s.tx_bytes += p.tx_bytes;
    // The handshake is the most recent over all peers; a device that cannot be read gives all
    // zeros.
    if (p.last_handshake_sec > s.latest_handshake) s.latest_handshake = p.last_handshake_sec;
  }
  return s;
}

PeerStats Dataplane::PeerWireStats(const std::string& name, const std::string& public_key) {
  std::string_view k = str::TrimSpace(public_key);
  if (k.empty()) return {};
  // Parsing and re-encoding normalises the key so it matches the base64 keys of AllPeerWireStats;
  // each call reads the whole device.
  Result<wg::Key> key = wg::ParseKey(k);
  if (!key) return {};
  std::map<std::string, PeerStats> all = AllPeerWireStats(name);
  auto it = all.find(key->ToBase64());
  return it != all.end() ? it->second : PeerStats{};
}

Dataplane::DeviceSnapshot Dataplane::SnapshotDevice(const std::string& name) {
  DeviceSnapshot s;
  // The generation is taken before the read. A change racing the read then bumps the counter past
  // it, so the snapshot is seen as stale rather than trusted.
  s.generation = generation_.load();
  s.device = env_.control.GetDevice(name);
  s.read = true;
  return s;
}

std::map<std::string, PeerStats> Dataplane::AllPeerWireStats(const std::string& name) {
  return WireStatsOf(env_.control.GetDevice(name));
}

Status Dataplane::SetListenPort(const std::string& name, int port) {
  // 0 is accepted and sent here, unlike in ApplyWGConfig.
  if (port < 0 || port > 65535) return Failf("监听端口无效: {}", port);
  generation_.fetch_add(1);
  wg::Config cfg{.replace_peers = false};
  cfg.listen_port = static_cast<uint16_t>(port);
  if (Status st = env_.control.ConfigureDevice(OrDefault(name), cfg); !st) {
    return Fail(Wrapf(st.error(), "配置 WireGuard 失败: {}", st.error()));
  }
  return Ok();
}

int Dataplane::WGListenPort(const std::string& name) {
  Result<wg::Device> dev = env_.control.GetDevice(OrDefault(name));
  // 0 when the device cannot be read.
  return dev ? dev->listen_port : 0;
}

std::string Dataplane::WGDumpText(const std::string& name) {
  std::vector<std::string> argv = {"wg", "show", OrDefault(name), "dump"};
  ExecResult r = env_.exec.Run(argv);
  // Output from a successful run is redacted before it is returned; on failure the trimmed output
  // is followed by the error text.
  if (r.ok()) return diagdump::RedactWGDump(r.output);
  return Trim(r.output) + " " + ExecErrorText(argv, r);
}

std::string Dataplane::ResolveEndpoint(const std::string& endpoint) {
  return EndpointWithAddress(endpoint);
}

Status Dataplane::ApplyQoS(const std::string& name, int mbps) {
  return ApplyInterfaceQoS(env_.exec, name, mbps);
}

void Dataplane::ClearQoS(const std::string& name) { ClearInterfaceQoS(env_.exec, name); }

void Dataplane::HoldOverlayForwarding(const std::string& name) {
  env_.hostnet.holdOverlayFwd(name);
}

HostAddresses Dataplane::Addresses() {
  // One interface listing feeds all three fields, so they agree with each other.
  std::vector<Iface> ifaces = ListInterfaces();
  return HostAddresses{.local_ipv4 = GetLocalIPv4Address(ifaces),
                       .lan_cidrs = GetLocalLANCIDRs(ifaces),
                       .first_ipv4 = firstIPv4(false, ifaces)};
}

int Dataplane::UplinkMTU() {
  const std::string dev = CurrentUplink().device;
  // No uplink, or a name containing '/', gives 0 without touching sysfs, and so does an unreadable
  // or non-positive value.
  if (dev.empty() || dev.find('/') != std::string::npos) return 0;
  std::ifstream f(env_.sys_class_net + "/" + dev + "/mtu");
  int mtu = 0;
  if (!(f >> mtu) || mtu <= 0) return 0;
  return mtu;
}

std::string Dataplane::UDPPortHolders(int port) { return ::vorna::daemon::UDPPortHolders(port); }

void Dataplane::WarnSubnetConflict(const std::string& address, const std::string& subnet_cidr) {
  warnSubnetConflict(address, subnet_cidr);
}

}  // namespace vorna::daemon
