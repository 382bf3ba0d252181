#include "pkg/sdwan/stun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/base/exec.h"
#include "pkg/sdwan/stun_codec.h"

namespace vorna::sdwan {
namespace {

using namespace std::chrono_literals;

// A STUN responder on loopback with several sockets (think: primary address, alternate port,
// alternate address). For every request the test's policy says what to send back, from which of
// the sockets. Each socket's reader stops when the responder is destroyed.
class Responder {
 public:
  struct Reply {
    int from_socket = 0;
    std::vector<uint8_t> bytes;
  };
  using Policy = std::function<std::vector<Reply>(int socket, const stun::Message& req,
                                                  const net::UDPAddr& from)>;

  Responder(std::vector<std::string> binds, Policy policy) : policy_(std::move(policy)) {
    for (const std::string& b : binds) {
      auto s = net::UDPSocket::Listen(b);
      EXPECT_TRUE(s) << s.error().text();
      socks_.push_back(std::make_unique<net::UDPSocket>(std::move(*s)));
    }
    for (size_t i = 0; i < socks_.size(); ++i) threads_.emplace_back([this, i] { Serve(i); });
  }
  ~Responder() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

  std::string Addr(int i) const { return socks_[i]->LocalAddr().String(); }
  int Requests() const { return requests_; }
  std::vector<uint8_t> LastChangeFlags() {
    std::lock_guard lk(mu_);
    return last_change_;
  }

  // A success response to `req` reporting `mapped`, optionally with OTHER-ADDRESS.
  static std::vector<uint8_t> Success(const stun::TxID& tx, const net::UDPAddr& mapped,
                                      const std::string& other = "") {
    stun::Message m{.type = stun::kBindingSuccess, .tx = tx, .attrs = {}};
    m.attrs.push_back({stun::attrSoftware, {'t', 'e', 's', 't'}});
    m.attrs.push_back(
        {stun::attrXorMappedAddress,
         stun::EncodeXorAddress({.family = 1, .port = mapped.port, .ip = mapped.ip}, tx)});
    if (!other.empty()) {
      auto o = net::ResolveUDP4(other);
      m.attrs.push_back({stun::attrOtherAddress,
                         stun::EncodeAddress({.family = 1, .port = o->port, .ip = o->ip})});
    }
    return stun::Encode(m);
  }

 private:
  void Serve(size_t i) {
    std::array<uint8_t, 1500> buf;
    while (!stop_) {
      auto p = socks_[i]->ReadFrom(buf, std::chrono::steady_clock::now() + 20ms);
      if (!p) continue;
      auto req = stun::Decode(std::span<const uint8_t>(buf.data(), p->n));
      if (!req) continue;
      ++requests_;
      {
        std::lock_guard lk(mu_);
        const stun::Attribute* cr = req->Find(stun::attrChangeRequest);
        last_change_ = cr ? cr->value : std::vector<uint8_t>{};
      }
      for (const Reply& r : policy_(static_cast<int>(i), *req, p->from)) {
        (void)socks_[r.from_socket]->WriteTo(r.bytes, p->from);
      }
    }
  }

  Policy policy_;
  std::vector<std::unique_ptr<net::UDPSocket>> socks_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<uint8_t> last_change_;
};

const net::IP kPublic = *net::ParseIP("198.51.100.20");

net::UDPSocket ClientSocket() {
  auto s = net::UDPSocket::Listen("127.0.0.1:0");
  EXPECT_TRUE(s);
  return std::move(*s);
}

uint8_t ChangeFlags(const stun::Message& req) {
  const stun::Attribute* cr = req.Find(stun::attrChangeRequest);
  return cr && cr->value.size() == 4 ? cr->value[3] : 0;
}

TEST(StunExchange, SkipsForeignDatagramsAndTakesTheRightAnswer) {
  // Socket 1 is a stranger. Before the real answer the client sees: garbage, an answer with
  // another transaction id, a well-formed answer from the wrong source, a Binding error response
  // and a success without XOR-MAPPED-ADDRESS.
  Responder r({"127.0.0.1:0", "127.0.0.1:0"},
              [](int, const stun::Message& req, const net::UDPAddr& from) {
                stun::TxID other = req.tx;
                other[0] ^= 0xff;
                stun::Message err{.type = stun::kBindingError, .tx = req.tx, .attrs = {}};
                stun::Message bare{.type = stun::kBindingSuccess, .tx = req.tx, .attrs = {}};
                return std::vector<Responder::Reply>{
                    {0, {0xde, 0xad, 0xbe, 0xef}},
                    {0, Responder::Success(other, {kPublic, 1111})},
                    {1, Responder::Success(req.tx, {kPublic, 2222})},
                    {0, stun::Encode(err)},
                    {0, stun::Encode(bare)},
                    {0, Responder::Success(req.tx, {kPublic, from.port}, "198.51.100.21:3479")},
                };
              });
  net::UDPSocket c = ClientSocket();
  auto res = stunExchange(&c, r.Addr(0), 2s, false, false, false);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->first.MappedIP, "198.51.100.20");
  EXPECT_EQ(res->first.MappedPort, c.LocalAddr().port);
  EXPECT_EQ(res->first.OtherEndpoint, "198.51.100.21:3479");
  EXPECT_EQ(res->second.String(), r.Addr(0));
  EXPECT_THAT(r.LastChangeFlags(), ::testing::IsEmpty());

