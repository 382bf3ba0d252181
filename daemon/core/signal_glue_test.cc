// The client against the lab control server over real WebSockets on loopback; the WireGuard side
// is an in-memory device and recorded host commands, so no root is needed.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/core/client.h"
#include "daemon/dataplane/dataplane_linux.h"
#include "daemon/testing/test_util.h"
#include "pkg/appdata/appdata.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/net.h"
#include "pkg/base/strings.h"
#include "pkg/echo/agent.h"
#include "pkg/signal/conn.h"
#include "pkg/wg/fake_control.h"
#include "testbed/control/control_server.h"
#include "testbed/control/test_cert.h"
#include "testbed/derp/derp_server.h"
#include "testbed/derpudp/relay_server.h"

namespace vorna::daemon {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

constexpr char kToken[] = "VORNA_NET_glue0123456789abcdef";
constexpr auto kWait = std::chrono::seconds(20);

std::string Key(uint8_t fill) {
  wg::Key k;
  k.bytes.fill(fill);
  return k.ToBase64();
}

// The in-memory device is shared by the client's threads and the test's reads.
class LockedControl : public wg::Control {
 public:
  std::string_view Name() const override { return "wgctrl"; }
  Result<wg::Device> GetDevice(const std::string& name) override {
    if (on_read) on_read();
    // A slow device (many peers, a busy wireguard-go) takes this long per read.
    if (int ms = read_delay_ms.load(); ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    std::lock_guard l(mu_);
    return inner_.GetDevice(name);
  }
  std::atomic<int> read_delay_ms{0};
  std::atomic<int> configures{0};
  // Runs at every read, before it; set before the client starts.
  std::function<void()> on_read;
  // Runs at every configuration, before it; set before the client starts.
  std::function<void(const wg::Config&)> on_configure;
  Status ConfigureDevice(const std::string& name, const wg::Config& c) override {
    if (on_configure) on_configure(c);
    ++configures;
    for (int n = refuse_configures.load(); n > 0;) {
      if (refuse_configures.compare_exchange_weak(n, n - 1)) {
        return Fail(Error("uapi: errno=-22 (invalid argument)"));
      }
    }
    std::lock_guard l(mu_);
    return inner_.ConfigureDevice(name, c);
  }
  // Configurations that fail (as a device that refuses them), counted down.
  std::atomic<int> refuse_configures{0};
  size_t PeerCount() {
    std::lock_guard l(mu_);
    return inner_.device.peers.size();
  }
  // The peer's endpoint as the device holds it; "" without one, "absent" without the peer.
  std::string EndpointOf(const std::string& pub) {
    std::lock_guard l(mu_);
    for (const wg::Peer& p : inner_.device.peers) {
      if (p.public_key.ToBase64() == pub) return p.endpoint ? p.endpoint->ToString() : "";
    }
    return "absent";
  }
  // A handshake with the peer at Unix second `unix` (what the kernel would report).
  bool SetHandshake(const std::string& pub, int64_t unix) {
    std::lock_guard l(mu_);
    for (wg::Peer& p : inner_.device.peers) {
      if (p.public_key.ToBase64() == pub) {
        p.last_handshake_sec = unix;
        return true;
      }
    }
    return false;
  }
  // The peer disappears from the device behind the client's back.
  void DropPeer(const std::string& pub) {
    std::lock_guard l(mu_);
    std::erase_if(inner_.device.peers,
                  [&](const wg::Peer& p) { return p.public_key.ToBase64() == pub; });
  }
  bool HasPeer(const std::string& pub) {
    std::lock_guard l(mu_);
    return std::any_of(inner_.device.peers.begin(), inner_.device.peers.end(),
                       [&](const wg::Peer& p) { return p.public_key.ToBase64() == pub; });
  }

 private:
  std::mutex mu_;
  wg::FakeControl inner_;
};

template <class Pred>
bool Eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class GlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VORNA_CONFIG", "VORNA_SERVER_URL", "VORNA_NETWORK_TOKEN", "VORNA_SN"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    env_.push_back(std::make_unique<ScopedEnv>("VORNA_CONFIG_DIR", dir_ / "conf"));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "bin", 0755));
    fs::SetExecutablePathForTest(dir_ / "bin/vorna-client-linux");
    appdata::ResetForTest();
    srv_ = StartServer();
    ASSERT_TRUE(fs::MkdirAll(dir_ / "conf", 0700));
    client_ = NewClientFor(srv_->BaseURL());
    ASSERT_TRUE(client_);
    pub_ = client_->PublicKey();
  }

  // A client of the test's fakes that joins at `url`.
  std::unique_ptr<Client> NewClientFor(const std::string& url) {
    EXPECT_TRUE(fs::WriteFile(
        cfg_path_,
        fmt::format("api_mode: custom\nserver_url: {}\nnetwork_token: {}\nsn: SN-GLUE\n", url,
                    kToken),
        0600));
    auto c = Client::NewClient(
        cfg_path_,
        ClientEnv{.sys_class_net = dir_ / "net",
                  .host = &dp_,
                  .exec = &exec_,
                  .signal_watcher = false,
                  .readiness = [] { return Ok(); },
                  .underlay_dial = false,
                  .bind_listen =
                      [](std::string_view, std::string_view, std::string_view, sdwan::Duration) {
                        return sdwan::ListenMapping{.error = Errorf("stun: 无服务器")};
                      },
                  .first_public_ipv4 = [] { return std::string(); },
                  .echo_listen = [this] { return ListenEcho(); },
                  .enable_forward =
                      [this] {
                        ++forward_enables_;
                        return true;
                      }});
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // An echo agent on loopback that answers and probes loopback only: no probe of an overlay
  // address ever leaves this machine.
  Result<std::shared_ptr<echo::Agent>> ListenEcho() {
    ++echo_listens_;
    if (echo_refused_) return Failf("listen udp4 0.0.0.0:51880: bind: address already in use");
    return echo::Agent::Listen(nullptr,
                               echo::Options{.listen = "127.0.0.1:0",
                                             .peer_port = 1,
                                             .overlay = net::ParseCIDR("127.0.0.0/8")->second});
  }

  void TearDown() override {
    client_.reset();
    srv_.reset();
    fs::ResetExecutablePathForTest();
    appdata::ResetForTest();
  }

  static std::unique_ptr<testbed::ControlServer> StartServer() {
    testbed::ControlServerOptions o;
    o.center_pub = Key(0xC0);
    o.center_endpoint = "127.0.0.1:51820";
    auto s = testbed::ControlServer::Start(o);
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  int Count(testbed::ControlServer& s, const std::string& line) {
    auto lines = s.Received();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(line) != std::string::npos;
    }));
  }
  bool SeenEventually(testbed::ControlServer& s, const std::string& line, int n = 1) {
    return s.WaitFor([&] { return Count(s, line) >= n; }, kWait);
  }

  void JoinAndWeld() {
    ASSERT_TRUE(client_->Connect());
    ASSERT_TRUE(client_->WaitIP(kWait));
    ASSERT_TRUE(Eventually([&] { return client_->Join().Phase == "Welded"; }));
    ASSERT_TRUE(SeenEventually(*srv_, fmt::format("up pub={} kind=boot", pub_)));
  }

  TempDir dir_;
  std::string cfg_path_ = dir_ / "conf/client.yaml";
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  FakeExecRunner exec_;
  LockedControl ctl_;
  std::atomic<int> forward_enables_{0}, forward_holds_{0}, echo_listens_{0};
  std::atomic<bool> echo_refused_{false};
  // The forwarding switches go to a directory of the test, never to the host's /proc/sys.
  HostNet hostnet_{exec_,
                   ForwardHooks{.try_enable_forward = [] { return true; },
                                .hold = [this] { ++forward_holds_; },
                                .release = [] {}},
                   dir_ / "proc_sys"};
  Dataplane dp_{DataplaneEnv{.backend = wg::Backend::kKernel,
                             .exec = exec_,
                             .control = ctl_,
                             .hostnet = hostnet_,
                             .clock = RealClock()}};
  std::unique_ptr<testbed::ControlServer> srv_;
  std::unique_ptr<Client> client_;
  std::string pub_;
};

