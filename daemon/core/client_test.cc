#include "daemon/core/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/dataplane/dataplane_linux.h"
#include "daemon/testing/test_util.h"
#include "pkg/appdata/appdata.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/sdwan/levels.h"
#include "pkg/wg/fake_control.h"

namespace vorna::daemon {
namespace {

using testing::FileMode;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// A client in a sandbox: configuration, state and "executable directory" all under one temp dir,
// and a fake /sys/class/net.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VORNA_CONFIG", "VORNA_SERVER_URL", "VORNA_NETWORK_TOKEN", "VORNA_SN"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    env_.push_back(std::make_unique<ScopedEnv>("VORNA_CONFIG_DIR", dir_ / "conf"));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "bin", 0755));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "net", 0755));
    fs::SetExecutablePathForTest(dir_ / "bin/vorna-client-linux");
    appdata::ResetForTest();
  }
  void TearDown() override {
    fs::ResetExecutablePathForTest();
    appdata::ResetForTest();
  }
  Result<std::unique_ptr<Client>> New() { return Client::NewClient(cfg_path_, Env()); }
  // A data plane over an in-memory WireGuard device and recorded host commands; no STUN server
  // answers and the host has no public address.
  ClientEnv Env() {
    return ClientEnv{
        .sys_class_net = dir_ / "net",
        .dataplane_name = [] { return "userspace"; },
        .clock = &clock_,
        .host = &dp_,
        .exec = &exec_,
        .signal_watcher = false,
        .readiness = [] { return Ok(); },
        .underlay_dial = false,
        .greet_timer = false,
        .bind_listen =
            [this](std::string_view p, std::string_view a, std::string_view, sdwan::Duration w) {
              ++stun_calls_;
              stun_args_ = fmt::format("{} {} {}", p, a, w.count());
              return stun_answer_;
            },
        .first_public_ipv4 = [] { return std::string(); }};
  }

  TempDir dir_;
  std::string cfg_path_ = dir_ / "conf/client.yaml";
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  FakeExecRunner exec_;
  wg::FakeControl ctl_;
  // The interface's forwarding switch is written under the test's directory, not the host's
  // /proc/sys.
  HostNet hostnet_{exec_, ForwardHooks{}, dir_ / "proc_sys"};
  // The replay series waits on this clock, so a series runs to its end at once.
  FakeClock clock_{std::chrono::system_clock::from_time_t(1800000000)};
  Dataplane dp_{DataplaneEnv{.backend = wg::Backend::kKernel,
                             .exec = exec_,
                             .control = ctl_,
                             .hostnet = hostnet_,
                             .clock = clock_}};
  int stun_calls_ = 0;
  std::string stun_args_;
  sdwan::ListenMapping stun_answer_{.error = Errorf("stun: 超时")};
};

TEST_F(ClientTest, FirstStartMakesSerialAndKeys) {
  auto c = New();
  ASSERT_TRUE(c) << c.error().text();
  std::string sn = (*c)->SN();
  EXPECT_THAT(sn, StartsWith("linux-"));
  // The serial number is kept in the configuration file and beside the executable.
  auto saved = LoadConfig(cfg_path_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sn, sn);
  EXPECT_EQ(FileMode(cfg_path_), 0600u);
  EXPECT_EQ(str::TrimSpace(*fs::ReadFile(dir_ / "bin/.vorna_sn")), sn);

  EXPECT_EQ(FileMode(dir_ / "conf/private.key"), 0600u);
  EXPECT_EQ(FileMode(dir_ / "conf/public.key"), 0644u);
  EXPECT_EQ(std::string(str::TrimSpace(*fs::ReadFile(dir_ / "conf/public.key"))),
            (*c)->PublicKey());

  // A second start keeps both.
  auto again = New();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->SN(), sn);
  EXPECT_EQ((*again)->PublicKey(), (*c)->PublicKey());
}

TEST_F(ClientTest, BrokenConfigurationStopsTheStartAndWritesNothing) {
  ASSERT_TRUE(fs::MkdirAll(dir_ / "conf", 0700));
  ASSERT_TRUE(fs::WriteFile(cfg_path_, "mtu: abc\nsn: ''\n", 0600));
  auto c = New();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text(), StartsWith("解析配置失败: "));
  EXPECT_EQ(*fs::ReadFile(cfg_path_), "mtu: abc\nsn: ''\n");
  EXPECT_FALSE(fs::Exists(dir_ / "conf/private.key"));
  EXPECT_FALSE(fs::Exists(dir_ / "bin/.vorna_sn"));
}

TEST_F(ClientTest, CorruptPrivateKeyStopsTheStartAndIsKept) {
  ASSERT_TRUE(fs::MkdirAll(dir_ / "conf", 0700));
  ASSERT_TRUE(fs::WriteFile(dir_ / "conf/private.key", "not a key\n", 0600));
  auto c = New();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text(), StartsWith("本地私钥损坏: "));
  EXPECT_EQ(*fs::ReadFile(dir_ / "conf/private.key"), "not a key\n");
}

TEST_F(ClientTest, PasswordIsTrimmedStoredAndSaved) {
  auto c = New();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->SetPasswordEnc("  v1.s.n.c \n"));
  EXPECT_EQ((*c)->GetPasswordEnc(), "v1.s.n.c");
  EXPECT_EQ(LoadConfig(cfg_path_)->ui_password_enc, "v1.s.n.c");

  // The file cannot be written: the error comes back, memory holds the new value anyway.
  ASSERT_TRUE(fs::Remove(cfg_path_));
  ASSERT_TRUE(fs::MkdirAll(cfg_path_, 0755));
  auto s = (*c)->SetPasswordEnc("v1.x.y.z");
  EXPECT_FALSE(s);
  EXPECT_EQ((*c)->GetPasswordEnc(), "v1.x.y.z");
}

