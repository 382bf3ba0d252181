/*
 * Exercises the UDP relay client at three levels: relay choice and grant handling as plain
 * functions, the client against a FakeRelay loopback socket, and two members through the lab
 * RelayServer. ManualClock owns the client's time, so the AUTH loop and the uplink supervisor wait
 * until the test calls Advance. WaitSleeps lets a test wait until a loop has actually begun its
 * sleep before advancing, so an advance is never spent before the deadline exists. Socket reads
 * use real deadlines (Soon), and Eventually polls state that offers no notification, such as the
 * relay's member list or captured logs.
 */
#include "pkg/derpudp/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/exec.h"
#include "pkg/base/log.h"
#include "pkg/base/own_netns.h"
#include "pkg/metrics/metrics.h"
#include "testbed/derpudp/relay_server.h"

namespace vorna::derpudp {
namespace {

using namespace std::chrono_literals;

// Both are 32 hex digits, so Tok parses either into a 16-byte Token. The lab relay is started with
// kTokenHex only, so kOtherTokenHex is a token it refuses.
const std::string kTokenHex = "00112233445566778899aabbccddeeff";
const std::string kOtherTokenHex = "ffeeddccbbaa99887766554433221100";
// 44-character keys; the dial test expects the key id on the wire to be the first 32 characters of
// the own key.
const std::string kPubA = std::string(43, 'A') + "=";
const std::string kPubB = std::string(43, 'B') + "=";
const std::string kPubC = std::string(43, 'C') + "=";

// Dereferences without a check, so it is only for hex that parses; invalid tokens are tested
// through DialGrant instead.
Token Tok(const std::string& hex) { return *ParseTokenHex(hex); }

// The deadline is on the real steady clock, not on ManualClock, because sockets time out in real
// time.
net::Deadline Soon(std::chrono::milliseconds d = 3000ms) {
  return std::chrono::steady_clock::now() + d;
}

// Polls `pred` for up to 5 s of real time.
bool Eventually(const std::function<bool()>& pred) {
  // 500 polls of 10 ms bound the wait to about 5 s. The final call after the loop still counts a
  // predicate that became true during the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A clock whose sleepers wait until the test moves time past their deadline, so that periodic
// loops neither spin nor wait for real. Every sleep is recorded in the order it began.
class ManualClock : public Clock {
 public:
  SysTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Returns what cv_.wait returns with a stop_token: true once the deadline is reached, false when
  // a stop is requested first, which is how Close can end a sleep that time never finishes.
  bool SleepFor(Duration d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    // The deadline is fixed from now_ when the sleep begins, so advances add up. A 5 s sleep begun
    // at T ends after Advance(4900ms) and then Advance(100ms), as the AUTH test does.
    const SysTime until = now_ + d;
    history_.push_back(d);
    // Wakes WaitSleeps callers, which look at history_ on every notification.
    cv_.notify_all();
    return cv_.wait(lock, stop, [&] { return now_ >= until; });
  }
  // Every sleeper wakes and rechecks its own deadline, so one Advance can end several sleeps at
  // once, for example both members' AUTH sleeps.
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits (at most 5 s of real time) until `pred` holds for the recorded sleeps.
  std::vector<Duration> WaitSleeps(const std::function<bool(const std::vector<Duration>&)>& pred) {
    // Gives up after 5 s of real time and returns the history anyway, so callers must check the
    // result or accept that the sleep may not have started.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return pred(history_); });
    return history_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  SysTime now_ = SysTime(std::chrono::hours(24 * 365 * 50));
  std::vector<Duration> history_;
};

// AUTH sleeps are told apart from back-off sleeps only by being exactly authEvery long.
size_t CountOf(const std::vector<Duration>& v, Duration d) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), d));
}

// A stand-in relay: a loopback socket that shows exactly what the client sends.
struct FakeRelay {
  net::UDPSocket sock = *net::UDPSocket::Listen("127.0.0.1:0");
  std::string Addr() const { return sock.LocalAddr().String(); }
  // The next datagram within `wait`, decoded; nullopt on time-out.
  struct Got {
    uint8_t type;
    std::string key_id;
    std::vector<uint8_t> payload;
    net::UDPAddr from;
  };
  // An undecodable datagram still returns a Got with type 0 and its source. Callers thus see that
  // something arrived, and HeardFrom can match the sender. The payload is copied because buf is
  // local.
  std::optional<Got> Next(std::chrono::milliseconds wait = 3000ms) {
    std::array<uint8_t, 2048> buf;
    auto p = sock.ReadFrom(buf, Soon(wait));
    if (!p) return std::nullopt;
    auto d = Decode(std::span<const uint8_t>(buf.data(), p->n));
    // Type 0 marks a datagram Decode refused.
    if (!d) return Got{0, "", {}, p->from};
    return Got{d->type, d->key_id, {d->payload.begin(), d->payload.end()}, p->from};
  }
};

// Opens the uplink on loopback without asking the host's routing table.
Env LoopbackEnv(Clock* clock) {
  return Env{.clock = clock, .open_uplink = [](const net::UDPAddr&) {
               return net::UDPSocket::Listen("127.0.0.1:0");
             }};
}

