// The weld of a large member list, and what each relayed peer costs the process.
//
//   sudo weld_bench [runs, default 7] [members, default 1000] [parts, default fake,wggo,relay]
//   bench/weld/vm_weld_bench.sh [build dir]   kernel beside wireguard-go in the lab VM
//
// fake   A Client welds a snapshot of `members` direct members onto an in-memory device that
//        holds only the centre: median and max over `runs` first welds, the share spent inside
//        the device's own read and configure calls, and the device reads and configure calls of
//        each weld. Then a weld after a diff that moves one member, and one that changes nothing.
// wggo   The same on a real vorna0 served by wireguard-go, in a network and mount namespace of
//        its own (nothing leaves the host, /var/run/wireguard is private). Needs root and
//        wireguard-go; skipped otherwise.
// kernel The same on a kernel WireGuard vorna0 (needs root and a kernel with WireGuard: the lab
//        VM has one). Run beside wggo in one process tree, the two give a ratio that holds under
//        emulation, where absolute times do not.
// relay  For each relay level (TCP relay, TLS relay, UDP relay; a lab relay server on loopback):
//        10 members at that level are welded, then 200; the process's thread count and resident
//        memory at both, and per relayed peer.
//
// Each part runs in a process of its own. Nothing is asserted: the figures are printed, with the
// call counts they were checked against.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/client.h"
#include "daemon/dataplane/dataplane_linux.h"
#include "daemon/testing/test_util.h"
#include "pkg/appdata/appdata.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/sdwan/levels.h"
#include "pkg/wg/control.h"
#include "pkg/wg/fake_control.h"
#include "testbed/derp/derp_server.h"
#include "testbed/derpudp/relay_server.h"

namespace {

using namespace std::chrono_literals;
using vorna::Result;
using vorna::Status;
using vorna::daemon::Client;
using vorna::daemon::ClientEnv;
using vorna::daemon::Dataplane;
using vorna::daemon::DataplaneEnv;
using vorna::daemon::HostNet;
using vorna::daemon::testing::TempDir;
namespace signal = vorna::signal;
namespace wg = vorna::wg;
using Clock = std::chrono::steady_clock;

constexpr char kUDPToken[] = "00112233445566778899aabbccddeeff";

std::string KeyOf(int i, uint8_t tag) {
  wg::Key k;
  k.bytes.fill(tag);
  k.bytes[0] = static_cast<uint8_t>(i >> 8);
  k.bytes[1] = static_cast<uint8_t>(i & 0xFF);
  return k.ToBase64();
}

std::string FillKey(uint8_t fill) {
  wg::Key k;
  k.bytes.fill(fill);
  return k.ToBase64();
}

signal::Grant GrantFor(std::string ip) {
  signal::Grant g;
  g.assigned_ip = std::move(ip);
  g.center_server = {.public_key = FillKey(0xC0),
                     .endpoint = "198.51.100.1:51820",
                     .allowed_ips = {"10.9.0.1/32"}};
  g.subnet_cidr = "10.9.0.0/16";
  return g;
}

// `n` online members at `level`; direct levels get an endpoint each.
std::vector<signal::Peer> Members(int n, std::string_view level, uint8_t tag) {
  const bool direct = level == vorna::sdwan::kLevelLANDirect;
  std::vector<signal::Peer> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back(signal::Peer{
        .node_id = fmt::format("n{}", i),
        .public_key = KeyOf(i, tag),
        .assigned_ip = fmt::format("10.9.{}.{}", 10 + i / 200, 10 + i % 200),
        .selected_endpoint = direct ? fmt::format("192.168.1.10:{}", 41000 + i) : "",
        .selection_level = std::string(level),
        .is_online = true});
  }
  return out;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
  double median = 0, max = 0;
};
Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

// The process's own figures from /proc.
struct ProcFigures {
  long threads = 0;
  long rss_kib = 0;
};
ProcFigures ReadProc() {
  ProcFigures f;
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> f.threads;
    if (key == "VmRSS:") in >> f.rss_kib;
    in.ignore(1 << 12, '\n');
  }
  return f;
}

