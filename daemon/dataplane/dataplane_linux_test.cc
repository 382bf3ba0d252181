/*
 * Exercises the Linux dataplane against fakes: a scripted command runner, a fake WireGuard
 * control, a fake clock and a fake launcher whose children report their exit through the callback
 * given at start. Each test builds a Fixture, which wires these into a HostNet and a Dataplane. It
 * then drives dataplane calls and checks the recorded command lines, the configs handed to the
 * control, captured log lines and error texts. The cases cover interface creation, stale links,
 * visibility polling, tear-down, peer diffing, counters, dump redaction, supervision of the
 * userspace child, the real launcher and UDP address parsing.
 */
#include "daemon/dataplane/dataplane_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "pkg/base/log.h"
#include "pkg/wg/fake_control.h"

namespace vorna::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every byte is set to `fill`, so a test can name a peer by one number and later read it back from
// `bytes[0]`.
std::string KeyB64(uint8_t fill) {
  wg::Key k;
  k.bytes.fill(fill);
  return k.ToBase64();
}
// The same key as a value, for comparing against what the fake control received.
wg::Key KeyOf(uint8_t fill) {
  wg::Key k;
  k.bytes.fill(fill);
  return k;
}

using wg::FakeControl;

// `ip link show` fails until it has been asked `visible_after` times.
class ScriptedExec : public FakeExecRunner {
 public:
  // The base runner still records the call and applies its canned rules. Only `ip link show`
  // replies are overridden, and only when `visible_after` is set. Each show is counted. Example:
  // with `visible_after = 1` the first show fails (1 > 1 is false) and the second succeeds (2 >
  // 1).
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& opts = {}) override {
    ExecResult r = FakeExecRunner::Run(argv, opts);
    if (visible_after >= 0 && argv.size() >= 3 && argv[1] == "link" && argv[2] == "show") {
      r = ++shows > visible_after ? ExecResult{} : ExecResult{.exit_code = 1, .output = "no"};
    }
    // Runs after the reply is chosen, so a test can add a command's side effect, such as the
    // userspace child exiting when its link is deleted.
    if (after_run) after_run(argv);
    return r;
  }
  std::function<void(const std::vector<std::string>&)> after_run;  // what the command does
  int visible_after = -1;  // -1: use the canned rules
  // Counts every show, including the one before any add; a link that never appears gives 1 + 10 =
  // 11.
  int shows = 0;
};

// Stop and Die both clear `running` and fire the exit callback. Only Stop bumps the launcher's
// counter, so tests can tell an ordered stop from a crash.
class FakeChild : public ChildProcess {
 public:
  FakeChild(std::function<void(const std::string&)> on_exit, int* stops)
      : on_exit_(on_exit), stops_(stops) {}
  bool Running() override { return running; }
  void Stop() override {
    // A Stop on a child that already exited neither counts nor reports again.
    if (!running) return;
    running = false;
    ++*stops_;
    on_exit_("signal: terminated");
  }
  std::string Output() override { return output; }
  void Die(const std::string& why) {
    running = false;
    on_exit_(why);
  }

  std::atomic<bool> running{true};
  std::string output;

 private:
  std::function<void(const std::string&)> on_exit_;
  int* stops_;
};

// Each Start records its argv and hands out a FakeChild that shares the launcher's stop counter.
// It keeps a raw pointer to the newest child so a test can make it die.
class FakeLauncher : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>> Start(
      const std::vector<std::string>& argv,
      std::function<void(const std::string&)> on_exit) override {
    argvs.push_back(argv);
    auto c = std::make_unique<FakeChild>(on_exit, &stops);
    c->output = child_output;
    // Only clears `running`; the exit callback is not fired, so the dataplane finds a child that
    // is already gone, along with its output.
    if (die_at_start) c->running = false;
    last = c.get();
    return std::unique_ptr<ChildProcess>(std::move(c));
  }
  std::vector<std::vector<std::string>> argvs;
  FakeChild* last = nullptr;  // valid while the dataplane keeps the child
  int stops = 0;              // children stopped on request
  bool die_at_start = false;
  std::string child_output;
};