TEST_F(ClientTest, StatusTextFallsBackToTheRuntimeFile) {
  ASSERT_TRUE(fs::MkdirAll(dir_ / "conf", 0700));
  ASSERT_TRUE(fs::WriteFile(cfg_path_,
                            "api_mode: custom\nserver_url: http://ctl.example/\nsn: SN-1\n"
                            "auto_connect: false\n",
                            0600));
  ASSERT_TRUE(fs::WriteFile(dir_ / "conf/runtime.json",
                            R"({"connected": true, "assigned_ip": "10.9.0.7",
                                "derp_active": "relay.example:443", "traffic_mode": "中继"})",
                            0600));
  auto c = New();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->StatusText(),
            "version: 1.1.122\n"
            "sn: SN-1\n"
            "server: http://ctl.example\n"
            "runtime.connected: true\n"
            "runtime.assigned_ip: 10.9.0.7\n"
            "interface vorna0 exists: false\n"
            "dataplane: userspace\n"
            "当前网络流量模式: 中继\n"
            "沃纳保障线路(DERP): relay.example:443\n"
            "P2P映射: \n"
            "QoS: 0 Mbps\n"
            "auto_connect: false user_stopped: false force_update: false\n");

  ASSERT_TRUE(fs::MkdirAll(dir_ / "net/vorna0", 0755));
  (*c)->MarkUserStopped();
  EXPECT_THAT((*c)->StatusText(), HasSubstr("interface vorna0 exists: true\n"));
  EXPECT_THAT((*c)->StatusText(), HasSubstr("user_stopped: true"));
}

TEST_F(ClientTest, DisconnectRecordsTheStopAndNeverPretends) {
  auto c = New();
  ASSERT_TRUE(c);
  (*c)->MarkUserStopped();
  EXPECT_EQ((*c)->Join().Phase, "UserStopped");
  EXPECT_TRUE((*c)->UserStoppedFlag());

  {
    log::Capture cap;
    ASSERT_TRUE((*c)->Disconnect());
    EXPECT_TRUE(cap.Contains("[INFO] 已断开数据面（信令监督继续）"));
  }
  RuntimeState rt = loadRuntime();
  EXPECT_FALSE(rt.connected);
  EXPECT_EQ(rt.assigned_ip, "");
  EXPECT_EQ(rt.public_key, (*c)->PublicKey());
  EXPECT_EQ(rt.sn, (*c)->SN());
  EXPECT_FALSE(rt.updated_at.empty());
  EXPECT_EQ(FileMode(dir_ / "conf/runtime.json"), 0600u);

  // The interface goes, with its traffic shaping; a refused removal is logged, never an error.
  EXPECT_THAT(exec_.CallLines(), ::testing::Contains("ip link del dev vorna0"));
  exec_.On({"ip", "link", "del"}, ExecResult{.exit_code = 1, .output = "Operation not permitted"});
  log::Capture cap;
  EXPECT_TRUE((*c)->Disconnect());
  EXPECT_TRUE(cap.Contains("[ERROR] 拆除接口: 删除接口失败: Operation not permitted"));
  EXPECT_EQ((*c)->Join().Phase, "UserStopped");
}

constexpr char kToken[] = "VORNA_NET_abcdefghijklmnop";

std::string Key(uint8_t fill) {
  wg::Key k;
  k.bytes.fill(fill);
  return k.ToBase64();
}

signal::Grant GrantFor(std::string ip) {
  signal::Grant g;
  g.assigned_ip = std::move(ip);
  g.center_server = {
      .public_key = Key(0xC0), .endpoint = "198.51.100.1:51820", .allowed_ips = {"10.9.0.1/32"}};
  g.subnet_cidr = "10.9.0.0/16";
  return g;
}

const wg::Peer* FindPeer(const wg::Device& d, const std::string& pub) {
  for (const auto& p : d.peers) {
    if (p.public_key.ToBase64() == pub) return &p;
  }
  return nullptr;
}

TEST_F(ClientTest, JoinStateFollowsTheUserOperations) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  EXPECT_EQ(cl.Join().Phase, "");
  cl.ClearUserStopped();
  EXPECT_EQ(cl.Join().Phase, "Dialing");

  // A second connect request while welded changes nothing.
  cl.MarkJoinForTest("Welded", "10.9.0.2");
  cl.ClearUserStopped();
  EXPECT_EQ(cl.Join(), (state::JoinSnapshot{"Welded", "10.9.0.2"}));

  // While granted the address is kept, so the device still counts as connected.
  cl.MarkJoinForTest("Granted", "10.9.0.2");
  cl.EnableForceAutoAfterUpdate();
  EXPECT_EQ(cl.Join(), (state::JoinSnapshot{"Dialing", "10.9.0.2"}));
  EXPECT_TRUE(cl.IsConnected());

  // "Welded" without an address cannot be reached: it stays "Granted".
  cl.MarkJoinForTest("Welded", "");
  EXPECT_EQ(cl.Join().Phase, "Granted");
  EXPECT_FALSE(cl.IsConnected());

  // "ota_current" outside the hold changes no phase.
  cl.ClearForceUpdate();
  EXPECT_EQ(cl.Join().Phase, "Granted");
  EXPECT_EQ(cl.ForceUpdateMessage(), "");
}

TEST_F(ClientTest, RefusedTokenStopsJoiningUntilTheUserActs) {
  ASSERT_TRUE(fs::MkdirAll(dir_ / "conf", 0700));
  ASSERT_TRUE(fs::WriteFile(cfg_path_, fmt::format("network_token: {}\n", kToken), 0600));
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  EXPECT_TRUE(cl.AutoConnectEnabled());

  // A hint that is not about the token rejects nothing.
  cl.SetDialHintForTest("网络不可达");
  cl.RejectInvalidToken();
  EXPECT_TRUE(cl.AutoConnectEnabled());

  cl.SetDialHintForTest("握手失败: 无效的组网空间 Token");
  EXPECT_TRUE(cl.TokenInvalid());
  {
    log::Capture cap;
    cl.RejectInvalidToken();
    EXPECT_TRUE(cap.Contains("[WARN] 第40条 Token 无效，已停止全部连接"));
  }
  EXPECT_EQ(cl.Join().Phase, "UserStopped");
  EXPECT_TRUE(cl.IsSessionDead());
  EXPECT_EQ(cl.LastDialHint(), "token无效或者过期。");
  EXPECT_FALSE(cl.AutoConnectEnabled());
  EXPECT_FALSE(loadRuntime().connected);

  // A new token is no longer the rejected one, although the hint still says "invalid".
  cl.SetTokenForTest("VORNA_NET_qrstuvwxyz012345");
  EXPECT_FALSE(cl.TokenInvalid());
  // Only a user action lets the daemon join on its own again.
  EXPECT_FALSE(cl.AutoConnectEnabled());
  cl.ClearUserStopped();
  EXPECT_TRUE(cl.AutoConnectEnabled());
}