// A WireGuard control that counts its calls, adds up the time spent in them (the device's own
// share of a weld) and lets several threads use the device (the relay welds run on the client's
// own tasks while the bench looks at the device).
class CountingControl : public wg::Control {
 public:
  explicit CountingControl(wg::Control& inner) : inner_(inner) {}
  std::string_view Name() const override { return inner_.Name(); }
  Result<wg::Device> GetDevice(const std::string& name) override {
    std::lock_guard lock(mu_);
    ++reads_;
    const auto start = Clock::now();
    Result<wg::Device> d = inner_.GetDevice(name);
    read_time_ += Clock::now() - start;
    return d;
  }
  Status ConfigureDevice(const std::string& name, const wg::Config& c) override {
    std::lock_guard lock(mu_);
    ++configures_;
    last_changes_ = c.peers.size();
    const auto start = Clock::now();
    Status st = inner_.ConfigureDevice(name, c);
    configure_time_ += Clock::now() - start;
    return st;
  }
  struct Counts {
    int reads = 0, configures = 0;
    size_t last_changes = 0;
    Clock::duration read_time{}, configure_time{};
  };
  Counts counts() {
    std::lock_guard lock(mu_);
    return {reads_, configures_, last_changes_, read_time_, configure_time_};
  }
  // Runs `fn` on the inner control with the lock held.
  template <class F>
  auto With(F fn) {
    std::lock_guard lock(mu_);
    return fn(inner_);
  }

 private:
  wg::Control& inner_;
  std::mutex mu_;
  int reads_ = 0, configures_ = 0;
  size_t last_changes_ = 0;
  Clock::duration read_time_{}, configure_time_{};
};

// A configuration directory, executable directory and log directory of one client.
class Sandbox {
 public:
  Sandbox() {
    for (const char* v : {"VORNA_CONFIG", "VORNA_SERVER_URL", "VORNA_NETWORK_TOKEN", "VORNA_SN"}) {
      unsetenv(v);
    }
    setenv("VORNA_CONFIG_DIR", (dir_ / "conf").c_str(), 1);
    (void)vorna::fs::MkdirAll(dir_ / "bin", 0755);
    (void)vorna::fs::MkdirAll(dir_ / "net", 0755);
    vorna::fs::SetExecutablePathForTest(dir_ / "bin/vorna-client-linux");
    vorna::appdata::ResetForTest();
  }
  std::string cfg() const { return dir_ / "conf/client.yaml"; }
  std::string path(const std::string& name) const { return dir_ / name; }
  // `sys_class_net`: where the client looks interfaces up; "" for an empty directory of its own.
  ClientEnv Env(Dataplane* dp, vorna::ExecRunner* exec, std::string sys_class_net = "") const {
    return ClientEnv{
        .sys_class_net = sys_class_net.empty() ? dir_ / "net" : sys_class_net,
        .dataplane_name = [dp] { return std::string(wg::BackendName(dp->backend())); },
        .clock = nullptr,
        .host = dp,
        .exec = exec,
        .signal_watcher = false,
        .readiness = [] { return vorna::Ok(); },
        .underlay_dial = false,
        .bind_listen = [](std::string_view, std::string_view, std::string_view,
                          vorna::sdwan::Duration) {
          return vorna::sdwan::ListenMapping{.error = vorna::Errorf("stun: 超时")};
        },
        .first_public_ipv4 = [] { return std::string(); },
        .latency_ping = [](const std::string&, const std::string&, std::stop_token) { return -1; }};
  }

 private:
  TempDir dir_;
};

