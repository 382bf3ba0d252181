/*
 * Tests DERPClient end to end against three kinds of relay: the testbed relay, a scripted relay
 * that writes raw frames over TCP, and a TLS relay. FakeWG sockets on the loopback address stand
 * in for WireGuard. Most tests follow the same path: start a relay, start one or two clients,
 * register each as the other's peer, and wait until the relay logs both keys. They then push
 * datagrams through the proxy ports and check payloads, source ports, relay log lines, captured
 * client log lines and metrics counters. Tests that need a non-loopback address run in a network
 * namespace of their own and are skipped when none can be made.
 */
#include "pkg/derp/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "pkg/base/exec.h"
#include "pkg/base/log.h"
#include "pkg/base/own_netns.h"
#include "pkg/metrics/metrics.h"
#include "pkg/sdwan/stun_codec.h"
#include "testbed/derp/derp_server.h"

namespace vorna::derp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The three keys differ within their first 32 characters, so they give three distinct key ids; the
// characters after that play no part in which proxy a key gets.
const std::string kKeyA = "AAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaa1111111111A=";
const std::string kKeyB = "BBBBbbbbBBBBbbbbBBBBbbbbBBBBbbbb2222222222B=";
const std::string kKeyC = "CCCCccccCCCCccccCCCCccccCCCCcccc3333333333C=";

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Builds the "host:port" form the client takes as a relay address, always on the loopback address.
std::string Loop(uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

net::UDPAddr LoopAddr(int port) {
  return net::UDPAddr{net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port)};
}

// Polls every 5 ms until the deadline, then checks once more, so a condition that turns true right
// at the deadline still counts.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Stands in for WireGuard: a UDP socket on the loopback address.
struct FakeWG {
  // Port 0 lets the kernel pick a free port; port() then reports the one it picked, which tests
  // pass as WireGuard's listen port.
  net::UDPSocket sock = *net::UDPSocket::Listen("127.0.0.1:0");
  int port() const { return sock.LocalAddr().port; }
  void SendTo(int port, std::string_view data) {
    ASSERT_TRUE(sock.WriteTo(Bytes(data), LoopAddr(port)).has_value());
  }
  // The next datagram within the time-out, with its source port; nullopt on time-out.
  std::optional<std::pair<std::string, int>> Recv(std::chrono::milliseconds timeout = 3s) {
    // 65536 bytes holds any UDP datagram, so size checks never depend on this buffer.
    std::vector<uint8_t> buf(65536);
    auto p = sock.ReadFrom(buf, std::chrono::steady_clock::now() + timeout);
    if (!p) return std::nullopt;
    return std::make_pair(Str(std::span(buf.data(), p->n)), static_cast<int>(p->from.port));
  }
};

// `info` is the server info the relay announces; the client logs it at handshake, and tests look
// for it there.
std::unique_ptr<testbed::DerpServer> StartRelay(const std::string& info) {
  testbed::DerpServerOptions o;
  o.server_info = info;
  auto s = testbed::DerpServer::Start(o);
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return std::move(*s);
}

bool HasLine(const log::Capture& cap, std::string_view fragment) { return cap.Contains(fragment); }

// Needs no relay: registration works before Start, and the client stays disconnected throughout.
TEST(DERPClient, RegisterPeerGivesOneProxyPerKeyID) {
  DERPClient c("127.0.0.1:1", false, kKeyA);
  auto p1 = c.RegisterPeer(kKeyB, "", 0);
  ASSERT_TRUE(p1.has_value()) << p1.error().text();
  struct Case {
    std::string key;
    bool same;
  };
  const Case cases[] = {
      {kKeyB, true},
      {kKeyB.substr(0, 32) + "different-tail", true},  // only the key id counts
      {kKeyB.substr(0, 32), true},
      {kKeyC, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    // A STUN endpoint and a listen port are passed here to show that neither changes which port a
    // key id is given.
    auto p = c.RegisterPeer(k.key, "203.0.113.7:51820", 51820);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p == *p1, k.same);
  }
  // Two proxies exist: one for B's key id, shared by all three B variants, and one for C.
  EXPECT_EQ(c.peerCount(), 2);
  EXPECT_FALSE(c.IsConnected());
}