// Members are initialized in declaration order, so exec, control, clock and launcher exist before
// hostnet and dp, which take them by reference. The forward hook always reports forwarding on. The
// proc root and the module path point at nothing, so the wireguard module counts as not loaded.
struct Fixture {
  explicit Fixture(wg::Backend b = wg::Backend::kKernel)
      : hostnet(exec, ForwardHooks{.try_enable_forward = [] { return true; }}, "/nonexistent"),
        dp(DataplaneEnv{.backend = b,
                        .exec = exec,
                        .control = control,
                        .hostnet = hostnet,
                        .clock = clock,
                        .launcher = &launcher,
                        .sys_module_wireguard = "/nonexistent/wireguard"}) {
    // `ip` is reported present unless a test says otherwise.
    exec.SetHas("ip", true);
  }
  ScriptedExec exec;
  FakeControl control;
  FakeClock clock{SysTime{}};
  FakeLauncher launcher;
  HostNet hostnet;
  Dataplane dp;
};

// A non-zero exit with the given output; the code defaults to 2.
ExecResult Failed(std::string out, int code = 2) {
  return ExecResult{.exit_code = code, .output = out};
}

TEST(DataplaneTest, EnsureInterfaceKernel) {
  {
    Fixture f;  // made by this process and still there: nothing else runs
    // The first show fails, so the link is added, and the second show succeeds. On the next call
    // the link is ours and visible, so only one show runs.
    f.exec.visible_after = 1;
    ASSERT_TRUE(f.dp.EnsureInterface("vorna0"));
    f.exec.ClearCalls();
    ASSERT_TRUE(f.dp.EnsureInterface("vorna0"));
    EXPECT_THAT(f.exec.CallLines(), ElementsAre("ip link show dev vorna0"));
  }
  {
    // There before this process made one: a kernel link outlives the process that made it, so an
    // earlier process killed before its tear-down left it, with that process's peers. It is
    // removed and made anew, once; made by this process, it is kept.
    Fixture f;
    // With canned rules the first show succeeds, so the link counts as left over: it is deleted,
    // the module loaded, the link added and shown again.
    ASSERT_TRUE(f.dp.EnsureInterface("vorna0"));
    EXPECT_THAT(
        f.exec.CallLines(),
        ElementsAre("ip link show dev vorna0", "ip link del dev vorna0", "modprobe wireguard",
                    "ip link add dev vorna0 type wireguard", "ip link show dev vorna0"));
    f.exec.ClearCalls();
    ASSERT_TRUE(f.dp.EnsureInterface("vorna0"));
    EXPECT_THAT(f.exec.CallLines(), ElementsAre("ip link show dev vorna0"));
    // Torn down, it is no longer ours: the next one there was made by someone else.
    ASSERT_TRUE(f.dp.TearDownInterface("vorna0"));
    f.exec.ClearCalls();
    ASSERT_TRUE(f.dp.EnsureInterface("vorna0"));
    // After tear-down the ownership mark is gone, so an existing link is again deleted before use.
    EXPECT_THAT(f.exec.CallLines(), ::testing::Contains("ip link del dev vorna0"));
  }
  {
    Fixture f;  // appears on the fifth check after the add (200 ms later)
    // Shows 1 to 5 fail and the sixth succeeds. That is one check before the add and five after
    // it, with four sleeps between the five.
    f.exec.visible_after = 5;
    ASSERT_TRUE(f.dp.EnsureInterface("vorna0"));
    EXPECT_THAT(f.exec.CallLines(),
                ElementsAre("ip link show dev vorna0", "modprobe wireguard",
                            "ip link add dev vorna0 type wireguard", "ip link show dev vorna0",
                            "ip link show dev vorna0", "ip link show dev vorna0",
                            "ip link show dev vorna0", "ip link show dev vorna0"));
    // The first wait is 50 ms; four waits span the 200 ms the case names.
    EXPECT_EQ(f.clock.Sleeps().size(), 4u);
    EXPECT_EQ(f.clock.Sleeps()[0], std::chrono::milliseconds(50));
  }
  {
    Fixture f;  // never appears: 10 checks
    // One show before the add plus ten polls gives the 11 counted shows before the not-visible
    // error.
    f.exec.visible_after = 1000;
    Status st = f.dp.EnsureInterface("vorna0");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "创建接口 vorna0 后仍不可见");
    EXPECT_EQ(f.exec.shows, 11);
  }
  // An add failing with "File exists" counts as success. Any other failure becomes an error
  // carrying the output without its trailing newline, or the exit status when the output is empty.
  struct {
    ExecResult add;
    bool ok;
    std::string text;
  } adds[] = {
      {Failed("RTNETLINK answers: File exists\n"), true, ""},
      {Failed("RTNETLINK answers: Operation not supported\n"), false,
       "创建接口 vorna0 失败: RTNETLINK answers: Operation not supported"},
      {Failed("", 2), false, "创建接口 vorna0 失败: exit status 2"},
  };
  for (const auto& c : adds) {
    Fixture f;
    // Every show reports the device missing, so each outcome here follows the add's reply.
    f.exec.On({"ip", "link", "show"}, Failed("Device \"vorna0\" does not exist.", 1));
    f.exec.On({"ip", "link", "add"}, c.add);
    Status st = f.dp.EnsureInterface("vorna0");
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), c.text);
    }
  }
  Fixture f;
  // With `ip` reported absent, the error is the install hint.
  f.exec.SetHas("ip", false);
  EXPECT_EQ(f.dp.EnsureInterface("vorna0").error().text(), "未找到 ip 命令（iproute2），请先安装");
}