std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// ----- relay choice and grants -----

TEST(DerpUDPPick, RelayFromCatalogueOrSTUN) {
  using N = signal::DerpNode;
  using S = signal::StunServer;
  struct Case {
    const char* name;
    std::vector<N> nodes;
    std::vector<S> stun;
    std::optional<std::string> want;  // relayAddress, or none
  };
  // Each case isolates one rule. An empty host or a port of 0 makes a UDP node incomplete, so
  // "second.lab" is the first usable one. A STUN host of blanks is skipped. A STUN port of 0
  // leaves nothing usable. An IPv6 host gets brackets.
  const Case cases[] = {
      {"UDP node first",
       {{"r", "relay.lab", 34780, false, 0, "udp"}},
       {{"stun.lab", 3478}},
       "relay.lab:34780"},
      {"transport trimmed, any case",
       {{"r", "relay.lab", 1, false, 0, " UDP "}},
       {},
       "relay.lab:1"},
      {"TCP nodes and incomplete UDP nodes are passed over",
       {{"r", "tcp.lab", 443, true, 0, ""},
        {"r", "", 34780, false, 0, "udp"},
        {"r", "zero.lab", 0, false, 0, "udp"},
        {"r", "second.lab", 9, false, 0, "udp"}},
       {},
       "second.lab:9"},
      {"no UDP node: the STUN server at 3478",
       {{"r", "tcp.lab", 8443, false, 0, "tcp"}},
       {{"  ", 3478}, {"10.201.0.1", 3478}},
       "10.201.0.1:3478"},
      {"IPv6 host in brackets", {{"r", "fd00::1", 34780, false, 0, "udp"}}, {}, "[fd00::1]:34780"},
      {"nothing usable", {{"r", "tcp.lab", 443, true, 0, "tcp"}}, {{"stun.lab", 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = pickRelay(c.nodes, c.stun);
    // Presence is asserted first, so *c.want is only read when both sides have a value.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(relayAddress(*r), *c.want) << c.name;
    }
  }
}

TEST(DerpUDPDial, RefusesWhatCannotWork) {
  ManualClock clock;
  // The base grant is valid: its relay comes from the STUN server and it has a token. Each case
  // breaks exactly one thing and expects the same grant error, including a blank own key.
  signal::Grant g;
  g.stun_servers = {{"127.0.0.1", 3478}};
  g.derp_udp_token = kTokenHex;
  struct Case {
    const char* name;
    std::function<void(signal::Grant&)> edit;
    std::string pub;
  };
  const Case cases[] = {
      {"no token", [](signal::Grant& x) { x.derp_udp_token = ""; }, kPubA},
      {"30 hex digits", [](signal::Grant& x) { x.derp_udp_token = kTokenHex.substr(2); }, kPubA},
      {"no relay", [](signal::Grant& x) { x.stun_servers.clear(); }, kPubA},
      {"blank own key", [](signal::Grant&) {}, "  "},
  };
  for (const auto& c : cases) {
    signal::Grant x = g;
    c.edit(x);
    auto r = DialGrant(c.pub, x, LoopbackEnv(&clock));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "derpudp: grant 缺 UDP 节点/STUN 口或令牌") << c.name;
  }

  // Dial itself checks the token length, with its own error, before using any address.
  auto shortTok = Client::Dial("127.0.0.1:9", kPubA, std::vector<uint8_t>(15, 1));
  ASSERT_FALSE(shortTok);
  EXPECT_EQ(shortTok.error().text(), "derpudp: 令牌长度");
  // Refused in turn: an address without a port, an IPv6 relay (only IPv4 is accepted), and a port
  // that is not a number.
  for (const char* addr : {"127.0.0.1", "[::1]:34780", "127.0.0.1:port"}) {
    auto bad = Client::Dial(addr, kPubA, Tok(kTokenHex), LoopbackEnv(&clock));
    EXPECT_FALSE(bad) << addr;
  }
  // The free function rejects a null client without touching it.
  EXPECT_EQ(RegisterPeer(nullptr, kPubB, 51820).error().text(), "derpudp: 未拨号");
}

TEST(DerpUDPDial, GrantWithoutUDPNodeDialsTheSTUNAddress) {
  ManualClock clock;
  FakeRelay relay;
  signal::Grant g;
  // A TCP node is passed over, so the STUN entry, which carries the FakeRelay's port, becomes the
  // relay.
  g.derp_nodes = {{"r", "127.0.0.1", 8443, false, 0, "tcp"}};
  g.stun_servers = {{"127.0.0.1", relay.sock.LocalAddr().port}};
  // Blanks around the token are accepted, so the grant's token is trimmed before it is parsed.
  g.derp_udp_token = " " + kTokenHex + " ";
  auto c = DialGrant(kPubA, g, LoopbackEnv(&clock));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->RelayAddr(), relay.Addr());
  // The first datagram at the relay is the AUTH sent when the uplink opens. Its payload is the raw
  // 16 token bytes.
  auto auth = relay.Next();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->type, TypeAUTH);
  EXPECT_EQ(auth->key_id, kPubA.substr(0, 32));
  const Token want = Tok(kTokenHex);
  EXPECT_EQ(auth->payload, std::vector<uint8_t>(want.begin(), want.end()));
}