TEST(DERPClient, RestartReplacesAndStopIsFinal) {
  auto relay = StartRelay("lab-1");
  DERPClient c(Loop(relay->port()), false, kKeyA);
  ASSERT_TRUE(c.Start().has_value());
  // A second Start replaces the connection instead of keeping two.
  ASSERT_TRUE(c.Start().has_value());
  // The relay logs "gone" with the key id when the first connection closes, so the relay ends up
  // with exactly one connection.
  EXPECT_TRUE(relay->WaitForLine("gone key=" + kKeyA.substr(0, 32), 5s));
  EXPECT_TRUE(c.IsConnected());
  c.Stop();
  EXPECT_FALSE(c.IsConnected());
  // After Stop, RedialTCP, Start and RegisterPeer each return the same stopped error instead of
  // doing any work.
  auto r = c.RedialTCP(Loop(relay->port()), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "derp client: stopped");
  EXPECT_EQ(c.Start().error().text(), "derp client: stopped");
  EXPECT_EQ(c.RegisterPeer(kKeyB, "", 0).error().text(), "derp client: stopped");
  c.Stop();  // twice is harmless
}

TEST(DERPClient, DialErrors) {
  struct Case {
    std::string addr;
    std::string prefix;
  };
  // A port nobody listens on: take one and close it again.
  const uint16_t closed_port = [] {
    auto s = net::UDPSocket::Listen("127.0.0.1:0");
    return s->LocalAddr().port;
  }();
  // The first address has no port and fails while the address is parsed; the second fails at the
  // TCP dial itself.
  const Case cases[] = {
      {"127.0.0.1", "derp client dial failed: derp dial addr: "},
      {Loop(closed_port), "derp client dial failed: dial tcp4 127.0.0.1:"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.addr);
    DERPClient c(k.addr, false, kKeyA);
    auto st = c.Start();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), StartsWith(k.prefix));
    EXPECT_FALSE(c.IsConnected());
  }
  // A failed redial leaves the client as it was: on the working node, proxies intact.
  auto relay = StartRelay("lab-1");
  DERPClient c(Loop(relay->port()), false, kKeyA);
  ASSERT_TRUE(c.Start().has_value());
  const int port = *c.RegisterPeer(kKeyB, "", 0);
  // The redial target refuses the connection, so the client must stay on the first relay with its
  // proxy port unchanged.
  auto st = c.RedialTCP(Loop(closed_port), false);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("derp client redial failed: "));
  EXPECT_TRUE(c.IsConnected());
  EXPECT_EQ(c.ServerAddr(), Loop(relay->port()));
  EXPECT_EQ(*c.RegisterPeer(kKeyB, "", 0), port);
}

// Two members, each with a fake WireGuard, exchange datagrams through the lab relay; then both
// move to a second relay and keep their proxy ports.
TEST(DERPClient, RelaysDatagramsAndSurvivesRedial) {
  log::Capture cap;
  auto relay1 = StartRelay("lab-1");
  auto relay2 = StartRelay("lab-2");
  FakeWG wgA, wgB;
  DERPClient a(Loop(relay1->port()), false, kKeyA);
  DERPClient b(Loop(relay1->port()), false, kKeyB);
  ASSERT_TRUE(a.Start().has_value());
  ASSERT_TRUE(b.Start().has_value());
  EXPECT_TRUE(a.IsConnected());
  const int proxyAB = *a.RegisterPeer(kKeyB, "", wgA.port());
  const int proxyBA = *b.RegisterPeer(kKeyA, "", wgB.port());
  // Waits until the relay has logged both clients, so no datagram is sent before its destination
  // is known there.
  ASSERT_TRUE(relay1->WaitForLine("client key=" + kKeyB.substr(0, 32), 5s));
  ASSERT_TRUE(relay1->WaitForLine("client key=" + kKeyA.substr(0, 32), 5s));
  EXPECT_TRUE(Eventually([&] { return HasLine(cap, "[DERP-CLIENT] 握手成功, Server: lab-1"); }));

  wgA.SendTo(proxyAB, "hello from A");
  auto got = wgB.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "hello from A");
  EXPECT_EQ(got->second, proxyBA) << "B's WireGuard sees A behind its own proxy";
  wgB.SendTo(proxyBA, "hi back");
  got = wgA.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "hi back");
  EXPECT_EQ(got->second, proxyAB);
  // bytes=12 is the length of "hello from A", so this line shows the relay forwarded that exact
  // datagram from A's key id to B's.
  EXPECT_TRUE(relay1->WaitForLine(
      fmt::format("forward from={} to={} bytes=12", kKeyA.substr(0, 32), kKeyB.substr(0, 32)), 2s));

  // Counts the relay's "forward " lines; comparing the count before and after the move shows
  // whether the old relay still carried traffic.
  auto forwards = [](const testbed::DerpServer& r) {
    int n = 0;
    for (const auto& l : r.Received()) n += l.starts_with("forward ");
    return n;
  };
  const int relay1Forwards = forwards(*relay1);
  // After the move the relay connection is a new TCP connection, so its local endpoint must differ
  // from the old one.
  const auto oldLocal = a.LocalConnAddrForTest();
  ASSERT_TRUE(a.RedialTCP(Loop(relay2->port()), false).has_value());
  ASSERT_TRUE(b.RedialTCP(Loop(relay2->port()), false).has_value());
  EXPECT_EQ(a.ServerAddr(), Loop(relay2->port()));
  EXPECT_NE(a.LocalConnAddrForTest(), oldLocal);
  // Registering the same key again after the move returns the proxy port from before, which is
  // what keeps WireGuard's endpoint unchanged.
  EXPECT_EQ(*a.RegisterPeer(kKeyB, "", wgA.port()), proxyAB);
  EXPECT_TRUE(HasLine(cap, fmt::format("[DERP-CLIENT] TCP 已重连（保留 1 个本地 UDP 代理） addr={}",
                                       Loop(relay2->port()))));
  ASSERT_TRUE(relay2->WaitForLine("client key=" + kKeyA.substr(0, 32), 5s));
  ASSERT_TRUE(relay2->WaitForLine("client key=" + kKeyB.substr(0, 32), 5s));
  // The old connection's read loop must end once the new connection has replaced it.
  EXPECT_TRUE(Eventually([&] { return HasLine(cap, "[DERP-CLIENT] TCP 读循环结束 addr="); }));

  wgA.SendTo(proxyAB, "after redial");
  got = wgB.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "after redial");
  // "after redial" is also 12 bytes, so this forward line belongs to it and shows the datagram
  // went through the second relay.
  EXPECT_TRUE(relay2->WaitForLine("bytes=12", 2s));
  EXPECT_EQ(forwards(*relay1), relay1Forwards) << "nothing went the old way";
  a.Stop();
  b.Stop();
}