  // Accepting any source takes the stranger's answer, which comes first.
  auto any = stunExchange(&c, r.Addr(0), 2s, true, false, true);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->first.MappedPort, 2222);
  EXPECT_EQ(any->second.String(), r.Addr(1));
  EXPECT_THAT(r.LastChangeFlags(), ::testing::ElementsAre(0, 0, 0, 4));
}

TEST(StunExchange, TimeoutsAndBadInput) {
  // Only answers with a wrong transaction id, so the client never gets its answer.
  Responder r({"127.0.0.1:0"}, [](int, const stun::Message& req, const net::UDPAddr& from) {
    stun::TxID other = req.tx;
    other[11] ^= 1;
    return std::vector<Responder::Reply>{{0, Responder::Success(other, {kPublic, from.port})}};
  });
  net::UDPSocket c = ClientSocket();
  auto res = DiscoverMappedFromUDPConnWait(c, r.Addr(0), 150ms);
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsSTUNTimeout(res.error()));
  EXPECT_THAT(res.error().text(),
              ::testing::StartsWith("stun: binding request timeout: read udp 127.0.0.1:"));
  EXPECT_THAT(res.error().text(), ::testing::EndsWith("i/o timeout"));
  EXPECT_EQ(r.Requests(), 1);

  auto bad = DiscoverMappedFromUDPConnWait(c, "no-port-here", 150ms);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsSTUNTimeout(bad.error()));
  EXPECT_EQ(bad.error().text(),
            "stun: binding request timeout: address no-port-here: missing port in address");

  auto none = stunExchange(nullptr, r.Addr(0), 150ms, false, false, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "stun: binding request timeout");
}

// A NAT in front of the client, simulated by the responder: it remembers which server sockets the
// client has sent to and lets an answer in only as its filtering allows.
enum class Filter { kNone, kAddress, kPort };
struct NatModel {
  Filter filter = Filter::kPort;
  bool symmetric = false;  // the mapped port depends on the destination
  // Like Linux conntrack: a dropped unasked answer leaves a flow from that endpoint behind, and a
  // later request toward it gets another port to avoid the clash.
  bool clash = true;
};

// Sockets: 0 = primary (127.0.0.1), 1 = primary address, other port; 2 = alternate address
// (127.0.0.2), 3 = alternate address, other port. CHANGE-REQUEST answers come from 2 (IP), 1 (port)
// or 3 (both), as an RFC 5780 server does.
class NatResponder {
 public:
  explicit NatResponder(NatModel model)
      : model_(model),
        r_({"127.0.0.1:0", "127.0.0.1:0", "127.0.0.2:0", "127.0.0.2:0"},
           [this](int s, const stun::Message& q, const net::UDPAddr& f) {
             return Answer(s, q, f);
           }) {
    std::lock_guard lk(mu_);
    other_ = r_.Addr(3);
  }
  std::string Addr(int i) const { return r_.Addr(i); }

