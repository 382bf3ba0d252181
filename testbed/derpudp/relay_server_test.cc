// The lab relay server on loopback, spoken to with hand-built datagrams so that these tests do not
// lean on the client's codec.
#include "testbed/derpudp/relay_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/net.h"
#include "pkg/sdwan/stun_codec.h"

namespace vorna::testbed {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Both are 32 hex digits, so 16 bytes, the AUTH token length; SetUp accepts kShared for every key
// id and kOwn only for "owner".
const std::string kShared = "00112233445566778899aabbccddeeff";
const std::string kOwn = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";

// Turns each pair of hex digits into one byte, so a 32-digit token gives 16 bytes; a non-hex pair
// makes std::stoi throw.
Bytes Hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i < h.size(); i += 2) b.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

// The header is 38 bytes: six fixed bytes, with index 4 as the type and index 5 as the version
// (the drop checks below edit these), then a 32-byte key id field padded with zeros, so `id` must
// fit in 32 bytes.
Bytes Header(uint8_t type, const std::string& id) {
  Bytes b = {'V', 'N', 'A', 1, type, 1};
  Bytes kid(32, 0);
  std::copy(id.begin(), id.end(), kid.begin());
  b.insert(b.end(), kid.begin(), kid.end());
  return b;
}
// An AUTH is a type 1 header plus the 16 token bytes, 54 bytes in all; one byte less is refused as
// auth-length.
Bytes Auth(const std::string& id, const std::string& token_hex) {
  Bytes b = Header(1, id);
  Bytes t = Hex(token_hex);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}
// A DATA is a type 2 header plus the payload; going in, the key id names the destination, and
// coming out it names the sender.
Bytes Data(const std::string& id, const std::string& payload) {
  Bytes b = Header(2, id);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The relay works on its own io thread, so log lines and counters trail the sends; this polls
// every 10 ms for 500 rounds (about 5 s), then checks one last time.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RelayServerOptions o;
    o.tokens = {kShared};
    o.members = {{"owner", kOwn}};
    o.answer_stun = true;
    auto s = RelayServer::Start(o);
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    // The listen option asks for port 0, so the relay's address uses the port it actually bound.
    relay = {net::IP::V4(127, 0, 0, 1), srv->port()};
  }

  // Each socket binds its own ephemeral loopback port, so the relay sees it as a separate sender
  // address.
  net::UDPSocket Sock() { return *net::UDPSocket::Listen("127.0.0.1:0"); }

  void Send(net::UDPSocket& s, const Bytes& b) { ASSERT_TRUE(s.WriteTo(b, relay)); }

  // The next datagram at `s` within `wait`; empty on time-out.
  Bytes Recv(net::UDPSocket& s, std::chrono::milliseconds wait = 3000ms) {
    // 2048 bytes holds the largest datagram sent here: 38 header bytes plus at most 1403 body
    // bytes in the burst test.
    std::array<uint8_t, 2048> buf;
    auto p = s.ReadFrom(buf, std::chrono::steady_clock::now() + wait);
    if (!p) return {};
    return Bytes(buf.begin(), buf.begin() + p->n);
  }

  // Matches whole lines only, so every expected line has to be written out in full.
  bool Logged(const std::string& line) {
    return Eventually([&] {
      auto r = srv->Received();
      return std::find(r.begin(), r.end(), line) != r.end();
    });
  }

  // The socket's local loopback address is the from= address that the relay writes in its lines.
  std::string From(net::UDPSocket& s) { return s.LocalAddr().String(); }

  // Uses a new TCP connection for each call to send one HTTP/1.1 request; prepare_payload sets
  // Content-Length, and the one response body is parsed as JSON.
  nlohmann::json Control(boost::beast::http::verb verb, const std::string& target,
                         const std::string& body = "") {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), srv->control_port()});
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return nlohmann::json::parse(res.body());
  }

  std::unique_ptr<RelayServer> srv;
  net::UDPAddr relay;
};

