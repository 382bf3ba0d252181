/*
 * Exercises the lab control server from outside, over real sockets, with a small Beast-based
 * client that shares no code with the daemon. Each test starts a server from `LabOptions`, dials
 * with `WsClient` through `DialArgs`, and reads messages in arrival order. It checks handshake
 * refusals, the hello/grant/snap order, numbered diffs and per-pair levels, and the control calls.
 * Persistence across restarts, the HTTP endpoints, size limits and TLS are covered too.
 * Server-side effects are checked by polling the `Received` lines through `HasLine`, which rests
 * on `WaitFor`.
 */
#include "testbed/control/control_server.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "pkg/base/clock.h"
#include "testbed/control/signal_auth.h"
#include "testbed/control/test_cert.h"

namespace vorna::testbed {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Meets the default token rule, with the "VORNA_NET_" prefix and 24 bytes. Its last six
// characters, "n_0001", are what the handshake line shows as `token=...n_0001`.
constexpr char kToken[] = "VORNA_NET_lab_token_0001";

// Hex-encodes 8 random bytes into 16 characters. Because each `DialArgs` gets a fresh default
// nonce, repeated dials are not replays unless one `DialArgs` value is reused on purpose.
std::string Nonce() {
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// A 5 s receive timeout makes a blocking read fail instead of hanging when the server sends
// nothing, as with a silenced member or a half-sent request.
void SetRecvTimeout(tcp::socket& s) {
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The HTTP status and raw body the server answered instead of upgrading to a WebSocket.
struct Refusal {
  int status = 0;
  std::string body;
};

// The defaults make a handshake the server accepts, and each test changes a single field through
// designated initialisers. `port` 0 means the server's own port.
struct DialArgs {
  uint16_t port = 0;
  std::string token = kToken;
  std::optional<int64_t> ts;  // default: the server's clock
  std::string nonce = Nonce();
  std::optional<std::string> signature;  // default: the correct one
  std::string device = "pubA";
  std::string sn = "SN-A";
  ssl::context* tls = nullptr;
  std::string target = "/api/v1/signal?proto=sig1";
  std::string subprotocol = "vorna-sig1";  // "" sends no Sec-WebSocket-Protocol
};

// A minimal signalling client written directly on Beast, independent of the daemon's code.
class WsClient {
 public:
  // Connects, runs the TLS handshake first when a client context is given, then performs the
  // WebSocket upgrade with the signed headers. Any upgrade error comes back as a `Refusal` built
  // from whatever response was read.
  static std::variant<std::unique_ptr<WsClient>, Refusal> Dial(const ControlServer& srv,
                                                               DialArgs a) {
    // The constructor is private, so `make_unique` cannot reach it and `new` is used instead.
    auto c = std::unique_ptr<WsClient>(new WsClient());
    tcp::socket sock(c->io_);
    sock.connect({net::ip::make_address("127.0.0.1"), a.port ? a.port : srv.port()});
    SetRecvTimeout(sock);
    if (a.tls != nullptr) {
      c->tls_ =
          std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(std::move(sock), *a.tls);
      c->tls_->next_layer().handshake(ssl::stream_base::client);
    } else {
      c->plain_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
    }
    // The timestamp is computed once and used both in the header and in the signature, so the two
    // always agree.
    std::string ts = std::to_string(a.ts.value_or(srv.ServerUnix()));
    std::string sig = a.signature.value_or(ExpectedSignalSignature(a.token, ts, a.nonce));
    websocket::response_type res;
    beast::error_code ec;
    c->With([&](auto& ws) {
      ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        req.set(http::field::authorization, "Bearer " + a.token);
        req.set("X-Vorna-Timestamp", ts);
        req.set("X-Vorna-Nonce", a.nonce);
        req.set("X-Vorna-Signature", sig);
        req.set("X-Vorna-Device", a.device);
        req.set("X-Vorna-SN", a.sn);
        if (!a.subprotocol.empty()) req.set(http::field::sec_websocket_protocol, a.subprotocol);
      }));
      // Beast runs this callback only while a read is in progress, so pongs are recorded only
      // during `Next` or `ReadText`. The raw pointer stays valid because the client owns the
      // stream.
      ws.control_callback([raw = c.get()](websocket::frame_type k, beast::string_view p) {
        if (k == websocket::frame_type::pong) raw->pongs.emplace_back(p);
      });
      ws.handshake(res, "127.0.0.1", a.target, ec);
    });
    // Any upgrade failure counts as a refusal, whether the server sent an HTTP error or the
    // connection broke.
    if (ec) return Refusal{static_cast<int>(res.result_int()), res.body()};
    // Keeps the subprotocol the server selected, so tests can check it echoed "vorna-sig1".
    c->subprotocol = std::string(res[http::field::sec_websocket_protocol]);
    return c;
  }