 private:
  std::vector<Responder::Reply> Answer(int sock, const stun::Message& req,
                                       const net::UDPAddr& from) {
    std::lock_guard lk(mu_);
    contacted_.insert(sock);
    const uint8_t flags = ChangeFlags(req);
    int reply_from = sock;
    if (flags & stun::kChangeIP)
      reply_from = (flags & stun::kChangePort) ? 3 : 2;
    else if (flags & stun::kChangePort)
      reply_from = 1;
    bool allowed = true;
    if (model_.filter == Filter::kPort) allowed = contacted_.count(reply_from) > 0;
    if (model_.filter == Filter::kAddress) {
      allowed = false;
      for (int c : contacted_) allowed = allowed || c / 2 == reply_from / 2;
    }
    if (!allowed) {
      if (model_.clash) poisoned_.insert(reply_from);
      return {};
    }
    uint16_t port = from.port;
    if (model_.symmetric) port = static_cast<uint16_t>(from.port + 7 * sock);
    if (poisoned_.count(sock) > 0) port = static_cast<uint16_t>(from.port + 1000);
    return {{reply_from, Responder::Success(req.tx, {kPublic, port}, other_)}};
  }

  NatModel model_;
  std::mutex mu_;
  std::set<int> contacted_;
  std::set<int> poisoned_;
  std::string other_;
  Responder r_;  // last: its threads use the fields above
};

TEST(StunClassify, Table) {
  const StunHost not_local{.has_local_ipv4 = [](const net::IP&) { return false; }};
  // kGrantAlt: the grant also lists the server's alternate address (on the primary's port).
  enum Alt { kNoAlt, kGrantAlt, kOtherAddress };
  struct Case {
    const char* name;
    NatModel nat;
    Alt alt;
    const char* want;
  };
  for (const Case& c : {
           Case{"no alternate, no OTHER-ADDRESS", {.filter = Filter::kNone}, kNoAlt, "unknown"},
           Case{"open, grant alternate", {.filter = Filter::kNone}, kGrantAlt, "full_cone"},
           Case{"open, OTHER-ADDRESS", {.filter = Filter::kNone}, kOtherAddress, "full_cone"},
           Case{"address filter, grant alternate",
                {.filter = Filter::kAddress},
                kGrantAlt,
                "restricted_cone"},
           Case{"address filter, OTHER-ADDRESS",
                {.filter = Filter::kAddress},
                kOtherAddress,
                "restricted_cone"},
           Case{"port filter, grant alternate",
                {.filter = Filter::kPort},
                kGrantAlt,
                "port_restricted_cone"},
           Case{"port filter, OTHER-ADDRESS",
                {.filter = Filter::kPort},
                kOtherAddress,
                "port_restricted_cone"},
           Case{"new port per destination",
                {.filter = Filter::kPort, .symmetric = true},
                kGrantAlt,
                "symmetric"},
           Case{"new port per destination, open",
                {.filter = Filter::kNone, .symmetric = true},
                kOtherAddress,
                "symmetric"},
       }) {
    NatResponder r(c.nat);
    net::UDPSocket sock = ClientSocket();
    auto first = stunExchange(&sock, r.Addr(0), 1s, false, false, false);
    ASSERT_TRUE(first) << c.name;
    STUNProbeResult seen = first->first;
    // An RFC 5780 server always reports OTHER-ADDRESS; "no alternate" is a server that does not.
    if (c.alt == kNoAlt) seen.OtherEndpoint.clear();
    EXPECT_EQ(ClassifyNATFromConn(sock, r.Addr(0), c.alt == kGrantAlt ? r.Addr(2) : "", &seen,
                                  150ms, not_local),
              c.want)
        << c.name;
  }
}

TEST(StunClassify, OwnPublicAddressIsFullConeWithoutAsking) {
  std::vector<net::IP> asked;
  const StunHost host{.has_local_ipv4 = [&](const net::IP& ip) {
    asked.push_back(ip);
    return true;
  }};
  net::UDPSocket sock = ClientSocket();
  const int port = sock.LocalAddr().port;
  // The primary is a closed port: any exchange would fail and give "unknown".
  const STUNProbeResult first{
      .MappedIP = "203.0.113.9", .MappedPort = port, .NATType = "", .OtherEndpoint = ""};
  EXPECT_EQ(ClassifyNATFromConn(sock, "127.0.0.1:9", "127.0.0.2:9", &first, 100ms, host),
            "full_cone");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].String(), "203.0.113.9");

  // A private mapped address or another port is not "no NAT".
  STUNProbeResult priv = first;
  priv.MappedIP = "192.168.1.4";
  EXPECT_EQ(ClassifyNATFromConn(sock, "127.0.0.1:9", "", &priv, 100ms, host), "unknown");
  STUNProbeResult moved = first;
  moved.MappedPort = port == 65535 ? 1 : port + 1;
  EXPECT_EQ(ClassifyNATFromConn(sock, "127.0.0.1:9", "", &moved, 100ms, host), "unknown");
  EXPECT_EQ(ClassifyNATFromConn(sock, "127.0.0.1:9", "", nullptr, 100ms, host), "unknown");
}