TEST_F(RelayServerTest, ForwardsBetweenAuthenticatedMembersOnly) {
  auto a = Sock(), b = Sock(), stranger = Sock();
  Send(a, Auth("alice", kShared));
  Send(b, Auth("bob", kShared));
  ASSERT_TRUE(Logged("auth ok id=alice from=" + From(a)));
  ASSERT_TRUE(Logged("auth ok id=bob from=" + From(b)));

  // DATA names the destination; bob receives it naming the source.
  Send(a, Data("bob", "hello bob"));
  // The relay puts the sender's key id in place of the destination's, so bob receives a datagram
  // naming alice with the same payload.
  EXPECT_EQ(Recv(b), Data("alice", "hello bob"));
  EXPECT_TRUE(Logged("forward from=alice to=bob"));

  // Unknown senders and destinations, and malformed datagrams, are dropped.
  Send(stranger, Data("bob", "spoof"));
  Send(a, Data("carol", "nobody"));
  // Three bytes cannot hold a header, so this is dropped as short.
  Send(a, Bytes{'V', 'N', 'A'});
  Bytes auth53 = Auth("alice", kShared);
  auth53.pop_back();
  Send(a, auth53);
  Bytes v2 = Data("bob", "x");
  v2[5] = 2;
  Send(a, v2);
  Bytes t3 = Data("bob", "x");
  t3[4] = 3;
  Send(a, t3);
  Bytes magic = Data("bob", "x");
  magic[0] = 'X';
  Send(a, magic);
  // None of the seven datagrams may reach b; 300 ms is long enough, because the relay is on
  // loopback.
  EXPECT_TRUE(Recv(b, 300ms).empty());
  for (std::string why :
       {"unauthenticated", "unknown-peer", "short", "auth-length", "version", "type", "magic"}) {
    // Only the stranger is unbound; every other bad datagram came from a, so its line carries a's
    // address.
    std::string from = why == "unauthenticated" ? From(stranger) : From(a);
    EXPECT_TRUE(Logged("drop from=" + from + " why=" + why)) << why;
  }
}

TEST_F(RelayServerTest, TokensAreCheckedPerKeyID) {
  auto owner = Sock(), impostor = Sock(), other = Sock();
  // A member token works for its key id only; the shared token works for everybody.
  Send(impostor, Auth("someone", kOwn));
  EXPECT_TRUE(Logged("auth refused id=someone from=" + From(impostor)));
  Send(owner, Auth("owner", kOwn));
  EXPECT_TRUE(Logged("auth ok id=owner from=" + From(owner)));
  Send(other, Auth("other", kShared));
  EXPECT_TRUE(Logged("auth ok id=other from=" + From(other)));
  // A refused AUTH does not unbind the rightful owner.
  Send(impostor, Auth("owner", "ffffffffffffffffffffffffffffffff"));
  EXPECT_TRUE(Logged("auth refused id=owner from=" + From(impostor)));
  Send(other, Data("owner", "still yours"));
  EXPECT_EQ(Recv(owner), Data("other", "still yours"));

  // A key id that moves leaves its old address behind.
  auto moved = Sock();
  // The key id moves to a new address, and the old address no longer holds any key id.
  Send(moved, Auth("owner", kOwn));
  ASSERT_TRUE(Logged("auth ok id=owner from=" + From(moved)));
  Send(other, Data("owner", "new home"));
  EXPECT_EQ(Recv(moved), Data("other", "new home"));
  // The old owner socket is now unbound, so its DATA is dropped, and other receives nothing.
  Send(owner, Data("other", "old address"));
  EXPECT_TRUE(Recv(other, 300ms).empty());
}