  // The next data message as JSON; an empty object when the read fails.
  json Next() {
    std::optional<std::string> t = ReadText();
    // Returning an empty object lets `value("event", "")` yield "" and fail an expectation instead
    // of throwing. An unparsable text becomes a discarded JSON value for the same reason.
    if (!t) return json::object();
    return json::parse(*t, nullptr, false);
  }
  std::optional<std::string> ReadText() {
    beast::flat_buffer buf;
    beast::error_code ec;
    With([&](auto& ws) { ws.read(buf, ec); });
    if (ec) {
      // Keeps the error so tests can tell a clean close (`websocket::error::closed`) from a
      // timeout.
      last_error = ec;
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }
  void Send(const std::string& text) {
    With([&](auto& ws) { ws.write(net::buffer(text)); });
  }
  void Ping(const std::string& payload) {
    With([&](auto& ws) { ws.ping(websocket::ping_data(payload)); });
  }
  void Close(uint16_t code) {
    With([&](auto& ws) { ws.close(websocket::close_reason(code)); });
  }
  // Only meaningful after a read has failed on the server's close frame; it then holds the code
  // the server sent.
  websocket::close_reason reason() {
    websocket::close_reason r;
    With([&](auto& ws) { r = ws.reason(); });
    return r;
  }

  std::vector<std::string> pongs;
  std::string subprotocol;
  beast::error_code last_error;

 private:
  WsClient() = default;
  // After `Dial`, exactly one of `plain_` and `tls_` is set, so each operation goes to the stream
  // that exists.
  template <class F>
  void With(F&& f) {
    if (plain_) {
      f(*plain_);
    } else {
      f(*tls_);
    }
  }
  // Declared before both streams so it is destroyed after them; the sockets depend on this
  // `io_context`.
  net::io_context io_;
  std::unique_ptr<websocket::stream<tcp::socket>> plain_;
  std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> tls_;
};

// Reports an unexpected refusal as a non-fatal failure and returns null, which the caller's
// `ASSERT_TRUE` then stops on.
std::unique_ptr<WsClient> MustDial(const ControlServer& srv, DialArgs a) {
  auto r = WsClient::Dial(srv, std::move(a));
  if (auto* ref = std::get_if<Refusal>(&r)) {
    ADD_FAILURE() << "refused " << ref->status << " " << ref->body;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<WsClient>>(r));
}

// Reads past hello, grant and snap.
std::unique_ptr<WsClient> Joined(const ControlServer& srv, DialArgs a) {
  auto c = MustDial(srv, std::move(a));
  if (c) {
    // Checks that the three opening messages arrive in exactly this order, leaving the client
    // ready for whatever follows the snap.
    for (const char* ev : {"hello", "grant", "snap"}) EXPECT_EQ(c->Next().value("event", ""), ev);
  }
  return c;
}

struct HttpReply {
  int status = 0;
  std::string body;
  // Gives a discarded JSON value for non-JSON bodies, so expectations fail instead of throwing.
  json j() const { return json::parse(body, nullptr, false); }
};

// Sends one HTTP/1.1 request on a new connection, over TLS when a client context is given.
HttpReply Http(uint16_t port, http::verb verb, const std::string& target,
               const std::string& body = "", ssl::context* tls = nullptr) {
  net::io_context io;
  tcp::socket sock(io);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  SetRecvTimeout(sock);
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Sets `Content-Length` from the body, which the server needs in order to apply its body-size
  // limit.
  req.prepare_payload();
  http::response<http::string_body> res;
  beast::flat_buffer buf;
  beast::error_code ec;
  if (tls != nullptr) {
    ssl::stream<tcp::socket> s(std::move(sock), *tls);
    s.handshake(ssl::stream_base::client);
    http::write(s, req);
    http::read(s, buf, res, ec);
  } else {
    http::write(sock, req);
    http::read(sock, buf, res, ec);
  }
  // A transport failure becomes status 0 with the error text as body, which every status
  // expectation rejects.
  if (ec) return {0, ec.message()};
  return {static_cast<int>(res.result_int()), res.body()};
}

// The single relay node has an empty transport, so the grant leaves out "transport". The centre
// key and endpoint are echoed verbatim in every grant.
ControlServerOptions LabOptions() {
  ControlServerOptions o;
  o.tokens = {kToken};
  o.center_pub = "centrePub=";
  o.center_endpoint = "127.0.0.1:51820";
  o.derp_nodes = {{"lab", "127.0.0.1", 3340, false, 1, ""}};
  o.stun_servers = {{"127.0.0.1", 3478}};
  return o;
}

// Records a start failure with the server's error text and returns null for the caller's
// `ASSERT_TRUE`.
std::unique_ptr<ControlServer> StartLab(ControlServerOptions o = LabOptions()) {
  auto srv = ControlServer::Start(std::move(o));
  EXPECT_TRUE(srv.has_value()) << (srv ? "" : srv.error().text());
  return srv ? std::move(*srv) : nullptr;
}

// Waits up to 5 s for an exact `Received` line, because the server logs events on its own thread
// after the client call has already returned.
bool HasLine(const ControlServer& srv, const std::string& line) {
  return srv.WaitFor(
      [&] {
        for (const auto& l : srv.Received()) {
          if (l == line) return true;
        }
        return false;
      },
      5s);
}

TEST(ControlServerTest, HandshakeGivesHelloGrantSnapInOrder) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  auto a = MustDial(*srv, {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->subprotocol, "vorna-sig1");

  json hello = a->Next();
  EXPECT_EQ(hello["event"], "hello");
  EXPECT_EQ(hello["version"], 1);
  EXPECT_EQ(hello["keepalive_s"], 25);
  // Allows 5 s between the clock value in hello and the clock read after the read.
  EXPECT_NEAR(hello["server_unix"].get<int64_t>(), srv->ServerUnix(), 5);

  json grant = a->Next();
  EXPECT_EQ(grant["event"], "grant");
  EXPECT_EQ(grant["assigned_ip"], "10.9.0.2");
  EXPECT_EQ(grant["subnet_cidr"], "10.9.0.0/24");
  EXPECT_EQ(grant["center_server"]["public_key"], "centrePub=");
  EXPECT_EQ(grant["center_server"]["endpoint"], "127.0.0.1:51820");
  EXPECT_EQ(grant["center_server"]["allowed_ips"], json::array({"10.9.0.1/32"}));
  EXPECT_EQ(grant["derp_nodes"][0]["hostname"], "127.0.0.1");
  EXPECT_FALSE(grant["derp_nodes"][0].contains("transport"));
  EXPECT_EQ(grant["stun_servers"][0]["port"], 3478);
  EXPECT_FALSE(grant.contains("derp_udp_token"));
  EXPECT_EQ(grant["qos_policy"]["max_bandwidth_mbps"], 0);

  json snap = a->Next();
  EXPECT_EQ(snap["event"], "snap");
  EXPECT_EQ(snap["peers"], json::array());
  EXPECT_FALSE(snap.contains("revoke_keys"));
  EXPECT_TRUE(HasLine(*srv, "join pub=pubA ip=10.9.0.2 sn=SN-A"));
  EXPECT_TRUE(HasLine(*srv,
                      "handshake pub=pubA target=/api/v1/signal?proto=sig1 protocol=vorna-sig1 "
                      "firmware= node_type= gateway= token=...n_0001"));
  // `Members` lists only members whose session is open, here the one just joined.
  EXPECT_EQ(srv->Members(), std::vector<std::string>{"pubA"});
}

TEST(ControlServerTest, RefusedHandshakesAnswerStatusAndBody) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  // Taken once so every refusal's "unix" can be compared with the same instant.
  int64_t now = srv->ServerUnix();
  struct Case {
    const char* name;
    DialArgs args;
    int status;
    std::string message_prefix;
  } cases[] = {
      {"unknown token", {.token = "VORNA_NET_not_this_one"}, 401, "token无效或者过期。"},
      {"old timestamp", {.ts = now - 1000}, 401, "timestamp expired server_unix="},
      {"bad signature", {.signature = std::string(64, '0')}, 401, "signature mismatch"},
      {"no device", {.device = ""}, 400, "missing X-Vorna-Device"},
  };
  // Each case changes one field of an otherwise valid handshake, so the message prefix shows which
  // check refused it.
  for (Case& c : cases) {
    auto r = WsClient::Dial(*srv, c.args);
    auto* ref = std::get_if<Refusal>(&r);
    ASSERT_NE(ref, nullptr) << c.name;
    EXPECT_EQ(ref->status, c.status) << c.name;
    json body = json::parse(ref->body, nullptr, false);
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.message_prefix))
        << c.name << ": " << ref->body;
    EXPECT_NEAR(body["unix"].get<int64_t>(), now, 5) << c.name;
  }

  // The same signed request twice: the second is a replay.
  DialArgs once;
  // Pins the timestamp so both dials send the same timestamp, nonce and signature; the second one
  // can only fail as a replay.
  once.ts = now;
  auto first = MustDial(*srv, once);
  ASSERT_TRUE(first);
  auto again = WsClient::Dial(*srv, once);
  auto* ref = std::get_if<Refusal>(&again);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->status, 401);
  EXPECT_EQ(json::parse(ref->body)["message"], "nonce replay");
  // The refusal is logged as well as answered, in the `Received` line format.
  EXPECT_TRUE(HasLine(*srv, "refuse status=401 message=nonce replay"));
}