TEST(DerpUDPDial, SameGrantKeepsTheClientAChangedTokenReplacesIt) {
  ManualClock clock;
  FakeRelay relay;
  signal::Grant g;
  g.derp_nodes = {{"r", "127.0.0.1", relay.sock.LocalAddr().port, false, 0, "udp"}};
  g.derp_udp_token = kTokenHex;
  Env env = LoopbackEnv(&clock);
  log::Capture logs;

  std::shared_ptr<Client> slot;
  // An empty slot is always dialled.
  EXPECT_EQ(startDerpUDPLocked(slot, kPubA, g, env), SyncResult::kDialled);
  ASSERT_TRUE(slot);
  auto first = slot;
  EXPECT_TRUE(logs.Contains("[INFO] 沃纳 UDP 中继已拨号"));
  EXPECT_TRUE(logs.Contains("[DERP-UDP] 本机代理已拨 " + relay.Addr()));
  // A registration on the first client, used later to show that replacing the client closes its
  // proxies.
  auto oldPort = slot->RegisterPeer(kPubB, 51820);
  ASSERT_TRUE(oldPort);

  EXPECT_EQ(startDerpUDPLocked(slot, kPubA, g, env), SyncResult::kKept);
  EXPECT_EQ(slot, first);
  // SameAsGrant also compares the own key id, so another own key does not match.
  EXPECT_FALSE(slot->SameAsGrant(kPubB, g));

  // A grant that yields no client leaves the running one alone.
  signal::Grant broken = g;
  // "zz" is not a token, so the grant yields no client, and the slot keeps the running one.
  broken.derp_udp_token = "zz";
  EXPECT_EQ(startDerpUDPLocked(slot, kPubA, broken, env), SyncResult::kUnavailable);
  EXPECT_EQ(slot, first);

  signal::Grant changed = g;
  changed.derp_udp_token = kOtherTokenHex;
  EXPECT_EQ(startDerpUDPLocked(slot, kPubA, changed, env), SyncResult::kDialled);
  ASSERT_NE(slot, first);
  // The old client is closed with its proxies: its port is free and it takes no registrations.
  EXPECT_FALSE(first->RegisterPeer(kPubB, 51820));
  // Binding the old proxy port again succeeds only because the old client closed that socket.
  EXPECT_TRUE(net::UDPSocket::Listen("127.0.0.1:" + std::to_string(*oldPort)));
  // The new client knows nothing of the old registrations.
  auto again = slot->RegisterPeer(kPubB, 51820);
  ASSERT_TRUE(again);
}

// ----- the client against a stand-in relay -----

TEST(DerpUDPClient, AuthEveryFiveSecondsOnTheClock) {
  ManualClock clock;
  FakeRelay relay;
  auto c = Client::Dial(relay.Addr(), kPubA, Tok(kTokenHex), LoopbackEnv(&clock));
  ASSERT_TRUE(c) << c.error().text();
  auto first = relay.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, TypeAUTH);

  // Waits for the AUTH loop's first 5 s sleep. An advance made before the sleep began would not
  // count, because the deadline is taken from now_ when the sleep starts.
  clock.WaitSleeps([](const auto& h) { return CountOf(h, authEvery) >= 1; });
  // 100 ms short of the deadline; 200 ms of real time with nothing at the relay shows no early
  // AUTH.
  clock.Advance(4900ms);
  EXPECT_FALSE(relay.Next(200ms)) << "an AUTH before 5 s";
  clock.Advance(100ms);
  auto second = relay.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, TypeAUTH);
  EXPECT_EQ(second->key_id, kPubA.substr(0, 32));

  // The second sleep starts only after the second AUTH, so the test waits for it before advancing
  // again.
  clock.WaitSleeps([](const auto& h) { return CountOf(h, authEvery) >= 2; });
  clock.Advance(5s);
  auto third = relay.Next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->type, TypeAUTH);
}