TEST_F(ClientTest, WaitIPEndsOnADialHintOrAnAddress) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  cl.SetDialHintForTest("缺少组网空间 Token");
  EXPECT_FALSE(cl.WaitIP(std::chrono::minutes(5)));  // at once, not after five minutes

  cl.SetDialHintForTest("");
  std::jthread granter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.9")));
  });
  EXPECT_TRUE(cl.WaitIP(std::chrono::minutes(5)));
}

TEST_F(ClientTest, GrantBringsTheInterfaceUpWithTheCentrePeer) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  signal::Grant g = GrantFor("10.9.3.17/24");
  g.stun_servers = {{"stun.example", 3478}, {"", 3478}, {"stun.example", 3479}};
  g.qos_policy.max_bandwidth_mbps = 0;
  ctl_.device.listen_port = 51999;  // the port the kernel picks when we leave it open
  {
    log::Capture cap;
    ASSERT_TRUE(cl.ApplyGrantForTest(g));
    EXPECT_TRUE(cap.Contains("[WARN] 听口 STUN 短窗未到，占位 DERP 并立刻 boot: stun: 超时"));
  }
  EXPECT_EQ(cl.Join(), (state::JoinSnapshot{"Welded", "10.9.3.17"}));
  EXPECT_EQ(cl.SubnetHint(), "10.9.3.0/24");
  EXPECT_EQ(cl.Keepalive(), 15);  // the grant's 0 keeps the previous value
  // Same host twice: one primary, no alternate; 400 ms window.
  EXPECT_EQ(stun_args_, "stun.example:3478  400000000");
  EXPECT_THAT(exec_.CallLines(), ::testing::Contains(HasSubstr("mtu 1380")));
  const wg::Peer* centre = FindPeer(ctl_.device, Key(0xC0));
  ASSERT_NE(centre, nullptr);
  EXPECT_EQ(centre->persistent_keepalive, 15);
  EXPECT_EQ(centre->endpoint->ToString(), "198.51.100.1:51820");

  // A second grant does not ask STUN again.
  g.mtu = 1280;
  g.persistent_keepalive = 20;
  ASSERT_TRUE(cl.ApplyGrantForTest(g));
  EXPECT_EQ(stun_calls_, 1);
  EXPECT_EQ(cl.Keepalive(), 20);
  EXPECT_THAT(exec_.CallLines(), ::testing::Contains(HasSubstr("mtu 1280")));

  // Past what the relays carry, the interface gets the bound.
  for (int64_t big : {int64_t{9000}, int64_t{65535}, int64_t{1} << 40}) {
    g.mtu = big;
    ASSERT_TRUE(cl.ApplyGrantForTest(g));
    EXPECT_THAT(exec_.CallLines(), ::testing::Contains(HasSubstr("mtu 8920"))) << big;
    EXPECT_THAT(exec_.CallLines(),
                ::testing::Not(::testing::Contains(HasSubstr("mtu " + std::to_string(big)))));
  }
}

TEST_F(ClientTest, ListenMappingIsKeptOnlyWhileThePortMatches) {
  stun_answer_ = {.nat_type = "full_cone", .mapped = "203.0.113.9:40000", .local_port = 40000};
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.4")));
  EXPECT_EQ(cl.ListenPort(), 40000);
  EXPECT_EQ(cl.ListenMapped(), "203.0.113.9:40000");
  EXPECT_EQ(cl.View(ViewParts::kWithoutPeers).nat_type, "full_cone");

  ctl_.device.listen_port = 40001;  // the kernel moved the port
  log::Capture cap;
  ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.4")));
  EXPECT_EQ(stun_calls_, 1);
  EXPECT_TRUE(cap.Contains("听口与映射不一致 listen=40001 mapped=203.0.113.9:40000，清空后占位"));
  EXPECT_EQ(cl.ListenMapped(), "");
  EXPECT_EQ(cl.View(ViewParts::kWithoutPeers).nat_type, "unknown");
}

// A NAT that gives the listen port another outside port (a symmetric NAT, a carrier NAT that
// allocates ports) still maps WireGuard's port: the STUN exchange ran on that very port. The
// mapping and the NAT type found for it are what the server needs to choose the pair's path.
TEST_F(ClientTest, AMappingToAnotherOutsidePortStillBelongsToTheListenPort) {
  struct Case {
    const char* nat;
    const char* mapped;
  };
  for (const Case& tc : {Case{"symmetric", "198.51.100.1:20239"},
                         Case{"port_restricted_cone", "198.51.100.1:1024"}}) {
    SCOPED_TRACE(tc.nat);
    stun_answer_ = {.nat_type = tc.nat, .mapped = tc.mapped, .local_port = 41921};
    ctl_ = wg::FakeControl{};
    auto c = New();
    ASSERT_TRUE(c);
    Client& cl = **c;
    log::Capture cap;
    ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.4")));
    EXPECT_EQ(cl.ListenPort(), 41921);
    EXPECT_EQ(ctl_.device.listen_port, 41921);
    EXPECT_EQ(cl.ListenMapped(), tc.mapped);
    EXPECT_EQ(cl.View(ViewParts::kWithoutPeers).nat_type, tc.nat);
    EXPECT_FALSE(cap.Contains("听口与映射不一致"));
  }
}