TEST(StunBindListenMappingPair, MapsClassifiesAndFreesThePort) {
  NatResponder r({.filter = Filter::kNone});
  const StunHost not_local{.has_local_ipv4 = [](const net::IP&) { return false; }};
  ListenMapping m = BindListenMappingPair(r.Addr(0), r.Addr(2), "1.2.3.4", 500ms, not_local);
  ASSERT_FALSE(m.error) << m.error->text();
  EXPECT_EQ(m.nat_type, "full_cone");
  ASSERT_GT(m.local_port, 0);
  EXPECT_EQ(m.mapped, fmt::format("198.51.100.20:{}", m.local_port));
  EXPECT_TRUE(MappingMatchesListen(m.mapped, m.local_port));
  // The port is free for WireGuard now.
  EXPECT_TRUE(net::UDPSocket::Listen(fmt::format("0.0.0.0:{}", m.local_port)));
}

// A process started while the exchange's socket is open holds a copy of it until it execs; the
// port is handed to WireGuard only once every such start is through. Here a start forks while the
// server is being asked and takes 50 ms to "exec" (as a large process's fork can).
TEST(StunBindListenMappingPair, ThePortIsFreeEvenWhileAProcessIsBeingStarted) {
  std::thread starter;
  Responder r({"127.0.0.1:0"}, [&](int, const stun::Message& q, const net::UDPAddr& from) {
    if (!starter.joinable()) {
      std::promise<void> forked;
      starter = std::thread([&forked] {
        const SpawnInFlight spawning;
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::usleep(50'000);
          ::_exit(0);
        }
        forked.set_value();
        if (pid > 0) ::waitpid(pid, nullptr, 0);
      });
      forked.get_future().wait();  // the child has the client's socket: answer now
    }
    return std::vector<Responder::Reply>{{0, Responder::Success(q.tx, {kPublic, from.port})}};
  });
  ListenMapping m = BindListenMappingPair(r.Addr(0), "", "1.2.3.4", 500ms);
  auto wg = net::UDPSocket::Listen(fmt::format("0.0.0.0:{}", m.local_port));
  if (starter.joinable()) starter.join();
  ASSERT_FALSE(m.error) << m.error->text();
  ASSERT_GT(m.local_port, 0);
  EXPECT_TRUE(wg) << wg.error().text();
}

TEST(StunBindListenMappingPair, Failures) {
  ListenMapping blank = BindListenMappingPair("  ", "", "", 100ms);
  EXPECT_EQ(blank.nat_type, "unknown");
  EXPECT_EQ(blank.local_port, 0);
  ASSERT_TRUE(blank.error);
  EXPECT_EQ(blank.error->text(), "stun: 未下发 stun_servers");

  Responder silent({"127.0.0.1:0"}, [](int, const stun::Message&, const net::UDPAddr&) {
    return std::vector<Responder::Reply>{};
  });
  ListenMapping t = BindListenMappingPair(silent.Addr(0), "", "", 150ms);
  EXPECT_EQ(t.nat_type, "unknown");
  EXPECT_EQ(t.mapped, "");
  EXPECT_GT(t.local_port, 0);
  ASSERT_TRUE(t.error);
  EXPECT_THAT(t.error->text(), ::testing::StartsWith("stun: binding request timeout"));
  EXPECT_TRUE(IsSTUNTimeout(*t.error));

  net::SocketControl saved = SocketControl;
  SocketControl = [](std::string_view, std::string_view, int) -> Status {
    return Failf("hook says no");
  };
  ListenMapping h = BindListenMappingPair(silent.Addr(0), "", "", 150ms);
  SocketControl = saved;
  ASSERT_TRUE(h.error);
  EXPECT_EQ(h.error->text(), "stun: 听口分配失败: listen udp4 0.0.0.0:0: hook says no");
}