TEST(DerpUDPClient, RegisterTwiceSamePortOneAuthAndLateListenPort) {
  ManualClock clock;
  FakeRelay relay;
  auto c = Client::Dial(relay.Addr(), kPubA, Tok(kTokenHex), LoopbackEnv(&clock));
  ASSERT_TRUE(c);
  ASSERT_TRUE(relay.Next());  // the dial's AUTH

  // Registered before WireGuard's port is known: datagrams for it have nowhere to go yet.
  auto p1 = (*c)->RegisterPeer(kPubB, 0);
  ASSERT_TRUE(p1) << p1.error().text();
  auto auth = relay.Next();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->type, TypeAUTH);

  auto wg = *net::UDPSocket::Listen("127.0.0.1:0");
  // The same key with a real port returns the same proxy and only moves its WireGuard address; no
  // AUTH follows.
  auto p2 = (*c)->RegisterPeer(kPubB, wg.LocalAddr().port);
  ASSERT_TRUE(p2);
  EXPECT_EQ(*p1, *p2);
  EXPECT_FALSE(relay.Next(200ms)) << "a second registration sent an AUTH";

  // The relay's DATA now reaches WireGuard, from the proxy's port.
  auto up = (*c)->UplinkAddr();
  ASSERT_TRUE(up);
  // The relay sends to the uplink's port on loopback, where LoopbackEnv bound it.
  auto toUplink = net::UDPAddr{net::IP::V4(127, 0, 0, 1), up->port};
  ASSERT_TRUE(
      relay.sock.WriteTo(EncodeDATA(KeyID(kPubB), std::vector<uint8_t>{'h', 'i'}), toUplink));
  std::array<uint8_t, 64> buf;
  auto got = wg.ReadFrom(buf, Soon());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->n), "hi");
  // WireGuard sees the peer at the proxy's port, which is the endpoint it was told to use.
  EXPECT_EQ(got->from.port, *p1);

  // WireGuard's answer goes to the relay as DATA naming the peer.
  ASSERT_TRUE(wg.WriteTo(std::vector<uint8_t>{'o', 'k'}, got->from));
  auto data = relay.Next();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->type, TypeDATA);
  EXPECT_EQ(data->key_id, KeyID(kPubB));
  EXPECT_EQ(Text(data->payload), "ok");

  // Only the relay speaks for peers; undecodable, AUTH and empty DATA are ignored too.
  auto stranger = *net::UDPSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(stranger.WriteTo(EncodeDATA(KeyID(kPubB), std::vector<uint8_t>{'x'}), toUplink));
  ASSERT_TRUE(relay.sock.WriteTo(std::vector<uint8_t>{'j', 'u', 'n', 'k'}, toUplink));
  ASSERT_TRUE(relay.sock.WriteTo(EncodeDATA(KeyID(kPubB), {}), toUplink));
  ASSERT_TRUE(relay.sock.WriteTo(EncodeAUTH(KeyID(kPubB), Tok(kTokenHex)), toUplink));
  ASSERT_TRUE(relay.sock.WriteTo(EncodeDATA("", std::vector<uint8_t>{'e'}), toUplink));
  // 'z' is the only valid DATA from the relay. wg reading it first shows none of the five
  // datagrams sent before it were forwarded.
  ASSERT_TRUE(relay.sock.WriteTo(EncodeDATA(KeyID(kPubB), std::vector<uint8_t>{'z'}), toUplink));
  got = wg.ReadFrom(buf, Soon());
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->n), "z");
}

TEST(DerpUDPClient, UnreachableUplinkIsRedialledWithBackoff) {
  ManualClock clock;
  FakeRelay relay;
  log::Capture logs;
  std::mutex mu;
  int calls = 0;
  Env env{.clock = &clock, .open_uplink = [&](const net::UDPAddr&) -> Result<net::UDPSocket> {
            std::lock_guard lock(mu);
            // The first seven opens fail, starting with the one made during Dial, which the log
            // reports as call 1. The eighth succeeds.
            if (++calls <= 7) return Failf("no uplink {}", calls);
            return net::UDPSocket::Listen("127.0.0.1:0");
          }};
  auto c = Client::Dial(relay.Addr(), kPubA, Tok(kTokenHex), env);
  ASSERT_TRUE(c) << "a relay that cannot be reached yet is no dial error";
  EXPECT_TRUE(logs.Contains("[DERP-UDP] 首拨失败，将后台重试: no uplink 1"));
  EXPECT_FALSE((*c)->UplinkAddr());

  // Registration works without an uplink; its AUTH is dropped quietly.
  EXPECT_TRUE((*c)->RegisterPeer(kPubB, 51820));

  // The back-off doubles from kRedialFirst and stops at kRedialMax: 32 s doubled would be 64 s,
  // capped to 60 s.
  const std::vector<Duration> want = {2s, 4s, 8s, 16s, 32s, 60s};
  // Drops AUTH sleeps. Within the ±20% window no back-off can be 5 s long: the 4 s step reaches at
  // most 4.8 s and the 8 s step at least 6.4 s.
  auto backoffs = [](const std::vector<Duration>& h) {
    std::vector<Duration> out;
    for (auto d : h) {
      if (d != authEvery) out.push_back(d);
    }
    return out;
  };
  for (size_t i = 0; i < want.size(); ++i) {
    // Waits for the i-th back-off to be recorded before checking it, since the supervisor runs on
    // its own thread.
    auto h = clock.WaitSleeps([&](const auto& x) { return backoffs(x).size() > i; });
    auto b = backoffs(h);
    ASSERT_GT(b.size(), i);
    EXPECT_GE(b[i], want[i] * 8 / 10) << i;
    EXPECT_LE(b[i], want[i] * 12 / 10) << i;
    // Advancing by exactly the recorded back-off ends that sleep and lets the next open attempt
    // run.
    clock.Advance(b[i]);
  }
  auto auth = relay.Next();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->type, TypeAUTH);
  EXPECT_TRUE(Eventually([&] { return logs.Contains("[DERP-UDP] 本机代理已拨 " + relay.Addr()); }));
  EXPECT_TRUE((*c)->UplinkAddr());
  (*c)->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 8);
}