// The capability report says "public_ip" 1 exactly when the WireGuard listen port sits behind a
// full-cone NAT whose mapping still matches the port.
TEST_F(ClientTest, FullConeListenPortIsReportedAsPublicIP) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"full_cone", 1}, {"port_restricted_cone", 0}, {"symmetric", 0}};
  for (const auto& [nat, want] : cases) {
    SCOPED_TRACE(nat);
    stun_answer_ = {.nat_type = nat, .mapped = "203.0.113.9:40000", .local_port = 40000};
    auto c = New();
    ASSERT_TRUE(c);
    Client& cl = **c;
    ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.4")));
    std::shared_ptr<capslot::Runner> run = cl.CapRunnerForTest();
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->FullCap().public_ip, want);
    EXPECT_EQ(run->FullCap().uplink, "fixed");
    if (want == 0) continue;

    // The kernel moved the port: the mapping no longer describes it.
    ctl_.device.listen_port = 40001;
    ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.4")));
    ASSERT_NE(cl.CapRunnerForTest(), nullptr);
    EXPECT_EQ(cl.CapRunnerForTest()->FullCap().public_ip, 0);
  }
}

// Fails the first configuration the way a vanished device does.
class VanishOnceControl : public wg::FakeControl {
 public:
  Status ConfigureDevice(const std::string& name, const wg::Config& c) override {
    if (fails-- > 0) return Failf("配置 WireGuard 失败: no such device");
    return FakeControl::ConfigureDevice(name, c);
  }
  int fails = 1;
};

TEST_F(ClientTest, GrantFailuresLeaveTheRightPhase) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  signal::Grant bad = GrantFor("10.9.0.5");
  bad.center_server.public_key.clear();
  auto st = cl.ApplyGrantForTest(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "grant 缺少 assigned_ip 或 center 公钥");
  EXPECT_EQ(cl.Join().Phase, "");

  ctl_.set_error = Errorf("配置 WireGuard 失败: permission denied");
  st = cl.ApplyGrantForTest(GrantFor("10.9.0.5"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("permission denied"));
  EXPECT_EQ(cl.Join(), (state::JoinSnapshot{"Dialing", ""}));
}

TEST_F(ClientTest, VanishedDeviceIsRebuiltOnce) {
  VanishOnceControl ctl;
  Dataplane dp(DataplaneEnv{.backend = wg::Backend::kKernel,
                            .exec = exec_,
                            .control = ctl,
                            .hostnet = hostnet_,
                            .clock = clock_});
  ClientEnv env = Env();
  env.host = &dp;
  auto c = Client::NewClient(cfg_path_, env);
  ASSERT_TRUE(c);
  log::Capture cap;
  ASSERT_TRUE((*c)->ApplyGrantForTest(GrantFor("10.9.0.6")));
  EXPECT_TRUE(cap.Contains("[WARN] WireGuard 设备丢失，重建 vorna0: "));
  EXPECT_THAT(exec_.CallLines(), ::testing::Contains("ip link del dev vorna0"));
  EXPECT_EQ((*c)->Join().Phase, "Welded");
}

signal::Peer PeerOf(uint8_t fill, std::string ip, std::string level, std::string ep,
                    bool online = true) {
  return signal::Peer{.node_id = "n" + std::to_string(fill),
                      .public_key = Key(fill),
                      .assigned_ip = std::move(ip),
                      .selected_endpoint = std::move(ep),
                      .selection_level = std::move(level),
                      .is_online = online};
}

TEST_F(ClientTest, WeldAfterTheInterfaceVanishedWakesTheLoopInsteadOfABareInterface) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  int wakes = 0;
  cl.SetSlotKickListener([&] { ++wakes; });
  std::vector<signal::Peer> peers = {
      PeerOf(0xA0, "10.9.0.10", "LEVEL_1_LAN_DIRECT", "192.168.1.10:51820")};

  ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.2")));
  // Joined, then vorna0 disappears under us.
  exec_.On({"ip", "link", "show"}, ExecResult{.exit_code = 1, .output = "does not exist"});
  const size_t calls = exec_.CallLines().size();
  Status st = cl.WeldForTest(peers, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "接口 vorna0 已丢失，等待重建");
  EXPECT_EQ(wakes, 1);
  const auto lines = exec_.CallLines();
  for (size_t i = calls; i < lines.size(); ++i)
    EXPECT_THAT(lines[i], ::testing::Not(HasSubstr("link add")));
}