TEST(DataplaneTest, CheckKernelWireGuard) {
  Fixture f;
  // The probe add fails, so the error carries the trimmed output and the install hint.
  f.exec.On({"ip", "link", "add"}, Failed("Error: Unknown device type.\n"));
  Status st = f.dp.CheckKernelWireGuard();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "本机内核无 WireGuard 能力: Error: Unknown device type.；请安装发行版 wireguard "
            "模块后重试（或开启 install_deps，见 DOC/08 P3）");
  // With no module directory, the module is loaded, a leftover probe link is deleted, and then the
  // probe link is added.
  EXPECT_THAT(f.exec.CallLines(),
              ElementsAre("modprobe wireguard", "ip link del dev vorna_wg_probe",
                          "ip link add dev vorna_wg_probe type wireguard"));
  // A working probe is deleted again, so the last command is the del.
  Fixture ok;  // the probe works: it is removed again
  ASSERT_TRUE(ok.dp.CheckKernelWireGuard());
  EXPECT_EQ(ok.exec.CallLines().back(), "ip link del dev vorna_wg_probe");
  // With the module loaded nothing runs at all.
  std::string dir = std::filesystem::temp_directory_path() / "vorna-dp-mod";
  std::filesystem::create_directories(dir);
  Fixture loaded;
  // Built by hand to point the module path at the directory. The backend takes its default and no
  // launcher is given.
  Dataplane dp(DataplaneEnv{.exec = loaded.exec,
                            .control = loaded.control,
                            .hostnet = loaded.hostnet,
                            .clock = loaded.clock,
                            .sys_module_wireguard = dir});
  ASSERT_TRUE(dp.CheckKernelWireGuard());
  // The module counts as loaded, so no probe command runs.
  EXPECT_THAT(loaded.exec.CallLines(), IsEmpty());
  std::filesystem::remove(dir);
}

TEST(DataplaneTest, ConfigureAddressMTUCommands) {
  Fixture f;
  // Every iptables call exits 1, so each `-C` check misses and each rule is added.
  f.exec.On({"iptables"}, Failed("", 1));  // no rule present yet
  // The address is trimmed and set as /32. MTU 0 becomes 1380, and the subnet gets a route via the
  // interface. The HostNet rules then run inline: MSS clamps out and in, then the FORWARD accept
  // rule.
  ASSERT_TRUE(f.dp.ConfigureAddressMTU("vorna0", " 10.9.0.5/24 ", 0, "10.9.0.0/24"));
  EXPECT_THAT(
      f.exec.CallLines(),
      ElementsAre(
          "ip addr flush dev vorna0", "ip addr add 10.9.0.5/32 dev vorna0",
          "ip link set dev vorna0 mtu 1380", "ip link set dev vorna0 up",
          "ip route replace 10.9.0.0/24 dev vorna0",
          "iptables -t mangle -C OUTPUT -o vorna0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS "
          "--clamp-mss-to-pmtu",
          "iptables -t mangle -A OUTPUT -o vorna0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS "
          "--clamp-mss-to-pmtu",
          "iptables -t mangle -C INPUT -i vorna0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS "
          "--clamp-mss-to-pmtu",
          "iptables -t mangle -A INPUT -i vorna0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS "
          "--clamp-mss-to-pmtu",
          "iptables -C FORWARD -i vorna0 -o vorna0 -s 10.9.0.0/16 -d 10.9.0.0/16 -j ACCEPT",
          "iptables -I FORWARD 1 -i vorna0 -o vorna0 -s 10.9.0.0/16 -d 10.9.0.0/16 -j ACCEPT"));
  // Configuring also takes the forwarding hold, since the fixture's hook reports forwarding on.
  EXPECT_TRUE(f.hostnet.HoldsForwarding());

  Fixture g;  // an address that is already there is fine; no subnet, no route
  g.exec.On({"ip", "addr", "add"}, Failed("RTNETLINK answers: File exists"));
  ASSERT_TRUE(g.dp.ConfigureAddressMTU("vorna0", "10.9.0.5", 1420, ""));
  // Index 2 follows the flush and the add; a non-zero MTU is used as given.
  EXPECT_EQ(g.exec.CallLines()[2], "ip link set dev vorna0 mtu 1420");
  for (const std::string& l : g.exec.CallLines()) EXPECT_THAT(l, Not(HasSubstr("route")));

  Fixture h;
  // Other add failures stop the call, and the error carries the trimmed output.
  h.exec.On({"ip", "addr", "add"}, Failed("Error: any valid prefix is expected.\n"));
  EXPECT_EQ(h.dp.ConfigureAddressMTU("vorna0", "bad", 0, "").error().text(),
            "设置地址失败: Error: any valid prefix is expected.");
  Fixture u;
  // A failing `up` fails the call with its own prefix and the trimmed output.
  u.exec.On({"ip", "link", "set", "dev", "vorna0", "up"}, Failed("RTNETLINK answers: boom\n"));
  EXPECT_EQ(u.dp.ConfigureAddressMTU("vorna0", "10.9.0.5", 0, "").error().text(),
            "启动接口失败: RTNETLINK answers: boom");
}