// WireGuard's datagrams at the highest MTU accepted pass whole; a longer one is cut by the read
// buffer and must be dropped and counted rather than reach the peer short.
TEST(DERPClient, DatagramsUpToTheMTUBoundPassWholeLongerOnesAreDropped) {
  auto relay = StartRelay("lab-1");
  FakeWG wgA, wgB;
  DERPClient a(Loop(relay->port()), false, kKeyA);
  DERPClient b(Loop(relay->port()), false, kKeyB);
  ASSERT_TRUE(a.Start().has_value());
  ASSERT_TRUE(b.Start().has_value());
  const int proxyAB = *a.RegisterPeer(kKeyB, "", wgA.port());
  (void)*b.RegisterPeer(kKeyA, "", wgB.port());
  ASSERT_TRUE(relay->WaitForLine("client key=" + kKeyB.substr(0, 32), 5s));
  ASSERT_TRUE(relay->WaitForLine("client key=" + kKeyA.substr(0, 32), 5s));

  // Each length, up to kMaxWGDatagram, must reach the peer whole.
  for (size_t len : {size_t{2049}, size_t{4000}, net::kMaxWGDatagram}) {
    std::string whole(len, 'w');
    wgA.SendTo(proxyAB, whole);
    auto got = wgB.Recv();
    ASSERT_TRUE(got.has_value()) << len;
    EXPECT_EQ(got->first.size(), len);
  }
  // The counter is process-wide, so the test reads it first and then expects exactly one more.
  const uint64_t cut = metrics::Value(metrics::Counter::kRelayTruncated);
  // One byte more than kRecvBufSize gets cut by the proxy's receive buffer, and the client must
  // drop it rather than forward the shorter copy.
  wgA.SendTo(proxyAB, std::string(net::kMaxWGDatagram + 1, 'x'));
  // The next datagram on the same path is the first to arrive: nothing short came before it.
  wgA.SendTo(proxyAB, "after");
  auto got = wgB.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "after");
  EXPECT_EQ(metrics::Value(metrics::Counter::kRelayTruncated), cut + 1);
  a.Stop();
  b.Stop();
}