// The listen port's STUN exchange takes seconds on a symmetric NAT: the grant makes it before it
// takes the client lock, so the page and signalling are not held meanwhile.
TEST_F(ClientTest, GrantStunExchangeRunsWithoutTheClientLock) {
  std::atomic<bool> in_stun{false};
  ClientEnv env = Env();
  env.bind_listen = [&](std::string_view, std::string_view, std::string_view, sdwan::Duration) {
    in_stun = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return sdwan::ListenMapping{.error = Errorf("stun: 超时")};
  };
  auto c = Client::NewClient(cfg_path_, env);
  ASSERT_TRUE(c);
  Client& slow = **c;
  std::jthread granter([&] { EXPECT_TRUE(slow.ApplyGrantForTest(GrantFor("10.9.0.8"))); });
  while (!in_stun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_LT(slow.LockWaitForTest(), std::chrono::milliseconds(500));
  granter.join();
  EXPECT_EQ(slow.Join().Phase, "Welded");
}

// The interface and its address need no listen port: they are made while the STUN exchange is
// out, and only WireGuard's listen port waits for its answer. A weld meanwhile (the member list
// arrives with the grant) leaves the device to the grant, which would otherwise find its centre
// peer there already and, with no peer to change, not set the mapped port.
TEST_F(ClientTest, TheInterfaceIsMadeWhileTheStunExchangeIsOut) {
  bool up_during_stun = false;
  Client* client = nullptr;
  ClientEnv env = Env();
  env.bind_listen = [&](std::string_view, std::string_view, std::string_view, sdwan::Duration) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!up_during_stun && std::chrono::steady_clock::now() < until) {
      for (const std::string& l : exec_.CallLines()) {
        if (l == "ip link set dev vorna0 up") up_during_stun = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (up_during_stun) {
      std::vector<signal::Peer> list = {
          PeerOf(0xA0, "10.9.0.10", "LEVEL_1_LAN_DIRECT", "192.168.1.10:51820")};
      client->SetPeersForTest(list);
      EXPECT_TRUE(client->WeldForTest(list, {}));
    }
    return sdwan::ListenMapping{
        .nat_type = "full_cone", .mapped = "203.0.113.7:40123", .local_port = 40123};
  };
  auto c = Client::NewClient(cfg_path_, env);
  ASSERT_TRUE(c);
  client = c->get();
  ASSERT_TRUE(client->ApplyGrantForTest(GrantFor("10.9.0.8")));
  EXPECT_TRUE(up_during_stun);
  EXPECT_EQ(client->Join().Phase, "Welded");
  // The port the exchange mapped is the one WireGuard listens on, and the member is configured.
  EXPECT_EQ(ctl_.device.listen_port, 40123);
  EXPECT_EQ(ctl_.device.peers.size(), 2u);
}

// The mapped port can be found in use once the exchange has let it go. For a moment: asked again,
// it is kept with its mapping. For good: the grant asks the system for a port (a failed port
// change leaves WireGuard listening on none) instead of failing this and every later grant.
TEST_F(ClientTest, AMappedPortFoundInUseIsAskedAgainThenLeftToTheSystem) {
  struct Case {
    int taken_times;
    int want_port;
    std::string want_mapped;
  };
  for (const Case& tc : {Case{1, 40123, "203.0.113.7:40123"}, Case{-1, 50000, ""}}) {
    SCOPED_TRACE(tc.taken_times);
    stun_answer_ = sdwan::ListenMapping{
        .nat_type = "full_cone", .mapped = "203.0.113.7:40123", .local_port = 40123};
    ctl_ = wg::FakeControl{};
    ctl_.port_taken = 40123;
    ctl_.port_taken_times = tc.taken_times;
    ctl_.device.listen_port = 51000;  // what wireguard-go chose when it came up
    auto c = New();
    ASSERT_TRUE(c);
    log::Capture cap;
    ASSERT_TRUE((*c)->ApplyGrantForTest(GrantFor("10.9.0.8")));
    EXPECT_EQ((*c)->Join().Phase, "Welded");
    EXPECT_EQ(cap.Contains("听口 40123 已被占用，改由系统选择"), tc.want_mapped.empty());
    EXPECT_EQ(ctl_.device.listen_port, tc.want_port);
    EXPECT_EQ((*c)->ListenPort(), tc.want_port);
    EXPECT_EQ((*c)->ListenMapped(), tc.want_mapped);
    EXPECT_EQ(ctl_.device.peers.size(), 1u);  // the centre
  }
}

// A disconnect while the exchange is out voids the grant: nothing is configured after it.
TEST_F(ClientTest, ADisconnectWhileTheStunExchangeIsOutVoidsTheGrant) {
  std::atomic<bool> in_stun{false}, release{false};
  ClientEnv env = Env();
  env.bind_listen = [&](std::string_view, std::string_view, std::string_view, sdwan::Duration) {
    in_stun = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!release && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sdwan::ListenMapping{.error = Errorf("stun: 超时")};
  };
  auto c = Client::NewClient(cfg_path_, env);
  ASSERT_TRUE(c);
  Client& cl = **c;
  std::jthread granter([&] { EXPECT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.8"))); });
  auto linked = [&] {
    for (const std::string& l : exec_.CallLines()) {
      if (l == "ip link set dev vorna0 up") return true;
    }
    return false;
  };
  while (!in_stun || !linked()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cl.MarkUserStopped();
  ASSERT_TRUE(cl.Disconnect());
  const size_t configured = ctl_.configured.size();
  release = true;
  granter.join();
  EXPECT_NE(cl.Join().Phase, "Welded");
  EXPECT_EQ(ctl_.configured.size(), configured);
  EXPECT_FALSE(loadRuntime().connected);
}

TEST_F(ClientTest, AfterAUserDisconnectTheListFollowsTheServerButNothingIsBuilt) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.2")));
  cl.MarkUserStopped();
  ASSERT_TRUE(cl.Disconnect());
  const size_t configured = ctl_.configured.size();
  const size_t calls = exec_.CallLines().size();

  signal::Handlers h = cl.signalHandlers(cl.SigGen(), "");
  signal::Snap snap;
  snap.seq = 5;
  snap.peers = {PeerOf(0xA0, "10.9.0.10", "LEVEL_1_LAN_DIRECT", "192.168.1.10:51820"),
                PeerOf(0xD0, "10.9.0.13", "LEVEL_4_DERP_PLAIN", "")};
  h.OnSnap(snap);
  signal::Diff diff;
  diff.seq = 6;
  diff.base = 5;
  diff.add = {PeerOf(0xB0, "10.9.0.11", "LEVEL_1_LAN_DIRECT", "192.168.1.11:51820")};
  ASSERT_TRUE(h.OnDiff(diff));
  cl.WaitWeldsForTest();

  // The page shows the members the server sent...
  EXPECT_EQ(cl.View(ViewParts::kAll).peers.size(), 3u);
  // ...but vorna0 is not made again and no peer is configured until the user connects.
  EXPECT_EQ(ctl_.configured.size(), configured);
  const auto lines = exec_.CallLines();
  for (size_t i = calls; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::Not(HasSubstr("link add")));
  }
  EXPECT_FALSE(loadRuntime().connected);
}

// A weld of a large space reads the device once (the peers' figures and the differences to send
// come from the same read) and configures it once; a weld that changes nothing configures nothing.
TEST_F(ClientTest, AWeldReadsAndConfiguresTheDeviceOnce) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.2")));
  std::vector<signal::Peer> peers;
  for (int i = 0; i < 1000; ++i) {
    wg::Key k;
    k.bytes.fill(0x5A);
    k.bytes[0] = static_cast<uint8_t>(i >> 8);
    k.bytes[1] = static_cast<uint8_t>(i & 0xFF);
    peers.push_back(
        signal::Peer{.node_id = fmt::format("n{}", i),
                     .public_key = k.ToBase64(),
                     .assigned_ip = fmt::format("10.9.{}.{}", 10 + i / 200, 10 + i % 200),
                     .selected_endpoint = fmt::format("192.168.1.10:{}", 41000 + i),
                     .selection_level = "LEVEL_1_LAN_DIRECT",
                     .is_online = true});
  }
  cl.SetPeersForTest(peers);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t reads = ctl_.get_names.size(), configured = ctl_.configured.size();
    ASSERT_TRUE(cl.WeldForTest(peers, {}));
    EXPECT_EQ(ctl_.get_names.size() - reads, 1u);
    EXPECT_EQ(ctl_.configured.size() - configured, round == 0 ? 1u : 0u);
  }
  EXPECT_EQ(ctl_.device.peers.size(), 1001u);  // and the centre
}