// Tear-down gives back the forwarding hold, flushes the routes, then deletes the link; a device
// that cannot be found counts as done.
TEST(DataplaneTest, TearDownInterface) {
  Fixture f;
  // An empty name only switches forwarding and takes the hold, so no iptables calls are recorded.
  f.hostnet.holdOverlayFwd("");
  ASSERT_TRUE(f.hostnet.HoldsForwarding());
  f.exec.On({"ip", "link", "del"}, Failed("Cannot find device \"vorna0\""));
  ASSERT_TRUE(f.dp.TearDownInterface("vorna0"));  // a missing interface is already torn down
  EXPECT_FALSE(f.hostnet.HoldsForwarding());
  EXPECT_THAT(f.exec.CallLines(),
              ElementsAre("ip route flush dev vorna0", "ip link del dev vorna0"));
  Fixture g;
  // Any other delete failure is returned with the trimmed output.
  g.exec.On({"ip", "link", "del"}, Failed("RTNETLINK answers: Operation not permitted\n"));
  EXPECT_EQ(g.dp.TearDownInterface("vorna0").error().text(),
            "删除接口失败: RTNETLINK answers: Operation not permitted");
}

// Builds a peer as the device reports it. The parse results are dereferenced unchecked, so callers
// pass valid endpoints and prefixes.
wg::Peer DevPeer(uint8_t k, std::optional<std::string> ep, std::vector<std::string> ips,
                 int keepalive = 0) {
  wg::Peer p{.public_key = KeyOf(k), .persistent_keepalive = keepalive};
  if (ep) p.endpoint = *wg::ParseEndpoint(*ep);
  for (const std::string& s : ips) p.allowed_ips.push_back(*wg::ParsePrefix(s));
  return p;
}