// The query must carry proto=sig1 exactly, so "sig10" is refused just like "sig2".
TEST(ControlServerTest, HandshakeNeedsTheSignallingProtocol) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  struct Case {
    const char* name;
    DialArgs args;
    std::string message;
  } cases[] = {
      {"no query", {.target = "/api/v1/signal"}, "unsupported proto"},
      {"other proto", {.target = "/api/v1/signal?proto=sig2"}, "unsupported proto"},
      {"proto as a prefix", {.target = "/api/v1/signal?proto=sig10"}, "unsupported proto"},
      {"no subprotocol", {.subprotocol = ""}, "missing subprotocol vorna-sig1"},
      {"other subprotocol", {.subprotocol = "vorna-sig2"}, "missing subprotocol vorna-sig1"},
  };
  for (Case& c : cases) {
    auto r = WsClient::Dial(*srv, c.args);
    auto* ref = std::get_if<Refusal>(&r);
    ASSERT_NE(ref, nullptr) << c.name;
    EXPECT_EQ(ref->status, 400) << c.name;
    EXPECT_EQ(json::parse(ref->body, nullptr, false)["message"], c.message) << c.name;
  }
  // None of the refused upgrades left a member behind.
  EXPECT_TRUE(srv->Members().empty());
  // Other parameters and further offered subprotocols do not matter.
  EXPECT_TRUE(Joined(*srv, {.target = "/api/v1/signal?x=1&proto=sig1",
                            .subprotocol = "chat, vorna-sig1"}));
}

TEST(ControlServerTest, HandshakesRaceTheControlCallsSafely) {
  // The handshake decision reads and writes what control calls change from other threads (the
  // refusal of the next handshake, the member map); ASan sees a torn read of them as a fault.
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  std::atomic<bool> done{false};
  std::thread refuser([&] {
    // A 32 KiB pad; bodies alternate between its first 16 KiB and the whole of it, via `(i % 2 +
    // 1) << 14`, so each call replaces the stored body with one of a different size.
    const std::string big(32 << 10, 'p');
    // The iteration bound stops the thread even if `done` were never set.
    for (int i = 0; !done.load() && i < 5000000; ++i) {
      srv->RefuseNext(503, R"({"message":"busy","pad":")" + big.substr(0, (i % 2 + 1) << 14) +
                               "\"}");
    }
  });
  std::thread reader([&] {
    for (int i = 0; !done.load() && i < 5000000; ++i) (void)srv->Members();
  });
  int refused = 0;
  // Each dial uses a different device, so a successful dial never kicks an earlier one as a
  // duplicate.
  for (int i = 0; i < 400; ++i) {
    auto r = WsClient::Dial(*srv, {.device = fmt::format("pub{}", i)});
    if (std::holds_alternative<Refusal>(r)) ++refused;
  }
  done = true;
  refuser.join();
  reader.join();
  // At least one handshake must have hit a pending 503, proving the race was actually exercised.
  EXPECT_GT(refused, 0);
  (void)WsClient::Dial(*srv, {.device = "pubY"});  // takes a refusal still pending
  // Once the last pending refusal is used up, a normal join must work again.
  EXPECT_TRUE(Joined(*srv, {.device = "pubZ"}));
}

