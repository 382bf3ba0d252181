#include "pkg/echo/agent.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/exec.h"
#include "pkg/base/strings.h"

namespace vorna::echo {
namespace {

using namespace std::chrono_literals;

struct Got {
  Packet p;
  net::UDPAddr from;
};

// Reads one datagram and decodes it; nothing on time-out or garbage.
std::optional<Got> ReadPacket(net::UDPSocket& s, Duration timeout) {
  std::array<uint8_t, 64> buf{};
  auto r = s.ReadFrom(buf, std::chrono::steady_clock::now() + timeout);
  if (!r) return std::nullopt;
  auto p = Decode(std::span<const uint8_t>(buf.data(), r->n));
  if (!p) return std::nullopt;
  return Got{*p, r->from};
}

void Send(net::UDPSocket& s, const net::UDPAddr& to, std::span<const uint8_t> bytes) {
  ASSERT_TRUE(s.WriteTo(bytes, to).has_value());
}
void Send(net::UDPSocket& s, const net::UDPAddr& to, const Packet& p) { Send(s, to, Encode(p)); }

net::UDPAddr Addr(std::string_view ip, uint16_t port) { return {*net::ParseIP(ip), port}; }

net::UDPSocket Sock(std::string_view ip, uint16_t port = 0) {
  auto s = net::UDPSocket::Listen(fmt::format("{}:{}", ip, port));
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return std::move(s).value();  // a failure throws, and the test reports it
}

// The agents of these tests share one port on loopback addresses; 127.0.0.8/29 (127.0.0.8 to
// .15) plays the overlay network, so 127.0.0.1 and 127.0.0.20 are outsiders.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Holding the port on .9 keeps it ours for the agents on the other addresses; the socket
    // doubles as a scripted peer at 127.0.0.9.
    peer9_.emplace(Sock("127.0.0.9"));
    port_ = peer9_->LocalAddr().port;
    ASSERT_NE(port_, 0);
  }

  Options Opts(std::string_view ip) const {
    return Options{.listen = fmt::format("{}:{}", ip, port_),
                   .peer_port = port_,
                   .overlay = net::ParseCIDR("127.0.0.8/29")->second};
  }

  std::shared_ptr<Agent> Start(std::string_view ip, LoadFunc load = {}) {
    auto a = Agent::Listen(std::move(load), Opts(ip));
    EXPECT_TRUE(a.has_value()) << a.error().text();
    return a ? *a : nullptr;
  }

  std::optional<net::UDPSocket> peer9_;
  uint16_t port_ = 0;
};

TEST_F(AgentTest, TwoAgentsMeasureEachOtherAndRepliesCarryTheLoad) {
  auto a = Start("127.0.0.10", [] { return Load{.CPU = 12, .Mem = 34, .Fwd = 0}; });
  // Out-of-range figures from the load function go out clamped; any forwarding value as 1.
  auto b = Start("127.0.0.11", [] { return Load{.CPU = -5, .Mem = 250, .Fwd = 7}; });
  ASSERT_TRUE(a && b);

  for (int i = 0; i < 3; ++i) {
    auto ab = a->Probe("127.0.0.11", 2s);
    auto ba = b->Probe("127.0.0.11/24", 2s);  // probing itself works too
    ASSERT_TRUE(ab.has_value());
    ASSERT_TRUE(ba.has_value());
    EXPECT_GE(ab->count(), 0);
  }

  auto client = Sock("127.0.0.12");
  struct Case {
    std::string agent;
    Packet want;
  } cases[] = {
      {"127.0.0.10", {.Type = TypeRep, .Seq = 77, .CPU = 12, .Mem = 34, .Fwd = 0}},
      {"127.0.0.11", {.Type = TypeRep, .Seq = 77, .CPU = 0, .Mem = 100, .Fwd = 1}},
  };
  for (const auto& c : cases) {
    Send(client, Addr(c.agent, port_), Packet{.Type = TypeReq, .Seq = 77, .CPU = 99});
    auto got = ReadPacket(client, 2s);
    ASSERT_TRUE(got.has_value()) << c.agent;
    EXPECT_EQ(got->p, c.want) << c.agent;
    EXPECT_EQ(got->from, Addr(c.agent, port_));
  }
}

TEST_F(AgentTest, IgnoresOutsidersAndMalformedDatagrams) {
  auto b = Start("127.0.0.11");
  ASSERT_TRUE(b);
  auto insider = Sock("127.0.0.12");
  const auto to = Addr("127.0.0.11", port_);
  auto req = Encode({.Type = TypeReq, .Seq = 5});
  auto with = [&](size_t i, uint8_t v) {
    auto c = req;
    c[i] = v;
    return std::vector<uint8_t>(c.begin(), c.end());
  };
  struct Case {
    const char* name;
    std::string from;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"loopback outsider", "127.0.0.1", with(0, 'V')},
      {"address next to the overlay", "127.0.0.20", with(0, 'V')},
      {"15 bytes", "127.0.0.13", std::vector<uint8_t>(req.begin(), req.end() - 1)},
      {"wrong magic", "127.0.0.13", with(1, 'X')},
      {"version 2", "127.0.0.13", with(4, 2)},
      {"unknown type", "127.0.0.13", with(5, 9)},
  };
  uint32_t marker = 1000;
  for (const auto& c : cases) {
    auto sender = Sock(c.from);
    Send(sender, to, c.bytes);
    // The agent handles datagrams in order: once the marker is answered, the datagram before it
    // has been dealt with, and any answer to it would already be waiting.
    Send(insider, to, Packet{.Type = TypeReq, .Seq = ++marker});
    auto got = ReadPacket(insider, 2s);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->p.Seq, marker) << c.name;
    EXPECT_FALSE(ReadPacket(sender, 0ms).has_value()) << c.name << ": answered";
  }
}