TEST_F(RelayServerTest, ControlAPI) {
  namespace http = boost::beast::http;
  auto a = Sock(), b = Sock();
  // This token is bound to key id "late" only.
  EXPECT_EQ(Control(http::verb::post, "/token",
                    R"({"token":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
                    R"("id":"late"})")["ok"],
            true);
  // "xyz" is not 32 hex digits, so the token is refused with ok false.
  EXPECT_EQ(Control(http::verb::post, "/token", R"({"token":"xyz"})")["ok"], false);
  Send(a, Auth("late", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
  Send(b, Auth("bob", kShared));
  ASSERT_TRUE(Logged("auth ok id=late from=" + From(a)));
  ASSERT_TRUE(Logged("auth ok id=bob from=" + From(b)));
  auto members = Control(http::verb::get, "/members")["members"];
  EXPECT_EQ(members.size(), 2u);

  EXPECT_EQ(Control(http::verb::post, "/silent", R"({"silent":true})")["ok"], true);
  Send(a, Data("bob", "while silent"));
  EXPECT_TRUE(Recv(b, 300ms).empty());
  Control(http::verb::post, "/silent", R"({"silent":false})");
  Send(a, Data("bob", "heard"));
  // The datagram arrives naming "late", a's key id, which shows the bound token took effect.
  EXPECT_EQ(Recv(b), Data("late", "heard"));

  Control(http::verb::post, "/forget");
  EXPECT_TRUE(Control(http::verb::get, "/members")["members"].empty());
  // After /forget, a holds no binding, so this datagram is dropped as well.
  Send(a, Data("bob", "forgotten"));
  EXPECT_TRUE(Recv(b, 300ms).empty());

  auto stats = Control(http::verb::get, "/stats");
  // Only "heard" got through; the silent and forgotten datagrams make up at least 2 drops.
  EXPECT_EQ(stats["forwarded"], 1);
  EXPECT_GE(stats["dropped"].get<int>(), 2);
  auto lines = Control(http::verb::get, "/received")["lines"];
  for (std::string want : {"silent on", "silent off", "forget"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  EXPECT_EQ(Control(http::verb::get, "/nope")["ok"], false);
}

// Bursts go through whole and in order, and a flood of refused datagrams is counted, not written
// down one line each.
TEST_F(RelayServerTest, BurstsArriveWholeAndFloodsLeaveFewLines) {
  auto a = Sock(), b = Sock(), stranger = Sock();
  Send(a, Auth("alice", kShared));
  Send(b, Auth("bob", kShared));
  ASSERT_TRUE(Logged("auth ok id=bob from=" + From(b)));
  ASSERT_TRUE(Logged("auth ok id=alice from=" + From(a)));
  // 20 bursts of 50 gives 1000 datagrams, all of which must be forwarded.
  for (int burst = 0; burst < 20; ++burst) {
    std::vector<Bytes> sent;
    for (int i = 0; i < 50; ++i) {
      const int n = burst * 50 + i;
      // The length runs from 1 to 1400 as n*37 mod 1400 (for example n=38 gives 1406 mod 1400 = 6,
      // so length 7); the appended n makes each datagram unique, so a loss or reordering shows.
      std::string body(1 + (n * 37) % 1400, static_cast<char>('a' + n % 26));
      body += std::to_string(n);
      sent.push_back(Data("bob", body));
      Send(a, sent.back());
    }
    for (const auto& want : sent) {
      Bytes got = Recv(b);
      Bytes expect = want;
      // The expected datagram has its 32-byte key id field cleared and set to "alice", as the
      // relay rewrites it.
      std::fill(expect.begin() + 6, expect.begin() + 38, 0);
      std::copy_n("alice", 5, expect.begin() + 6);
      ASSERT_EQ(got, expect) << "burst " << burst;
    }
  }
  EXPECT_EQ(srv->Forwarded(), 1000u);

  const uint64_t dropped = srv->Dropped();
  // 20 rounds of 100 spoofed datagrams, 2000 drops in all; each round waits for the exact count,
  // so every one was counted.
  for (uint64_t round = 1; round <= 20; ++round) {
    for (int i = 0; i < 100; ++i) Send(stranger, Data("bob", "spoof"));
    ASSERT_TRUE(Eventually([&] { return srv->Dropped() == dropped + 100 * round; }))
        << srv->Dropped() - dropped;
  }
  size_t lines = 0;
  for (const auto& l : srv->Received()) lines += l.find("why=unauthenticated") != std::string::npos;
  // Lines are limited to one a second per sender and reason, and the rounds take a few seconds, so
  // 1 to 10 lines is expected.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 10u) << "a line per dropped datagram";
}

TEST_F(RelayServerTest, AnswersSTUNOnTheRelayPort) {
  auto s = Sock();
  auto tx = sdwan::stun::NewTxID();
  Send(s, sdwan::stun::EncodeBindingRequest(tx));
  Bytes resp = Recv(s);
  auto m = sdwan::stun::Decode(resp);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->type, sdwan::stun::kBindingSuccess);
  const auto* x = m->Find(sdwan::stun::attrXorMappedAddress);
  ASSERT_NE(x, nullptr);
  // The XOR-mapped address is decoded with the request's transaction id and must equal this
  // socket's own loopback address and port.
  auto addr = sdwan::stun::DecodeXorAddress(x->value, tx);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->ip.String(), "127.0.0.1");
  EXPECT_EQ(addr->port, s.LocalAddr().port);
}

TEST(RelayServerStart, RefusesBadOptions) {
  // Each lambda spoils a single option of an otherwise default set, and Start must return an error
  // for each one.
  for (auto edit : std::vector<std::function<void(RelayServerOptions&)>>{
           [](auto& o) { o.tokens = {"abc"}; },
           [](auto& o) {
             o.members = {{"id", "zz"}};
           },
           [](auto& o) { o.listen = "127.0.0.1"; },
           [](auto& o) { o.control_listen = "nowhere:1"; },
       }) {
    RelayServerOptions o;
    edit(o);
    EXPECT_FALSE(RelayServer::Start(o));
  }
}

}  // namespace
}  // namespace vorna::testbed