// On Linux /proc/self/task holds one entry per thread of the process.
size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// One client relays for many peers with the threads it had with none, and its batches keep
// every datagram with its own peer, in order, in both directions.
TEST(DerpUDPClient, ManyPeersOneLoopNoThreadPerPeer) {
  ManualClock clock;
  FakeRelay relay;
  (void)relay.sock.SetReadBuffer(1 << 20);
  auto c = Client::Dial(relay.Addr(), kPubA, Tok(kTokenHex), LoopbackEnv(&clock));
  ASSERT_TRUE(c);
  auto wg = *net::UDPSocket::Listen("127.0.0.1:0");
  (void)wg.SetReadBuffer(1 << 20);

  constexpr int kPeers = 50;
  constexpr int kRounds = 2;
  std::vector<std::string> keys;
  std::map<int, int> peerAtPort;
  std::vector<int> ports;
  // Counted after Dial, so the client's own three threads are already included.
  const size_t before = ThreadsOfThisProcess();
  for (int i = 0; i < kPeers; ++i) {
    // The two-digit prefix keeps the keys distinct within their first 32 characters, the key id,
    // for example "07PPP…" versus "08PPP…".
    keys.push_back(fmt::format("{:02d}", i) + std::string(41, 'P') + "=");
    // All 50 proxies point at one WireGuard socket, so only the source port shows which proxy
    // forwarded a datagram; peerAtPort maps it back.
    auto port = (*c)->RegisterPeer(keys.back(), wg.LocalAddr().port);
    ASSERT_TRUE(port) << port.error().text();
    ports.push_back(*port);
    peerAtPort[*port] = i;
  }
  EXPECT_EQ(ThreadsOfThisProcess(), before) << "threads grew with the relayed peers";

  // Sent peer by peer, round after round, so that a batch holds datagrams of many peers.
  auto payload = [](int peer, int round) { return fmt::format("{}:{}", peer, round); };
  auto parse = [](const std::string& text) {
    int peer = -1, round = -1;
    (void)std::sscanf(text.c_str(), "%d:%d", &peer, &round);
    return std::pair{peer, round};
  };

  const auto up = (*c)->UplinkAddr();
  ASSERT_TRUE(up);
  const net::UDPAddr toUplink{net::IP::V4(127, 0, 0, 1), up->port};
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kPeers; ++i) {
      const std::string t = payload(i, r);
      const auto data = EncodeDATA(KeyID(keys[i]), std::vector<uint8_t>(t.begin(), t.end()));
      ASSERT_TRUE(relay.sock.WriteTo(data, toUplink));
    }
  }
  std::vector<int> nextRound(kPeers, 0);
  std::array<uint8_t, 2048> buf;
  // Order is checked per peer only: datagrams of different peers may interleave, but each peer's
  // rounds must arrive 0 then 1.
  for (int n = 0; n < kPeers * kRounds; ++n) {
    auto got = wg.ReadFrom(buf, Soon());
    ASSERT_TRUE(got) << "WireGuard got " << n << " of " << kPeers * kRounds;
    auto [peer, round] = parse(std::string(buf.begin(), buf.begin() + got->n));
    ASSERT_TRUE(peerAtPort.contains(got->from.port));
    EXPECT_EQ(peerAtPort[got->from.port], peer) << "a datagram came from another peer's proxy";
    ASSERT_GE(peer, 0);
    EXPECT_EQ(round, nextRound[peer]++) << "peer " << peer;
  }

  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kPeers; ++i) {
      const std::string t = payload(i, r);
      ASSERT_TRUE(wg.WriteTo(std::vector<uint8_t>(t.begin(), t.end()),
                             {net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(ports[i])}));
    }
  }
  std::fill(nextRound.begin(), nextRound.end(), 0);
  // n counts DATA only. The AUTHs sent by the 50 new registrations are still queued at the relay
  // and are skipped.
  for (int n = 0; n < kPeers * kRounds;) {
    auto got = relay.Next();
    ASSERT_TRUE(got) << "the relay got " << n << " of " << kPeers * kRounds;
    if (got->type == TypeAUTH) continue;
    ASSERT_EQ(got->type, TypeDATA);
    auto [peer, round] = parse(Text(got->payload));
    ASSERT_GE(peer, 0);
    EXPECT_EQ(got->key_id, KeyID(keys[peer])) << "a datagram went out in another peer's name";
    EXPECT_EQ(round, nextRound[peer]++) << "peer " << peer;
    ++n;
  }
}

// The uplink follows the host's address: it is opened again when the route's source toward the
// relay is no longer the address it is bound to (seen at an AUTH tick), and when sends fail
// because its address is gone. The relay then hears AUTH and DATA from the new address.
struct MovingHost {
  std::mutex mu;
  std::string addr;  // the host's current address
  void Set(std::string a) {
    std::lock_guard lock(mu);
    addr = std::move(a);
  }
  std::string Get() {
    std::lock_guard lock(mu);
    return addr;
  }
};