TEST_F(AgentTest, OnlyTheProbedPeersReplyWithItsSeqCounts) {
  auto a = Start("127.0.0.10", [] { return Load{.CPU = 3, .Mem = 4, .Fwd = 1}; });
  ASSERT_TRUE(a);
  auto impostor = Sock("127.0.0.13");

  struct Case {
    const char* name;
    bool from_impostor;
    uint32_t seq_offset;
    bool ok;
  } cases[] = {
      {"foreign sequence number", false, 1, false},
      {"right seq from another member", true, 0, false},
      {"right seq from the peer", false, 0, true},
  };
  for (const auto& c : cases) {
    auto probe = std::async(std::launch::async, [&] {
      return a->Probe("127.0.0.9", c.ok ? Duration(5s) : Duration(300ms));
    });
    auto req = ReadPacket(*peer9_, 2s);
    ASSERT_TRUE(req.has_value()) << c.name;
    EXPECT_EQ(req->p.Type, TypeReq);
    EXPECT_EQ(req->p.CPU, 3);
    EXPECT_EQ(req->p.Mem, 4);
    EXPECT_EQ(req->p.Fwd, 1);
    auto& from = c.from_impostor ? impostor : *peer9_;
    const Packet rep{.Type = TypeRep, .Seq = req->p.Seq + c.seq_offset};
    Send(from, req->from, rep);
    Send(from, req->from, rep);  // a duplicate must not disturb anything
    EXPECT_EQ(probe.get().has_value(), c.ok) << c.name;
  }
}

TEST_F(AgentTest, ConcurrentProbesUseTheirOwnSequenceNumbers) {
  auto a = Start("127.0.0.10");
  ASSERT_TRUE(a);
  auto peer13 = Sock("127.0.0.13", port_);
  auto p9 = std::async(std::launch::async, [&] { return a->Probe("127.0.0.9", 5s); });
  auto p13 = std::async(std::launch::async, [&] { return a->Probe("127.0.0.13", 5s); });
  // Both requests are in flight before either peer answers.
  auto r9 = ReadPacket(*peer9_, 2s);
  auto r13 = ReadPacket(peer13, 2s);
  ASSERT_TRUE(r9 && r13);
  EXPECT_NE(r9->p.Seq, r13->p.Seq);
  Send(peer13, r13->from, Packet{.Type = TypeRep, .Seq = r13->p.Seq});
  Send(*peer9_, r9->from, Packet{.Type = TypeRep, .Seq = r9->p.Seq});
  EXPECT_TRUE(p9.get().has_value());
  EXPECT_TRUE(p13.get().has_value());
}

TEST_F(AgentTest, ProbeGivesUpWithoutReplyOrOverlayAddress) {
  auto a = Start("127.0.0.10");
  ASSERT_TRUE(a);
  // Nobody listens on .14: the probe runs into its deadline.
  EXPECT_FALSE(a->Probe("127.0.0.14", 200ms).has_value());
  // The peer gets nothing for addresses outside the overlay, not even a request.
  for (const char* bad : {"127.0.0.1", "10.9.0.1", "nonsense", "", "127.0.0.9:51880"}) {
    EXPECT_FALSE(a->Probe(bad, 5s).has_value()) << bad;
  }
  EXPECT_FALSE(ReadPacket(*peer9_, 0ms).has_value());
}

TEST_F(AgentTest, CloseAndStopWakeWaitingProbes) {
  auto a = Start("127.0.0.10");
  ASSERT_TRUE(a);
  // Deadlines far away: a probe that is not woken holds the test until CTest's time-out.
  std::stop_source stop;
  auto stopped =
      std::async(std::launch::async, [&] { return a->Probe("127.0.0.9", 1h, stop.get_token()); });
  ASSERT_TRUE(ReadPacket(*peer9_, 2s).has_value());
  stop.request_stop();
  EXPECT_FALSE(stopped.get().has_value());

  auto waiting = std::async(std::launch::async, [&] { return a->Probe("127.0.0.9", 1h); });
  ASSERT_TRUE(ReadPacket(*peer9_, 2s).has_value());
  a->Close();
  EXPECT_FALSE(waiting.get().has_value());
  a->Close();
  EXPECT_FALSE(a->Probe("127.0.0.9", 1s).has_value());

  // The port is free again.
  EXPECT_TRUE(Start("127.0.0.10"));
}