TEST(DERPClient, KeepAlivesAndRevokeNotice) {
  log::Capture cap;
  auto relay = StartRelay("lab-1");
  DERPClient a(Loop(relay->port()), false, kKeyA);
  // A 30 ms interval makes the relay see a keepalive within the wait below instead of after 15 s.
  a.SetKeepAliveIntervalForTest(30ms);
  ASSERT_TRUE(a.Start().has_value());
  EXPECT_TRUE(relay->WaitForLine("keepalive key=" + kKeyA.substr(0, 32), 5s));
  // The revoke frame carries a text that the client only logs; the connection stays up.
  ASSERT_TRUE(relay->Revoke(kKeyA, "设备已被管理员注销").has_value());
  EXPECT_TRUE(
      Eventually([&] { return HasLine(cap, "[DERP-CLIENT] 收到注销信令: 设备已被管理员注销"); }));
  EXPECT_TRUE(a.IsConnected()) << "a revoke notice takes no other action";

  // Drop closes the relay's side, so the read loop sees EOF, logs it, ends, and leaves the client
  // disconnected.
  ASSERT_TRUE(relay->Drop(kKeyA).has_value());
  EXPECT_TRUE(Eventually([&] { return !a.IsConnected(); }));
  EXPECT_TRUE(Eventually([&] {
    return HasLine(cap, "[DERP-CLIENT] TCP 连接断开: EOF") &&
           HasLine(cap, fmt::format("[DERP-CLIENT] TCP 读循环结束 addr={}", Loop(relay->port())));
  }));
}

// Counts the entries in /proc/self/task, one per thread of this process.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The client's thread count does not depend on how many peers it relays for.
TEST(DERPClient, ThreadsStayFlatAsPeersAreAdded) {
  auto relay = StartRelay("lab-1");
  FakeWG wg;
  DERPClient c(Loop(relay->port()), false, kKeyA);
  ASSERT_TRUE(c.Start().has_value());
  ASSERT_TRUE(c.RegisterPeer(kKeyB, "", wg.port()).has_value());
  // Taken after the first peer is registered, so threads the client starts at Start or on its
  // first registration are already counted.
  const int before = ThreadCount();
  std::vector<int> ports;
  for (int i = 0; i < 50; ++i) {
    // "peer-NN-" is 8 characters and each "padding-" another 8, so the 32-character key id is
    // "peer-NN-padding-padding-padding-" and stays unique for each i from 00 to 49.
    auto p = c.RegisterPeer(fmt::format("peer-{:02}-padding-padding-padding-xxxxxxxxx=", i), "",
                            wg.port());
    ASSERT_TRUE(p.has_value()) << p.error().text();
    ports.push_back(*p);
  }
  EXPECT_LE(ThreadCount() - before, 1) << "50 peers added";
  // Every one of them still works: the last peer gets what WireGuard sends to its proxy.
  FakeWG wgLast;
  // This client's own key id is that of peer 49, so the relay hands it whatever c sends to peer
  // 49's proxy, which is ports.back().
  DERPClient last(Loop(relay->port()), false, "peer-49-padding-padding-padding-xxxxxxxxx=");
  ASSERT_TRUE(last.Start().has_value());
  (void)*last.RegisterPeer(kKeyA, "", wgLast.port());
  ASSERT_TRUE(relay->WaitForLine("client key=peer-49-", 5s));
  wg.SendTo(ports.back(), "via peer 49");
  auto got = wgLast.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "via peer 49");
  c.Stop();
  last.Stop();
}

// Datagrams that wait while a write is under way leave together, in one write of many frames.
TEST(DERPClient, QueuedDatagramsShareOneWrite) {
  auto relay = StartRelay("lab-1");
  FakeWG wgA, wgB;
  DERPClient a(Loop(relay->port()), false, kKeyA);
  DERPClient b(Loop(relay->port()), false, kKeyB);
  ASSERT_TRUE(a.Start().has_value());
  ASSERT_TRUE(b.Start().has_value());
  const int proxyAB = *a.RegisterPeer(kKeyB, "", wgA.port());
  (void)*b.RegisterPeer(kKeyA, "", wgB.port());
  ASSERT_TRUE(relay->WaitForLine("client key=" + kKeyB.substr(0, 32), 5s));
  ASSERT_TRUE(relay->WaitForLine("client key=" + kKeyA.substr(0, 32), 5s));

  // Bursts of datagrams, each burst one sendmmsg: they wait in the proxy socket together.
  constexpr int kBursts = 20, kPerBurst = 32;
  const std::string payload(1000, 'd');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(proxyAB));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<iovec, kPerBurst> iov;
  std::array<mmsghdr, kPerBurst> msgs{};
  // All 32 messages point at the same payload and the same destination, A's proxy for B.
  for (int i = 0; i < kPerBurst; ++i) {
    iov[i] = {const_cast<char*>(payload.data()), payload.size()};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // Resets the counters so that the frame and write counts come from this test's traffic only.
  metrics::ResetForTest();
  int received = 0;
  std::array<uint8_t, 2048> buf;
  for (int burst = 0; burst < kBursts; ++burst) {
    ASSERT_EQ(::sendmmsg(wgA.sock.fd(), msgs.data(), kPerBurst, 0), kPerBurst);
    // Drain B's side so that nothing else limits the path.
    while (received < (burst + 1) * kPerBurst) {
      auto p = wgB.sock.ReadFrom(buf, std::chrono::steady_clock::now() + 500ms);
      if (!p) break;
      EXPECT_EQ(p->n, payload.size());
      ++received;
    }
  }
  // At least 576 of the 640 must arrive, since a full send queue drops datagrams instead of
  // blocking.
  EXPECT_GE(received, kBursts * kPerBurst * 9 / 10) << "most datagrams arrive";
  // A write is counted once it has returned, which may be after its datagrams arrived.
  EXPECT_TRUE(Eventually([&] {
    return metrics::Value(metrics::Counter::kRelayFrames) >= static_cast<uint64_t>(received);
  })) << "every relayed datagram is a counted frame";
  const uint64_t writes = metrics::Value(metrics::Counter::kRelayWrites);
  const uint64_t frames = metrics::Value(metrics::Counter::kRelayFrames);
  ASSERT_GT(writes, 0u) << "relay writes are counted";
  // More than 1.5 frames per write on average shows that queued datagrams left together rather
  // than one write each.
  EXPECT_GT(static_cast<double>(frames) / static_cast<double>(writes), 1.5)
      << frames << " frames in " << writes << " writes";
  a.Stop();
  b.Stop();
}