TEST_F(GlueTest, GrantWeldsAndShutdownLeavesWithCode1000) {
  JoinAndWeld();
  EXPECT_TRUE(ctl_.HasPeer(Key(0xC0)));
  EXPECT_TRUE(client_->SigConnected());
  // The state file follows the boot report, not before it.
  EXPECT_TRUE(Eventually([] { return loadRuntime().connected; }));
  EXPECT_EQ(client_->SigGen(), 1u);
  EXPECT_THAT(client_->StatusText(), HasSubstr("dataplane: kernel\n"));

  // Connecting again while joined does not re-dial.
  log::Capture cap;
  ASSERT_TRUE(client_->Connect());
  EXPECT_TRUE(cap.Contains("已在组网，跳过重拨信令 ip=" + client_->AssignedIP()));
  EXPECT_EQ(client_->SigGen(), 1u);

  ASSERT_TRUE(client_->Shutdown());
  EXPECT_TRUE(SeenEventually(*srv_, fmt::format("close pub={} code=1000", pub_)));
  EXPECT_EQ(client_->Join().Phase, "Idle");
  EXPECT_FALSE(loadRuntime().connected);
  EXPECT_THAT(exec_.CallLines(), ::testing::Contains("ip link del dev vorna0"));
  // A closed client dials nothing more.
  client_->EnsureSignal();
  EXPECT_EQ(client_->SigGen(), 1u);
}

// The other members learn this member's new endpoint from its boot report: the report must not
// wait for the weld that follows the grant (relay dials, the device read of every member).
TEST_F(GlueTest, TheBootReportGoesOutBeforeTheGrantsWeld) {
  const std::string boot = fmt::format("up pub={} kind=boot", pub_);
  std::atomic<bool> centre_set{false}, read_back{false};
  std::atomic<std::thread::id> grant_thread{};
  std::atomic<int> weld_reads{0}, reads_before_boot{0};
  ctl_.on_configure = [&](const wg::Config& c) {
    for (const wg::PeerConfig& p : c.peers) {
      if (p.public_key.ToBase64() == Key(0xC0) && !centre_set) {
        grant_thread = std::this_thread::get_id();
        centre_set = true;
      }
    }
  };
  ctl_.on_read = [&] {
    // Reads before the grant sets the centre peer are the grant's own (or a weld's that has no
    // endpoint of ours to wait for); right after it the grant reads its listen port back. Every
    // other read is a weld's.
    if (!centre_set) return;
    if (std::this_thread::get_id() == grant_thread.load() && !read_back.exchange(true)) return;
    ++weld_reads;
    // Held until the report is there (bounded): a weld that comes first holds the report back.
    if (!srv_->WaitFor([&] { return Count(*srv_, boot) > 0; }, std::chrono::seconds(3))) {
      ++reads_before_boot;
    }
  };
  JoinAndWeld();
  client_->WaitWeldsForTest();
  EXPECT_TRUE(Eventually([&] { return weld_reads.load() > 0; }));
  EXPECT_EQ(reads_before_boot.load(), 0);
}

// A server that grants no centre key: the join ends at once with the reason, not in a grant
// timeout that points at the token.
TEST_F(GlueTest, AGrantWithoutTheCentreKeyEndsTheJoinWithItsReason) {
  testbed::ControlServerOptions o;
  o.center_endpoint = "127.0.0.1:51820";
  auto s = testbed::ControlServer::Start(o);
  ASSERT_TRUE(s) << s.error().text();
  client_.reset();
  client_ = NewClientFor((*s)->BaseURL());
  ASSERT_TRUE(client_);
  log::Capture cap;
  ASSERT_TRUE(client_->Connect());
  EXPECT_FALSE(client_->WaitIP(kWait));
  EXPECT_EQ(client_->LastDialHint(), "grant 缺少 assigned_ip 或 center 公钥");
  EXPECT_TRUE(cap.Contains("grant 缺少 assigned_ip 或 center 公钥"));
  EXPECT_FALSE(ctl_.HasPeer(Key(0xC0)));
}

TEST_F(GlueTest, OneSupervisorPerIdentityAndANewGenerationForANewURL) {
  client_->EnsureSignal();
  client_->EnsureSignal();
  ASSERT_TRUE(SeenEventually(*srv_, fmt::format("join pub={}", pub_)));
  // The client holds the connection too (the server may log the join before the client's dial
  // has returned; a dial cut off by the switch leaves its server no close to log).
  ASSERT_TRUE(Eventually([&] { return client_->SigConnected(); }));
  EXPECT_EQ(client_->SigGen(), 1u);
  EXPECT_EQ(Count(*srv_, "handshake pub="), 1);

  auto other = StartServer();
  ASSERT_TRUE(other);
  client_->SetServerURLForTest(other->BaseURL());
  client_->EnsureSignal();
  EXPECT_EQ(client_->SigGen(), 2u);
  EXPECT_TRUE(SeenEventually(*srv_, fmt::format("close pub={} code=1001", pub_)));
  EXPECT_TRUE(SeenEventually(*other, fmt::format("join pub={}", pub_)));
  EXPECT_EQ(Count(*srv_, "handshake pub="), 1);  // the old generation did not come back
}