// Ticks the clock until the relay hears from `source` (bounded); `poke` runs before every tick.
bool HeardFrom(ManualClock& clock, FakeRelay& relay, const std::string& source,
               const std::function<void()>& poke) {
  // Each round advances 3 s, 24 s in all. That covers several 5 s AUTH ticks and back-offs of 2, 4
  // and 8 s. The relay is drained between rounds with a 300 ms read wait.
  for (int round = 0; round < 8; ++round) {
    poke();
    clock.Advance(3s);
    while (auto got = relay.Next(300ms)) {
      if (got->from.ip.String() == source) return true;
    }
  }
  return false;
}

TEST(DerpUDPClient, UplinkMovesWhenTheRouteSourceChanges) {
  ManualClock clock;
  FakeRelay relay;
  MovingHost host;
  host.Set("127.0.0.2");
  Env env{
      .clock = &clock,
      .open_uplink = [&](const net::UDPAddr&) { return net::UDPSocket::Listen(host.Get() + ":0"); },
      .route_src = [&](const net::UDPAddr&) { return net::ParseIP(host.Get()); }};
  auto c = Client::Dial(relay.Addr(), kPubA, Tok(kTokenHex), env);
  ASSERT_TRUE(c);
  auto first = relay.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->from.ip.String(), "127.0.0.2");
  auto wg = *net::UDPSocket::Listen("127.0.0.1:0");
  const int proxy = *(*c)->RegisterPeer(kPubB, wg.LocalAddr().port);

  // The opener and the route query both follow the new address. The next AUTH tick sees a route
  // source that is not the bound address and opens the uplink again from 127.0.0.3.
  host.Set("127.0.0.3");
  EXPECT_TRUE(HeardFrom(clock, relay, "127.0.0.3", [] {}))
      << "the uplink stayed on the address the route no longer uses";
  EXPECT_EQ((*c)->UplinkAddr()->ip.String(), "127.0.0.3");
  ASSERT_TRUE(wg.WriteTo(std::vector<uint8_t>{'o', 'k'},
                         {net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(proxy)}));
  // AUTHs from the new uplink may come first; they are skipped until the DATA.
  auto data = relay.Next();
  while (data && data->type != TypeDATA) data = relay.Next();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->from.ip.String(), "127.0.0.3");
  EXPECT_EQ(Text(data->payload), "ok");
}

// Runs in a network namespace of its own, where the host's address can be taken away.
TEST(DerpUDPClient, UplinkMovesWhenSendsFail) {
  const std::string skipped =
      RunInOwnNetns({{"ip", "addr", "add", "198.18.1.1/32", "dev", "lo"}}, [&] {
        ManualClock clock;
        FakeRelay relay;
        MovingHost host;
        host.Set("198.18.1.1");
        // The route query has no answer here: only the failing sends can tell.
        Env env{.clock = &clock,
                .open_uplink =
                    [&](const net::UDPAddr&) { return net::UDPSocket::Listen(host.Get() + ":0"); },
                .route_src = [](const net::UDPAddr&) { return std::optional<net::IP>(); }};
        auto c = Client::Dial(relay.Addr(), kPubA, Tok(kTokenHex), env);
        ASSERT_TRUE(c);
        auto first = relay.Next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->from.ip.String(), "198.18.1.1");
        auto wg = *net::UDPSocket::Listen("127.0.0.1:0");
        const int proxy = *(*c)->RegisterPeer(kPubB, wg.LocalAddr().port);

        // Removing the address makes sends from the uplink bound to it fail. Adding the new one
        // gives the next open somewhere to bind.
        ASSERT_EQ(RealExec().Run({"ip", "addr", "del", "198.18.1.1/32", "dev", "lo"}).exit_code, 0);
        ASSERT_EQ(RealExec().Run({"ip", "addr", "add", "198.18.1.2/32", "dev", "lo"}).exit_code, 0);
        host.Set("198.18.1.2");
        // poke sends WireGuard traffic every round, so there are sends to fail, and the uplink is
        // dropped and opened again after the back-off.
        EXPECT_TRUE(HeardFrom(clock, relay, "198.18.1.2", [&] {
          (void)wg.WriteTo(std::vector<uint8_t>{'w', 'g'},
                           {net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(proxy)});
        })) << "the uplink kept the address that is gone";
        (*c)->Close();
      });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// ----- two members through the lab relay server -----

struct Member {
  std::shared_ptr<Client> client;
  net::UDPSocket wg = *net::UDPSocket::Listen("127.0.0.1:0");
  int proxy = 0;  // the proxy for the other member
};

class ThroughLabRelay : public ::testing::Test {
 protected:
  // The relay accepts only kTokenHex, so a member dialling with another token is refused.
  void SetUp() override {
    testbed::RelayServerOptions o;
    o.control_listen = "";
    o.tokens = {kTokenHex};
    auto s = testbed::RelayServer::Start(o);
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    relayAddr = "127.0.0.1:" + std::to_string(server->port());
  }