TEST_F(AgentTest, ListenReportsABusyPort) {
  auto busy = Agent::Listen({}, Opts("127.0.0.9"));
  ASSERT_FALSE(busy.has_value());
  EXPECT_THAT(busy.error().text(), ::testing::StartsWith("listen udp4 127.0.0.9:"));
}

bool RunAll(std::initializer_list<std::vector<std::string>> cmds) {
  for (const auto& argv : cmds) {
    auto r = RealExec().Run(argv);
    if (!r.ok()) {
      ADD_FAILURE() << str::Join(argv, " ") << ": " << r.output;
      return false;
    }
  }
  return true;
}

// The production defaults between two members: each thread gets its own network namespace (a
// namespace belongs to the thread that made it, and to what that thread starts), joined by a veth
// pair that carries both the overlay addresses and a physical LAN. Each agent binds 0.0.0.0:51880
// as a member's would. Root only.
TEST(AgentNetnsTest, TwoMembersWithDefaultsAnswerOnlyTheOverlay) {
  const Options defaults;
  EXPECT_EQ(defaults.listen, "0.0.0.0:51880");
  EXPECT_EQ(defaults.peer_port, 51880);
  EXPECT_EQ(defaults.overlay.String(), "10.9.0.0/16");
  if (geteuid() != 0 || !RealExec().Has("ip")) GTEST_SKIP() << "needs root and ip";

  std::promise<pid_t> b_tid;
  std::promise<bool> linked, b_ready;
  std::promise<void> a_done;
  auto b_tid_f = b_tid.get_future();
  auto linked_f = linked.get_future();
  auto b_ready_f = b_ready.get_future();
  auto a_done_f = a_done.get_future();

  std::thread b([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      b_tid.set_value(-1);
      return;
    }
    b_tid.set_value(gettid());
    std::shared_ptr<Agent> agent;
    bool ok = linked_f.get() && RunAll({{"ip", "link", "set", "lo", "up"},
                                        {"ip", "addr", "add", "10.9.0.2/16", "dev", "vb"},
                                        {"ip", "addr", "add", "192.168.77.2/24", "dev", "vb"},
                                        {"ip", "link", "set", "vb", "up"}});
    if (ok) {
      auto a = Agent::Listen([] { return Load{.CPU = 33, .Mem = 44, .Fwd = 1}; });
      EXPECT_TRUE(a.has_value()) << a.error().text();
      if (a) agent = *a;
      ok = agent != nullptr;
    }
    if (ok) {
      // A datagram from this host's own loopback is not from a member either.
      auto outsider = Sock("127.0.0.1");
      auto self = Sock("10.9.0.2");
      Send(outsider, Addr("127.0.0.1", Port), Packet{.Type = TypeReq, .Seq = 8});
      Send(self, Addr("10.9.0.2", Port), Packet{.Type = TypeReq, .Seq = 9});
      auto got = ReadPacket(self, 2s);
      EXPECT_TRUE(got.has_value());
      EXPECT_FALSE(ReadPacket(outsider, 0ms).has_value());
    }
    b_ready.set_value(ok);
    a_done_f.wait();
  });

  std::string skip;
  std::thread a([&] {
    const pid_t tid = b_tid_f.get();
    if (tid < 0 || unshare(CLONE_NEWNET) != 0) {
      skip = "cannot make network namespaces";
      linked.set_value(false);
      return;
    }
    bool ok = RunAll({{"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns",
                       std::to_string(tid)}});
    linked.set_value(ok);
    ok = ok && RunAll({{"ip", "link", "set", "lo", "up"},
                       {"ip", "addr", "add", "10.9.0.1/16", "dev", "va"},
                       {"ip", "addr", "add", "192.168.77.1/24", "dev", "va"},
                       {"ip", "link", "set", "va", "up"}});
    if (!b_ready_f.get() || !ok) return;

    auto agent = Agent::Listen({});
    ASSERT_TRUE(agent.has_value()) << agent.error().text();
    EXPECT_TRUE((*agent)->Probe("10.9.0.2", 3s).has_value());
    EXPECT_FALSE((*agent)->Probe("192.168.77.2", 2s).has_value());

    auto member = Sock("10.9.0.1");
    auto lan = Sock("192.168.77.1");
    for (const char* target : {"192.168.77.2", "10.9.0.2"}) {
      Send(lan, Addr(target, Port), Packet{.Type = TypeReq, .Seq = 8});
    }
    Send(member, Addr("10.9.0.2", Port), Packet{.Type = TypeReq, .Seq = 9});
    auto got = ReadPacket(member, 2s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->p, (Packet{.Type = TypeRep, .Seq = 9, .CPU = 33, .Mem = 44, .Fwd = 1}));
    EXPECT_EQ(got->from, Addr("10.9.0.2", Port));
    EXPECT_FALSE(ReadPacket(lan, 0ms).has_value()) << "a LAN address was answered";
  });
  a.join();
  a_done.set_value();
  b.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace vorna::echo