TEST_F(GlueTest, UnchangedFactsAreSentOnceAndADuplicateLoginKickRedials) {
  // An address without wanting data (held for an update): no grant application, no boot report
  // to mix with the facts.
  client_->MarkJoinForTest("ForceUpdateHold", "10.9.0.77");
  client_->EnsureSignal();
  ASSERT_TRUE(Eventually([&] { return client_->SigConnected(); }));
  std::string facts = fmt::format("up pub={} kind=facts", pub_);
  auto report_twice_then_mark = [&](int mbps) {
    client_->MaybeSendUp();
    client_->MaybeSendUp();
    // The server answers a marker only after both reports, if sent, have arrived in order.
    ASSERT_TRUE(srv_->Push(
        pub_, fmt::format(R"({{"version":1,"event":"qos","max_bandwidth_mbps":{}}})", mbps)));
    ASSERT_TRUE(Eventually([&] { return client_->QoSMbps() == mbps; }));
  };
  report_twice_then_mark(3);
  ASSERT_TRUE(SeenEventually(*srv_, facts));
  EXPECT_EQ(Count(*srv_, facts), 1);

  ASSERT_TRUE(srv_->Kick(pub_, "dup"));
  ASSERT_TRUE(SeenEventually(*srv_, fmt::format("join pub={}", pub_), 2));
  EXPECT_FALSE(client_->IsSessionDead());
  ASSERT_TRUE(Eventually([&] { return client_->SigConnected() && client_->SigGen() == 2; }));
  // The new connection forgot the fingerprint: the next slot reports again, once.
  report_twice_then_mark(4);
  ASSERT_TRUE(SeenEventually(*srv_, facts, 2));
  EXPECT_EQ(Count(*srv_, facts), 2);
}

TEST_F(GlueTest, OtherKickStopsRedialling) {
  log::Capture cap;
  client_->EnsureSignal();
  ASSERT_TRUE(SeenEventually(*srv_, fmt::format("join pub={}", pub_)));
  ASSERT_TRUE(srv_->Kick(pub_, "banned"));
  ASSERT_TRUE(Eventually([&] { return cap.Contains("信令已废止（封禁/撤销），不再自动重拨"); }));
  EXPECT_TRUE(cap.Contains("[WARN] 信令踢出: banned"));
  EXPECT_TRUE(cap.Contains("[EVT] evt=kick lv=error"));
  EXPECT_TRUE(client_->IsSessionDead());
  EXPECT_FALSE(client_->AutoConnectEnabled());
  client_->EnsureSignal();
  EXPECT_EQ(client_->SigGen(), 1u);
  EXPECT_EQ(Count(*srv_, "handshake pub="), 1);
}

TEST_F(GlueTest, DiffsFollowTheTableAndAWrongBaseAsksForASnapshot) {
  JoinAndWeld();
  std::string a = Key(0xA1), b = Key(0xB1);
  ASSERT_TRUE(srv_->Push(
      pub_,
      fmt::format(
          R"({{"version":1,"event":"snap","seq":50,"peers":[{{"node_id":"a","public_key":"{}",)"
          R"("assigned_ip":"10.9.0.50","allowed_ips":[],"selected_endpoint":"127.0.0.1:40050",)"
          R"("selection_level":"LEVEL_1_LAN_DIRECT","use_derp_fallback":false,)"
          R"("use_turn_relay":false,"is_online":true}}],"derp_fingerprint":"","qos_fingerprint":""}})",
          a)));
  ASSERT_TRUE(Eventually([&] { return ctl_.HasPeer(a); }));

  ASSERT_TRUE(srv_->Push(
      pub_,
      fmt::format(
          R"({{"version":1,"event":"diff","seq":51,"base":50,"add":[{{"node_id":"b",)"
          R"("public_key":"{}","assigned_ip":"10.9.0.51","allowed_ips":[],)"
          R"("selected_endpoint":"127.0.0.1:40051","selection_level":"LEVEL_1_LAN_DIRECT",)"
          R"("use_derp_fallback":false,"use_turn_relay":false,"is_online":true}}],"delete":["{}"]}})",
          b, a)));
  ASSERT_TRUE(Eventually([&] { return ctl_.HasPeer(b) && !ctl_.HasPeer(a); }));

  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"diff","seq":90,"base":89})"));
  EXPECT_TRUE(SeenEventually(*srv_, fmt::format("up pub={} kind=resync", pub_)));
}

std::string SnapOf(const std::vector<std::string>& keys, int seq) {
  std::string peers;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!peers.empty()) peers += ",";
    peers += fmt::format(
        R"({{"node_id":"n{0}","public_key":"{1}","assigned_ip":"10.9.0.{2}","allowed_ips":[],)"
        R"("selected_endpoint":"127.0.0.1:{3}","selection_level":"LEVEL_1_LAN_DIRECT",)"
        R"("use_derp_fallback":false,"use_turn_relay":false,"is_online":true}})",
        i, keys[i], 60 + i, 40060 + i);
  }
  return fmt::format(R"({{"version":1,"event":"snap","seq":{},"peers":[{}],"derp_fingerprint":"",)"
                     R"("qos_fingerprint":""}})",
                     seq, peers);
}

// A space of a thousand members: its snap (about 260 KB) is read whole, and it lands on the device
// with one configuration.
TEST_F(GlueTest, ASnapOfAThousandMembersIsReadAndWeldedAtOnce) {
  JoinAndWeld();
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) {
    wg::Key k;
    k.bytes.fill(0x5A);
    k.bytes[0] = static_cast<uint8_t>(i >> 8);
    k.bytes[1] = static_cast<uint8_t>(i & 0xFF);
    keys.push_back(k.ToBase64());
  }
  std::string peers;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!peers.empty()) peers += ",";
    peers += fmt::format(
        R"({{"node_id":"n{0}","public_key":"{1}","assigned_ip":"10.9.{2}.{3}","allowed_ips":[],)"
        R"("selected_endpoint":"127.0.0.1:{4}","selection_level":"LEVEL_1_LAN_DIRECT",)"
        R"("use_derp_fallback":false,"use_turn_relay":false,"is_online":true}})",
        i, keys[i], 10 + i / 200, 10 + i % 200, 41000 + i);
  }
  std::string snap =
      fmt::format(R"({{"version":1,"event":"snap","seq":70,"peers":[{}],"derp_fingerprint":"",)"
                  R"("qos_fingerprint":""}})",
                  peers);
  ASSERT_GT(snap.size(), 250'000u);
  const size_t before = ctl_.PeerCount();
  const int configures = ctl_.configures;
  ASSERT_TRUE(srv_->Push(pub_, snap));
  ASSERT_TRUE(Eventually([&] { return ctl_.PeerCount() == before + keys.size(); }))
      << ctl_.PeerCount();
  client_->WaitWeldsForTest();
  EXPECT_EQ(ctl_.configures - configures, 1);
  EXPECT_TRUE(client_->SigConnected());
  EXPECT_EQ(Count(*srv_, fmt::format("close pub={}", pub_)), 0);
}