TEST_F(ClientTest, AWeldStartsNoProcessWhileTheInterfaceIsListed) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.2")));
  std::vector<signal::Peer> peers = {
      PeerOf(0xA0, "10.9.0.10", "LEVEL_1_LAN_DIRECT", "192.168.1.10:51820")};
  cl.SetPeersForTest(peers);
  // Listed by the kernel: known without asking `ip`, whose start costs more than the whole weld.
  ASSERT_TRUE(fs::MkdirAll(dir_ / "net/vorna0", 0755));
  exec_.ClearCalls();
  ASSERT_TRUE(cl.WeldForTest(peers, {}));
  EXPECT_THAT(exec_.CallLines(), ::testing::IsEmpty());
  EXPECT_NE(FindPeer(ctl_.device, Key(0xA0)), nullptr);

  // Not listed: `ip` has the last word, and a lost interface still ends the weld.
  ASSERT_TRUE(std::filesystem::remove(dir_ / "net/vorna0"));
  exec_.On({"ip", "link", "show"}, ExecResult{.exit_code = 1, .output = "Device does not exist"});
  auto st = cl.WeldForTest(peers, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "接口 vorna0 已丢失，等待重建");
  EXPECT_THAT(exec_.CallLines(), ::testing::Contains("ip link show dev vorna0"));
}