TEST(ControlServerTest, SkewedClientCanRetryWithTheServerClock) {
  ControlServerOptions o = LabOptions();
  // The server clock runs 1000 s ahead of the real clock, so a client signing with its own clock
  // falls outside the 300 s window.
  o.clock_offset_s = 1000;
  auto srv = StartLab(o);
  ASSERT_TRUE(srv);
  int64_t mine = UnixSeconds(RealClock().Now());
  auto r = WsClient::Dial(*srv, {.ts = mine});
  auto* ref = std::get_if<Refusal>(&r);
  ASSERT_NE(ref, nullptr);
  std::string message = json::parse(ref->body)["message"];
  ASSERT_TRUE(message.starts_with("timestamp expired server_unix=")) << message;
  // The server clock is parsed from the text after '=' in the refusal message, so the client can
  // retry with it.
  int64_t server_unix = std::stoll(message.substr(message.find('=') + 1));
  EXPECT_NEAR(server_unix, mine + 1000, 5);
  EXPECT_TRUE(Joined(*srv, {.ts = server_unix}));
}

TEST(ControlServerTest, ExtremeServerClockRefusesWithoutOverflow) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  // Offsets at both ends of `int64_t`; the window check must still refuse, reporting the same
  // value that `ServerUnix` returns.
  for (int64_t offset : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    srv->SetClockOffset(offset);
    int64_t server = srv->ServerUnix();
    auto r = WsClient::Dial(*srv, {.ts = 1700000000});
    auto* ref = std::get_if<Refusal>(&r);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(json::parse(ref->body)["message"],
              "timestamp expired server_unix=" + std::to_string(server));
  }
  // Restoring offset 0 shows the extreme offsets left nothing behind that blocks later joins.
  srv->SetClockOffset(0);
  EXPECT_TRUE(Joined(*srv, {}));
}

TEST(ControlServerTest, RestartedServerKeepsEveryMembersAddress) {
  std::string dir = testing::TempDir() + "/labcontrol_state";
  // Removes any state file from an earlier run, which would otherwise hand out addresses before
  // the test starts.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ControlServerOptions o = LabOptions();
  o.state_file = dir + "/state.json";
  // Reads hello and returns the grant's address, leaving the snap unread.
  auto ip_of = [](WsClient& c) {
    EXPECT_EQ(c.Next().value("event", ""), "hello");
    return c.Next().value("assigned_ip", "");
  };
  {
    auto srv = StartLab(o);
    ASSERT_TRUE(srv);
    auto a = MustDial(*srv, {.device = "pubA"});
    auto b = MustDial(*srv, {.device = "pubB"});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ip_of(*a), "10.9.0.2");
    EXPECT_EQ(ip_of(*b), "10.9.0.3");
    a->Send(R"({"event":"up","kind":"boot","local_ip":"192.0.2.7",)"
            R"("stun_mapped_endpoint":"198.51.100.7:41000"})");
    // Waiting for the "up" line makes sure the report was processed before the block ends and
    // destroys the server.
    EXPECT_TRUE(HasLine(*srv, "up pub=pubA kind=boot"));
  }
  auto srv = StartLab(o);
  ASSERT_TRUE(srv);
  // In the other order after the restart, and a newcomer gets a fresh address.
  auto b = MustDial(*srv, {.device = "pubB"});
  auto c = MustDial(*srv, {.device = "pubC"});
  auto a = MustDial(*srv, {.device = "pubA"});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(ip_of(*b), "10.9.0.3");
  EXPECT_EQ(ip_of(*c), "10.9.0.4");
  EXPECT_EQ(ip_of(*a), "10.9.0.2");
  // A's endpoint is the one it reported before the restart, not one guessed from its new TCP
  // connection, even before A reports again.
  auto d = MustDial(*srv, {.device = "pubD"});
  ASSERT_TRUE(d);
  EXPECT_EQ(ip_of(*d), "10.9.0.5");
  // D's snap is built before A has reported anything on its new connection, so A's endpoint there
  // can only come from the state file.
  json snap = d->Next();
  ASSERT_EQ(snap.value("event", ""), "snap");
  bool seen = false;
  for (const json& p : snap["peers"]) {
    if (p["public_key"] == "pubA") {
      seen = true;
      EXPECT_EQ(p["selected_endpoint"], "192.0.2.7:41000");
    }
  }
  EXPECT_TRUE(seen) << snap.dump();
}