// Slow work of a weld (here: a device that takes 300 ms per read, with four peers) must not hold
// the client lock, nor the signalling receive loop: the page and the next messages go on.
TEST_F(GlueTest, SlowWeldsNeitherHoldTheClientLockNorTheReceiveLoop) {
  JoinAndWeld();
  std::vector<std::string> keys = {Key(0xA1), Key(0xA2), Key(0xA3), Key(0xA4)};
  ASSERT_TRUE(srv_->Push(pub_, SnapOf(keys, 10)));
  ASSERT_TRUE(Eventually([&] { return ctl_.HasPeer(keys[3]); }));
  ctl_.read_delay_ms = 300;

  std::vector<double> lock_ms, read_ms;
  std::atomic<bool> done{false};
  std::jthread sampler([&] {
    while (!done) {
      lock_ms.push_back(
          std::chrono::duration<double, std::milli>(client_->LockWaitForTest()).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::jthread page([&] {
    while (!done) (void)client_->View(ViewParts::kAll);
  });
  for (int i = 0; i < 5; ++i) {
    // A diff moves one member (a weld); a marker right behind it shows when the receive loop
    // got to the next message.
    ASSERT_TRUE(srv_->Push(
        pub_,
        fmt::format(R"({{"version":1,"event":"diff","seq":{},"base":{},"update":[{{"node_id":"n0",)"
                    R"("public_key":"{}","assigned_ip":"10.9.0.60","allowed_ips":[],)"
                    R"("selected_endpoint":"127.0.0.1:{}","selection_level":"LEVEL_1_LAN_DIRECT",)"
                    R"("use_derp_fallback":false,"use_turn_relay":false,"is_online":true}}]}})",
                    11 + i, 10 + i, keys[0], 41000 + i)));
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(srv_->Push(
        pub_, fmt::format(R"({{"version":1,"event":"qos","max_bandwidth_mbps":{}}})", 20 + i)));
    ASSERT_TRUE(Eventually([&] { return client_->QoSMbps() == 20 + i; }));
    read_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  done = true;
  sampler.join();
  page.join();
  client_->WaitWeldsForTest();
  // The last diff's endpoint reached the device all the same.
  ctl_.read_delay_ms = 0;
  auto dev = ctl_.GetDevice("vorna0");
  ASSERT_TRUE(dev);
  auto it = std::find_if(dev->peers.begin(), dev->peers.end(),
                         [&](const wg::Peer& p) { return p.public_key.ToBase64() == keys[0]; });
  ASSERT_NE(it, dev->peers.end());
  EXPECT_EQ(it->endpoint->ToString(), "127.0.0.1:41004");

  std::sort(lock_ms.begin(), lock_ms.end());
  std::sort(read_ms.begin(), read_ms.end());
  double p99 = lock_ms[lock_ms.size() * 99 / 100];
  std::printf(
      "client lock wait: %zu samples, p99 %.1f ms, max %.1f ms; receive loop: max %.1f ms\n",
      lock_ms.size(), p99, lock_ms.back(), read_ms.back());
  EXPECT_LT(p99, 200.0);
  EXPECT_LT(read_ms.back(), 200.0 + 100.0);  // the marker's own trip over loopback and polling
}

TEST_F(GlueTest, CapabilityQueryIsAnsweredWithTheFullReport) {
  JoinAndWeld();
  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"capq","kind":"full"})"));
  EXPECT_TRUE(SeenEventually(*srv_, R"("event":"cap")"));
  EXPECT_EQ(Count(*srv_, R"("is_q":true)"), Count(*srv_, R"("event":"cap")"));
  // A slot without lost peers sends no report of its own.
  int before = Count(*srv_, R"("event":"cap")");
  client_->RunCapSlot();
  EXPECT_EQ(Count(*srv_, R"("event":"cap")"), before);
}

TEST_F(GlueTest, SettingsThatMoveToAnotherSpaceRejoinThereAndKeepAnEmptyTokenOtherwise) {
  JoinAndWeld();
  // Same space, empty token: the stored token stays and nothing re-joins.
  ASSERT_TRUE(client_->UpdateSettings("custom", srv_->BaseURL(), "", 0, true, "", std::nullopt));
  EXPECT_EQ(client_->ConfigCopy().network_token, kToken);
  EXPECT_EQ(client_->ConfigCopy().mtu, 1380);
  EXPECT_EQ(client_->SigGen(), 1u);

  auto other = StartServer();
  ASSERT_TRUE(other);
  ASSERT_TRUE(client_->UpdateSettings("custom", other->BaseURL() + "//", kToken, 1400, true, "",
                                      std::nullopt));
  EXPECT_TRUE(SeenEventually(*other, fmt::format("up pub={} kind=boot", pub_)));
  EXPECT_TRUE(Eventually([&] { return client_->Join().Phase == "Welded"; }));
  auto saved = LoadConfig(cfg_path_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->server_url, other->BaseURL());
  EXPECT_EQ(saved->mtu, 1400);
}

// A stop signal while a self-update shuts the client down from the update's task: both Shutdowns
// return, the server hears one close 1000, and the host state ends up torn down.
TEST_F(GlueTest, ConcurrentShutdownsFromAnUpdateTaskAndASignalAreHarmless) {
  std::promise<void> entered, go;
  std::shared_future<void> start = go.get_future().share();
  std::promise<Status> from_task;
  std::atomic<bool> once{false};
  client_->OnOta = [&](signal::OtaMsg) {
    if (once.exchange(true)) return;
    entered.set_value();
    start.wait();
    from_task.set_value(client_->Shutdown());
  };
  JoinAndWeld();
  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"ota","latest_version":"9.9.9",)"
                               R"("download_url":"http://127.0.0.1/x"})"));
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
  auto task_done = from_task.get_future();
  std::thread signal_thread([&] {
    start.wait();
    EXPECT_TRUE(client_->Shutdown());
  });
  go.set_value();
  signal_thread.join();
  ASSERT_EQ(task_done.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(task_done.get());

  EXPECT_TRUE(SeenEventually(*srv_, fmt::format("close pub={} code=1000", pub_)));
  EXPECT_EQ(Count(*srv_, fmt::format("close pub={} code=", pub_)), 1);
  EXPECT_FALSE(loadRuntime().connected);
  EXPECT_THAT(exec_.CallLines(), ::testing::Contains("ip link del dev vorna0"));
  EXPECT_EQ(client_->Join().Phase, "Idle");
  EXPECT_EQ(client_->ShutdownCount(), 2u);
}

TEST_F(GlueTest, OtaWithoutDownloadURLIsIgnored) {
  int offers = 0;
  std::mutex mu;
  client_->OnOta = [&](signal::OtaMsg) {
    std::lock_guard l(mu);
    ++offers;
  };
  JoinAndWeld();
  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"ota","force_update":true,)"
                               R"("latest_version":"9.9.9","platform":"linux"})"));
  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"qos","max_bandwidth_mbps":9})"));
  ASSERT_TRUE(Eventually([&] { return client_->QoSMbps() == 9; }));
  EXPECT_FALSE(client_->NeedForceUpdate());
  EXPECT_EQ(client_->Join().Phase, "Welded");

  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"ota","force_update":true,)"
                               R"("latest_version":"9.9.9","download_url":"http://127.0.0.1/x"})"));
  ASSERT_TRUE(Eventually([&] { return client_->NeedForceUpdate(); }));
  EXPECT_EQ(client_->Join().Phase, "ForceUpdateHold");
  EXPECT_FALSE(client_->AutoConnectEnabled());
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return offers == 1;
  }));
}