// The process log into a file, one write per line, as the daemon's own log file takes it.
class LogFile {
 public:
  explicit LogFile(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    int fd = fd_;
    vorna::log::SetOutput(
        [fd](std::string_view line) {
          if (fd >= 0) (void)!write(fd, line.data(), line.size());
        },
        true);
  }
  ~LogFile() {
    vorna::log::ResetOutput();
    if (fd_ >= 0) close(fd_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

 private:
  int fd_;
};

// Polls `pred` every 20 ms for at most `limit`.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// ---- The weld of a large snapshot ----

// One weld: its wall time, the part of it spent inside the device's read and configure calls,
// and what it asked of the device.
struct OneWeld {
  double ms = 0, read_ms = 0, configure_ms = 0;
  std::string check;
  double own_ms() const { return ms - read_ms - configure_ms; }
};

OneWeld TimedWeld(Client& cl, CountingControl& ctl, const std::vector<signal::Peer>& peers) {
  const auto before = ctl.counts();
  const auto start = Clock::now();
  Status st = cl.WeldForTest(peers, {});
  OneWeld w;
  w.ms = Ms(Clock::now() - start);
  const auto after = ctl.counts();
  w.read_ms = Ms(after.read_time - before.read_time);
  w.configure_ms = Ms(after.configure_time - before.configure_time);
  const int configures = after.configures - before.configures;
  w.check = fmt::format("{} device read(s), {} configure call(s)", after.reads - before.reads,
                        configures);
  if (configures > 0) w.check += fmt::format(" of {} peer(s)", after.last_changes);
  if (!st) w.check += " error: " + st.error().text();
  return w;
}

struct WeldFigures {
  std::vector<OneWeld> full;
  OneWeld diff, same;
};

// Welds `members` onto the device `runs` times, each time from a device that holds only the
// centre (`clear` empties it), then a one-member change and an unchanged list. Before each weld
// the device is given `settle` to finish what the last change started (wireguard-go tears peers
// down and sends the first handshakes after it has answered).
WeldFigures MeasureWelds(Client& cl, CountingControl& ctl, int runs, int members,
                         const std::function<void()>& clear, Clock::duration settle) {
  WeldFigures f;
  std::vector<signal::Peer> peers = Members(members, vorna::sdwan::kLevelLANDirect, 0x5A);
  cl.SetPeersForTest(peers);
  for (int r = 0; r < runs; ++r) {
    clear();
    std::this_thread::sleep_for(settle);
    f.full.push_back(TimedWeld(cl, ctl, peers));
  }
  // A diff that moves one member to another endpoint: the table's whole list is welded again.
  peers[members / 2].selected_endpoint = "192.168.2.77:41999";
  cl.SetPeersForTest(peers);
  std::this_thread::sleep_for(settle);
  f.diff = TimedWeld(cl, ctl, peers);
  std::this_thread::sleep_for(settle);
  f.same = TimedWeld(cl, ctl, peers);
  return f;
}

void PrintWelds(const char* device, int members, const WeldFigures& f) {
  std::vector<double> all, own;
  for (const OneWeld& w : f.full) {
    all.push_back(w.ms);
    own.push_back(w.own_ms());
  }
  const Spread s = SpreadOf(all), o = SpreadOf(own);
  // The run whose time is the median, for its phases.
  const OneWeld* mid = &f.full.front();
  for (const OneWeld& w : f.full) {
    if (w.ms == s.median) mid = &w;
  }
  std::printf("weld of %d members, %s: median %.2f ms, max %.2f ms over %zu runs\n", members,
              device, s.median, s.max, f.full.size());
  std::printf("  without the device's own calls: median %.2f ms, max %.2f ms\n", o.median, o.max);
  std::printf("  median run: device read %.2f ms, configure call %.2f ms, the rest %.2f ms\n",
              mid->read_ms, mid->configure_ms, mid->own_ms());
  std::printf("  each run: %s\n", f.full.front().check.c_str());
  for (size_t i = 1; i < f.full.size(); ++i) {
    if (f.full[i].check != f.full.front().check) {
      std::printf("  run %zu:   %s\n", i, f.full[i].check.c_str());
    }
  }
  for (const auto& [label, w] : {std::pair<const char*, const OneWeld&>{"after a diff of one member", f.diff},
                                 {"with nothing changed", f.same}}) {
    std::printf("  weld %-26s %7.2f ms (read %.2f, configure %.2f, rest %.2f; %s)\n", label, w.ms,
                w.read_ms, w.configure_ms, w.own_ms(), w.check.c_str());
  }
  std::fflush(stdout);
}

// A client's surroundings with the in-memory device: nothing leaves the process.
struct FakeRig {
  FakeRig() { fake.device.listen_port = 51999; }
  Sandbox box;
  vorna::FakeExecRunner exec;
  wg::FakeControl fake;
  CountingControl ctl{fake};
  HostNet hostnet{exec, vorna::daemon::ForwardHooks{}};
  Dataplane dp{DataplaneEnv{.backend = wg::Backend::kKernel,
                            .exec = exec,
                            .control = ctl,
                            .hostnet = hostnet,
                            .clock = vorna::RealClock()}};
};

void FakeDeviceWelds(int runs, int members) {
  FakeRig rig;
  auto& [box, exec, fake, ctl, hostnet, dp] = rig;
  auto c = Client::NewClient(box.cfg(), box.Env(&dp, &exec));
  if (!c) {
    std::printf("weld (fake device): client failed: %s\n", c.error().text().c_str());
    return;
  }
  if (Status st = (*c)->ApplyGrantForTest(GrantFor("10.9.0.2")); !st) {
    std::printf("weld (fake device): grant failed: %s\n", st.error().text().c_str());
    return;
  }
  const std::string centre = FillKey(0xC0);
  WeldFigures f = MeasureWelds(**c, ctl, runs, members, [&] {
    ctl.With([&](wg::Control&) {
      std::erase_if(fake.device.peers,
                    [&](const wg::Peer& p) { return p.public_key.ToBase64() != centre; });
      return 0;
    });
  }, Clock::duration::zero());
  PrintWelds("fake device", members, f);
  (void)(*c)->Shutdown();
}

// ---- The same on wireguard-go, in namespaces of its own ----

// A private network namespace with loopback up and a private /var/run/wireguard. Must run before
// the process has a second thread.
Status EnterOwnNamespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return vorna::Failf("unshare: {}", errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return vorna::Failf("mount --make-rprivate /: {}", errno);
  }
  (void)vorna::fs::MkdirAll("/var/run/wireguard", 0755);
  if (mount("tmpfs", "/var/run/wireguard", "tmpfs", 0, "mode=0755") != 0) {
    return vorna::Failf("mount tmpfs: {}", errno);
  }
  // /sys/class/net of this namespace, as `ip netns exec` gives a daemon.
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    return vorna::Failf("mount sysfs: {}", errno);
  }
  vorna::ExecResult r = vorna::RealExec().Run({"ip", "link", "set", "lo", "up"});
  if (!r.ok()) return vorna::Failf("ip link set lo up: {}", r.output);
  return vorna::Ok();
}