TEST(DataplaneTest, ApplyWGConfigChangesOnlyWhatDiffers) {
  const std::string priv = KeyB64(0x11);
  struct Case {
    const char* name;
    std::vector<PeerSpec> peers;
    std::vector<std::string> removals;
    // "key:endpoint:ips" of each change, "-key" for removals, "key keepalive N" for a change of
    // the keepalive alone
    std::vector<std::string> want;
  };
  // The device runs peer 2 (endpoint, two networks) and peer 3 (no endpoint), keepalive 15.
  std::vector<Case> cases = {
      {"same set",
       {{KeyB64(2), "192.0.2.2:51820", {"10.9.0.2", "10.20.0.0/16"}, 15},
        {KeyB64(3), "", {"10.9.0.3/32"}, 15}},
       {},
       {}},
      {"only the keepalive differs: it alone is sent",
       {{KeyB64(2), "192.0.2.2:51820", {"10.9.0.2", "10.20.0.0/16"}, 99}},
       {},
       {"2 keepalive 99"}},
      {"keepalive turned off", {{KeyB64(3), "", {"10.9.0.3"}, 0}}, {}, {"3 keepalive 0"}},
      {"allowed IPs in another order are the same networks",
       {{KeyB64(2), "192.0.2.2:51820", {"10.20.0.0/16", "10.9.0.2"}, 15}},
       {},
       {}},
      {"one network more",
       {{KeyB64(2), "192.0.2.2:51820", {"10.9.0.2", "10.20.0.0/16", "10.30.0.0/16"}, 0}},
       {},
       {"2:192.0.2.2:51820:10.9.0.2/32,10.20.0.0/16,10.30.0.0/16"}},
      {"endpoint moved",
       {{KeyB64(2), "192.0.2.9:51820", {"10.9.0.2", "10.20.0.0/16"}, 0}},
       {},
       {"2:192.0.2.9:51820:10.9.0.2/32,10.20.0.0/16"}},
      {"endpoint gained",
       {{KeyB64(3), "192.0.2.3:1", {"10.9.0.3"}, 0}},
       {},
       {"3:192.0.2.3:1:10.9.0.3/32"}},
      {"endpoint lost",
       {{KeyB64(2), " ", {"10.9.0.2", "10.20.0.0/16"}, 0}},
       {},
       {"2::10.9.0.2/32,10.20.0.0/16"}},
      {"new peer, host bits cleared, junk dropped",
       {{KeyB64(4), "", {" 10.9.0.7/24 ", "", "nonsense", "10.9.0.8"}, 0}},
       {},
       {"4::10.9.0.0/24,10.9.0.8/32"}},
      {"removal of an unknown key is sent, bad keys skipped", {}, {KeyB64(9), "garbage"}, {"-9"}},
      {"blank and invalid keys skipped",
       {{"  ", "", {"10.9.0.1"}, 0}, {"not-a-key", "", {}, 0}},
       {},
       {}},
      {"changes first, removals last", {{KeyB64(5), "", {}, 0}}, {KeyB64(3)}, {"5::", "-3"}},
  };
  // Every case starts from the same device: peer 2 with an endpoint and two networks, and peer 3
  // without an endpoint, both with keepalive 15.
  for (const Case& c : cases) {
    Fixture f;
    f.control.device.peers = {DevPeer(2, "192.0.2.2:51820", {"10.9.0.2/32", "10.20.0.0/16"}, 15),
                              DevPeer(3, std::nullopt, {"10.9.0.3/32"}, 15)};
    log::Capture cap;
    ASSERT_TRUE(f.dp.ApplyWGConfig("vorna0", priv, 51820, c.peers, c.removals)) << c.name;
    // When nothing differs, nothing reaches the control and an info line records the skipped send.
    if (c.want.empty()) {
      EXPECT_THAT(f.control.configured, IsEmpty()) << c.name;
      EXPECT_TRUE(cap.Contains("[INFO] WireGuard 优化: 配置完全一致，已拦截空下发防止断流"))
          << c.name;
      continue;
    }
    // Otherwise all changes and removals go out as one config.
    ASSERT_EQ(f.control.configured.size(), 1u) << c.name;
    const wg::Config& cfg = f.control.configured[0];
    EXPECT_EQ(cfg.private_key, KeyOf(0x11));
    EXPECT_EQ(cfg.listen_port, 51820);
    // `replace_peers` stays off, so device peers left out of the list stay put; only explicit
    // removals delete.
    EXPECT_FALSE(cfg.replace_peers);
    std::vector<std::string> got;
    for (const wg::PeerConfig& p : cfg.peers) {
      if (p.remove) {
        got.push_back(fmt::format("-{}", p.public_key.bytes[0]));
        continue;
      }
      // A change of the keepalive alone has no endpoint, no allowed IPs and no replace flag; just
      // the keepalive is set.
      if (!p.replace_allowed_ips && !p.endpoint && p.allowed_ips.empty()) {
        got.push_back(
            fmt::format("{} keepalive {}", p.public_key.bytes[0], p.persistent_keepalive.value()));
        continue;
      }
      // Any other change replaces the allowed IPs wholesale, carrying the full normalized list.
      EXPECT_TRUE(p.replace_allowed_ips);
      std::vector<std::string> ips;
      for (const wg::Prefix& a : p.allowed_ips) ips.push_back(a.ToString());
      got.push_back(fmt::format("{}:{}:{}", p.public_key.bytes[0],
                                p.endpoint ? p.endpoint->ToString() : "", fmt::join(ips, ",")));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// wireguard-go rebinds its socket on every listen port it is given, so the port and the key are
// sent only when the device has others.
TEST(DataplaneTest, ApplyWGConfigSendsListenPortAndKeyOnlyWhenTheyDiffer) {
  struct Case {
    const char* name;
    int port;
    uint8_t key;
    bool peer_change;
    std::optional<uint16_t> want_port;
    bool want_key;
    bool want_config;
  };
  // The device has key 0x11 and port 51820. The port and key go into the config only when they
  // differ and a peer change is being sent; port 0 is never sent.
  const Case cases[] = {
      {"a peer changes, port and key as on the device", 51820, 0x11, true, std::nullopt, false,
       true},
      {"no peer changes: nothing is sent", 40000, 0x12, false, std::nullopt, false, false},
      {"and the port changes", 40000, 0x11, true, 40000, false, true},
      {"and the key changes", 51820, 0x12, true, std::nullopt, true, true},
      {"no port asked for", 0, 0x11, true, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.control.device.private_key = KeyOf(0x11);
    f.control.device.listen_port = 51820;
    f.control.device.peers = {DevPeer(2, "192.0.2.2:51820", {"10.9.0.2/32"})};
    std::vector<PeerSpec> peers = {
        {KeyB64(2), c.peer_change ? "192.0.2.9:51820" : "192.0.2.2:51820", {"10.9.0.2"}, 0}};
    ASSERT_TRUE(f.dp.ApplyWGConfig("vorna0", KeyB64(c.key), c.port, peers, {})) << c.name;
    if (!c.want_config) {
      EXPECT_THAT(f.control.configured, IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(f.control.configured.size(), 1u) << c.name;
    EXPECT_EQ(f.control.configured[0].listen_port, c.want_port) << c.name;
    EXPECT_EQ(f.control.configured[0].private_key.has_value(), c.want_key) << c.name;
    EXPECT_EQ(f.control.configured[0].peers.size(), 1u) << c.name;
  }
}

TEST(DataplaneTest, ApplyWGConfigEdges) {
  const std::string priv = KeyB64(0x11);
  {
    Fixture f;  // applying twice: the second call sends nothing
    std::vector<PeerSpec> peers = {{KeyB64(2), "192.0.2.2:51820", {"10.9.0.2"}, 25}};
    ASSERT_TRUE(f.dp.ApplyWGConfig("vorna0", priv, 0, peers, {}));
    ASSERT_EQ(f.control.configured.size(), 1u);
    // Listen port 0 leaves the field unset.
    EXPECT_FALSE(f.control.configured[0].listen_port);  // 0: not written
    EXPECT_EQ(f.control.configured[0].peers[0].persistent_keepalive, 25);
    log::Capture cap;
    // The second identical call is expected to find nothing to send and to log the
    // identical-config line.
    ASSERT_TRUE(f.dp.ApplyWGConfig("vorna0", priv, 0, peers, {}));
    EXPECT_EQ(f.control.configured.size(), 1u);
    EXPECT_TRUE(cap.Contains("配置完全一致"));
  }
  {
    Fixture f;  // nothing at all: the private key is not written either
    ASSERT_TRUE(f.dp.ApplyWGConfig("vorna0", priv, 51820, {}, {}));
    EXPECT_THAT(f.control.configured, IsEmpty());
  }
  {
    Fixture f;  // warnings for a bad key and an unresolvable endpoint; the peer goes without it
    log::Capture cap;
    ASSERT_TRUE(f.dp.ApplyWGConfig(
        "vorna0", priv, 0, {{"bad", "", {}, 0}, {KeyB64(2), "192.0.2.2", {"10.9.0.2"}, 0}}, {}));
    EXPECT_TRUE(cap.Contains("[WARN] 跳过无效 peer 公钥: "));
    EXPECT_TRUE(cap.Contains(
        "[WARN] peer endpoint 解析失败 192.0.2.2: address 192.0.2.2: missing port in address"));
    ASSERT_EQ(f.control.configured.size(), 1u);
    EXPECT_FALSE(f.control.configured[0].peers[0].endpoint);
  }
  {
    Fixture f;  // unreadable device: every peer counts as changed; the configure error is wrapped
    f.control.device.peers = {DevPeer(2, "192.0.2.2:51820", {"10.9.0.2/32"})};
    // The failing read makes peer 2 count as changed, so a config is still attempted and recorded.
    // The set failure is then returned with the configure prefix.
    f.control.get_error = Error("netlink: no such device");
    f.control.set_error = Error("netlink: no such device");
    Status st = f.dp.ApplyWGConfig("vorna0", priv, 0,
                                   {{KeyB64(2), "192.0.2.2:51820", {"10.9.0.2"}, 0}}, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "配置 WireGuard 失败: netlink: no such device");
    EXPECT_EQ(f.control.configured.size(), 1u);
  }
  {
    Fixture f;
    // A read error tagged `OpenFailure` is reported as an initialization error instead, even with
    // no peers given.
    f.control.get_error = Error("netlink: 内核没有 wireguard 协议族").With(wg::OpenFailure{});
    EXPECT_EQ(f.dp.ApplyWGConfig("vorna0", priv, 0, {}, {}).error().text(),
              "wgctrl 初始化失败（需内核 WireGuard）: netlink: 内核没有 wireguard 协议族");
  }
  Fixture f;
  // A private key that does not decode fails the call before anything is sent.
  EXPECT_THAT(f.dp.ApplyWGConfig("vorna0", "short", 0, {}, {}).error().text(),
              HasSubstr("私钥无效: "));
}

TEST(DataplaneTest, CountersListenPortAndDump) {
  Fixture f;
  f.control.device.listen_port = 40000;
  f.control.device.peers = {DevPeer(2, "192.0.2.2:51820", {}), DevPeer(3, std::nullopt, {})};
  f.control.device.peers[0].rx_bytes = 10;
  f.control.device.peers[0].tx_bytes = 20;
  f.control.device.peers[0].last_handshake_sec = 1700000100;
  f.control.device.peers[1].rx_bytes = 1;
  f.control.device.peers[1].tx_bytes = 2;
  f.control.device.peers[1].last_handshake_sec = 1700000200;
  // Sums over all peers: rx 10 + 1 = 11 and tx 20 + 2 = 22; the latest handshake is the larger of
  // the two, 1700000200.
  TransferStats t = f.dp.InterfaceTransferStats("vorna0");
  EXPECT_EQ(t.rx_bytes, 11u);
  EXPECT_EQ(t.tx_bytes, 22u);
  EXPECT_EQ(t.latest_handshake, 1700000200);
  // Spaces around the key are trimmed before the lookup.
  PeerStats p = f.dp.PeerWireStats("vorna0", " " + KeyB64(2) + " ");
  EXPECT_EQ(p.rx_bytes, 10u);
  EXPECT_EQ(p.last_handshake, 1700000100);
  EXPECT_EQ(p.endpoint, "192.0.2.2:51820");
  EXPECT_EQ(f.dp.PeerWireStats("vorna0", KeyB64(3)).endpoint, "");
  // An unknown or empty key yields zeroed stats rather than an error.
  EXPECT_EQ(f.dp.PeerWireStats("vorna0", KeyB64(7)).rx_bytes, 0u);  // not configured
  EXPECT_EQ(f.dp.PeerWireStats("vorna0", "").rx_bytes, 0u);
  EXPECT_EQ(f.dp.WGListenPort(""), 40000);
  // The empty name was read as "vorna0", as the recorded device name shows.
  EXPECT_EQ(f.control.get_names.back(), "vorna0");
  f.control.get_error = Error("gone");
  // Once the device cannot be read, the port and counters fall back to zero.
  EXPECT_EQ(f.dp.WGListenPort("vorna0"), 0);
  EXPECT_EQ(f.dp.InterfaceTransferStats("vorna0").rx_bytes, 0u);

  std::string priv = KeyB64(1), pub = KeyB64(2);
  f.exec.On({"wg", "show", "vorna0", "dump"},
            ExecResult{.output = priv + "\t" + pub + "\t51820\toff\n"});
  // The first dump field, the private key, is replaced before the text is returned.
  EXPECT_EQ(f.dp.WGDumpText(""), "REDACTED\t" + pub + "\t51820\toff\n");
  f.exec.On({"wg", "show", "vorna0", "dump"},
            Failed("Unable to access interface: No such device\n", 1));
  // On failure the trimmed output is followed by the exit status.
  EXPECT_EQ(f.dp.WGDumpText("vorna0"), "Unable to access interface: No such device exit status 1");
}

TEST(DataplaneTest, UserspaceChildIsSupervised) {
  Fixture f(wg::Backend::kUserspace);
  std::vector<std::string> lost;
  f.dp.SetOnInterfaceLost(
      [&](const std::string& n, const std::string& why) { lost.push_back(n + " " + why); });
  // The first show fails, so a child is started; the next show succeeds.
  f.exec.visible_after = 1;  // absent at first, visible once the child runs
  ASSERT_TRUE(f.dp.EnsureInterface("vorna0"));
  ASSERT_EQ(f.launcher.argvs.size(), 1u);
  // `-f` keeps wireguard-go in the foreground, so the launcher's child is the process serving the
  // link.
  EXPECT_THAT(f.launcher.argvs[0], ElementsAre("wireguard-go", "-f", "vorna0"));
  EXPECT_TRUE(f.dp.UserspaceRunning("vorna0"));
  // A running child with a visible link is left as it is.
  ASSERT_TRUE(f.dp.EnsureInterface("vorna0"));  // running and visible: no second child
  EXPECT_EQ(f.launcher.argvs.size(), 1u);

  log::Capture cap;
  // A death not asked for fires the loss callback with the reason and logs a warning.
  f.launcher.last->Die("exit status 1");
  EXPECT_THAT(lost, ElementsAre("vorna0 exit status 1"));
  EXPECT_TRUE(cap.Contains("wireguard-go（vorna0）意外退出: exit status 1"));
  EXPECT_FALSE(f.dp.UserspaceRunning("vorna0"));

  // Rebuild, then an orderly tear-down: the child is stopped and that is not a loss.
  ASSERT_TRUE(f.dp.EnsureInterface("vorna0"));
  EXPECT_EQ(f.launcher.argvs.size(), 2u);
  // The ordered tear-down stops the child through Stop, counted once, and fires no loss.
  ASSERT_TRUE(f.dp.TearDownInterface("vorna0"));
  EXPECT_EQ(f.launcher.stops, 1);
  EXPECT_FALSE(f.dp.UserspaceRunning("vorna0"));
  EXPECT_EQ(lost.size(), 1u);

  // wireguard-go exits by itself as soon as its link is deleted: still our own tear-down.
  ASSERT_TRUE(f.dp.EnsureInterface("vorna0"));
  // The child now exits when its link is deleted, before any Stop. The tear-down must still count
  // this as its own exit.
  f.exec.after_run = [&](const std::vector<std::string>& argv) {
    if (argv.size() >= 3 && argv[1] == "link" && argv[2] == "del") {
      f.launcher.last->Die("exit status 1");
    }
  };
  log::Capture quiet;
  ASSERT_TRUE(f.dp.TearDownInterface("vorna0"));
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_FALSE(quiet.Contains("意外退出"));
}

TEST(DataplaneTest, UserspaceStartFailures) {
  {
    Fixture f(wg::Backend::kUserspace);
    f.exec.visible_after = 1000;
    // The child dies at start. Its trimmed output becomes the creation error.
    f.launcher.die_at_start = true;
    f.launcher.child_output = "ERROR: (vorna0) Failed to create TUN device: no such file\n";
    EXPECT_EQ(f.dp.EnsureInterface("vorna0").error().text(),
              "创建接口 vorna0 失败: ERROR: (vorna0) Failed to create TUN device: no such file");
  }
  {
    Fixture f(wg::Backend::kUserspace);
    f.exec.visible_after = 1;
    // The link shows as present but the control cannot read it. The interface still counts as not
    // visible, and the child is stopped once.
    f.control.get_error = Error("uapi: no such device");  // the socket never answers
    Status st = f.dp.EnsureInterface("vorna0");
    EXPECT_EQ(st.error().text(), "创建接口 vorna0 后仍不可见");
    EXPECT_EQ(f.launcher.stops, 1);
  }
  {
    // A device left by an earlier process is removed so that the one handed out is supervised.
    Fixture f(wg::Backend::kUserspace);
    ASSERT_TRUE(f.dp.EnsureInterface("vorna0"));
    // The first show succeeds under the canned rules, so command 0 is that show and command 1
    // deletes the leftover device.
    EXPECT_EQ(f.exec.CallLines()[1], "ip link del dev vorna0");
  }
}

TEST(RealLauncherTest, ReportsExitAndStops) {
  std::promise<std::string> done;
  auto c = RealLauncher().Start({"sh", "-c", "echo hello; exit 3"},
                                [&](const std::string& d) { done.set_value(d); });
  ASSERT_TRUE(c);
  EXPECT_EQ(done.get_future().get(), "exit status 3");
  EXPECT_FALSE((*c)->Running());
  EXPECT_EQ((*c)->Output(), "hello\n");

  std::atomic<int> exits = 0;
  auto s = RealLauncher().Start({"sleep", "60"}, [&](const std::string&) { ++exits; });
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Running());
  (*s)->Stop();
  EXPECT_FALSE((*s)->Running());
  EXPECT_EQ(exits.load(), 1);
  // A missing program fails Start itself; a null callback is accepted.
  EXPECT_FALSE(RealLauncher().Start({"/nonexistent/prog"}, nullptr));
}

TEST(ResolveUDPAddrTest, Forms) {
  EXPECT_EQ(ResolveUDPAddr("192.0.2.1:5")->ToString(), "192.0.2.1:5");
  EXPECT_EQ(ResolveUDPAddr("[::1]:5")->ToString(), "[::1]:5");
  EXPECT_EQ(ResolveUDPAddr("localhost:7")->port, 7);
  // A port is required and must fit 0–65535. IPv6 hosts need brackets, and an empty host is
  // rejected; names such as localhost are resolved.
  for (const char* bad : {"192.0.2.1", "192.0.2.1:x", "192.0.2.1:70000", "::1:5", "[::1]5", ":5"}) {
    EXPECT_FALSE(ResolveUDPAddr(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorna::daemon