// A rejected token stops joining until the user acts. The user's connect (what the page does)
// must then try the token again, not fail at once on the hint the rejection left behind.
TEST_F(GlueTest, UserConnectAfterARejectedTokenDialsWithItAgain) {
  srv_->RefuseNext(401, R"({"message":"无效的组网空间 Token"})");
  ASSERT_TRUE(client_->Connect());
  EXPECT_FALSE(client_->WaitIP(kWait));
  ASSERT_TRUE(client_->TokenInvalid());
  client_->RejectInvalidToken();
  EXPECT_FALSE(client_->AutoConnectEnabled());
  EXPECT_EQ(Count(*srv_, "refuse status=401"), 1);

  client_->ClearUserStopped();
  ASSERT_TRUE(client_->Connect());
  EXPECT_TRUE(client_->WaitIP(kWait));
  EXPECT_TRUE(SeenEventually(*srv_, fmt::format("join pub={}", pub_)));
  EXPECT_EQ(client_->LastDialHint(), "");
  EXPECT_FALSE(client_->TokenInvalid());
}

// The server's "hello" sets the report slot, and the capability runner's probe window with it.
TEST_F(GlueTest, HelloMovesTheCapabilityRunnersFreshnessWindow) {
  JoinAndWeld();
  client_->RunCapSlot();
  std::shared_ptr<capslot::Runner> run = client_->CapRunnerForTest();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->FreshWindow(), std::chrono::seconds(25));
  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"hello","session_id":"lab-x",)"
                               R"("keepalive_s":40,"grace_s":10})"));
  ASSERT_TRUE(Eventually([&] { return client_->SlotSeconds() == 40; }));
  EXPECT_EQ(run->FreshWindow(), std::chrono::seconds(40));
}

// A second member of the space over its own signalling connection, so that the server's own diffs
// and snapshots name it.
class OtherMember {
 public:
  OtherMember(const std::string& url, const std::string& pub)
      : thread_([url, pub](std::stop_token stop) {
          signal::DialOpts o;
          o.ServerURL = url;
          o.Token = kToken;
          o.DevicePub = pub;
          o.SN = "SN-OTHER";
          o.Firmware = "test";
          o.NodeType = "linux_host";
          signal::RunWithBackoff(stop, o, signal::Handlers{}, [](std::shared_ptr<signal::Conn>) {});
        }) {}

 private:
  std::jthread thread_;
};

// A diff's weld that the device refuses leaves the device behind the table, and no later message
// would bring it up to date. The client asks for a fresh snapshot, and that snapshot's weld lands
// the change: within the same slot, with no further change and no slot tick.
TEST_F(GlueTest, AWeldThatFailsAfterADiffAsksForASnapshotAndTheDeviceCatchesUp) {
  JoinAndWeld();
  client_->WaitWeldsForTest();
  const std::string other = Key(0xB2);
  ctl_.refuse_configures = 1;
  log::Capture cap;
  OtherMember member(srv_->BaseURL(), other);
  ASSERT_TRUE(SeenEventually(*srv_, fmt::format("join pub={}", other)));
  EXPECT_TRUE(SeenEventually(*srv_, fmt::format("up pub={} kind=resync", pub_)));
  EXPECT_TRUE(Eventually([&] { return ctl_.HasPeer(other); }));
  EXPECT_EQ(ctl_.refuse_configures.load(), 0);  // the diff's weld did meet the refusal
  EXPECT_TRUE(
      cap.Contains("名单焊接失败: 配置 WireGuard 失败: uapi: errno=-22 (invalid argument)"));
  // One request for the one failure: the snapshot's weld went through.
  client_->WaitWeldsForTest();
  EXPECT_EQ(Count(*srv_, fmt::format("up pub={} kind=resync", pub_)), 1);
}

// A snapshot's weld that fails is only logged: asking for another snapshot would repeat it.
TEST_F(GlueTest, AWeldThatFailsAfterASnapshotIsLoggedAndAsksForNothing) {
  JoinAndWeld();
  client_->WaitWeldsForTest();
  const std::string a = Key(0xA1);
  ctl_.refuse_configures = 1;
  log::Capture cap;
  ASSERT_TRUE(srv_->Push(pub_, SnapOf({a}, 50)));
  ASSERT_TRUE(Eventually([&] { return cap.Contains("snap 应用失败: 配置 WireGuard 失败: uapi"); }));
  client_->WaitWeldsForTest();
  // A marker behind the snapshot: every report the snapshot caused is in by its answer.
  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"qos","max_bandwidth_mbps":7})"));
  ASSERT_TRUE(Eventually([&] { return client_->QoSMbps() == 7; }));
  client_->MaybeSendUp();
  EXPECT_EQ(Count(*srv_, fmt::format("up pub={} kind=resync", pub_)), 0);
}