// The weld on a real vorna0 of `backend`: wireguard-go, or kernel WireGuard.
void RealDeviceWelds(wg::Backend backend, int runs, int members) {
  const bool kernel = backend == wg::Backend::kKernel;
  const char* device = kernel ? "kernel WireGuard" : "wireguard-go";
  if (geteuid() != 0) {
    std::printf("weld of %d members, %s: skipped (needs root)\n", members, device);
    return;
  }
  if (!kernel && !vorna::RealExec().Has("wireguard-go")) {
    std::printf("weld of %d members, %s: skipped (wireguard-go is not installed)\n", members,
                device);
    return;
  }
  if (kernel) {
    (void)vorna::RealExec().Run({"modprobe", "wireguard"});
    if (!vorna::fs::Exists("/sys/module/wireguard")) {
      std::printf(
          "weld of %d members, %s: skipped (this kernel has no WireGuard; the lab VM "
          "has: bench/weld/vm_weld_bench.sh)\n",
          members, device);
      return;
    }
  }
  if (Status st = EnterOwnNamespaces(); !st) {
    std::printf("weld of %d members, %s: skipped (%s)\n", members, device,
                st.error().text().c_str());
    return;
  }
  Sandbox box;
  LogFile log_file(box.path(kernel ? "kernel.log" : "wggo.log"));
  std::unique_ptr<wg::Control> control = wg::NewControl(backend);
  CountingControl ctl(*control);
  HostNet hostnet(vorna::RealExec(), vorna::daemon::ProcForwardHooks());
  Dataplane dp(DataplaneEnv{.backend = backend,
                            .exec = vorna::RealExec(),
                            .control = ctl,
                            .hostnet = hostnet,
                            .clock = vorna::RealClock(),
                            .launcher = &vorna::daemon::RealLauncher()});
  auto c = Client::NewClient(box.cfg(), box.Env(&dp, nullptr, "/sys/class/net"));
  if (!c) {
    std::printf("weld (%s): client failed: %s\n", device, c.error().text().c_str());
    return;
  }
  if (Status st = (*c)->ApplyGrantForTest(GrantFor("10.9.0.2")); !st) {
    std::printf("weld (%s): grant failed: %s\n", device, st.error().text().c_str());
    return;
  }
  std::vector<signal::Peer> peers = Members(members, vorna::sdwan::kLevelLANDirect, 0x5A);
  WeldFigures f = MeasureWelds(
      **c, ctl, runs, members,
      [&] {
        // Back to the centre alone, directly on the device (not timed, not counted).
        wg::Config rm;
        for (const auto& p : peers) {
          rm.peers.push_back(
              wg::PeerConfig{.public_key = *wg::ParseKey(p.public_key), .remove = true});
        }
        ctl.With([&](wg::Control& inner) { return inner.ConfigureDevice("vorna0", rm); });
      },
      1s);
  PrintWelds(device, members, f);
  // The device as read back after the last weld: every member and the centre, whole.
  Result<wg::Device> back = ctl.With([](wg::Control& inner) { return inner.GetDevice("vorna0"); });
  if (back) {
    std::printf("  read back: %zu peer(s), listen port %u\n", back->peers.size(),
                static_cast<unsigned>(back->listen_port));
  } else {
    std::printf("  read back failed: %s\n", back.error().text().c_str());
  }
  // What asking `ip link show` whether vorna0 is there costs this process (a weld asks only when
  // the kernel does not list the interface).
  std::vector<double> execs;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    (void)vorna::RealExec().Run({"ip", "link", "show", "dev", "vorna0"});
    execs.push_back(Ms(Clock::now() - start));
  }
  std::printf("  one `ip link show dev vorna0` from this process: median %.2f ms\n",
              SpreadOf(execs).median);
  (void)(*c)->Shutdown();
}