TEST(ControlServerTest, MembersSeeEachOtherThroughNumberedDiffs) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  auto a = MustDial(*srv, {.device = "pubA", .sn = "SN-A"});
  ASSERT_TRUE(a);
  // Skips hello and grant; only the snap's sequence number is needed.
  a->Next();
  a->Next();
  json snap_a = a->Next();
  int64_t seq_a = snap_a["seq"];

  auto b = MustDial(*srv, {.device = "pubB", .sn = "SN-B"});
  ASSERT_TRUE(b);
  b->Next();
  EXPECT_EQ(b->Next()["assigned_ip"], "10.9.0.3");
  json snap_b = b->Next();
  ASSERT_EQ(snap_b["peers"].size(), 1u);
  EXPECT_EQ(snap_b["peers"][0]["public_key"], "pubA");
  EXPECT_EQ(snap_b["peers"][0]["selection_level"], "LEVEL_1_LAN_DIRECT");
  EXPECT_EQ(snap_b["peers"][0]["allowed_ips"], json::array({"10.9.0.2/32"}));

  // The diff's base is A's snap sequence, and its seq equals the sequence of B's snap.
  json add = a->Next();
  EXPECT_EQ(add["event"], "diff");
  EXPECT_EQ(add["base"], seq_a);
  EXPECT_EQ(add["seq"], snap_b["seq"]);
  EXPECT_EQ(add["add"][0]["public_key"], "pubB");
  EXPECT_EQ(add["add"][0]["node_id"], "SN-B");
  EXPECT_EQ(add["add"][0]["is_online"], true);

  // B reports its facts: A learns B's LAN endpoint with the WireGuard port.
  b->Send(R"({"version":1,"event":"up","kind":"boot","public_key":"pubB","local_ip":"192.168.7.9",)"
          R"("stun_mapped_endpoint":"203.0.113.4:51999"})");
  // Each diff's base is the previous message's seq, so A can detect a gap.
  json upd = a->Next();
  EXPECT_EQ(upd["base"], add["seq"]);
  EXPECT_EQ(upd["update"][0]["public_key"], "pubB");
  EXPECT_EQ(upd["update"][0]["selected_endpoint"], "192.168.7.9:51999");
  EXPECT_TRUE(HasLine(*srv, "up pub=pubB kind=boot"));

  ASSERT_TRUE(srv->SetLevel("pubB", "LEVEL_4_DERP_FALLBACK", "").has_value());
  json lvl = a->Next();
  EXPECT_EQ(lvl["base"], upd["seq"]);
  EXPECT_EQ(lvl["update"][0]["selection_level"], "LEVEL_4_DERP_FALLBACK");
  EXPECT_EQ(lvl["update"][0]["use_derp_fallback"], true);
  // An unknown key fails instead of queuing a no-op.
  EXPECT_FALSE(srv->SetLevel("nobody", "LEVEL_1_LAN_DIRECT", "").has_value());

  // A asks for a resync: a fresh snap at the current sequence with B's new level.
  a->Send(R"({"version":1,"event":"up","kind":"resync"})");
  // The resync snap carries the current sequence, the same as the last diff, not a new one.
  json resnap = a->Next();
  EXPECT_EQ(resnap["event"], "snap");
  EXPECT_EQ(resnap["seq"], lvl["seq"]);
  EXPECT_EQ(resnap["peers"][0]["selection_level"], "LEVEL_4_DERP_FALLBACK");

  // A normal close is logged with code 1000 and turns into a "delete" diff for the others.
  b->Close(websocket::close_code::normal);
  EXPECT_TRUE(HasLine(*srv, "close pub=pubB code=1000"));
  json del = a->Next();
  EXPECT_EQ(del["base"], lvl["seq"]);
  EXPECT_EQ(del["delete"], json::array({"pubB"}));
  EXPECT_EQ(srv->Members(), std::vector<std::string>{"pubA"});
}

