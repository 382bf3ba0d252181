#include "pkg/derp/failover.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "pkg/base/log.h"
#include "testbed/derp/derp_server.h"

namespace vorna::derp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kOwnKey = "AAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaa1111111111A=";
const std::string kPeerKey = "BBBBbbbbBBBBbbbbBBBBbbbbBBBBbbbb2222222222B=";
const std::string kOwnID = kOwnKey.substr(0, 32);

// The supervisor's clock, driven by the test: every SleepFor waits until the test releases it, so
// a test sees each wait the supervisor asks for, in order, and decides when time passes.
class StepClock : public Clock {
 public:
  SysTime Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool SleepFor(Duration d, std::stop_token stop) override {
    std::unique_lock lk(mu_);
    const size_t ticket = requested_.size();
    requested_.push_back(d);
    cv_.notify_all();
    if (!cv_.wait(lk, stop, [&] { return released_ > ticket; })) return false;
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
    return true;
  }
  // The wait the supervisor asks for next (bounded real-time wait for it to ask).
  std::optional<Duration> Next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return requested_.size() > released_; })) return std::nullopt;
    return requested_[released_];
  }
  // Lets the pending wait pass after checking its length.
  void Step(Duration expect) {
    auto d = Next();
    ASSERT_TRUE(d.has_value()) << "the supervisor asked for no wait";
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*d),
              std::chrono::duration_cast<std::chrono::milliseconds>(expect));
    std::lock_guard lk(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Waits until the supervisor is back at its next wait, i.e. done with the previous step.
  void Settle() { ASSERT_TRUE(Next().has_value()); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  SysTime now_{};
  std::vector<Duration> requested_;
  size_t released_ = 0;
};

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

std::string Loop(uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// A loopback TCP port that refuses connections and that nobody else can take: a bound socket that
// never listens. SO_REUSEADDR lets a lab relay listen on the same port later, without a window in
// which another program could grab it.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    EXPECT_NE(port_, 0);
  }
  ~HeldPort() { ::close(fd_); }
  int fd() const { return fd_; }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::unique_ptr<testbed::DerpServer> StartRelay(uint16_t port = 0) {
  testbed::DerpServerOptions o;
  o.listen = Loop(port);
  o.control_listen = "";
  auto s = testbed::DerpServer::Start(o);
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

NodeEndpoint Node(uint16_t port, int64_t prio) {
  return NodeEndpoint{.RegionID = "lab", .Hostname = "127.0.0.1", .Port = port, .Priority = prio};
}

bool HasClient(const testbed::DerpServer& r) {
  auto c = r.Clients();
  return std::find(c.begin(), c.end(), kOwnID) != c.end();
}

// Stands in for WireGuard: a UDP socket on the loopback address.
struct FakeWG {
  net::UDPSocket sock = *net::UDPSocket::Listen("127.0.0.1:0");
  int port() const { return sock.LocalAddr().port; }
  std::optional<std::string> Recv() {
    std::array<uint8_t, 2048> buf;
    auto p = sock.ReadFrom(buf, std::chrono::steady_clock::now() + 3s);
    if (!p) return std::nullopt;
    return std::string(buf.begin(), buf.begin() + p->n);
  }
};

// A second member on `relay` sends one datagram to us; true when our WireGuard got it.
bool DatagramArrives(const testbed::DerpServer& relay, FakeWG& ourWG) {
  DERPClient peer(Loop(relay.port()), false, kPeerKey);
  if (!peer.Start()) return false;
  FakeWG peerWG;
  auto proxy = peer.RegisterPeer(kOwnKey, "", peerWG.port());
  if (!proxy) return false;
  (void)peerWG.sock.WriteTo(std::vector<uint8_t>{'h', 'i'},
                            net::UDPAddr{net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(*proxy)});
  auto got = ourWG.Recv();
  peer.Stop();
  return got == "hi";
}

struct Switches {
  std::mutex mu;
  std::vector<std::string> seen;  // "from>to reason"
  FailoverClient::SwitchCallback cb() {
    return [this](const SwitchEvent& e) {
      std::lock_guard lk(mu);
      seen.push_back(fmt::format("{}>{} {}", e.FromAddr, e.ToAddr, e.Reason));
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

TEST(FailoverClient, NeedsNodesAndKey) {
  EXPECT_EQ(NewFailoverClient({}, kOwnKey), nullptr);
  EXPECT_EQ(NewFailoverClient({Node(1, 0)}, ""), nullptr);
}

// Priorities 20, 10, 10 are tried as the second, third and first entry; with every node down the
// waits between rounds grow 1, 1, 2, 4, 8, 15, 15 s, each after a 3 s tick.
TEST(FailoverClient, AllNodesDownOrderAndBackoff) {
  log::Capture cap;
  StepClock clock;
  HeldPort h20, h10a, h10b;
  const uint16_t p20 = h20.port(), p10a = h10a.port(), p10b = h10b.port();
  auto fc = NewFailoverClient({Node(p20, 20), Node(p10a, 10), Node(p10b, 10)}, kOwnKey, clock);
  ASSERT_NE(fc, nullptr);
  ASSERT_EQ(fc->Nodes().size(), 3u);
  EXPECT_EQ(fc->Nodes()[0].Port, p10a);
  EXPECT_EQ(fc->Nodes()[2].Port, p20);

  auto reg = fc->RegisterPeer(kPeerKey, "", 51820);
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().text(), "derp failover: no active connection");

  auto st = fc->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(fc->LastError(), st.error().text());
  EXPECT_THAT(st.error().text(), HasSubstr(Loop(p20)));  // the last node's error
  EXPECT_EQ(fc->ActiveIndex(), -1);
  EXPECT_EQ(fc->RegisterPeer(kPeerKey, "", 51820).error().text(),
            "derp failover: no active connection");
  std::vector<std::string> attempts;
  for (const auto& l : cap.Lines()) {
    if (l.starts_with("[DERP-FAILOVER] 尝试连接")) attempts.push_back(l);
  }
  EXPECT_THAT(
      attempts,
      ElementsAre(
          fmt::format("[DERP-FAILOVER] 尝试连接 [1/3] {} (priority=10) reason=start", Loop(p10a)),
          fmt::format("[DERP-FAILOVER] 尝试连接 [2/3] {} (priority=10) reason=start", Loop(p10b)),
          fmt::format("[DERP-FAILOVER] 尝试连接 [3/3] {} (priority=20) reason=start", Loop(p20))));
  EXPECT_TRUE(cap.Contains(fmt::format("[DERP-FAILOVER] 连接失败 {}: ", Loop(p10a))));

  for (auto wait : {1s, 1s, 2s, 4s, 8s, 15s, 15s}) {
    clock.Step(3s);
    clock.Step(wait);
  }
  clock.Settle();
  EXPECT_TRUE(cap.Contains("[DERP-FAILOVER] 连接断开，1s 后切换"));
  EXPECT_TRUE(cap.Contains("[DERP-FAILOVER] 连接断开，15s 后切换"));
  EXPECT_TRUE(cap.Contains(fmt::format(
      "[DERP-FAILOVER] 尝试连接 [1/3] {} (priority=10) reason=disconnect", Loop(p10a))));
  EXPECT_TRUE(cap.Contains("[DERP-FAILOVER] 全部节点不可达: "));
  fc->Stop();  // ends the supervisor in the middle of its wait
  EXPECT_EQ(fc->Start().error().text(), "derp failover: stopped");
}

// The active node (index 1) drops: the next attempt starts at index 2, a drop there wraps to index
// 0 (down) and lands on index 1 again; the proxy port never changes and datagrams keep flowing.
TEST(FailoverClient, DropMovesToNextNodeAndWrapsKeepingProxyPorts) {
  log::Capture cap;
  StepClock clock;
  HeldPort held;
  const uint16_t dead = held.port();
  auto b = StartRelay();
  auto c = StartRelay();
  ASSERT_TRUE(b && c);
  auto fc =
      NewFailoverClient({Node(dead, 0), Node(b->port(), 1), Node(c->port(), 2)}, kOwnKey, clock);
  Switches sw;
  fc->SetOnSwitch(sw.cb());
  ASSERT_TRUE(fc->Start().has_value());
  EXPECT_EQ(fc->ActiveIndex(), 1);
  EXPECT_EQ(fc->ActiveAddr(), Loop(b->port()));
  FakeWG wg;
  const int port = *fc->RegisterPeer(kPeerKey, "", wg.port());
  ASSERT_TRUE(Eventually([&] { return HasClient(*b); }));

  ASSERT_TRUE(b->Drop(kOwnID).has_value());
  ASSERT_TRUE(Eventually([&] { return !fc->Active()->IsConnected(); }));
  clock.Step(3s);
  clock.Step(1s);
  clock.Settle();
  EXPECT_EQ(fc->ActiveIndex(), 2);
  EXPECT_TRUE(cap.Contains(fmt::format(
      "[DERP-FAILOVER] 尝试连接 [3/3] {} (priority=2) reason=disconnect", Loop(c->port()))));
  EXPECT_TRUE(cap.Contains(fmt::format(
      "[DERP-FAILOVER] 已重连 TCP {}（保留本地 UDP） reason=disconnect", Loop(c->port()))));
  EXPECT_EQ(fc->Peers().at(0).LocalPort, port);
  ASSERT_TRUE(Eventually([&] { return HasClient(*c); }));

  ASSERT_TRUE(c->Drop(kOwnID).has_value());
  ASSERT_TRUE(Eventually([&] { return !fc->Active()->IsConnected(); }));
  clock.Step(3s);
  clock.Step(1s);
  clock.Settle();
  EXPECT_EQ(fc->ActiveIndex(), 1);
  EXPECT_TRUE(cap.Contains(
      fmt::format("[DERP-FAILOVER] 尝试连接 [1/3] {} (priority=0) reason=disconnect", Loop(dead))));
  EXPECT_TRUE(cap.Contains(fmt::format("[DERP-FAILOVER] TCP 重连失败 {}: ", Loop(dead))));
  EXPECT_EQ(*fc->RegisterPeer(kPeerKey, "", wg.port()), port);
  EXPECT_EQ(fc->Peers().at(0).LocalPort, port);
  EXPECT_EQ(fc->SwitchCount(), 3);
  EXPECT_THAT(sw.get(),
              ElementsAre(fmt::format(">{} start", Loop(b->port())),
                          fmt::format("{}>{} disconnect", Loop(b->port()), Loop(c->port())),
                          fmt::format("{}>{} disconnect", Loop(c->port()), Loop(b->port()))));
  ASSERT_TRUE(Eventually([&] { return HasClient(*b); }));
  EXPECT_TRUE(DatagramArrives(*b, wg));
  fc->Stop();
}

// Connected to index 1, every 10th tick tries the primary first: while it is down the client
// returns to index 1; once it is up the client moves there with the same proxy port.
TEST(FailoverClient, FailbackEveryTenthTick) {
  log::Capture cap;
  StepClock clock;
  HeldPort held;
  const uint16_t primaryPort = held.port();
  auto backup = StartRelay();
  ASSERT_TRUE(backup);
  auto fc = NewFailoverClient({Node(primaryPort, 0), Node(backup->port(), 5)}, kOwnKey, clock);
  ASSERT_TRUE(fc->Start().has_value());
  FakeWG wg;
  const int port = *fc->RegisterPeer(kPeerKey, "", wg.port());
  const std::string failback = fmt::format("[DERP-FAILOVER] 尝试回切主节点 {}", Loop(primaryPort));

  for (int i = 1; i <= 9; ++i) clock.Step(3s);
  clock.Settle();
  EXPECT_FALSE(cap.Contains(failback));
  clock.Step(3s);
  clock.Settle();
  EXPECT_TRUE(cap.Contains(failback));
  EXPECT_TRUE(cap.Contains(fmt::format(
      "[DERP-FAILOVER] 尝试连接 [1/2] {} (priority=0) reason=failback", Loop(primaryPort))));
  EXPECT_TRUE(cap.Contains(fmt::format(
      "[DERP-FAILOVER] 尝试连接 [2/2] {} (priority=5) reason=failback", Loop(backup->port()))));
  EXPECT_EQ(fc->ActiveIndex(), 1);
  EXPECT_TRUE(fc->Active()->IsConnected());

  auto primary = StartRelay(primaryPort);
  ASSERT_TRUE(primary);
  for (int i = 1; i <= 10; ++i) clock.Step(3s);
  clock.Settle();
  EXPECT_EQ(fc->ActiveIndex(), 0);
  EXPECT_EQ(fc->ActiveAddr(), Loop(primaryPort));
  EXPECT_EQ(fc->LastSwitch().Reason, "failback");
  EXPECT_EQ(fc->LastSwitch().FromAddr, Loop(backup->port()));
  EXPECT_EQ(fc->Peers().at(0).LocalPort, port);
  ASSERT_TRUE(Eventually([&] { return HasClient(*primary); }));
  EXPECT_TRUE(DatagramArrives(*primary, wg));
  fc->Stop();
}

TEST(FailoverClient, ReplaceNodes) {
  StepClock clock;
  auto b = StartRelay();
  auto c = StartRelay();
  ASSERT_TRUE(b && c);
  auto fc = NewFailoverClient({Node(b->port(), 1), Node(c->port(), 2)}, kOwnKey, clock);
  Switches sw;
  fc->SetOnSwitch(sw.cb());
  ASSERT_TRUE(fc->Start().has_value());
  FakeWG wg;
  ASSERT_TRUE(fc->RegisterPeer(kPeerKey, "", wg.port()).has_value());

  // Same hosts, ports and TLS flags in the same order: new priorities and regions change nothing.
  NodeEndpoint nb = Node(b->port(), 40), nc = Node(c->port(), 50);
  nb.RegionID = "elsewhere";
  auto same = fc->ReplaceNodes({nc, nb});
  EXPECT_EQ(same.Client, fc);
  EXPECT_FALSE(same.Err);
  EXPECT_EQ(fc->ActiveAddr(), Loop(b->port()));

  // Another order makes a new client that keeps callbacks and peers; the old one is stopped.
  auto moved = fc->ReplaceNodes({Node(c->port(), 1), Node(b->port(), 2)});
  ASSERT_NE(moved.Client, nullptr);
  EXPECT_NE(moved.Client, fc);
  EXPECT_FALSE(moved.Err);
  EXPECT_EQ(fc->Active(), nullptr);
  EXPECT_EQ(fc->Start().error().text(), "derp failover: stopped");
  auto nfc = moved.Client;
  EXPECT_EQ(nfc->ActiveAddr(), Loop(c->port()));
  ASSERT_EQ(nfc->Peers().size(), 1u);
  EXPECT_EQ(nfc->Active()->peerCount(), 1);
  EXPECT_EQ(*nfc->RegisterPeer(kPeerKey, "", wg.port()), nfc->Peers()[0].LocalPort);
  EXPECT_EQ(sw.get().back(), fmt::format(">{} start", Loop(c->port())));
  ASSERT_TRUE(Eventually([&] { return HasClient(*c); }));
  EXPECT_TRUE(DatagramArrives(*c, wg));

  // A stopped client is replaced even by the same list.
  EXPECT_NE(fc->ReplaceNodes({Node(b->port(), 1), Node(c->port(), 2)}).Client, fc);

  // A new list that cannot connect still gives the client to keep, with the error.
  HeldPort held;
  auto down = nfc->ReplaceNodes({Node(held.port(), 0)});
  ASSERT_NE(down.Client, nullptr);
  ASSERT_TRUE(down.Err);
  EXPECT_EQ(down.Client->RegisterPeer(kPeerKey, "", 0).error().text(),
            "derp failover: no active connection");
  ASSERT_EQ(down.Client->Peers().size(), 1u) << "peers wait for the first connection";

  auto empty = down.Client->ReplaceNodes({});
  EXPECT_EQ(empty.Client, nullptr);
  ASSERT_TRUE(empty.Err);
  EXPECT_EQ(empty.Err->text(), "derp failover: empty nodes");
}

// A node that stops answering without a reset: its port stays bound, but SYNs are dropped (the
// accept queue of a backlog-0 listener is held full by one connection nobody accepts), so a dial
// to it hangs until its time-out. Until Silence() it refuses connections, like a node that is
// down, so a first connection moves on at once.
class SilentNode {
 public:
  uint16_t port() const { return held_.port(); }
  void Silence() {
    ASSERT_EQ(::listen(held_.fd(), 0), 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port());
    ASSERT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~SilentNode() {
    if (filler_ >= 0) ::close(filler_);
  }

 private:
  HeldPort held_;
  int filler_ = -1;
};

// A second member on `relay` that sends a numbered datagram to us every 20 ms.
class SteadyPeer {
 public:
  explicit SteadyPeer(const testbed::DerpServer& relay)
      : client_(Loop(relay.port()), false, kPeerKey) {
    EXPECT_TRUE(client_.Start().has_value());
    auto p = client_.RegisterPeer(kOwnKey, "", wg_.port());
    EXPECT_TRUE(p.has_value());
    proxy_ = p ? *p : 0;
    sender_ = std::jthread([this](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested() && i < 5000; ++i) {
        const std::string text = fmt::format("n{}", i);
        (void)wg_.sock.WriteTo(
            std::vector<uint8_t>(text.begin(), text.end()),
            net::UDPAddr{net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(proxy_)});
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~SteadyPeer() {
    sender_.request_stop();
    sender_.join();
    client_.Stop();
  }

 private:
  DERPClient client_;
  FakeWG wg_;
  int proxy_ = 0;
  std::jthread sender_;
};

// Datagrams our WireGuard receives within `window`.
int ReceivedWithin(FakeWG& wg, std::chrono::milliseconds window) {
  int n = 0;
  const auto end = std::chrono::steady_clock::now() + window;
  std::array<uint8_t, 2048> buf;
  while (std::chrono::steady_clock::now() < end) {
    if (wg.sock.ReadFrom(buf, std::min(end, std::chrono::steady_clock::now() + 100ms))) ++n;
  }
  return n;
}

void Drain(FakeWG& wg) {
  std::array<uint8_t, 2048> buf;
  while (wg.sock.ReadFrom(buf, std::chrono::steady_clock::now() + 1ms)) {
  }
}

// Failback and a repair request dial the primary while the working connection to the backup keeps
// carrying traffic; a primary that silently drops packets costs nothing but the attempt.
TEST(FailoverClient, MovesDialTheNewNodeBeforeLeavingTheWorkingOne) {
  for (const std::string_view reason : {kReasonFailback, kReasonStart}) {
    SCOPED_TRACE(std::string(reason));
    log::Capture cap;
    StepClock clock;
    SilentNode primary;
    auto backup = StartRelay();
    ASSERT_TRUE(backup);
    auto fc = NewFailoverClient({Node(primary.port(), 0), Node(backup->port(), 5)}, kOwnKey, clock);
    ASSERT_TRUE(fc->Start().has_value());
    ASSERT_EQ(fc->ActiveIndex(), 1);
    FakeWG wg;
    const int port = *fc->RegisterPeer(kPeerKey, "", wg.port());
    ASSERT_TRUE(Eventually([&] { return HasClient(*backup); }));
    SteadyPeer peer(*backup);
    ASSERT_GT(ReceivedWithin(wg, 300ms), 0);
    primary.Silence();

    std::future<Status> repair;
    if (reason == kReasonFailback) {
      for (int i = 1; i <= 10; ++i) clock.Step(3s);
    } else {
      repair = std::async(std::launch::async, [&] { return fc->Start(); });
    }
    const std::string attempt = fmt::format(
        "[DERP-FAILOVER] 尝试连接 [1/2] {} (priority=0) reason={}", Loop(primary.port()), reason);
    ASSERT_TRUE(Eventually([&] { return cap.Contains(attempt); }));
    // The dial to the silent primary hangs; the backup connection carries on meanwhile.
    std::this_thread::sleep_for(200ms);
    Drain(wg);
    EXPECT_TRUE(fc->Active()->IsConnected());
    EXPECT_GE(ReceivedWithin(wg, 1s), 25) << "relayed traffic stopped during the move";
    EXPECT_EQ(fc->Peers().at(0).LocalPort, port);
    fc->Stop();  // ends the hanging dial
    if (repair.valid()) {
      EXPECT_FALSE(repair.get().has_value());
    }
  }
}

// A changed catalogue moves the same proxies to the new nodes: the old connection carries the
// traffic until the new node answers, and WireGuard's endpoint (the proxy port) stays the same.
TEST(FailoverClient, ReplaceNodesKeepsTrafficAndProxyPorts) {
  StepClock clock;
  auto b = StartRelay();
  auto c = StartRelay();
  ASSERT_TRUE(b && c);
  SilentNode silent;
  auto fc = NewFailoverClient({Node(b->port(), 1)}, kOwnKey, clock);
  ASSERT_TRUE(fc->Start().has_value());
  FakeWG wg;
  const int port = *fc->RegisterPeer(kPeerKey, "", wg.port());
  ASSERT_TRUE(Eventually([&] { return HasClient(*b); }));
  silent.Silence();
  FailoverClient::Replaced moved;
  {
    SteadyPeer peer(*b);
    ASSERT_GT(ReceivedWithin(wg, 300ms), 0);
    auto replacing = std::async(std::launch::async, [&] {
      return fc->ReplaceNodes({Node(silent.port(), 1), Node(c->port(), 2)});
    });
    std::this_thread::sleep_for(300ms);
    Drain(wg);
    EXPECT_GE(ReceivedWithin(wg, 1s), 25) << "relayed traffic stopped while the new nodes dialled";
    moved = replacing.get();
  }
  ASSERT_NE(moved.Client, nullptr);
  EXPECT_FALSE(moved.Err);
  EXPECT_EQ(moved.Client->ActiveAddr(), Loop(c->port()));
  EXPECT_EQ(*moved.Client->RegisterPeer(kPeerKey, "", wg.port()), port);
  EXPECT_EQ(moved.Client->Peers().at(0).LocalPort, port);
  ASSERT_TRUE(Eventually([&] { return HasClient(*c); }));
  Drain(wg);
  EXPECT_TRUE(DatagramArrives(*c, wg));
  moved.Client->Stop();
}

}  // namespace
}  // namespace vorna::derp