// ---- Relayed peers: threads and memory ----

// A lab CA and a relay certificate for 127.0.0.1, made with the openssl command; "" on failure.
struct Certs {
  std::string ca, crt, key;
};
std::optional<Certs> MakeCerts(const std::string& dir) {
  Certs c{dir + "/ca.pem", dir + "/relay.pem", dir + "/relay.key"};
  const std::string ca_key = dir + "/ca.key", csr = dir + "/relay.csr", ext = dir + "/san.ext";
  if (!vorna::fs::WriteFile(ext, "subjectAltName=IP:127.0.0.1\n", 0600)) return std::nullopt;
  vorna::ExecRunner& ex = vorna::RealExec();
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out",
            c.ca, "-days", "2", "-subj", "/CN=vorna bench CA"},
           {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key, "-out", csr,
            "-subj", "/CN=vorna bench relay"},
           {"openssl", "x509", "-req", "-in", csr, "-CA", c.ca, "-CAkey", ca_key,
            "-CAcreateserial", "-out", c.crt, "-days", "2", "-extfile", ext}}) {
    if (!ex.Run(argv).ok()) return std::nullopt;
  }
  return c;
}

struct RelayRow {
  std::string label;
  ProcFigures at10, at200;
  int welded10 = 0, welded200 = 0;
  std::string note;
};

// Welds 10 and then 200 members at `level` and reads the process's figures after each.
RelayRow MeasureRelayed(const std::string& label, std::string_view level, uint8_t tag,
                        const signal::Grant& grant) {
  RelayRow row{.label = label};
  FakeRig rig;
  auto& [box, exec, fake, ctl, hostnet, dp] = rig;
  auto c = Client::NewClient(box.cfg(), box.Env(&dp, &exec));
  if (!c) {
    row.note = "client failed: " + c.error().text();
    return row;
  }
  Client& cl = **c;
  if (Status st = cl.ApplyGrantForTest(grant); !st) {
    row.note = "grant failed: " + st.error().text();
    return row;
  }
  // How many members the device holds with a relay proxy as endpoint.
  auto relayed = [&] {
    return ctl.With([&](wg::Control&) {
      int n = 0;
      for (const wg::Peer& p : fake.device.peers) {
        if (p.endpoint && p.endpoint->ip.IsV4() && p.endpoint->ip.bytes[0] == 127) ++n;
      }
      return n;
    });
  };
  for (int n : {10, 200}) {
    std::vector<signal::Peer> peers = Members(n, level, tag);
    cl.SetPeersForTest(peers);
    (void)cl.WeldForTest(peers, {});
    // The first weld may find the relay still dialling; its connection welds again by itself.
    WaitUntil([&] { return relayed() >= n; }, 20s);
    cl.WaitWeldsForTest();
    std::this_thread::sleep_for(500ms);  // let the relay client's tasks settle
    (n == 10 ? row.welded10 : row.welded200) = relayed();
    (n == 10 ? row.at10 : row.at200) = ReadProc();
  }
  (void)cl.Shutdown();
  return row;
}

enum class RelayKind { kPlain, kTLS, kUDP };