// Relay servers on loopback: a TCP relay with a plain and a TLS listener, and a UDP relay.
class RelayGlueTest : public GlueTest {
 protected:
  static constexpr char kUDPToken[] = "00112233445566778899aabbccddeeff";

  void SetUp() override {
    GlueTest::SetUp();
    testbed::WriteTestCert(dir_ / "relay.pem", dir_ / "relay.key");
    trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", dir_ / "relay.pem");
    for (auto* tcp : {&tcp_, &tcp2_}) {
      auto d = testbed::DerpServer::Start({.listen = "127.0.0.1:0",
                                           .tls_listen = "127.0.0.1:0",
                                           .tls_cert_file = dir_ / "relay.pem",
                                           .tls_key_file = dir_ / "relay.key",
                                           .control_listen = ""});
      ASSERT_TRUE(d) << d.error().text();
      *tcp = std::move(*d);
    }
    auto u = testbed::RelayServer::Start({.control_listen = "", .tokens = {kUDPToken}});
    ASSERT_TRUE(u) << u.error().text();
    udp_ = std::move(*u);
  }
  void TearDown() override {
    GlueTest::TearDown();
    udp_.reset();
    tcp2_.reset();
    tcp_.reset();
  }

  testbed::LabDerpNode UDPNode() const {
    return {.region_id = "lab", .hostname = "127.0.0.1", .port = udp_->port(), .transport = "udp"};
  }
  testbed::LabDerpNode PlainNode(const testbed::DerpServer& d, int priority = 0) const {
    return {.region_id = "lab", .hostname = "127.0.0.1", .port = d.port(), .priority = priority};
  }
  testbed::LabDerpNode TLSNode(const testbed::DerpServer& d, int priority = 0) const {
    return {.region_id = "lab",
            .hostname = "127.0.0.1",
            .port = d.tls_port(),
            .use_tls = true,
            .priority = priority};
  }
  // A new control server with this catalogue, and a new client that joins it.
  void JoinWith(std::vector<testbed::LabDerpNode> nodes) {
    client_.reset();
    srv_.reset();
    testbed::ControlServerOptions o;
    o.center_pub = Key(0xC0);
    o.center_endpoint = "127.0.0.1:51820";
    o.derp_nodes = std::move(nodes);
    o.derp_udp_token = kUDPToken;
    auto s = testbed::ControlServer::Start(o);
    ASSERT_TRUE(s) << s.error().text();
    srv_ = std::move(*s);
    client_ = NewClientFor(srv_->BaseURL());
    ASSERT_TRUE(client_);
    JoinAndWeld();
  }
  static std::string PeerJSON(const std::string& pub, const std::string& level,
                              const std::string& ep) {
    return fmt::format(
        R"({{"node_id":"p","public_key":"{}","assigned_ip":"10.9.0.40","allowed_ips":[],)"
        R"("selected_endpoint":"{}","selection_level":"{}","use_derp_fallback":false,)"
        R"("use_turn_relay":false,"is_online":true}})",
        pub, ep, level);
  }
  void PushPeer(const std::string& pub, const std::string& level, const std::string& ep) {
    ASSERT_TRUE(
        srv_->Push(pub_, fmt::format(R"({{"version":1,"event":"snap","seq":50,"peers":[{}],)"
                                     R"("derp_fingerprint":"","qos_fingerprint":""}})",
                                     PeerJSON(pub, level, ep))));
  }
  std::string LevelOf(const std::string& pub) { return RowOf(pub).selectionLevel; }
  PeerDTO RowOf(const std::string& pub) {
    for (const PeerDTO& p : client_->View(ViewParts::kAll).peers) {
      if (p.pubKey == pub) return p;
    }
    return {};
  }
  // On a relay level WireGuard talks to the relay client's local proxy for the peer.
  bool OnLocalProxy(const std::string& pub) {
    std::string ep = ctl_.EndpointOf(pub);
    return ep.starts_with("127.0.0.1:") && ep != "127.0.0.1:0";
  }
  // What WireGuard sends to the peer's endpoint goes out through the relay of `level`, addressed
  // to the peer (which the relay does not know, so it drops it and notes that).
  bool ReachesRelay(const std::string& peer, const std::string& level) {
    const bool udp = level == "LEVEL_4_DERP_UDP";
    const std::string to_peer = fmt::format("to={}", peer.substr(0, 16));
    auto drops = [&] {
      std::vector<std::string> lines = udp ? udp_->Received() : tcp_->Received();
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return udp ? l.find("why=unknown-peer") != std::string::npos
                   : l.starts_with("drop from=") && l.find(to_peer) != std::string::npos;
      });
    };
    const auto before = drops();
    std::string ep = ctl_.EndpointOf(peer);
    auto port = str::ParseUint(ep.substr(ep.find(':') + 1));
    auto sock = net::UDPSocket::Listen("127.0.0.1:0");
    if (!port || !sock) return false;
    const std::string probe = "probe";
    const net::UDPAddr to{net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(*port)};
    if (!sock->WriteTo({reinterpret_cast<const uint8_t*>(probe.data()), probe.size()}, to)) {
      return false;
    }
    return Eventually([&] { return drops() > before; });
  }
  void Settle() {
    client_->WaitWeldsForTest();
    ASSERT_TRUE(Eventually([&] { return !client_->ReplayArmedForTest(); }));
    client_->WaitWeldsForTest();
  }

  std::unique_ptr<ScopedEnv> trust_;
  std::unique_ptr<testbed::DerpServer> tcp_, tcp2_;
  std::unique_ptr<testbed::RelayServer> udp_;
};