  // Dials with the real uplink (underlay source selection on this host) and the manual clock.
  std::shared_ptr<Client> DialMember(const std::string& pub, const std::string& token) {
    // Only the clock is injected; the uplink opener and the route query are the real ones.
    auto c = Client::Dial(relayAddr, pub, Tok(token), Env{.clock = &clock});
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  bool Bound(const std::string& pub) {
    return Eventually([&] {
      // A member counts as bound once the relay lists its key id, that is, after its AUTH was
      // accepted.
      auto m = server->Members();
      return std::any_of(m.begin(), m.end(), [&](const auto& b) { return b.id == KeyID(pub); });
    });
  }

  bool Logged(const std::string& line) {
    return Eventually([&] {
      auto r = server->Received();
      return std::find(r.begin(), r.end(), line) != r.end();
    });
  }

  // Sends from `from`'s WireGuard to its proxy and reads at `to`'s WireGuard within `wait`.
  std::optional<std::string> Exchange(Member& from, Member& to, const std::string& text,
                                      std::chrono::milliseconds wait = 3000ms) {
    std::vector<uint8_t> out(text.begin(), text.end());
    if (!from.wg.WriteTo(out, {net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(from.proxy)})) {
      return std::nullopt;
    }
    // A 64 KiB buffer reads any UDP datagram whole, so a short or long arrival shows in the
    // compared text.
    std::vector<uint8_t> buf(65536);
    auto got = to.wg.ReadFrom(buf, Soon(wait));
    if (!got) return std::nullopt;
    // The source port must be to's proxy, because WireGuard answers that endpoint.
    EXPECT_EQ(got->from.port, to.proxy) << "WireGuard must see the peer at its proxy endpoint";
    return std::string(buf.begin(), buf.begin() + got->n);
  }

  ManualClock clock;
  std::unique_ptr<testbed::RelayServer> server;
  std::string relayAddr;
};

TEST_F(ThroughLabRelay, TwoMembersExchangeDatagrams) {
  Member a, b;
  a.client = DialMember(kPubA, kTokenHex);
  b.client = DialMember(kPubB, kTokenHex);
  ASSERT_TRUE(a.client && b.client);
  a.proxy = *a.client->RegisterPeer(kPubB, a.wg.LocalAddr().port);
  b.proxy = *b.client->RegisterPeer(kPubA, b.wg.LocalAddr().port);
  // Waits for both AUTHs to be accepted; DATA before that would be dropped as unauthenticated.
  ASSERT_TRUE(Bound(kPubA) && Bound(kPubB));

  EXPECT_EQ(Exchange(a, b, "handshake initiation"), "handshake initiation");
  EXPECT_EQ(Exchange(b, a, "handshake response"), "handshake response");
  std::string big(1452, 'x');  // a full WireGuard datagram at MTU 1420
  EXPECT_EQ(Exchange(a, b, big), big);
  EXPECT_TRUE(Logged("forward from=" + KeyID(kPubA) + " to=" + KeyID(kPubB)));
  EXPECT_TRUE(Logged("forward from=" + KeyID(kPubB) + " to=" + KeyID(kPubA)));
}

// WireGuard's datagrams at the highest MTU accepted pass whole; a longer one is cut by the read
// buffer and must be dropped and counted rather than reach the peer short.
TEST_F(ThroughLabRelay, DatagramsUpToTheMTUBoundPassWholeLongerOnesAreDropped) {
  Member a, b;
  a.client = DialMember(kPubA, kTokenHex);
  b.client = DialMember(kPubB, kTokenHex);
  ASSERT_TRUE(a.client && b.client);
  a.proxy = *a.client->RegisterPeer(kPubB, a.wg.LocalAddr().port);
  b.proxy = *b.client->RegisterPeer(kPubA, b.wg.LocalAddr().port);
  ASSERT_TRUE(Bound(kPubA) && Bound(kPubB));

  // 2049 and 4000 bytes go beyond a 2 KiB buffer; kMaxWGDatagram is the largest length that must
  // still pass whole.
  for (size_t len : {size_t{2049}, size_t{4000}, net::kMaxWGDatagram}) {
    std::string whole(len, 'w');
    EXPECT_EQ(Exchange(a, b, whole), whole) << len;
    EXPECT_EQ(Exchange(b, a, whole), whole) << len;
  }
  const uint64_t cut = metrics::Value(metrics::Counter::kRelayTruncated);
  // One byte over the bound cannot fit the proxy's read buffer, so the read is cut.
  std::string tooLong(net::kMaxWGDatagram + 1, 'x');
  std::vector<uint8_t> out(tooLong.begin(), tooLong.end());
  ASSERT_TRUE(a.wg.WriteTo(out, {net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(a.proxy)}));
  // The next datagram on the same path is the first to arrive: nothing short came before it.
  EXPECT_EQ(Exchange(a, b, "after"), "after");
  // Exactly one truncation is counted for the one oversized datagram.
  EXPECT_EQ(metrics::Value(metrics::Counter::kRelayTruncated), cut + 1);
}

TEST_F(ThroughLabRelay, AnotherLocalProcessCannotTakeOverAProxy) {
  Member a, b;
  a.client = DialMember(kPubA, kTokenHex);
  b.client = DialMember(kPubB, kTokenHex);
  ASSERT_TRUE(a.client && b.client);
  a.proxy = *a.client->RegisterPeer(kPubB, a.wg.LocalAddr().port);
  b.proxy = *b.client->RegisterPeer(kPubA, b.wg.LocalAddr().port);
  ASSERT_TRUE(Bound(kPubA) && Bound(kPubB));

  // Another process on the host sends one datagram to a's proxy.
  auto intruder = net::UDPSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(intruder);
  std::string bogus = "not wireguard";
  ASSERT_TRUE(intruder->WriteTo(std::vector<uint8_t>(bogus.begin(), bogus.end()),
                                {net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(a.proxy)}));
  // It is not relayed, and b's traffic still reaches a's WireGuard, not the intruder.
  std::array<uint8_t, 2048> buf;
  // Nothing reaches b within 300 ms, so the intruder's datagram was not relayed.
  EXPECT_FALSE(b.wg.ReadFrom(buf, Soon(300ms)));
  EXPECT_EQ(Exchange(b, a, "handshake response"), "handshake response");
  // The reply went to a's WireGuard, so the intruder's datagram did not move the proxy's WireGuard
  // address to the intruder's socket.
  EXPECT_FALSE(intruder->ReadFrom(buf, Soon(300ms)));
}

TEST_F(ThroughLabRelay, WrongTokenIsRefused) {
  Member a, c;
  a.client = DialMember(kPubA, kTokenHex);
  c.client = DialMember(kPubC, kOtherTokenHex);
  ASSERT_TRUE(a.client && c.client);
  a.proxy = *a.client->RegisterPeer(kPubC, a.wg.LocalAddr().port);
  c.proxy = *c.client->RegisterPeer(kPubA, c.wg.LocalAddr().port);
  // Only A's AUTH is accepted; C's is refused and logged with C's uplink address.
  ASSERT_TRUE(Bound(kPubA));
  EXPECT_TRUE(
      Logged("auth refused id=" + KeyID(kPubC) + " from=" + c.client->UplinkAddr()->String()));
  // C is not a member, so the relay drops its DATA as unauthenticated.
  EXPECT_FALSE(Exchange(c, a, "let me in", 300ms));
  // From A the relay knows no member with C's key id, so this is dropped as an unknown peer.
  EXPECT_FALSE(Exchange(a, c, "not for you", 300ms));
  auto members = server->Members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].id, KeyID(kPubA));
  auto r = server->Received();
  EXPECT_TRUE(std::any_of(r.begin(), r.end(), [](const std::string& l) {
    return l.find("why=unauthenticated") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(r.begin(), r.end(), [](const std::string& l) {
    return l.find("why=unknown-peer") != std::string::npos;
  }));
}

TEST_F(ThroughLabRelay, SilentRelayAndLostBindingsRecoverWithoutRedial) {
  Member a, b;
  a.client = DialMember(kPubA, kTokenHex);
  b.client = DialMember(kPubB, kTokenHex);
  ASSERT_TRUE(a.client && b.client);
  a.proxy = *a.client->RegisterPeer(kPubB, a.wg.LocalAddr().port);
  b.proxy = *b.client->RegisterPeer(kPubA, b.wg.LocalAddr().port);
  ASSERT_TRUE(Bound(kPubA) && Bound(kPubB));
  ASSERT_EQ(Exchange(a, b, "one"), "one");
  // Kept to show below that the uplink is neither dropped nor opened again while the relay is
  // silent.
  auto upA = a.client->UplinkAddr();

  // A silent relay loses datagrams; the client keeps its uplink and proxies meanwhile.
  server->SetSilent(true);
  EXPECT_FALSE(Exchange(a, b, "lost", 300ms));
  server->SetSilent(false);
  EXPECT_EQ(Exchange(a, b, "two"), "two");
  // The same uplink address after the silence means the client did not open a new uplink.
  EXPECT_EQ(a.client->UplinkAddr(), upA);

  // A relay that forgot its members learns them again from the next AUTH, 5 s on.
  server->Forget();
  EXPECT_FALSE(Exchange(a, b, "lost again", 300ms));
  // Each client's AUTH loop records one 5 s sleep. Two recorded sleeps mean both loops are
  // waiting, so one advance sends both AUTHs.
  clock.WaitSleeps([](const auto& h) { return CountOf(h, authEvery) >= 2; });
  // One period ends both sleeps; the AUTHs make the relay learn both members again, with no new
  // uplink.
  clock.Advance(authEvery);
  ASSERT_TRUE(Bound(kPubA) && Bound(kPubB));
  EXPECT_EQ(Exchange(a, b, "three"), "three");
  EXPECT_EQ(Exchange(b, a, "four"), "four");
}

}  // namespace
}  // namespace vorna::derpudp