TEST(ControlServerTest, PairPolicyGivesEachViewerItsOwnPath) {
  ControlServerOptions o = LabOptions();
  // Turns on the pair policy, with this level for pairs that have no direct path.
  o.pair_relay_level = "LEVEL_4_DERP_UDP";
  auto srv = StartLab(o);
  ASSERT_TRUE(srv);
  auto a = Joined(*srv, {.device = "pubA", .sn = "SN-A"});
  auto b = Joined(*srv, {.device = "pubB", .sn = "SN-B"});
  ASSERT_TRUE(a && b);
  // Until B has said where it is, A can only reach it through a relay.
  json add = a->Next();
  EXPECT_EQ(add["add"][0]["selection_level"], "LEVEL_4_DERP_UDP");
  EXPECT_EQ(add["add"][0]["use_derp_fallback"], true);

  auto up = [](const std::string& pub, const std::string& nat, const std::string& local,
               const std::string& mapped) {
    return fmt::format(
        R"({{"version":1,"event":"up","kind":"boot","public_key":"{}","nat_type":"{}",)"
        R"("local_ip":"{}","lan_cidrs":["192.168.1.0/24"],"stun_mapped_endpoint":"{}"}})",
        pub, nat, local, mapped);
  };
  // A and B share a public address and a LAN: each gets the other's LAN address.
  a->Send(up("pubA", "port_restricted_cone", "192.168.1.2", "198.51.100.1:40000"));
  b->Send(up("pubB", "port_restricted_cone", "192.168.1.3", "198.51.100.1:40001"));
  json to_a = a->Next();
  ASSERT_EQ(to_a["event"], "diff");
  EXPECT_EQ(to_a["update"][0]["public_key"], "pubB");
  EXPECT_EQ(to_a["update"][0]["selection_level"], "LEVEL_1_LAN_DIRECT");
  EXPECT_EQ(to_a["update"][0]["selected_endpoint"], "192.168.1.3:40001");
  json to_b = b->Next();
  EXPECT_EQ(to_b["update"][0]["public_key"], "pubA");
  EXPECT_EQ(to_b["update"][0]["selection_level"], "LEVEL_1_LAN_DIRECT");
  EXPECT_EQ(to_b["update"][0]["selected_endpoint"], "192.168.1.2:40000");

  // C behind a full-cone NAT elsewhere: its snap has A and B on the relay until it reports;
  // then both pairs are punched, each side toward the other's mapping. The sequence numbers stay
  // one chain per member although every member gets its own diffs.
  auto c = MustDial(*srv, {.device = "pubC", .sn = "SN-C"});
  ASSERT_TRUE(c);
  // Skips hello and grant; the snap is needed.
  c->Next();
  c->Next();
  json c_snap = c->Next();
  ASSERT_EQ(c_snap["peers"].size(), 2u);
  for (const json& p : c_snap["peers"]) EXPECT_EQ(p["selection_level"], "LEVEL_4_DERP_UDP");
  // A's diff adding C is kept as the base for the next expectation. B's diff is thrown away.
  json a_add = a->Next();
  b->Next();
  // C is on another public address behind a full-cone NAT, so both of its pairs move to STUN
  // punching.
  c->Send(up("pubC", "full_cone", "192.168.9.2", "203.0.113.9:50000"));
  json c_view = c->Next();
  EXPECT_EQ(c_view["base"], c_snap["seq"]);
  ASSERT_EQ(c_view["update"].size(), 2u);
  for (const json& u : c_view["update"]) {
    EXPECT_EQ(u["selection_level"], "LEVEL_3_STUN_PUNCHING") << u.dump();
  }
  // A's view of C follows A's own chain from its "add" diff, although C's diff was sent
  // separately.
  json a_view = a->Next();
  EXPECT_EQ(a_view["base"], a_add["seq"]);
  EXPECT_EQ(a_view["update"][0]["public_key"], "pubC");
  // A is told to aim at C's mapped endpoint, not at C's local address.
  EXPECT_EQ(a_view["update"][0]["selected_endpoint"], "203.0.113.9:50000");
  json facts = Http(srv->control_port(), http::verb::get, "/facts").j();
  std::map<std::pair<std::string, std::string>, std::string> level;
  for (const json& p : facts["pairs"]) level[{p["viewer"], p["peer"]}] = p["level"];
  // Three connected members give six ordered viewer-peer pairs, since each direction is listed
  // separately.
  EXPECT_EQ(level.size(), 6u);
  EXPECT_EQ((level[{"pubA", "pubB"}]), "LEVEL_1_LAN_DIRECT");
  EXPECT_EQ((level[{"pubB", "pubC"}]), "LEVEL_3_STUN_PUNCHING");
  EXPECT_EQ((level[{"pubC", "pubA"}]), "LEVEL_3_STUN_PUNCHING");
  // Members are listed in join order, so index 2 is C.
  EXPECT_EQ(facts["members"][2]["nat_type"], "full_cone");

  // A level set through the control API holds for every viewer.
  ASSERT_TRUE(srv->SetLevel("pubB", "LEVEL_4_DERP_FALLBACK", "").has_value());
  EXPECT_EQ(a->Next()["update"][0]["selection_level"], "LEVEL_4_DERP_FALLBACK");
  a->Send(R"({"version":1,"event":"up","kind":"resync"})");
  json snap = a->Next();
  ASSERT_EQ(snap["event"], "snap");
  for (const json& p : snap["peers"]) {
    EXPECT_EQ(p["selection_level"],
              p["public_key"] == "pubB" ? "LEVEL_4_DERP_FALLBACK" : "LEVEL_3_STUN_PUNCHING");
  }
}

TEST(ControlServerTest, RefuseNextKickAndDuplicateSessions) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  // The canned body is sent verbatim, including its "unix" of 0, not replaced by the server clock.
  srv->RefuseNext(429, R"({"unix":0,"message":"slow down"})");
  auto r = WsClient::Dial(*srv, {});
  auto* ref = std::get_if<Refusal>(&r);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->status, 429);
  EXPECT_EQ(ref->body, R"({"unix":0,"message":"slow down"})");

  // The refusal was used once, so this join goes through.
  auto a = Joined(*srv, {});
  ASSERT_TRUE(a);
  // The same device again: the old session is kicked as a duplicate, the address stays.
  auto a2 = MustDial(*srv, {});
  ASSERT_TRUE(a2);
  a2->Next();
  EXPECT_EQ(a2->Next()["assigned_ip"], "10.9.0.2");
  json kick = a->Next();
  EXPECT_EQ(kick["event"], "kick");
  EXPECT_EQ(kick["why"], "dup");
  // After the kick, the read ends on the server's close frame with a normal close code.
  EXPECT_FALSE(a->ReadText());
  EXPECT_EQ(a->last_error, websocket::error::closed);
  EXPECT_EQ(a->reason().code, websocket::close_code::normal);

  // Skips the snap so the next read is the kick.
  a2->Next();
  // The key now belongs to the second session, which receives this kick.
  ASSERT_TRUE(srv->Kick("pubA", "bye").has_value());
  EXPECT_EQ(a2->Next()["why"], "bye");
  EXPECT_FALSE(a2->ReadText());
  EXPECT_TRUE(srv->WaitFor([&] { return srv->Members().empty(); }, 5s));
  // Without a live session the call fails instead of queuing.
  EXPECT_FALSE(srv->Kick("pubA", "again").has_value());
}

TEST(ControlServerTest, SilentMemberGetsNoPongsAndNoMessages) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  auto a = Joined(*srv, {});
  ASSERT_TRUE(a);
  ASSERT_TRUE(srv->SetSilent("pubA", true).has_value());
  a->Ping("c1m2f0");
  // Waiting for the ping line makes sure the silence was in force when the ping arrived.
  ASSERT_TRUE(HasLine(*srv, "ping pub=pubA payload=c1m2f0"));
  // The push succeeds because the session exists, even though a silent member drops the message.
  ASSERT_TRUE(srv->Push("pubA", R"({"version":1,"event":"ack"})").has_value());

  ASSERT_TRUE(srv->SetSilent("pubA", false).has_value());
  a->Ping("c3m4f1");
  ASSERT_TRUE(HasLine(*srv, "ping pub=pubA payload=c3m4f1"));
  ASSERT_TRUE(srv->Push("pubA", R"({"version":1,"event":"capq","kind":"full"})").has_value());
  EXPECT_EQ(a->Next()["event"], "capq");  // the ack sent while silent never arrived
  // Only the second ping was answered. Its pong was recorded during the `Next` read above.
  EXPECT_EQ(a->pongs, std::vector<std::string>{"c3m4f1"});
}