// A peer that answered and then went silent is reported "lost" by the slot, and the client moves
// it one rung down the relay ladder (UDP relay, plain relay, guaranteed line), skipping what the
// catalogue lacks and staying on the last rung; the weld puts it on that relay's local proxy.
TEST_F(RelayGlueTest, ASilentPeerIsReportedLostAndMovedOneRungPerReport) {
  const std::string udp = "LEVEL_4_DERP_UDP", plain = "LEVEL_4_DERP_PLAIN",
                    tls = "LEVEL_4_DERP_FALLBACK", lan = "LEVEL_1_LAN_DIRECT";
  struct Case {
    const char* name;
    bool u, p, t;  // which relays the catalogue names
    std::string start;
    std::vector<std::string> rungs;  // the level after each lost report
  };
  const Case cases[] = {
      {"every relay", true, true, true, "LEVEL_3_STUN_PUNCHING", {udp, plain, tls, tls}},
      {"no UDP relay", false, true, true, lan, {plain, tls}},
      {"no plain relay", true, false, true, lan, {udp, tls, tls}},
      {"UDP relay only", true, false, false, lan, {udp, udp}},
      {"plain relay only", false, true, false, lan, {plain, plain}},
      {"no relay", false, false, false, lan, {lan}},
  };
  uint8_t fill = 0x70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testbed::LabDerpNode> nodes;
    if (c.u) nodes.push_back(UDPNode());
    if (c.p) nodes.push_back(PlainNode(*tcp_));
    if (c.t) nodes.push_back(TLSNode(*tcp_));
    ASSERT_NO_FATAL_FAILURE(JoinWith(nodes));
    const std::string peer = Key(fill++);
    const std::string direct = "127.0.0.2:41000";
    PushPeer(peer, c.start, direct);
    ASSERT_TRUE(Eventually([&] { return ctl_.EndpointOf(peer) == direct; }));
    const std::string lost = fmt::format(R"("event":"lost","kind":"l0","peer":"{}")", peer);
    // The list's level is the server's choice, from the moment the list came.
    const int64_t listed = UnixSeconds(RealClock().Now());
    EXPECT_EQ(RowOf(peer).level_by, "server");
    EXPECT_EQ(RowOf(peer).level_from, "");
    EXPECT_NEAR(RowOf(peer).level_since, listed, 5);

    std::string level = c.start, ep = direct;
    for (size_t i = 0; i < c.rungs.size(); ++i) {
      SCOPED_TRACE(fmt::format("report {} from {}", i + 1, level));
      ASSERT_NO_FATAL_FAILURE(Settle());
      // A slot that sees a fresh handshake, then one that sees it 200 s old.
      const int64_t now = UnixSeconds(RealClock().Now());
      ASSERT_TRUE(ctl_.SetHandshake(peer, now - 100));
      client_->RunCapSlot();
      ASSERT_TRUE(ctl_.SetHandshake(peer, now - 200));
      client_->RunCapSlot();
      ASSERT_TRUE(SeenEventually(*srv_, lost, static_cast<int>(i) + 1));
      EXPECT_TRUE(SeenEventually(*srv_, fmt::format(R"("mode":"{}")", level)));
      const std::string& next = c.rungs[i];
      ASSERT_TRUE(Eventually([&] { return LevelOf(peer) == next; })) << LevelOf(peer);
      if (next != level || i > 0) {
        // Every move (and every stay) after a lost report is the ladder's, from the level left.
        EXPECT_TRUE(Eventually([&] {
          PeerDTO row = RowOf(peer);
          return row.level_by == "ladder" && row.level_from == level;
        })) << RowOf(peer).level_by
            << " " << RowOf(peer).level_from;
      }
      if (next != level) {
        // A skipped peer keeps its old endpoint until the new relay is up: wait for the move.
        EXPECT_TRUE(Eventually([&] { return OnLocalProxy(peer) && ctl_.EndpointOf(peer) != ep; }))
            << ctl_.EndpointOf(peer);
        EXPECT_TRUE(ReachesRelay(peer, next)) << next;
      } else {
        ASSERT_NO_FATAL_FAILURE(Settle());
        EXPECT_EQ(ctl_.EndpointOf(peer), ep);
      }
      level = next;
      ep = ctl_.EndpointOf(peer);
    }
    EXPECT_EQ(Count(*srv_, lost), static_cast<int>(c.rungs.size()));
  }
}

// A relay level whose relay we do not have keeps the peer's old path, and the view says why.
TEST_F(RelayGlueTest, APeerHeldOnItsOldPathSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(JoinWith({UDPNode()}));
  const std::string peer = Key(0x62);
  PushPeer(peer, "LEVEL_4_DERP_PLAIN", "");
  ASSERT_TRUE(Eventually([&] { return RowOf(peer).level_hold == "本端 TCP 中继口未就绪"; }))
      << RowOf(peer).level_hold;
  EXPECT_EQ(RowOf(peer).level_by, "server");
  // The server's next choice is one we can take: the hold is gone.
  PushPeer(peer, "LEVEL_4_DERP_UDP", "");
  ASSERT_TRUE(Eventually([&] { return OnLocalProxy(peer); })) << ctl_.EndpointOf(peer);
  EXPECT_TRUE(Eventually([&] { return RowOf(peer).level_hold.empty(); }));
  EXPECT_EQ(RowOf(peer).selectionLevel, "LEVEL_4_DERP_UDP");
}

// "derp": a new catalogue replaces the stored one, the relay clients move to it, and the peers are
// welded again; an empty catalogue keeps the stored one and still welds again.
TEST_F(RelayGlueTest, ARelayCatalogueReplacesTheStoredOneAndAnEmptyOneKeepsIt) {
  ASSERT_NO_FATAL_FAILURE(JoinWith({PlainNode(*tcp_)}));
  const std::string peer = Key(0x61);
  PushPeer(peer, "LEVEL_4_DERP_PLAIN", "");
  ASSERT_TRUE(Eventually([&] { return OnLocalProxy(peer); })) << ctl_.EndpointOf(peer);
  ASSERT_NO_FATAL_FAILURE(Settle());
  const std::string proxy = ctl_.EndpointOf(peer);

  // The device loses the peer; only a weld puts it back.
  ctl_.DropPeer(peer);
  ASSERT_TRUE(srv_->Push(
      pub_, fmt::format(R"({{"version":1,"event":"derp","fingerprint":"f2","derp_nodes":[)"
                        R"({{"region_id":"lab2","hostname":"127.0.0.1","port":{},)"
                        R"("use_tls":false,"priority":0}}]}})",
                        tcp2_->port())));
  ASSERT_TRUE(Eventually([&] {
    auto g = client_->LastGrant();
    return g && g->derp_nodes.size() == 1 && g->derp_nodes[0].port == tcp2_->port();
  }));
  EXPECT_TRUE(tcp2_->WaitForLine("tls=0", kWait));
  EXPECT_TRUE(Eventually([&] { return ctl_.EndpointOf(peer) == proxy; })) << ctl_.EndpointOf(peer);
  EXPECT_TRUE(Eventually([&] {
    return client_->View(ViewParts::kAll).relay_plain == fmt::format("127.0.0.1:{}", tcp2_->port());
  }));

  ASSERT_NO_FATAL_FAILURE(Settle());
  ctl_.DropPeer(peer);
  ASSERT_TRUE(
      srv_->Push(pub_, R"({"version":1,"event":"derp","fingerprint":"f3","derp_nodes":[]})"));
  EXPECT_TRUE(Eventually([&] { return ctl_.EndpointOf(peer) == proxy; })) << ctl_.EndpointOf(peer);
  auto g = client_->LastGrant();
  ASSERT_TRUE(g);
  ASSERT_EQ(g->derp_nodes.size(), 1u);
  EXPECT_EQ(g->derp_nodes[0].port, tcp2_->port());
}