// One relay level in a process of its own: its relay server on loopback, a client, 10 and then
// 200 members at that level. Prints one row.
void RelayedPeers(RelayKind kind) {
  const char* label = kind == RelayKind::kPlain ? "TCP relay (LEVEL_4_DERP_PLAIN)"
                      : kind == RelayKind::kTLS ? "TLS relay (LEVEL_4_DERP_FALLBACK)"
                                                : "UDP relay (LEVEL_4_DERP_UDP)";
  TempDir dir;
  LogFile log_file(dir / "bench.log");
  signal::Grant grant = GrantFor("10.9.0.2");
  grant.derp_udp_token = kUDPToken;
  std::unique_ptr<vorna::testbed::DerpServer> tcp;
  std::unique_ptr<vorna::testbed::RelayServer> udp;
  std::string_view level;
  if (kind == RelayKind::kUDP) {
    auto r = vorna::testbed::RelayServer::Start(
        {.listen = "127.0.0.1:0", .control_listen = "", .tokens = {kUDPToken}});
    if (!r) {
      std::printf("%-34s UDP relay failed: %s\n", label, r.error().text().c_str());
      return;
    }
    udp = std::move(*r);
    level = vorna::sdwan::kLevelDERPUDP;
    grant.derp_nodes = {{.region_id = "lab", .hostname = "127.0.0.1", .port = udp->port(),
                         .priority = 10, .transport = "udp"}};
  } else {
    vorna::testbed::DerpServerOptions opt;
    opt.control_listen = "";
    if (kind == RelayKind::kTLS) {
      // A CA of our own, which the relay client trusts through the environment (set while this
      // process still has one thread).
      std::optional<Certs> certs = MakeCerts(dir.path());
      if (!certs) {
        std::printf("%-34s skipped (openssl could not make a certificate)\n", label);
        return;
      }
      setenv("SSL_CERT_FILE", certs->ca.c_str(), 1);
      opt.listen = "";
      opt.tls_listen = "127.0.0.1:0";
      opt.tls_cert_file = certs->crt;
      opt.tls_key_file = certs->key;
    }
    auto r = vorna::testbed::DerpServer::Start(opt);
    if (!r) {
      std::printf("%-34s TCP relay failed: %s\n", label, r.error().text().c_str());
      return;
    }
    tcp = std::move(*r);
    const bool tls = kind == RelayKind::kTLS;
    level = tls ? vorna::sdwan::kLevelDERPFallback : vorna::sdwan::kLevelDERPPlain;
    grant.derp_nodes = {{.region_id = "lab", .hostname = "127.0.0.1",
                         .port = tls ? tcp->tls_port() : tcp->port(), .use_tls = tls,
                         .priority = 10, .transport = "tcp"}};
  }
  RelayRow r = MeasureRelayed(label, level, 0x60, grant);
  if (!r.note.empty()) {
    std::printf("%-34s %s\n", label, r.note.c_str());
    return;
  }
  const double per_thr = (r.at200.threads - r.at10.threads) / 190.0;
  const double per_kib = (r.at200.rss_kib - r.at10.rss_kib) / 190.0;
  std::printf("%-34s %9ld %9ld %10.2f %7ld KiB %6ld KiB %12.1f\n", label, r.at10.threads,
              r.at200.threads, per_thr, r.at10.rss_kib, r.at200.rss_kib, per_kib);
  if (r.welded10 < 10 || r.welded200 < 200) {
    std::printf("  (only %d of 10 and %d of 200 members got a relay endpoint)\n", r.welded10,
                r.welded200);
  }
  if (tcp) tcp->Stop();
  if (udp) udp->Stop();
}

// Runs `fn` in a child process and waits for it. Every part runs in a process of its own: the
// wireguard-go part must enter namespaces while it has one thread, and the memory figures must
// not inherit the heap of an earlier part.
void InChild(const std::function<void()>& fn) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    fn();
    std::fflush(stdout);
    std::quick_exit(0);
  }
  if (child < 0) {
    std::printf("fork failed: %d\n", errno);
    return;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("  (the part's process ended abnormally: status %d)\n", status);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 7);
  const int members = std::max(2, argc > 2 ? std::atoi(argv[2]) : 1000);
  const std::string parts = argc > 3 ? argv[3] : "fake,wggo,relay";
  auto part = [&](std::string_view name) { return parts.find(name) != std::string::npos; };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (part("fake")) {
    InChild([&] {
      TempDir logs;
      LogFile log_file(logs / "bench.log");
      FakeDeviceWelds(runs, members);
    });
  }
  if (part("wggo")) InChild([&] { RealDeviceWelds(wg::Backend::kUserspace, runs, members); });
  if (part("kernel")) InChild([&] { RealDeviceWelds(wg::Backend::kKernel, runs, members); });
  if (part("relay")) {
    std::printf("\nrelayed peers (each level in a process of its own, with its relay server)\n");
    std::printf("%-34s %9s %9s %10s %10s %10s %12s\n", "level", "thr@10", "thr@200", "thr/peer",
                "RSS@10", "RSS@200", "KiB/peer");
    for (RelayKind k : {RelayKind::kPlain, RelayKind::kTLS, RelayKind::kUDP}) {
      InChild([k] { RelayedPeers(k); });
    }
  }
  std::fflush(stdout);
  return 0;
}