TEST(ControlServerTest, PingsEveryKeepalivePeriod) {
  ControlServerOptions o = LabOptions();
  o.keepalive_s = 1;  // clamped to 5 s, as the clients clamp it
  auto srv = StartLab(o);
  ASSERT_TRUE(srv);
  auto a = MustDial(*srv, {});
  ASSERT_TRUE(a);
  // Hello reports the configured value unclamped; only the server's actual ping period is clamped.
  EXPECT_EQ(a->Next()["keepalive_s"], 1);
  a->Next();
  a->Next();
  // The reader answers pings while it waits for the next message.
  std::thread reader([&] { EXPECT_EQ(a->Next()["event"], "ack"); });
  // 8 s leaves room for one clamped 5 s keepalive period.
  EXPECT_TRUE(srv->WaitFor(
      [&] {
        auto lines = srv->Received();
        return std::find(lines.begin(), lines.end(), "pong pub=pubA") != lines.end();
      },
      8s));
  // The push ends the reader's blocking read so the thread can be joined.
  ASSERT_TRUE(srv->Push("pubA", R"({"version":1,"event":"ack"})").has_value());
  reader.join();
}

TEST(ControlServerTest, ControlAPIDrivesTheServer) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  uint16_t cp = srv->control_port();
  auto a = Joined(*srv, {});
  ASSERT_TRUE(a);

  EXPECT_EQ(Http(cp, http::verb::get, "/members").j()["members"], json::array({"pubA"}));
  // The "text" field is a JSON string holding escaped JSON, which the member receives as a raw
  // message.
  HttpReply push =
      Http(cp, http::verb::post, "/push",
           R"({"pub":"pubA","text":"{\"version\":1,\"event\":\"fix\",\"kind\":\"fwd\"}"})");
  EXPECT_EQ(push.status, 200);
  EXPECT_EQ(a->Next()["kind"], "fwd");
  // An unknown key gives 404 and a body that is not JSON gives 400.
  EXPECT_EQ(Http(cp, http::verb::post, "/push", R"({"pub":"ghost","text":"x"})").status, 404);
  EXPECT_EQ(Http(cp, http::verb::post, "/push", "not json").status, 400);

  // Here "body" is given as an object instead of text.
  EXPECT_EQ(Http(cp, http::verb::post, "/refuse",
                 R"({"status":403,"body":{"unix":1,"message":"forbidden"}})")
                .status,
            200);
  auto r = WsClient::Dial(*srv, {.device = "pubB"});
  ASSERT_TRUE(std::holds_alternative<Refusal>(r));
  EXPECT_EQ(std::get<Refusal>(r).status, 403);
  EXPECT_EQ(json::parse(std::get<Refusal>(r).body)["message"], "forbidden");

  // Unknown events are logged raw behind "msg", exactly as the member sent them.
  a->Send(R"({"version":1,"event":"lost","kind":"l0","peer":"pubB","hs_age_s":200})");
  EXPECT_TRUE(HasLine(
      *srv,
      R"(msg pub=pubA {"version":1,"event":"lost","kind":"l0","peer":"pubB","hs_age_s":200})"));
  json lines = Http(cp, http::verb::get, "/received").j()["lines"];
  EXPECT_NE(std::find(lines.begin(), lines.end(), "refuse status=403 message=forbidden"),
            lines.end());

  EXPECT_EQ(Http(cp, http::verb::post, "/kick", R"({"pub":"pubA","why":"ctl"})").status, 200);
  EXPECT_EQ(a->Next()["why"], "ctl");
}