// "fix derp" brings the guaranteed line back to the first node of the catalogue.
TEST_F(RelayGlueTest, FixDerpMovesTheGuaranteedLineBackToTheFirstNode) {
  ASSERT_NO_FATAL_FAILURE(JoinWith({TLSNode(*tcp_, 0), TLSNode(*tcp2_, 1)}));
  const std::string peer = Key(0x62);
  PushPeer(peer, "LEVEL_4_DERP_FALLBACK", "");
  const std::string first = fmt::format("127.0.0.1:{}", tcp_->tls_port());
  const std::string second = fmt::format("127.0.0.1:{}", tcp2_->tls_port());
  auto line = [&] { return client_->View(ViewParts::kAll).relay_tls; };
  ASSERT_TRUE(Eventually([&] { return line() == first; })) << line();
  ASSERT_TRUE(Eventually([&] { return OnLocalProxy(peer); }));
  const std::string proxy = ctl_.EndpointOf(peer);

  // The first node drops us: the line fails over to the second.
  ASSERT_TRUE(Eventually([&] { return !tcp_->Clients().empty(); }));
  ASSERT_TRUE(tcp_->Drop(tcp_->Clients().front()));
  ASSERT_TRUE(Eventually([&] { return line() == second; })) << line();

  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"fix","kind":"derp"})"));
  EXPECT_TRUE(Eventually([&] { return line() == first; })) << line();
  EXPECT_EQ(ctl_.EndpointOf(peer), proxy);  // the proxy, and WireGuard's endpoint, stay
}

// "via bind" turns the host's forwarding on (on a task of its own) and records the event; every
// "via" is logged with its kind, the member's key head and its sequence number.
TEST_F(GlueTest, ViaBindTurnsForwardingOnAndRecordsTheEvent) {
  JoinAndWeld();
  log::Capture cap;
  const std::string c = Key(0xD1);
  ASSERT_TRUE(srv_->Push(pub_, fmt::format(R"({{"version":1,"event":"via","kind":"unbind",)"
                                           R"("seq":6,"c_pub":"{}"}})",
                                           c)));
  ASSERT_TRUE(
      Eventually([&] { return cap.Contains("via unbind c=" + c.substr(0, 8) + " seq=6"); }));
  EXPECT_EQ(forward_enables_.load(), 0);
  EXPECT_FALSE(cap.Contains("evt=via"));

  ASSERT_TRUE(srv_->Push(pub_, fmt::format(R"({{"version":1,"event":"via","kind":"bind",)"
                                           R"("seq":7,"c_pub":"{}"}})",
                                           c)));
  EXPECT_TRUE(Eventually([&] { return cap.Contains("via bind c=" + c.substr(0, 8) + " seq=7"); }));
  EXPECT_TRUE(Eventually([&] { return cap.Contains("[EVT] evt=via lv=info"); }));
  EXPECT_EQ(forward_enables_.load(), 1);

  // The server's texts reach the log escaped.
  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"via","kind":"x\nFAKE line","seq":8,)"
                               R"("c_pub":"ab\ncd"})"));
  ASSERT_TRUE(Eventually([&] { return cap.Contains("seq=8"); }));
  EXPECT_FALSE(cap.Contains("\nFAKE line"));
}

// "fix fwd" puts the overlay forwarding of vorna0 back: the switches and the firewall rule.
TEST_F(GlueTest, FixFwdHoldsOverlayForwardingOnTheInterface) {
  ASSERT_TRUE(fs::MkdirAll(dir_ / "proc_sys/net/ipv4/conf/vorna0", 0755));
  JoinAndWeld();
  // Somebody flushed the rule and the interface's switch.
  exec_.On({"iptables", "-C", "FORWARD"}, ExecResult{.exit_code = 1});
  ASSERT_TRUE(fs::WriteFile(dir_ / "proc_sys/net/ipv4/conf/vorna0/forwarding", "0\n", 0644));
  exec_.ClearCalls();
  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"fix","kind":"fwd"})"));
  const std::string rule =
      "iptables -I FORWARD 1 -i vorna0 -o vorna0 -s 10.9.0.0/16 -d 10.9.0.0/16 -j ACCEPT";
  EXPECT_TRUE(Eventually([&] {
    auto lines = exec_.CallLines();
    return std::find(lines.begin(), lines.end(), rule) != lines.end();
  })) << ::testing::PrintToString(exec_.CallLines());
  EXPECT_EQ(fs::ReadFile(dir_ / "proc_sys/net/ipv4/conf/vorna0/forwarding").value_or(""), "1\n");
  EXPECT_EQ(forward_holds_.load(), 1);  // one hold while the interface lives, however many repairs
}

// "fix echo" opens the echo agent when none runs (here the grant could not open it) and hands it
// to the capability runner; with one running it does nothing.
TEST_F(GlueTest, FixEchoStartsAnAgentOnlyWhenNoneRuns) {
  echo_refused_ = true;
  log::Capture cap;
  JoinAndWeld();
  EXPECT_TRUE(cap.Contains("overlay echo 听口失败: listen udp4 0.0.0.0:51880"));
  client_->RunCapSlot();
  std::shared_ptr<capslot::Runner> run = client_->CapRunnerForTest();
  ASSERT_NE(run, nullptr);
  ASSERT_FALSE(run->HasAgent());
  const int listens = echo_listens_;

  echo_refused_ = false;
  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"fix","kind":"echo"})"));
  EXPECT_TRUE(Eventually([&] { return run->HasAgent(); }));
  EXPECT_EQ(echo_listens_.load(), listens + 1);

  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"fix","kind":"echo"})"));
  ASSERT_TRUE(srv_->Push(pub_, R"({"version":1,"event":"qos","max_bandwidth_mbps":5})"));
  ASSERT_TRUE(Eventually([&] { return client_->QoSMbps() == 5; }));
  EXPECT_EQ(echo_listens_.load(), listens + 1);
}
}  // namespace
}  // namespace vorna::daemon