TEST(StunHelpers, PickStunPairAndHostKeys) {
  struct Case {
    std::vector<std::string> in;
    const char* primary;
    const char* alt;
  };
  for (const Case& c : {
           Case{{"1.2.3.4:3478", "1.2.3.4:3479", "5.6.7.8:3478"}, "1.2.3.4:3478", "5.6.7.8:3478"},
           Case{{"1.2.3.4:3478", "1.2.3.4:3479"}, "1.2.3.4:3478", ""},
           Case{{"", " 1.2.3.4:3478 ", "::ffff:1.2.3.4", "[2001:db8::1]:3478"},
                "1.2.3.4:3478",
                "[2001:db8::1]:3478"},
           Case{{" ", ""}, "", ""},
           Case{{}, "", ""},
       }) {
    auto [p, a] = PickStunPair(c.in);
    EXPECT_EQ(p, c.primary) << ::testing::PrintToString(c.in);
    EXPECT_EQ(a, c.alt) << ::testing::PrintToString(c.in);
  }
  EXPECT_EQ(stunHostKey("[::ffff:1.2.3.4]:3478"), "1.2.3.4");
  EXPECT_EQ(stunHostKey("1.2.3.4"), "1.2.3.4");
  EXPECT_FALSE(SameStunHost("", ""));
  // Names are compared by their first IPv4 address (localhost comes from /etc/hosts).
  EXPECT_TRUE(SameStunHost("localhost:3478", "127.0.0.1:3479"));
  EXPECT_TRUE(hostHasLocalIPv4("127.0.0.1"));
  EXPECT_FALSE(hostHasLocalIPv4("203.0.113.77"));
  EXPECT_FALSE(hostHasLocalIPv4("::1"));
  EXPECT_EQ(pickAltIPDest("1.2.3.4:3478", " 1.2.3.4:3479 ", "5.6.7.8:3479"), "5.6.7.8:3479");
  EXPECT_EQ(pickAltIPDest("1.2.3.4:3478", "9.9.9.9:3478", "5.6.7.8:3479"), "5.6.7.8:3479");
  EXPECT_EQ(pickAltIPDest("1.2.3.4:3478", "9.9.9.9:3478", "1.2.3.4:3479"), "9.9.9.9:3478");
  EXPECT_EQ(pickAltIPDest("1.2.3.4:3478", "9.9.9.9:3478", ""), "9.9.9.9:3478");
  EXPECT_EQ(pickAltIPDest("1.2.3.4:3478", "", "1.2.3.4:3479"), "");
}

TEST(StunHelpers, MappingMatchesListen) {
  struct Case {
    const char* mapped;
    int port;
    bool want;
  };
  for (const Case& c : {
           Case{"203.0.113.9:51820", 51820, true},
           Case{" 203.0.113.9:51820 ", 51820, true},
           Case{"[2001:db8::1]:51820", 51820, true},
           Case{"203.0.113.9:51820", 0, false},
           Case{"203.0.113.9:51820", 65536, false},
           Case{"203.0.113.9:51821", 51820, false},
           Case{"203.0.113.9", 51820, false},
           Case{"203.0.113.9:x", 51820, false},
           Case{"", 51820, false},
       }) {
    EXPECT_EQ(MappingMatchesListen(c.mapped, c.port), c.want) << c.mapped << " " << c.port;
  }
}

TEST(StunHelpers, ResultJSON) {
  EXPECT_EQ(
      ToJSON({.MappedIP = "1.2.3.4", .MappedPort = 5, .NATType = "symmetric", .OtherEndpoint = ""}),
      R"({"mapped_ip":"1.2.3.4","mapped_port":5,"nat_type":"symmetric"})");
  EXPECT_EQ(
      ToJSON({.MappedIP = "1.2.3.4",
              .MappedPort = 5,
              .NATType = "unknown",
              .OtherEndpoint = "5.6.7.8:3479"}),
      R"({"mapped_ip":"1.2.3.4","mapped_port":5,"nat_type":"unknown","other_endpoint":"5.6.7.8:3479"})");
}

}  // namespace
}  // namespace vorna::sdwan