TEST_F(ClientTest, WeldConfiguresRemovesAndSkipsPeers) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.2")));
  // Peers that WireGuard already has, to be removed: one offline, one revoked.
  ctl_.device.peers.push_back(wg::Peer{.public_key = *wg::ParseKey(Key(0xB0))});
  ctl_.device.peers.push_back(wg::Peer{.public_key = *wg::ParseKey(Key(0xEE))});

  std::vector<signal::Peer> peers = {
      PeerOf(0xA0, "10.9.0.10", "LEVEL_1_LAN_DIRECT", "192.168.1.10:51820"),
      PeerOf(0xB0, "10.9.0.11", "LEVEL_1_LAN_DIRECT", "192.168.1.11:51820", false),
      PeerOf(0xD0, "10.9.0.13", "LEVEL_4_DERP_PLAIN", ""),
      PeerOf(0xF0, "10.9.0.14", "LEVEL_VIA_MEMBER", ""),
      PeerOf(0x01, "10.9.0.2", "LEVEL_1_LAN_DIRECT", "192.168.1.2:51820"),  // ourselves
  };
  // Our own key is whatever the client generated; give the last peer that key.
  peers.back().public_key = cl.PublicKey();
  cl.SetPeersForTest(peers);

  log::Capture cap;
  ASSERT_TRUE(cl.WeldForTest(peers, {Key(0xEE)}));

  const wg::Peer* a = FindPeer(ctl_.device, Key(0xA0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->endpoint->ToString(), "192.168.1.10:51820");
  ASSERT_EQ(a->allowed_ips.size(), 1u);
  EXPECT_EQ(a->allowed_ips[0].ToString(), "10.9.0.10/32");
  const wg::Peer* via = FindPeer(ctl_.device, Key(0xF0));
  ASSERT_NE(via, nullptr);
  EXPECT_FALSE(via->endpoint.has_value());
  EXPECT_TRUE(via->allowed_ips.empty());
  EXPECT_EQ(FindPeer(ctl_.device, Key(0xB0)), nullptr);  // offline
  EXPECT_EQ(FindPeer(ctl_.device, Key(0xEE)), nullptr);  // revoked
  EXPECT_EQ(FindPeer(ctl_.device, Key(0xD0)), nullptr);  // relay not ready
  EXPECT_EQ(FindPeer(ctl_.device, cl.PublicKey()), nullptr);
  EXPECT_NE(FindPeer(ctl_.device, Key(0xC0)), nullptr);  // the centre stays

  EXPECT_TRUE(
      cap.Contains(fmt::format("[WARN] 对端 {}… 匹配口未就绪（本端 TCP 中继口未就绪 "
                               "level=LEVEL_4_DERP_PLAIN sel=），本拍跳过",
                               Key(0xD0).substr(0, 8))));
  EXPECT_TRUE(
      cap.Contains("weld-skip ip=10.9.0.13 lv=LEVEL_4_DERP_PLAIN sel= why=本端 TCP 中继口未就绪"));

  // Rows for every other member, offline ones too; the summary counts the welded levels.
  EXPECT_EQ(cl.View(ViewParts::kAll).peers.size(), 4u);
  EXPECT_THAT(cl.TrafficMode(), HasSubstr("×1"));

  // The replay series retries the skipped peer and ends by itself.
  for (int i = 0; i < 500 && cl.ReplayArmedForTest(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(cl.ReplayArmedForTest());
  EXPECT_EQ(FindPeer(ctl_.device, Key(0xD0)), nullptr);
}

TEST_F(ClientTest, GateHoldsABusyPeersPathChange) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.2")));
  auto old = PeerOf(0xA0, "10.9.0.10", "LEVEL_3_STUN_PUNCHING", "203.0.113.5:40000");
  ASSERT_TRUE(cl.WeldForTest({old}, {}));
  // A live handshake 20 s ago, and the capability runner marks the peer busy.
  for (auto& p : ctl_.device.peers) {
    if (p.public_key.ToBase64() == Key(0xA0)) p.last_handshake_sec = 1800000000 - 20;
  }
  cl.SetBusyForTest({Key(0xA0)});
  auto lan = PeerOf(0xA0, "10.9.0.10", "LEVEL_1_LAN_DIRECT", "192.168.1.10:51820");
  ASSERT_TRUE(cl.WeldForTest({lan}, {}));
  EXPECT_EQ(FindPeer(ctl_.device, Key(0xA0))->endpoint->ToString(), "203.0.113.5:40000");

  cl.SetBusyForTest({});
  ASSERT_TRUE(cl.WeldForTest({lan}, {}));
  EXPECT_EQ(FindPeer(ctl_.device, Key(0xA0))->endpoint->ToString(), "192.168.1.10:51820");
}

// WireGuard sends at most one handshake initiation per peer every 5 s. The first one often goes
// to the endpoint the member had in its previous session, before its boot report moved it; the
// new endpoint must get an initiation at once, not 5 s later. A peer with a live session roams to
// the new endpoint by itself and keeps its session.
TEST_F(ClientTest, AnEndpointMoveWithoutALiveSessionStartsAFreshHandshake) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.2")));
  const std::string fresh = Key(0xA0), live = Key(0xA1), relayed = Key(0xA2);
  const std::vector<signal::Peer> first = {
      PeerOf(0xA0, "10.9.0.10", "LEVEL_3_STUN_PUNCHING", "203.0.113.5:40000"),
      PeerOf(0xA1, "10.9.0.11", "LEVEL_3_STUN_PUNCHING", "203.0.113.6:40000"),
      PeerOf(0xA2, "10.9.0.12", "LEVEL_VIA_MEMBER", "")};
  ASSERT_TRUE(cl.WeldForTest(first, {}));
  // The greetings staggered behind the peers' own are due a moment later.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(cl.WeldForTest(first, {}));
  for (auto& p : ctl_.device.peers) {
    if (p.public_key.ToBase64() == live) p.last_handshake_sec = 1800000000 - 20;
  }
  // What a configuration did to one peer: "remove", "set" or "".
  auto did = [](const wg::Config& cfg, const std::string& pub) -> std::string {
    for (const auto& pc : cfg.peers) {
      if (pc.public_key.ToBase64() == pub) return pc.remove ? "remove" : "set";
    }
    return "";
  };
  auto history = [&](size_t from, const std::string& pub) {
    std::vector<std::string> out;
    for (size_t i = from; i < ctl_.configured.size(); ++i) {
      if (std::string d = did(ctl_.configured[i], pub); !d.empty()) out.push_back(d);
    }
    return out;
  };

  size_t mark = ctl_.configured.size();
  const size_t reads = ctl_.get_names.size();
  std::vector<signal::Peer> moved = {
      PeerOf(0xA0, "10.9.0.10", "LEVEL_1_LAN_DIRECT", "192.168.1.10:51820"),
      PeerOf(0xA1, "10.9.0.11", "LEVEL_1_LAN_DIRECT", "192.168.1.11:51820"),
      PeerOf(0xA2, "10.9.0.12", "LEVEL_VIA_MEMBER", "")};
  ASSERT_TRUE(cl.WeldForTest(moved, {}));
  // Two configurations, one device read: the removal leaves the weld's read current.
  EXPECT_EQ(ctl_.get_names.size() - reads, 1u);
  // Without a session: dropped and set up anew, which WireGuard starts with an initiation.
  EXPECT_EQ(history(mark, fresh), (std::vector<std::string>{"remove", "set"}));
  EXPECT_EQ(FindPeer(ctl_.device, fresh)->endpoint->ToString(), "192.168.1.10:51820");
  EXPECT_EQ(FindPeer(ctl_.device, fresh)->persistent_keepalive, 15);
  // With a session: only the endpoint moves.
  EXPECT_EQ(history(mark, live), (std::vector<std::string>{"set"}));
  EXPECT_EQ(FindPeer(ctl_.device, live)->endpoint->ToString(), "192.168.1.11:51820");
  // Unchanged, and without an endpoint: left alone.
  EXPECT_TRUE(history(mark, relayed).empty());

  // The same list again changes nothing on the device.
  mark = ctl_.configured.size();
  ASSERT_TRUE(cl.WeldForTest(moved, {}));
  EXPECT_EQ(ctl_.configured.size(), mark);
}