// A relay that stops reading: the sender's write is cut off after 250 ms and the connection is
// closed, so the owner can move elsewhere.
TEST(DERPClient, StalledRelayClosesTheConnection) {
  auto relay = StartRelay("lab-1");
  FakeWG wgA;
  DERPClient a(Loop(relay->port()), false, kKeyA);
  ASSERT_TRUE(a.Start().has_value());
  const int proxy = *a.RegisterPeer(kKeyB, "", wgA.port());
  ASSERT_TRUE(relay->WaitForLine("client key=" + kKeyA.substr(0, 32), 5s));
  // From here on the relay stops reading A's connection, so A's writes fill the TCP buffers and
  // then block.
  ASSERT_TRUE(relay->Stall(kKeyA, true).has_value());
  const std::string big(1400, 'x');
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int sent = 0;
  // Sends 1400-byte datagrams until the client disconnects, 30 s pass or 2,000,000 have gone,
  // pausing 1 ms after every 64.
  while (a.IsConnected() && std::chrono::steady_clock::now() < deadline && sent < 2'000'000) {
    wgA.SendTo(proxy, big);
    if (++sent % 64 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(a.IsConnected()) << "after " << sent << " datagrams";
  // Datagrams keep being accepted (and dropped) without blocking WireGuard.
  wgA.SendTo(proxy, big);
  a.Stop();
}

// A scripted relay: accepts one connection, checks the client info, sends the given bytes.
class ScriptedRelay {
 public:
  // Listens on a free loopback port and reads the port back with getsockname, so the client can
  // dial it.
  ScriptedRelay() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof sin;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~ScriptedRelay() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

  // Accepts the client and returns its first frame's bytes.
  std::vector<uint8_t> Accept() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    conn_ = ::accept(fd_, nullptr, nullptr);
    std::vector<uint8_t> got(5 + 32);
    size_t off = 0;
    while (off < got.size()) {
      pollfd q{.fd = conn_, .events = POLLIN, .revents = 0};
      if (::poll(&q, 1, 5000) != 1) break;
      const ssize_t n = ::recv(conn_, got.data() + off, got.size() - off, 0);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    got.resize(off);
    return got;
  }
  void Send(std::span<const uint8_t> b) {
    ASSERT_EQ(::send(conn_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // The frame's payload is `a` followed by `b`, for example a key id and then a datagram.
  void SendFrame(FrameType t, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
    Send(*EncodeFrame(t, a, b));
  }

 private:
  int fd_ = -1, conn_ = -1;
  uint16_t port_ = 0;
};

TEST(DERPClient, ReadLoopHandlesEveryFrameKind) {
  log::Capture cap;
  ScriptedRelay relay;
  FakeWG wg;
  DERPClient c(Loop(relay.port()), false, "short-key");
  // Start runs on another thread while this one accepts the connection and reads the greeting.
  auto start = std::async(std::launch::async, [&] { return c.Start(); });
  const auto hello = relay.Accept();
  ASSERT_TRUE(start.get().has_value());
  // The greeting is the type byte, a 4-byte length of 32, then "short-key" (9 bytes) padded with
  // zeros to 32, making 37 bytes.
  std::vector<uint8_t> wantHello = {
      FrameClientInfo, 0, 0, 0, 32, 's', 'h', 'o', 'r', 't', '-', 'k', 'e', 'y'};
  wantHello.resize(37, 0);
  EXPECT_EQ(hello, wantHello) << "client info carries the zero-padded own key id";

  const int proxyB = *c.RegisterPeer(kKeyB, "", wg.port());
  const int proxyC = *c.RegisterPeer(kKeyC, "", 0);
  const KeyID idB = PeerKeyID(kKeyB), idC = PeerKeyID(kKeyC), idX = PeerKeyID("unknown-peer");

  relay.SendFrame(FrameServerInfo, Bytes("scripted relay"));
  // 31 bytes are one short of a key id, so no datagram can be taken from this frame.
  relay.SendFrame(FrameRecvPacket, std::span(idB).first(31));  // too short: ignored
  // A bare key id is a datagram of zero bytes, which must still reach WireGuard from proxyB.
  relay.SendFrame(FrameRecvPacket, idB);                       // empty datagram
  relay.SendFrame(FrameRecvPacket, idB, Bytes("for B"));
  // An unknown key id still reaches WireGuard; the test does not check which proxy it comes from.
  relay.SendFrame(FrameRecvPacket, idX, Bytes("for nobody"));  // via some proxy to WireGuard
  // C was registered with listen port 0 and has not heard from WireGuard, yet the datagram must
  // still reach wg from proxyC.
  relay.SendFrame(FrameRecvPacket, idC, Bytes("for C"));       // C has no address of its own
  relay.SendFrame(FrameKeepAlive, Bytes("PING"));              // ignored at the client
  relay.SendFrame(99, Bytes("future"));                        // unknown: ignored
  relay.SendFrame(FrameSignalRevoke, Bytes("bye"));
  // A relay's text cannot forge a line of its own in the log.
  relay.SendFrame(FrameSignalRevoke, Bytes("x\n2026/12/16 10:00:00 [INFO] 已连接"));

  // Datagrams arrive in the order their frames were sent: the empty one, then "for B", "for
  // nobody" and "for C".
  auto got = wg.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "");
  EXPECT_EQ(got->second, proxyB);
  got = wg.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "for B");
  got = wg.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "for nobody");
  got = wg.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "for C");
  EXPECT_EQ(got->second, proxyC);
  EXPECT_TRUE(Eventually([&] { return HasLine(cap, "[DERP-CLIENT] 收到注销信令: bye"); }));
  EXPECT_TRUE(HasLine(cap, "[DERP-CLIENT] 握手成功, Server: scripted relay"));
  EXPECT_TRUE(Eventually([&] {
    return HasLine(cap, "[DERP-CLIENT] 收到注销信令: x\\n2026/12/16 10:00:00 [INFO] 已连接");
  }));
  for (const std::string& line : cap.Lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  // After the four datagrams above, 100 ms of silence shows that none of the other frames reached
  // WireGuard.
  EXPECT_FALSE(wg.Recv(100ms).has_value()) << "nothing else reached WireGuard";

  // An oversized frame ends the read loop and leaves the client disconnected.
  relay.Send(std::vector<uint8_t>{FrameRecvPacket, 0, 1, 0, 1});
  EXPECT_TRUE(Eventually([&] { return !c.IsConnected(); }));
  EXPECT_TRUE(Eventually([&] {
    return HasLine(cap,
                   "[DERP-CLIENT] TCP 连接断开: derp: frame payload exceeds maximum allowed size "
                   "(64KB)");
  }));
  c.Stop();
}

TEST(DERPClient, AnotherLocalProcessCannotTakeOverAProxy) {
  ScriptedRelay relay;
  FakeWG wg, intruder;
  DERPClient c(Loop(relay.port()), false, "short-key");
  auto start = std::async(std::launch::async, [&] { return c.Start(); });
  (void)relay.Accept();
  ASSERT_TRUE(start.get().has_value());
  // Passing wg's port pins WireGuard's address for this proxy, so datagrams from any other local
  // port are not taken as its source.
  const int proxyB = *c.RegisterPeer(kKeyB, "", wg.port());

  // One datagram from another local process must not become the peer's return path.
  intruder.SendTo(proxyB, "not wireguard");
  // Gives the client time to see the intruder's datagram before the relay's frame arrives, so the
  // check below would catch a takeover.
  std::this_thread::sleep_for(100ms);
  relay.SendFrame(FrameRecvPacket, PeerKeyID(kKeyB), Bytes("for B"));
  auto got = wg.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "for B");
  // The frame for B reaches wg and nothing reaches the intruder, so the intruder's datagram did
  // not change the return path.
  EXPECT_FALSE(intruder.Recv(200ms).has_value());
  c.Stop();
}

// Writes a test CA and a server certificate for "localhost" into `dir` with the openssl program.
bool MakeTestCA(const std::string& dir) {
  const std::string script = fmt::format(
      "set -e; cd '{0}'; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=vorna-test-ca 2>/dev/null; "
      "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost "
      "2>/dev/null; "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf; "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
      "-days 2 -extfile ext.cnf 2>/dev/null; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
      "-subj /CN=other-ca 2>/dev/null",
      dir);
  auto r = RealExec().Run({"/bin/sh", "-c", script});
  return r.exit_code == 0;
}

TEST(DERPClient, TLSRelayIsVerified) {
  char tmpl[] = "/tmp/derp-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_TRUE(MakeTestCA(dir));
  testbed::DerpServerOptions o;
  // An empty plain listen address leaves only the TLS listener, so the client must speak TLS.
  o.listen = "";
  o.tls_listen = "127.0.0.1:0";
  o.tls_cert_file = dir + "/srv.pem";
  o.tls_key_file = dir + "/srv.key";
  o.server_info = "lab-tls";
  auto relay = testbed::DerpServer::Start(o);
  ASSERT_TRUE(relay.has_value()) << relay.error().text();
  // The client dials "localhost", the name in the server certificate.
  const std::string addr = fmt::format("localhost:{}", (*relay)->tls_port());

  struct Case {
    std::string trusted;
    bool ok;
  };
  // Trusting the signing CA must succeed; trusting the unrelated CA must fail certificate
  // verification.
  const Case cases[] = {{"ca.pem", true}, {"other.pem", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.trusted);
    log::Capture cap;
    ::setenv("SSL_CERT_FILE", (dir + "/" + k.trusted).c_str(), 1);
    DERPClient c(addr, true, kKeyA);
    auto st = c.Start();
    ::unsetenv("SSL_CERT_FILE");
    if (!k.ok) {
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().text(), StartsWith("derp client dial failed: tls: "));
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(c.TLSEnabled());
    // The relay logs tls=1 for a client that connected over TLS.
    EXPECT_TRUE((*relay)->WaitForLine("tls=1", 5s));
    EXPECT_TRUE(
        Eventually([&] { return HasLine(cap, "[DERP-CLIENT] 握手成功, Server: lab-tls"); }));
    c.Stop();
  }
  (*relay)->Stop();
  std::filesystem::remove_all(dir);
}

// The proxy socket learns its public mapping from the configured STUN server only. A STUN server
// must sit on a non-loopback address (loopback sources are WireGuard), so this runs in a network
// namespace of its own with 198.18.0.1 on its loopback interface.
TEST(DERPClient, StunRefreshOnProxySocket) {
  const std::string skipped =
      RunInOwnNetns({{"ip", "addr", "add", "198.18.0.1/32", "dev", "lo"}}, [&] {
        log::Capture cap;
        auto stun = net::UDPSocket::Listen("198.18.0.1:3478");
        auto other = net::UDPSocket::Listen("198.18.0.1:3479");
        ASSERT_TRUE(stun.has_value() && other.has_value());
        std::mutex m;
        std::vector<std::string> calls;
        // Registers the callback that receives each new public mapping; this client never
        // connects, since only the proxy socket and the STUN server are involved.
        DERPClient c("127.0.0.1:1", false, kKeyA, "198.18.0.1:3478", [&](const std::string& v) {
          std::lock_guard lk(m);
          calls.push_back(v);
        });
        const int proxy = *c.RegisterPeer(kKeyB, "", 0);
        const net::UDPAddr to{net::IP::V4(198, 18, 0, 1), static_cast<uint16_t>(proxy)};
        // Builds a binding success response whose XOR-mapped address carries `port`; family 1 is
        // IPv4.
        auto response = [](uint16_t port) {
          sdwan::stun::Message msg{.type = sdwan::stun::kBindingSuccess,
                                   .tx = sdwan::stun::NewTxID()};
          msg.attrs.push_back(
              {sdwan::stun::attrXorMappedAddress,
               sdwan::stun::EncodeXorAddress({1, port, net::IP::V4(203, 0, 113, 9)}, msg.tx)});
          return sdwan::stun::Encode(msg);
        };
        // Not from the STUN server's port, too short, not STUN: all dropped.
        ASSERT_TRUE(other->WriteTo(response(40000), to).has_value());
        ASSERT_TRUE(stun->WriteTo(std::vector<uint8_t>(19, 1), to).has_value());
        ASSERT_TRUE(stun->WriteTo(std::vector<uint8_t>(40, 0xff), to).has_value());
        // From the server: accepted, twice the same value runs the callback once.
        ASSERT_TRUE(stun->WriteTo(response(40001), to).has_value());
        ASSERT_TRUE(stun->WriteTo(response(40001), to).has_value());
        ASSERT_TRUE(stun->WriteTo(response(40002), to).has_value());
        EXPECT_TRUE(Eventually([&] {
          std::lock_guard lk(m);
          return calls.size() == 2;
        }));
        // Stop waits for the client's tasks, so no callback can still be running when `calls` is
        // read.
        c.Stop();
        // Each callback runs as its own task, so their order is not fixed; sorting makes the
        // comparison independent of it.
        std::sort(calls.begin(), calls.end());  // each callback runs as its own task
        EXPECT_EQ(calls, (std::vector<std::string>{"203.0.113.9:40001", "203.0.113.9:40002"}));
        EXPECT_EQ(c.PunchMappedEndpoint(), "203.0.113.9:40002");
        int refreshed = 0;
        for (const auto& l : cap.Lines()) {
          if (l.find("[DERP-CLIENT] 打洞 socket STUN 映射已刷新: 203.0.113.9:4000") !=
              std::string::npos) {
            ++refreshed;
          }
          EXPECT_THAT(l, ::testing::Not(HasSubstr("40000")));
        }
        // Every accepted response logs a refresh, the repeated one included, so there are three
        // such lines; no line may mention 40000.
        EXPECT_EQ(refreshed, 3);
      });
  // RunInOwnNetns returns a non-empty reason when it could not run the body, and the test is
  // skipped with that reason.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A relay node that vanishes without a reset (its address is gone, nothing answers, nothing is
// refused) is noticed well within 20 s, whether the connection is idle or carrying datagrams.
// Runs in a network namespace of its own, where the node's address can be taken away.
TEST(DERPClient, SilentlyVanishedRelayIsNoticed) {
  const std::string skipped =
      RunInOwnNetns({{"ip", "addr", "add", "198.18.1.1/32", "dev", "lo"}}, [&] {
        log::Capture cap;
        testbed::DerpServerOptions o;
        o.listen = "198.18.1.1:0";
        o.control_listen = "";
        auto relay = testbed::DerpServer::Start(o);
        ASSERT_TRUE(relay.has_value()) << relay.error().text();
        const std::string at = fmt::format("198.18.1.1:{}", (*relay)->port());
        FakeWG wgIdle, wgBusy;
        // `idle` only holds its connection; `busy` gets a datagram every 200 ms for A, so it
        // always has frames waiting for an acknowledgement.
        DERPClient idle(at, false, kKeyA);
        DERPClient busy(at, false, kKeyB);
        ASSERT_TRUE(idle.Start().has_value());
        ASSERT_TRUE(busy.Start().has_value());
        const int proxy = *busy.RegisterPeer(kKeyA, "", wgBusy.port());
        ASSERT_TRUE((*relay)->WaitForLine("client key=" + kKeyA.substr(0, 32), 5s));
        ASSERT_TRUE((*relay)->WaitForLine("client key=" + kKeyB.substr(0, 32), 5s));

        // Removing the relay's address means later segments get neither an answer nor a reset,
        // just as if the node had vanished.
        ASSERT_EQ(RealExec().Run({"ip", "addr", "del", "198.18.1.1/32", "dev", "lo"}).exit_code, 0);
        const auto gone = std::chrono::steady_clock::now();
        // Runs until both clients have noticed, or 20 s at most; with kDeadPeerTimeout at 8 s,
        // both should notice well before then.
        while ((idle.IsConnected() || busy.IsConnected()) &&
               std::chrono::steady_clock::now() - gone < 20s) {
          wgBusy.SendTo(proxy, "still there?");
          std::this_thread::sleep_for(200ms);
        }
        EXPECT_FALSE(idle.IsConnected()) << "an idle connection to a vanished node looks alive";
        EXPECT_FALSE(busy.IsConnected()) << "a busy connection to a vanished node looks alive";
        EXPECT_TRUE(HasLine(cap, "[DERP-CLIENT] TCP 连接断开: "));
        idle.Stop();
        busy.Stop();
        (*relay)->Stop();
      });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace vorna::derp