TEST(ControlServerTest, HttpEndpointsRoundTrip) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  uint16_t p = srv->port();
  const std::string check = "/api/v1/update/check?platform=linux-amd64&current_version=1.1.122";
  // Without catalog.json in `update_dir` the check endpoint answers 404.
  EXPECT_EQ(Http(p, http::verb::get, check).status, 404);

  std::filesystem::path dir = srv->update_dir();
  std::ofstream(dir / "vorna-client-linux") << "new build bytes";
  std::ofstream(dir / "catalog.json")
      << R"({"latest_version":"1.2.0","download_url":"${BASE}/api/v1/update/download/vorna-client-linux",)"
         R"("sha256":"ab","force_update":false,"fingerprint":"fp","files":[]})";
  HttpReply c = Http(p, http::verb::get, check);
  ASSERT_EQ(c.status, 200);
  EXPECT_EQ(c.j()["code"], 200);
  EXPECT_EQ(c.j()["data"]["latest_version"], "1.2.0");
  std::string url = c.j()["data"]["download_url"];
  ASSERT_TRUE(url.starts_with(srv->BaseURL())) << url;
  // Strips the base URL to get the request target for `Http`.
  HttpReply dl = Http(p, http::verb::get, url.substr(srv->BaseURL().size()));
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "new build bytes");
  // An encoded "../", a dot-file and an empty name must all give 404 instead of reaching other
  // files.
  for (const char* bad : {"/api/v1/update/download/..%2Fcatalog.json",
                          "/api/v1/update/download/.hidden", "/api/v1/update/download/"}) {
    EXPECT_EQ(Http(p, http::verb::get, bad).status, 404) << bad;
  }

  HttpReply fb = Http(p, http::verb::post, "/api/v1/feedback",
                      R"({"category":"bug","title":"断线","description":"d","images_b64":null,)"
                      R"("include_logs":false,"logs_b64":"","sn":"SN 1","platform":"linux",)"
                      R"("client_ver":"1.1.122","token_hint":"abc123"})");
  ASSERT_EQ(fb.j()["code"], 200) << fb.body;
  std::string pid = fb.j()["data"]["public_id"];
  EXPECT_FALSE(pid.empty());
  HttpReply one = Http(p, http::verb::get, "/api/v1/feedback/" + pid);
  EXPECT_EQ(one.j()["code"], 200);
  EXPECT_EQ(one.j()["data"]["title"], "断线");
  // The serial number "SN 1" is sent URL-encoded as "SN%201".
  HttpReply mine = Http(p, http::verb::get, "/api/v1/feedback/mine?sn=SN%201");
  ASSERT_EQ(mine.j()["data"]["items"].size(), 1u);
  EXPECT_EQ(mine.j()["data"]["items"][0]["public_id"], pid);
  EXPECT_EQ(Http(p, http::verb::get, "/api/v1/feedback/mine?sn=other").j()["data"]["items"],
            json::array());
  EXPECT_EQ(Http(p, http::verb::get, "/api/v1/feedback/nope").j()["code"], 404);
  // Errors in this API come back in the body's "code", which is checked instead of the HTTP
  // status.
  EXPECT_EQ(Http(p, http::verb::post, "/api/v1/feedback", "[1,").j()["code"], 400);

  // Without "sn" the request is refused with code 400.
  EXPECT_EQ(
      Http(p, http::verb::post, "/api/v1/space/apply_free", R"({"node_type":"linux"})").j()["code"],
      400);
  HttpReply free =
      Http(p, http::verb::post, "/api/v1/space/apply_free", R"({"node_type":"linux","sn":"SN-F"})");
  ASSERT_EQ(free.j()["code"], 200);
  std::string token = free.j()["data"]["token"];
  EXPECT_TRUE(token.starts_with("VORNA_NET_"));
  EXPECT_EQ(srv->IssuedTokens(), std::vector<std::string>{token});
  // Only kToken is configured, yet the handed-out token now joins, and the record says which.
  EXPECT_TRUE(Joined(*srv, {.token = token, .device = "pubF"}));
  EXPECT_TRUE(HasLine(*srv,
                      "handshake pub=pubF target=/api/v1/signal?proto=sig1 "
                      "protocol=vorna-sig1 firmware= node_type= gateway= token=..." +
                          token.substr(token.size() - 6)));
}

TEST(ControlServerTest, HostileInputIsBounded) {
  ControlServerOptions o = LabOptions();
  o.max_message_bytes = 1024;
  o.max_body_bytes = 4096;
  auto srv = StartLab(o);
  ASSERT_TRUE(srv);
  // The 8192-byte body is over the 4096-byte limit, so the server answers 413 instead of storing
  // it.
  EXPECT_EQ(Http(srv->port(), http::verb::post, "/api/v1/feedback", std::string(8192, 'x')).status,
            413);
  {
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), srv->port()});
    SetRecvTimeout(s);
    // Sends a 40000-byte header line that never ends. The 5 s receive timeout also bounds this
    // read.
    net::write(s, net::buffer(std::string("GET / HTTP/1.1\r\nX: ") + std::string(40000, 'a')));
    char buf[256];
    beast::error_code ec;
    s.read_some(net::buffer(buf), ec);  // a 413 reply or a close, never a hang
  }
  auto a = Joined(*srv, {});
  ASSERT_TRUE(a);
  // A text that is not JSON leaves the session open; only the oversized one below closes it.
  a->Send("not json at all");
  a->Send(std::string(2048, 'x'));
  EXPECT_FALSE(a->ReadText());
  // The 2048-byte message is over the 1024-byte limit, so the server closes with code 1009.
  EXPECT_EQ(a->reason().code, websocket::close_code::too_big);
  // The closed session must also leave the member list.
  EXPECT_TRUE(srv->WaitFor([&] { return srv->Members().empty(); }, 5s));
  // Still serving.
  EXPECT_TRUE(Joined(*srv, {.device = "pubB"}));
}

TEST(ControlServerTest, TlsListenerServesWssAndHttps) {
  std::string dir = testing::TempDir() + "/labcontrol_tls";
  std::filesystem::create_directories(dir);
  // `cert.pem` is both the server's certificate and the client's verify file.
  WriteTestCert(dir + "/cert.pem", dir + "/key.pem");
  ControlServerOptions o = LabOptions();
  o.tls_cert_file = dir + "/cert.pem";
  o.tls_key_file = dir + "/key.pem";
  auto srv = StartLab(o);
  ASSERT_TRUE(srv);
  EXPECT_TRUE(srv->BaseURL().starts_with("https://127.0.0.1:"));

  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(dir + "/cert.pem");
  // Peer verification is on, so the handshake succeeds only if the server presents that
  // certificate.
  tls.set_verify_mode(ssl::verify_peer);
  auto a = Joined(*srv, {.tls = &tls});
  ASSERT_TRUE(a);
  // HTTPS goes through the same TLS listener as the WebSocket.
  EXPECT_EQ(Http(srv->port(), http::verb::post, "/api/v1/space/apply_free", R"({"sn":"S"})", &tls)
                .j()["code"],
            200);

  o.tls_key_file.clear();
  // With only the certificate file set, `Start` must fail.
  EXPECT_FALSE(ControlServer::Start(o).has_value());
}

}  // namespace
}  // namespace vorna::testbed