// Turning a keepalive on makes WireGuard greet the peer at once and keep greeting it; a thousand
// members whose endpoints never answer then fill wireguard-go's socket and stall the device. The
// keepalive goes to the centre, to live sessions and to a bounded first greeting; a session that
// comes up gets it, a greeting that ends unanswered loses it.
TEST_F(ClientTest, KeepalivesGoToTheCentreLiveSessionsAndABoundedFirstGreeting) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.2")));
  std::vector<signal::Peer> many;
  for (int i = 0; i < 100; ++i) {
    many.push_back(PeerOf(static_cast<uint8_t>(0x10 + i), fmt::format("10.9.1.{}", i + 1),
                          "LEVEL_1_LAN_DIRECT", fmt::format("192.168.1.{}:51820", i + 1)));
  }
  ASSERT_TRUE(cl.WeldForTest(many, {}));
  auto keepalive = [&](uint8_t fill) {
    return FindPeer(ctl_.device, Key(fill))->persistent_keepalive;
  };
  auto handshake_at = [&](uint8_t fill, int64_t t) {
    for (auto& p : ctl_.device.peers) {
      if (p.public_key.ToBase64() == Key(fill)) p.last_handshake_sec = t;
    }
  };
  auto with_keepalive = [&] {
    std::vector<std::string> out;
    for (const auto& p : ctl_.device.peers) {
      if (p.persistent_keepalive > 0) out.push_back(p.public_key.ToBase64());
    }
    return out;
  };
  EXPECT_EQ(ctl_.device.peers.size(), 101u);
  // The greetings staggered for the peers with the higher keys are due a moment later.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(cl.WeldForTest(many, {}));
  EXPECT_EQ(with_keepalive().size(), 1 + 64u);  // the centre and the first greetings
  EXPECT_EQ(keepalive(0x10), 15);
  EXPECT_EQ(keepalive(0x10 + 99), 0);
  EXPECT_FALSE(cl.KeepalivesOutOfStepForTest());

  // A peer left out of the greeting answers (its own greeting reached us): it gets the keepalive,
  // and nothing else of it is sent again.
  handshake_at(0x10 + 99, 1800000000 - 5);
  EXPECT_TRUE(cl.KeepalivesOutOfStepForTest());
  size_t mark = ctl_.configured.size();
  ASSERT_TRUE(cl.WeldForTest(many, {}));
  EXPECT_EQ(keepalive(0x10 + 99), 15);
  ASSERT_EQ(ctl_.configured.size(), mark + 1);
  ASSERT_EQ(ctl_.configured.back().peers.size(), 1u);
  EXPECT_FALSE(ctl_.configured.back().peers[0].endpoint);
  EXPECT_FALSE(ctl_.configured.back().peers[0].replace_allowed_ips);
  EXPECT_FALSE(cl.KeepalivesOutOfStepForTest());

  // The greetings end unanswered: they lose the keepalive; the live session and the centre keep
  // theirs, and the device no longer greets anyone in vain.
  clock_.Advance(std::chrono::seconds(91));
  handshake_at(0x10 + 99, 1800000000 + 90);
  EXPECT_TRUE(cl.KeepalivesOutOfStepForTest());
  ASSERT_TRUE(cl.WeldForTest(many, {}));
  EXPECT_EQ(with_keepalive().size(), 2u);
  EXPECT_EQ(keepalive(0x10), 0);
  EXPECT_EQ(keepalive(0x10 + 99), 15);
  EXPECT_FALSE(cl.KeepalivesOutOfStepForTest());

  // A member that moves is greeted anew at its new endpoint.
  many[0].selected_endpoint = "192.168.2.1:51820";
  ASSERT_TRUE(cl.WeldForTest(many, {}));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(cl.WeldForTest(many, {}));
  EXPECT_EQ(keepalive(0x10), 15);
  EXPECT_EQ(FindPeer(ctl_.device, Key(0x10))->endpoint->ToString(), "192.168.2.1:51820");
}

// A member that joins greets its peers at once, and they learn its new endpoint at that moment.
// Were they to greet it back at once, crossed initiations would make each side answer the other's
// and drop the answer to its own, and the pair would wait for WireGuard's 5 s retry. A member
// past its own join greets a peer it learns of a moment later; the newcomer greets at once.
TEST_F(ClientTest, ANewcomerGreetsAtOnceAndIsGreetedBackAMomentLater) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  ASSERT_TRUE(cl.ApplyGrantForTest(GrantFor("10.9.0.2")));
  std::vector<signal::Peer> peers = {
      PeerOf(0xA0, "10.9.0.10", "LEVEL_1_LAN_DIRECT", "192.168.1.10:51820")};
  ASSERT_TRUE(cl.WeldForTest(peers, {}));  // our own join: we greet at once
  EXPECT_EQ(FindPeer(ctl_.device, Key(0xA0))->persistent_keepalive, 15);

  clock_.Advance(std::chrono::seconds(10));
  // A member joins later: configured at once, greeted a moment after its own greeting.
  peers.push_back(PeerOf(0xA1, "10.9.0.11", "LEVEL_1_LAN_DIRECT", "192.168.1.11:51820"));
  ASSERT_TRUE(cl.WeldForTest(peers, {}));
  EXPECT_EQ(FindPeer(ctl_.device, Key(0xA1))->persistent_keepalive, 0);
  EXPECT_EQ(FindPeer(ctl_.device, Key(0xA1))->endpoint->ToString(), "192.168.1.11:51820");
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(cl.WeldForTest(peers, {}));
  EXPECT_EQ(FindPeer(ctl_.device, Key(0xA1))->persistent_keepalive, 15);
}

// A clock whose sleeps notice a stop request only after a moment, like a task in the middle of
// its tick: a stop then has to wait for the task.
class LateStopClock : public Clock {
 public:
  SysTime Now() override { return RealClock().Now(); }
  bool SleepFor(Duration, std::stop_token stop) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return !stop.stop_requested();
  }
};

// A stop signal while a self-update shuts the client down: two Shutdowns at once. Both return
// success, the threads are stopped once, and the host state ends up torn down.
TEST_F(ClientTest, ConcurrentShutdownsAreHarmless) {
  LateStopClock late;
  ClientEnv env = Env();
  env.clock = &late;
  env.signal_watcher = true;
  auto c = Client::NewClient(cfg_path_, env);
  ASSERT_TRUE(c);
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      start.wait();
      if ((*c)->Shutdown()) ++ok;
    });
  }
  go.set_value();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ((*c)->ShutdownCount(), 3u);
  EXPECT_FALSE(loadRuntime().connected);
  EXPECT_THAT(exec_.CallLines(), ::testing::Contains("ip link del dev vorna0"));
  EXPECT_EQ((*c)->Join().Phase, "Idle");
}

TEST(SummarizeModesTest, CountsByLabel) {
  EXPECT_EQ(summarizeModes({}), "无在线对端");
  std::string two = summarizeModes({"LEVEL_1_LAN_DIRECT", "LEVEL_1_LAN_DIRECT"});
  EXPECT_EQ(two, sdwan::LevelLabel("LEVEL_1_LAN_DIRECT") + "×2");
}

TEST(InterfaceExistsTest, RejectsNamesThatAreNotNames) {
  TempDir dir;
  ASSERT_TRUE(fs::MkdirAll(dir / "net/vorna0", 0755));
  EXPECT_TRUE(InterfaceExists("vorna0", dir / "net"));
  EXPECT_FALSE(InterfaceExists("eth9", dir / "net"));
  EXPECT_FALSE(InterfaceExists("", dir / "net"));
  EXPECT_FALSE(InterfaceExists("../net", dir / "net"));
}

}  // namespace
}  // namespace vorna::daemon
