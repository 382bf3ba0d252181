/*
 * Tests the WireGuard value types, both wire codecs and both control back-ends against fakes. The
 * UAPI tests talk over a real unix socket served by FakeUapiServer on its own thread; the netlink
 * codec tests build bytes by hand (Bytes) so they do not depend on the encoder under test.
 * FakeKernel plays the kernel behind KernelControl's Transport: each Send queues every read the
 * kernel would produce for that request, and Recv hands them out one per call. TalksToTheKernel
 * alone uses the host's netlink and accepts either outcome the host can give.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "pkg/wg/control.h"
#include "pkg/wg/netlink_codec.h"
#include "pkg/wg/uapi_codec.h"

namespace vorna::wg {
namespace {

using ::testing::HasSubstr;

// Every byte set to fill, so K(2) and K(3) differ in each byte.
Key K(uint8_t fill) {
  Key k;
  k.bytes.fill(fill);
  return k;
}

// Dereferenced without a check: meant only for literals the test knows to be valid.
Prefix P(const char* s) { return *ParsePrefix(s); }
Endpoint E(const char* s) { return *ParseEndpoint(s); }

TEST(TypesTest, PrefixesEndpointsAndKeys) {
  struct {
    const char* in;
    const char* want;  // nullptr: rejected
  } prefixes[] = {
      {"10.9.0.7/32", "10.9.0.7/32"}, {"10.9.0.7/24", "10.9.0.0/24"}, {"0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::1/64", "fd00::/64"},    {"10.9.0.7", nullptr},          {"10.9.0.7/33", nullptr},
      {"10.9.0.7/", nullptr},         {"10.9.0.7/-1", nullptr},       {"x/24", nullptr},
      {"10.9.0.7/024", nullptr},
  };
  for (const auto& c : prefixes) {
    std::optional<Prefix> p = ParsePrefix(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(p) << c.in;
    } else {
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(p->ToString(), c.want);
    }
  }
  struct {
    const char* in;
    const char* want;
  } endpoints[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:db8::1]:7", "[2001:db8::1]:7"},
      {"2001:db8::1:7", nullptr},
      {"192.0.2.1", nullptr},
      {"192.0.2.1:65536", nullptr},
      {"host:80", nullptr},
      {"[::1]", nullptr},
      {"", nullptr},
  };
  for (const auto& c : endpoints) {
    std::optional<Endpoint> e = ParseEndpoint(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(e) << c.in;
    } else {
      ASSERT_TRUE(e) << c.in;
      EXPECT_EQ(e->ToString(), c.want);
    }
  }
  // Round trips through both text forms must give the same key back.
  Key k = K(0xab);
  EXPECT_EQ(*ParseKey(k.ToBase64()), k);
  EXPECT_EQ(*ParseHexKey(k.ToHex()), k);
  // A leading blank makes the Base64 invalid; ParseKey does not trim.
  EXPECT_FALSE(ParseKey(" " + k.ToBase64()));
  EXPECT_FALSE(ParseKey("AAAA"));  // valid Base64, wrong length
  // 63 valid digits plus a 'g' keeps the length right, so only the character check can refuse it.
  EXPECT_FALSE(ParseHexKey(std::string(63, 'a') + "g"));
}

// --- UAPI -------------------------------------------------------------------------------------

TEST(UapiCodecTest, EncodesSetWithEveryField) {
  // Covers both device fields, a peer with every optional field, and a removed peer, for which
  // nothing may follow remove=true.
  Config c;
  c.private_key = K(1);
  c.listen_port = 51820;
  c.peers.push_back(PeerConfig{.public_key = K(2),
                               .endpoint = E("[2001:db8::1]:7"),
                               .replace_allowed_ips = true,
                               .allowed_ips = {P("10.9.0.7/32"), P("10.1.0.0/16")},
                               .persistent_keepalive = 15});
  c.peers.push_back(PeerConfig{.public_key = K(3), .remove = true});
  std::string h1(64, '0'), h2, h3;
  h1 = K(1).ToHex();
  h2 = K(2).ToHex();
  h3 = K(3).ToHex();
  // Order inside a peer is endpoint, keepalive, replace_allowed_ips, then one allowed_ip line
  // each; replace_peers is false here, so its line is absent.
  EXPECT_EQ(uapi::EncodeSet(c),
            "set=1\nprivate_key=" + h1 + "\nlisten_port=51820\npublic_key=" + h2 +
                "\nendpoint=[2001:db8::1]:7\npersistent_keepalive_interval=15\n"
                "replace_allowed_ips=true\nallowed_ip=10.9.0.7/32\nallowed_ip=10.1.0.0/16\n"
                "public_key=" +
                h3 + "\nremove=true\n\n");
  EXPECT_EQ(uapi::EncodeGet(), "get=1\n\n");
}

TEST(UapiCodecTest, DecodesGetAnswer) {
  // Laid out as a dump: device keys first, then peers each opened by public_key; protocol_version
  // and some_future_key check that keys the decoder does not know are skipped.
  std::string text = "private_key=" + K(1).ToHex() +
                     "\nlisten_port=40000\nfwmark=0\n"
                     "public_key=" +
                     K(2).ToHex() + "\npreshared_key=" + std::string(64, '0') +
                     "\nprotocol_version=1\nendpoint=192.0.2.9:51820\n"
                     "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n"
                     "tx_bytes=100\nrx_bytes=200\npersistent_keepalive_interval=25\n"
                     "allowed_ip=10.9.0.2/32\nallowed_ip=10.2.0.0/16\n"
                     "public_key=" +
                     K(3).ToHex() + "\nlast_handshake_time_sec=0\nsome_future_key=x\nerrno=0\n\n";
  Result<Device> d = uapi::DecodeGet(text, "vorna0");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->name, "vorna0");
  EXPECT_EQ(d->private_key, K(1));
  EXPECT_EQ(d->listen_port, 40000);
  ASSERT_EQ(d->peers.size(), 2u);
  const Peer& p = d->peers[0];
  EXPECT_EQ(p.public_key, K(2));
  EXPECT_FALSE(p.preshared_key);  // all zero means none
  EXPECT_EQ(p.endpoint->ToString(), "192.0.2.9:51820");
  EXPECT_EQ(p.last_handshake_sec, 1700000000);
  EXPECT_EQ(p.rx_bytes, 200u);
  EXPECT_EQ(p.tx_bytes, 100u);
  EXPECT_EQ(p.persistent_keepalive, 25);
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.allowed_ips[1].ToString(), "10.2.0.0/16");
  // The second peer has no endpoint and no allowed IPs; its fields stay empty rather than taking
  // anything from the first peer.
  EXPECT_FALSE(d->peers[1].endpoint);
  EXPECT_TRUE(d->peers[1].allowed_ips.empty());
}

TEST(UapiCodecTest, ErrorsAndMalformedAnswers) {
  // wireguard-go negates its errno values.
  Status st = uapi::DecodeSet("errno=-19\n\n");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("errno=-19"));
  EXPECT_THAT(st.error().text(), HasSubstr("no such device"));
  ASSERT_NE(st.error().Find<uapi::ErrnoAnswer>(), nullptr);
  EXPECT_EQ(st.error().Find<uapi::ErrnoAnswer>()->value, 19);
  st = uapi::DecodeSet("errno=-22\n\n");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("invalid argument"));
  EXPECT_TRUE(uapi::DecodeSet("errno=0\n\n"));

  // Each of these must fail the get decoder, from framing faults (no blank line, no errno) to bad
  // values (out-of-range port, malformed keys).
  const char* bad[] = {
      "",                                // nothing
      "errno=0\n",                       // no blank line
      "listen_port=1\n\n",               // no errno
      "errno=x\n\n",                     // errno not a number
      "garbage\nerrno=0\n\n",            // not key=value
      "listen_port=70000\nerrno=0\n\n",  // out of range
      "public_key=zz\nerrno=0\n\n",      // bad key
      "public_key="
      "0000\nerrno=0\n\n",  // short key
  };
  for (const char* b : bad) EXPECT_FALSE(uapi::DecodeGet(b, "x")) << str::Quote(b);
  std::string peer = "public_key=" + K(2).ToHex() + "\n";
  // Inside a peer, an allowed IP without a length and a negative counter each fail the whole read.
  for (const char* line : {"allowed_ip=10.0.0.1\n", "rx_bytes=-1\n"}) {
    EXPECT_FALSE(uapi::DecodeGet(peer + line + "errno=0\n\n", "x")) << line;
  }
  // An endpoint we cannot represent loses only that field, not the whole read.
  for (const char* line : {"endpoint=[fe80::1%eth0]:51820\n", "endpoint=nowhere\n"}) {
    Result<Device> d = uapi::DecodeGet(peer + line + "rx_bytes=7\nerrno=0\n\n", "x");
    ASSERT_TRUE(d) << line << d.error().text();
    ASSERT_EQ(d->peers.size(), 1u);
    EXPECT_FALSE(d->peers[0].endpoint);
    EXPECT_EQ(d->peers[0].rx_bytes, 7u);
  }
  EXPECT_TRUE(uapi::AnswerComplete("errno=0\n\n"));
  EXPECT_FALSE(uapi::AnswerComplete("errno=0\n"));
}

// A UAPI server on a real unix socket: answers `connections` requests, one per connection, with a
// canned text.
class FakeUapiServer {
 public:
  // Binds before the constructor returns, so a client that connects right after construction finds
  // the socket; a socket file left from an earlier run is unlinked first.
  FakeUapiServer(const std::string& dir, const std::string& name, std::string answer,
                 int connections = 1)
      : path_(dir + "/" + name + ".sock") {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    unlink(path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd_, 1);
    // Each connection reads until the request's blank line, writes the canned answer once and
    // closes, so a client reading past the answer sees end of file.
    thread_ = std::thread([this, answer = std::move(answer), connections] {
      for (int i = 0; i < connections; ++i) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\n\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        (void)!write(c, answer.data(), answer.size());
        close(c);
        // requests_ and request_ are written only by this thread; Request and Requests read them
        // after joining it.
        requests_.push_back(request);
        request_ += request;
      }
    });
  }
  ~FakeUapiServer() {
    // Shutting down the listening socket is meant to end an accept still waiting, so the join does
    // not hang when fewer connections came than expected.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  // Waits until the server thread has served all its connections, then leaves a finished thread
  // behind so the destructor's join still has a thread to join; call it only after every expected
  // connection was made.
  std::string Request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }
  std::vector<std::string> Requests() {
    (void)Request();
    return requests_;
  }

 private:
  std::vector<std::string> requests_;
  std::string path_;
  int fd_;
  std::thread thread_;
  std::string request_;
};

// A fresh directory for the socket files; mkdtemp replaces the X's in place.
std::string TempDir() {
  char tmpl[] = "/tmp/wgtest.XXXXXX";
  return mkdtemp(tmpl);
}

TEST(UapiControlTest, TalksToTheSocket) {
  std::string dir = TempDir();
  // One UapiControl for every step: it looks for <dir>/vorna0.sock on each call, so each scoped
  // server in turn answers it.
  UapiControl ctl(dir);
  {
    FakeUapiServer srv(dir, "vorna0", "listen_port=9\nerrno=0\n\n");
    Result<Device> d = ctl.GetDevice("vorna0");
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->listen_port, 9);
    EXPECT_EQ(srv.Request(), "get=1\n\n");
  }
  {
    FakeUapiServer srv(dir, "vorna0", "errno=-22\n\n");
    Config c;
    c.listen_port = 1;
    Status st = ctl.ConfigureDevice("vorna0", c);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), HasSubstr("errno=-22"));
    EXPECT_EQ(srv.Request(), "set=1\nlisten_port=1\n\n");
  }
  {
    // The answer has no blank line and the server closes; the reader sees end of file and the
    // decoder reports the answer incomplete.
    FakeUapiServer srv(dir, "vorna0", "listen_port=9\n");  // closes before the end
    EXPECT_FALSE(ctl.GetDevice("vorna0"));
  }
  {
    // A large configuration goes as several requests; the key and port only in the first, every
    // peer exactly once, in order.
    const size_t n = 2 * UapiControl::kPeersPerRequest + 1;
    // With 2 * kPeersPerRequest + 1 peers the split is two full requests and one holding a single
    // peer, so the server must accept three connections.
    FakeUapiServer srv(dir, "vorna0", "errno=0\n\n", 3);
    Config c;
    c.private_key = K(9);
    c.listen_port = 7;
    for (size_t i = 0; i < n; ++i) {
      Key k{};
      // Two bytes of i give each peer a distinct key as long as n stays below 65536.
      k.bytes[0] = static_cast<uint8_t>(i);
      k.bytes[1] = static_cast<uint8_t>(i >> 8);
      c.peers.push_back(PeerConfig{.public_key = k, .remove = true});
    }
    ASSERT_TRUE(ctl.ConfigureDevice("vorna0", c));
    std::vector<std::string> reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    std::string joined;
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].find("private_key=") != std::string::npos, i == 0) << i;
      EXPECT_EQ(reqs[i].find("listen_port=7\n") != std::string::npos, i == 0) << i;
      EXPECT_TRUE(reqs[i].starts_with("set=1\n")) << i;
      joined += reqs[i];
    }
    // The expected peer lines come from encoding the whole config as one request without the
    // device fields.
    Config one = c;
    one.private_key.reset();
    one.listen_port.reset();
    std::string want = uapi::EncodeSet(one);
    // Every peer once, in order: the requests' peer lines joined are the one request's.
    auto peer_lines = [](std::string_view t) {
      std::string out;
      // Collects every "public_key=..." line in order; the remove lines are left out, so what is
      // compared is the keys and their order.
      for (size_t p = 0; (p = t.find("public_key=", p)) != std::string::npos; ++p) {
        out += std::string(t.substr(p, t.find('\n', p) - p)) + "\n";
      }
      return out;
    };
    EXPECT_EQ(peer_lines(joined), peer_lines(want));
  }
  // No socket: the device is missing, which callers recognise by this text.
  Result<Device> none = ctl.GetDevice("vorna0");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().text(), HasSubstr("no such device"));
  // A name holding a slash never reaches the socket: ValidIfname refuses it first.
  EXPECT_FALSE(ctl.GetDevice("../x"));
  // rmdir succeeds only on an empty directory; each server unlinked its socket when destroyed.
  rmdir(dir.c_str());
}

// --- netlink ----------------------------------------------------------------------------------

Config SampleConfig() {
  // Three peers: an IPv4 endpoint with keepalive and mixed v4 and v6 allowed IPs, an IPv6 endpoint
  // without keepalive, and a removal.
  Config c;
  c.private_key = K(9);
  c.listen_port = 51820;
  c.peers.push_back(PeerConfig{.public_key = K(2),
                               .endpoint = E("192.0.2.1:51820"),
                               .replace_allowed_ips = true,
                               .allowed_ips = {P("10.9.0.2/32"), P("fd00::/64")},
                               .persistent_keepalive = 15});
  c.peers.push_back(PeerConfig{.public_key = K(3),
                               .endpoint = E("[2001:db8::1]:4000"),
                               .replace_allowed_ips = true,
                               .allowed_ips = {P("10.9.0.3/32")}});
  c.peers.push_back(PeerConfig{.public_key = K(4), .remove = true});
  return c;
}

// Compares field by field so a failure names the peer index; only fields PeerConfig carries are
// compared.
void ExpectSameConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.private_key, want.private_key);
  EXPECT_EQ(got.listen_port, want.listen_port);
  EXPECT_EQ(got.replace_peers, want.replace_peers);
  ASSERT_EQ(got.peers.size(), want.peers.size());
  for (size_t i = 0; i < got.peers.size(); ++i) {
    const PeerConfig &g = got.peers[i], &w = want.peers[i];
    EXPECT_EQ(g.public_key, w.public_key) << i;
    EXPECT_EQ(g.remove, w.remove) << i;
    EXPECT_EQ(g.endpoint, w.endpoint) << i;
    EXPECT_EQ(g.replace_allowed_ips, w.replace_allowed_ips) << i;
    EXPECT_EQ(g.allowed_ips, w.allowed_ips) << i;
    EXPECT_EQ(g.persistent_keepalive, w.persistent_keepalive) << i;
  }
}

TEST(NetlinkCodecTest, SetDeviceRoundTrip) {
  Config c = SampleConfig();
  c.replace_peers = true;
  // The family id given here must come back as the message type, which the header check below
  // confirms.
  Result<std::vector<std::string>> msgs = nl::EncodeSetDevice(0x1b, 7, "vorna0", c);
  ASSERT_TRUE(msgs) << msgs.error().text();
  // A config this small fits in one message under the default size limit.
  ASSERT_EQ(msgs->size(), 1u);
  std::string ifname;
  Result<Config> back = nl::DecodeSetDevice(*msgs, &ifname);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(ifname, "vorna0");
  ExpectSameConfig(*back, c);
  // Header: our family as type, request + ack, the set command.
  nlmsghdr h;
  std::memcpy(&h, (*msgs)[0].data(), sizeof h);
  EXPECT_EQ(h.nlmsg_type, 0x1b);
  EXPECT_EQ(h.nlmsg_len, (*msgs)[0].size());
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
  // The first payload byte after the netlink header is the generic-netlink command.
  EXPECT_EQ(static_cast<uint8_t>((*msgs)[0][NLMSG_HDRLEN]), nl::kCmdSetDevice);
}

TEST(NetlinkCodecTest, RequestsHaveTheKernelsLayout) {
  // Lower-case hex of every byte, so a layout difference shows as a readable string diff.
  auto hex = [](const std::string& b) {
    std::string out;
    for (unsigned char c : b) out += fmt::format("{:02x}", c);
    return out;
  };
  // len 32, type 0x1b, flags request|ack|dump, seq 2, pid 0; genl get-device v1; IFNAME "vorna0".
  EXPECT_EQ(hex(nl::EncodeGetDevice(0x1b, 2, "vorna0")),
            "20000000"
            "1b00"
            "0503"
            "02000000"
            "00000000"
            "00010000"
            "0b000200"
            "766f726e613000"
            "00");
  // len 36, type GENL_ID_CTRL, request|ack, seq 1; CTRL_CMD_GETFAMILY v1; FAMILY_NAME "wireguard".
  EXPECT_EQ(hex(nl::EncodeGetFamily(1)),
            "24000000"
            "1000"
            "0500"
            "01000000"
            "00000000"
            "03010000"
            "0e000200"
            "776972656775617264"
            "00"
            "0000");
}

TEST(NetlinkCodecTest, SplitsLargeConfigsAcrossMessages) {
  Config c;
  c.private_key = K(9);
  c.listen_port = 1;
  // Forty peers with two /24 networks each, except peer 7 with 300, far more than a 1024-byte
  // message holds, so the encoder must cut that peer across messages.
  for (int i = 0; i < 40; ++i) {
    PeerConfig p{.public_key = K(static_cast<uint8_t>(i + 1)),
                 .endpoint = E("192.0.2.1:1"),
                 .replace_allowed_ips = true};
    int n = i == 7 ? 300 : 2;  // one peer whose allowed IPs alone exceed a message
    for (int j = 0; j < n; ++j) {
      // Masking to /24 gives networks 10.i.j.0/24, distinct for each peer and index.
      p.allowed_ips.push_back(Masked(*ParseIP(fmt::format("10.{}.{}.0", i, j)), 24));
    }
    c.peers.push_back(std::move(p));
  }
  const size_t limit = 1024;
  Result<std::vector<std::string>> msgs = nl::EncodeSetDevice(0x1b, 1, "vorna0", c, limit);
  ASSERT_TRUE(msgs) << msgs.error().text();
  EXPECT_GT(msgs->size(), 5u);
  for (const std::string& m : *msgs) EXPECT_LE(m.size(), limit);
  std::string ifname;
  Result<Config> back = nl::DecodeSetDevice(*msgs, &ifname);
  ASSERT_TRUE(back) << back.error().text();
  ExpectSameConfig(*back, c);
  // Only the first message may set the key, port and replace flags; continuations of a cut peer
  // must not repeat the replace flag or they would drop the allowed IPs sent before.
  for (size_t i = 1; i < msgs->size(); ++i) {
    Result<Config> part = nl::DecodeSetDevice({(*msgs)[i]}, &ifname);
    ASSERT_TRUE(part);
    EXPECT_FALSE(part->private_key);
    EXPECT_FALSE(part->listen_port);
  }
  // With a 64-byte limit not even one peer fits, and encoding must fail instead of producing an
  // oversized message.
  EXPECT_FALSE(nl::EncodeSetDevice(0x1b, 1, "vorna0", c, 64));
}

// Builds netlink bytes by hand (independent of the encoder under test).
class Bytes {
 public:
  // Writes an attribute header with length 0 and returns its offset; End patches in the real
  // length.
  size_t Begin(uint16_t type) {  // returns the offset of the attribute header
    size_t at = buf_.size();
    U16(0);
    U16(type);
    return at;
  }
  // The stored length leaves out the padding that follows, as netlink attributes require; padding
  // goes up to the next multiple of 4.
  void End(size_t at) {
    uint16_t len = static_cast<uint16_t>(buf_.size() - at);
    std::memcpy(&buf_[at], &len, 2);
    while (buf_.size() % 4) buf_.push_back('\0');
  }
  // Attr(type, p, 6) gives a 10-byte attribute (4 header bytes and 6 data bytes) padded to 12.
  void Attr(uint16_t type, const void* data, size_t n) {
    size_t at = Begin(type);
    buf_.append(static_cast<const char*>(data), n);
    End(at);
  }
  // Writes v's bytes in host order, the order netlink integer attributes use.
  template <class T>
  void AttrOf(uint16_t type, T v) {
    Attr(type, &v, sizeof v);
  }
  void U16(uint16_t v) { buf_.append(reinterpret_cast<const char*>(&v), 2); }
  void U32(uint32_t v) { buf_.append(reinterpret_cast<const char*>(&v), 4); }
  std::string& str() { return buf_; }

 private:
  std::string buf_;
};

// Frames attrs in a 16-byte netlink header and a 4-byte genl header with sequence 1; the length is
// computed up front, so attrs must already be padded.
std::string Message(uint16_t type, uint16_t flags, const std::string& attrs) {
  Bytes b;
  b.U32(static_cast<uint32_t>(16 + 4 + attrs.size()));
  b.U16(type);
  b.U16(flags);
  b.U32(1);                      // seq
  b.U32(0);                      // pid
  b.str().append({0, 1, 0, 0});  // genl: cmd get-device, version 1
  b.str() += attrs;
  return b.str();
}

// The peer nest has type 0, as list entries do; with_stats adds endpoint, handshake, counters,
// keepalive and version in their attribute sizes. Each allowed IP is written as family, address,
// mask.
void AddPeer(Bytes& b, const Key& k, bool with_stats, std::vector<const char*> ips) {
  size_t peer = b.Begin(0);
  b.Attr(nl::kPeerPublicKey, k.bytes.data(), 32);
  if (with_stats) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(51820);
    inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);
    b.Attr(nl::kPeerEndpoint, &sin, sizeof sin);
    int64_t ts[2] = {1700000123, 9};
    b.Attr(nl::kPeerLastHandshake, ts, sizeof ts);
    b.AttrOf<uint64_t>(nl::kPeerRxBytes, 1234);
    b.AttrOf<uint64_t>(nl::kPeerTxBytes, 5678);
    b.AttrOf<uint16_t>(nl::kPeerKeepalive, 25);
    b.AttrOf<uint32_t>(nl::kPeerProtocolVersion, 1);
  }
  size_t list = b.Begin(nl::kPeerAllowedIPs | NLA_F_NESTED);
  for (const char* s : ips) {
    Prefix p = P(s);
    size_t one = b.Begin(0);
    b.AttrOf<uint16_t>(nl::kAllowedFamily, p.ip.family == 4 ? AF_INET : AF_INET6);
    b.Attr(nl::kAllowedIPAddr, p.ip.bytes.data(), p.ip.size());
    b.AttrOf<uint8_t>(nl::kAllowedCidrMask, p.bits);
    b.End(one);
  }
  b.End(list);
  b.End(peer);
}

// Two dump messages and then NLMSG_DONE; peer 3 ends the first message and opens the second, and
// the parser must merge both parts into one peer.
TEST(NetlinkCodecTest, ParsesMultipartGetDeviceDump) {
  const uint16_t fam = 0x1b;
  Bytes m1;
  m1.AttrOf<uint32_t>(nl::kDeviceIfindex, 5);
  // Seven bytes: the name and its NUL.
  m1.Attr(nl::kDeviceIfname, "vorna0", 7);
  m1.Attr(nl::kDevicePrivateKey, K(1).bytes.data(), 32);
  m1.Attr(nl::kDevicePublicKey, K(8).bytes.data(), 32);
  m1.AttrOf<uint16_t>(nl::kDeviceListenPort, 51820);
  m1.AttrOf<uint32_t>(nl::kDeviceFwmark, 0);
  size_t peers = m1.Begin(nl::kDevicePeers | NLA_F_NESTED);
  AddPeer(m1, K(2), true, {"10.9.0.2/32", "10.20.0.0/16"});
  AddPeer(m1, K(3), false, {"10.9.0.3/32"});
  m1.End(peers);
  // The second message goes on with peer 3's allowed IPs, then a new peer.
  Bytes m2;
  m2.AttrOf<uint32_t>(nl::kDeviceIfindex, 5);
  m2.Attr(nl::kDeviceIfname, "vorna0", 7);
  peers = m2.Begin(nl::kDevicePeers | NLA_F_NESTED);
  AddPeer(m2, K(3), false, {"fd00::/64"});
  AddPeer(m2, K(4), false, {});
  m2.End(peers);
  Bytes done;
  // A 16-byte header and a 4-byte code of 0 make 20 bytes.
  done.U32(20);
  done.U16(NLMSG_DONE);
  done.U16(NLM_F_MULTI);
  done.U32(1);
  done.U32(0);
  done.U32(0);

  nl::DumpParser parser(fam, 1, 0);
  // Two messages in one read, the end in another: the reader must not stop early.
  ASSERT_TRUE(
      parser.Feed(Message(fam, NLM_F_MULTI, m1.str()) + Message(fam, NLM_F_MULTI, m2.str())));
  // Done stays false until NLMSG_DONE arrives, even after every device message was fed.
  EXPECT_FALSE(parser.Done());
  ASSERT_TRUE(parser.Feed(done.str()));
  EXPECT_TRUE(parser.Done());
  const Device& d = parser.device();
  EXPECT_EQ(d.name, "vorna0");
  EXPECT_EQ(d.private_key, K(1));
  EXPECT_EQ(d.public_key, K(8));
  EXPECT_EQ(d.listen_port, 51820);
  ASSERT_EQ(d.peers.size(), 3u);
  const Peer& p = d.peers[0];
  EXPECT_EQ(p.endpoint->ToString(), "192.0.2.7:51820");
  EXPECT_EQ(p.last_handshake_sec, 1700000123);
  EXPECT_EQ(p.rx_bytes, 1234u);
  EXPECT_EQ(p.tx_bytes, 5678u);
  EXPECT_EQ(p.persistent_keepalive, 25);
  EXPECT_EQ(p.allowed_ips, (std::vector<Prefix>{P("10.9.0.2/32"), P("10.20.0.0/16")}));
  // Peer 3's two parts join: its allowed IPs from both messages, in order.
  EXPECT_EQ(d.peers[1].allowed_ips, (std::vector<Prefix>{P("10.9.0.3/32"), P("fd00::/64")}));
  EXPECT_TRUE(d.peers[2].allowed_ips.empty());
}

TEST(NetlinkCodecTest, ErrorAnswersAndMalformedReplies) {
  Bytes err;
  // 36 bytes: 16 for the header, 4 for the error code, 16 for the echoed request header.
  err.U32(36);
  err.U16(NLMSG_ERROR);
  err.U16(0);
  err.U32(1);
  err.U32(0);
  // Netlink carries the error as a negative errno.
  err.U32(static_cast<uint32_t>(-ENODEV));
  err.str().append(16, '\0');  // the echoed request header
  nl::DumpParser parser(0x1b, 1, 0);
  Status st = parser.Feed(err.str());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("no such device"));
  ASSERT_NE(st.error().Find<nl::NetlinkErrno>(), nullptr);

  Bytes good;
  size_t peers = good.Begin(nl::kDevicePeers | NLA_F_NESTED);
  AddPeer(good, K(2), true, {"10.9.0.2/32"});
  good.End(peers);
  std::string msg = Message(0x1b, NLM_F_MULTI, good.str());
  ASSERT_TRUE(nl::DumpParser(0x1b, 1, 0).Feed(msg));
  // Every cut inside an attribute is an error, never a crash (a header-only message is a valid
  // empty answer, and the last attribute's padding may be left out).
  for (size_t n = 0; n + 3 < msg.size(); ++n) {
    if (n == 20) continue;
    std::string cut = msg.substr(0, n);
    if (n >= 4) {
      uint32_t len = static_cast<uint32_t>(n);
      std::memcpy(cut.data(), &len, 4);  // consistent outer length, inner attributes cut
    }
    EXPECT_FALSE(nl::DumpParser(0x1b, 1, 0).Feed(cut)) << n;
  }
  EXPECT_FALSE(nl::DumpParser(0x1c, 1, 0).Feed(msg));  // another family's message
}

// --- a fake kernel behind KernelControl -------------------------------------------------------

// One netlink message built with libmnl in zeroed, aligned storage.
class Msg {
 public:
  // Storage of uint64_t words gives 8-byte alignment, and the vector zero-fills it; room must
  // cover the whole message, since only the _check puts of libmnl look at a limit.
  Msg(size_t room, uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid)
      : buf_(room / 8 + 1), room_(room) {
    nlh_ = mnl_nlmsg_put_header(buf_.data());
    nlh_->nlmsg_type = type;
    nlh_->nlmsg_flags = flags;
    nlh_->nlmsg_seq = seq;
    nlh_->nlmsg_pid = pid;
  }
  void Genl(uint8_t cmd, uint8_t version) {
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(genlmsghdr)));
    g->cmd = cmd;
    g->version = version;
  }
  nlmsghdr* nlh() { return nlh_; }
  size_t room() const { return room_; }
  // Copies nlmsg_len bytes, which libmnl updates with every put.
  std::string Bytes() const {
    return std::string(reinterpret_cast<const char*>(nlh_), nlh_->nlmsg_len);
  }

 private:
  std::vector<uint64_t> buf_;
  size_t room_;
  nlmsghdr* nlh_;
};

// Kernel WireGuard (Linux 6.1) as KernelControl meets it through its socket. Requests are read only
// as far as needed to answer; answers are laid out as the kernel lays them out:
//   - a doit request (the family lookup, set-device): the reply, if any, then NLMSG_ERROR code 0
//     when NLM_F_ACK was set, each in a read of its own, carrying the request's sequence number and
//     our port id;
//   - a refusal: NLMSG_ERROR with the negative errno and the request echoed (only its header under
//     NETLINK_CAP_ACK, flagged NLM_F_CAPPED), then with NETLINK_EXT_ACK the attributes
//     NLMSGERR_ATTR_MSG and NLMSGERR_ATTR_OFFS, flagged NLM_F_ACK_TLVS;
//   - the get-device dump: messages flagged NLM_F_MULTI, the device attributes in the first, as
//     many peers as fit in each; a peer whose allowed IPs do not fit goes on in the next message
//     with its key and the remaining allowed IPs only; then NLMSG_DONE with an int code and no ACK.
class FakeKernel {
 public:
  enum class Packing {
    kKernel,     // one device message per read, NLMSG_DONE in the read of the last one
    kDoneAlone,  // one message per read, NLMSG_DONE in a read of its own
    kMany,       // as many messages per read as fit our 32 KiB buffer
  };

  uint32_t port = 0x80001234;  // the id MNL_SOCKET_AUTOPID got
  uint16_t family = 0x1c;
  Device device;
  bool ext_ack = true;
  bool cap_ack = false;
  size_t dump_room = 3776;  // NLMSG_GOODSIZE on 4 KiB pages
  Packing packing = Packing::kKernel;
  int done_error = 0;  // the code NLMSG_DONE carries (a dump cut short)
  std::string done_text;
  // Before each answer: a read holding a stale ACK and NLMSG_DONE (the previous sequence number),
  // and one holding an error with our sequence number addressed to another port.
  bool noise = false;
  int refuse = -1;  // the set-device message (0-based) that is refused
  int refuse_errno = EINVAL;
  std::string refuse_text;  // the kernel's reason for a refusal

  // What happened.
  std::vector<std::string> set_messages;
  int dump_messages = 0;
  int continued_peers = 0;  // peers cut at a message boundary

  // Every transport KernelControl opens is a new Socket tied to this fake, so state such as
  // set_messages collects across sockets.
  KernelControl Control() {
    return KernelControl([this]() -> Result<std::unique_ptr<KernelControl::Transport>> {
      return std::make_unique<Socket>(this);
    });
  }

 private:
  class Socket : public KernelControl::Transport {
   public:
    explicit Socket(FakeKernel* k) : k_(k) {}
    // Sending produces at once every read the kernel would queue for this request; Recv then
    // returns them one per call.
    Status Send(const std::string& m) override {
      k_->Answer(m, &reads_);
      return Ok();
    }
    Result<std::string> Recv() override {
      // An empty queue answers the way a non-blocking socket with nothing to read would, with
      // EAGAIN.
      if (reads_.empty()) return Failf("netlink: 接收失败: {}", fs::ErrnoText(EAGAIN));
      std::string r = std::move(reads_.front());
      reads_.pop_front();
      // No read may exceed the 32 KiB receive buffer this fake assumes.
      EXPECT_LE(r.size(), 32768u);
      return r;
    }
    uint32_t PortId() const override { return k_->port; }

   private:
    FakeKernel* k_;
    std::deque<std::string> reads_;
  };

  // Returns the last top-level attribute of this type after the genl header, or an empty string
  // when there is none.
  static std::string StrAttr(const nlmsghdr* h, uint16_t type) {
    struct Want {
      uint16_t type;
      std::string value;
    } want{type, {}};
    mnl_attr_parse(
        h, GENL_HDRLEN,
        [](const nlattr* a, void* data) {
          auto* w = static_cast<Want*>(data);
          if (mnl_attr_get_type(a) == w->type) w->value = mnl_attr_get_str(a);
          return MNL_CB_OK;
        },
        &want);
    return want.value;
  }

  std::string Ack(const std::string& req, int err, const std::string& text) const {
    nlmsghdr rh;
    std::memcpy(&rh, req.data(), sizeof rh);
    // A success ACK echoes only the request header; an error echoes the whole request unless
    // cap_ack is set.
    bool capped = err == 0 || cap_ack;
    Msg m(req.size() + 512, NLMSG_ERROR, capped ? NLM_F_CAPPED : 0, rh.nlmsg_seq, port);
    auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(m.nlh(), sizeof(nlmsgerr)));
    e->error = err;
    e->msg = rh;
    if (!capped) {
      void* rest = mnl_nlmsg_put_extra_header(m.nlh(), req.size() - NLMSG_HDRLEN);
      std::memcpy(rest, req.data() + NLMSG_HDRLEN, req.size() - NLMSG_HDRLEN);
    }
    // The extended attributes come only with a refusal that has a reason; OFFS points just past
    // the genl header.
    if (ext_ack && err != 0 && !text.empty()) {
      m.nlh()->nlmsg_flags |= NLM_F_ACK_TLVS;
      mnl_attr_put_strz(m.nlh(), NLMSGERR_ATTR_MSG, text.c_str());
      mnl_attr_put_u32(m.nlh(), NLMSGERR_ATTR_OFFS, NLMSG_HDRLEN + GENL_HDRLEN);
    }
    return m.Bytes();
  }

  std::string Done(uint32_t seq, uint32_t pid, int code, const std::string& text) const {
    Msg m(256, NLMSG_DONE, NLM_F_MULTI, seq, pid);
    // The payload of NLMSG_DONE is an int code: 0 for a complete dump, a negative errno when it
    // was cut short.
    std::memcpy(mnl_nlmsg_put_extra_header(m.nlh(), sizeof code), &code, sizeof code);
    if (ext_ack && !text.empty()) {
      m.nlh()->nlmsg_flags |= NLM_F_ACK_TLVS;
      mnl_attr_put_strz(m.nlh(), NLMSGERR_ATTR_MSG, text.c_str());
    }
    return m.Bytes();
  }

  // Gives the family id in `family` together with the other attributes a family reply carries,
  // including an op list for get and set.
  std::string FamilyReply(uint32_t seq) const {
    Msg m(1024, GENL_ID_CTRL, 0, seq, port);
    m.Genl(CTRL_CMD_NEWFAMILY, 2);
    nlmsghdr* h = m.nlh();
    mnl_attr_put_strz(h, CTRL_ATTR_FAMILY_NAME, nl::kFamilyName);
    mnl_attr_put_u16(h, CTRL_ATTR_FAMILY_ID, family);
    mnl_attr_put_u32(h, CTRL_ATTR_VERSION, 1);
    mnl_attr_put_u32(h, CTRL_ATTR_HDRSIZE, 0);
    mnl_attr_put_u32(h, CTRL_ATTR_MAXATTR, 8);
    nlattr* ops = mnl_attr_nest_start(h, CTRL_ATTR_OPS);
    for (uint32_t cmd : {nl::kCmdGetDevice, nl::kCmdSetDevice}) {
      nlattr* op = mnl_attr_nest_start(h, static_cast<uint16_t>(cmd + 1));
      mnl_attr_put_u32(h, CTRL_ATTR_OP_ID, cmd);
      mnl_attr_put_u32(h, CTRL_ATTR_OP_FLAGS, GENL_ADMIN_PERM);
      mnl_attr_nest_end(h, op);
    }
    mnl_attr_nest_end(h, ops);
    return m.Bytes();
  }

  // One peer as the kernel's get_peer writes it; false when it did not fit (whole, or from
  // `*next_ip` on when `*cont`, in which case the dump goes on with this peer).
  bool PutPeer(Msg& m, const Peer& p, size_t* next_ip, bool* cont) {
    // Every put is checked against room, so a full message is noticed instead of written past.
    nlmsghdr* h = m.nlh();
    size_t room = m.room();
    nlattr* nest = mnl_attr_nest_start_check(h, room, NLA_F_NESTED);
    bool ok = nest != nullptr &&
              mnl_attr_put_check(h, room, nl::kPeerPublicKey, 32, p.public_key.bytes.data());
    // A continued peer carries only its key and the remaining allowed IPs; its other attributes
    // were in the earlier message.
    if (ok && !*cont) {
      Key psk = p.preshared_key.value_or(Key{});
      int64_t ts[2] = {p.last_handshake_sec, p.last_handshake_nsec};
      ok = mnl_attr_put_check(h, room, nl::kPeerPresharedKey, 32, psk.bytes.data()) &&
           mnl_attr_put_check(h, room, nl::kPeerLastHandshake, sizeof ts, ts) &&
           mnl_attr_put_u16_check(h, room, nl::kPeerKeepalive,
                                  static_cast<uint16_t>(p.persistent_keepalive)) &&
           mnl_attr_put_u64_check(h, room, nl::kPeerTxBytes, p.tx_bytes) &&
           mnl_attr_put_u64_check(h, room, nl::kPeerRxBytes, p.rx_bytes) &&
           mnl_attr_put_u32_check(h, room, nl::kPeerProtocolVersion, 1);
      // The endpoint is a sockaddr_in or sockaddr_in6 with the port in network order; a peer
      // without endpoint gets no such attribute.
      if (ok && p.endpoint && p.endpoint->ip.IsV4()) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(p.endpoint->port);
        std::memcpy(&sin.sin_addr, p.endpoint->ip.bytes.data(), 4);
        ok = mnl_attr_put_check(h, room, nl::kPeerEndpoint, sizeof sin, &sin);
      } else if (ok && p.endpoint) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(p.endpoint->port);
        std::memcpy(&sin6.sin6_addr, p.endpoint->ip.bytes.data(), 16);
        ok = mnl_attr_put_check(h, room, nl::kPeerEndpoint, sizeof sin6, &sin6);
      }
    }
    nlattr* ips =
        ok ? mnl_attr_nest_start_check(h, room, nl::kPeerAllowedIPs | NLA_F_NESTED) : nullptr;
    // If anything before the allowed-IP list did not fit, the peer nest is cancelled so no trace
    // of it is left in this message.
    if (ips == nullptr) {
      if (nest != nullptr) mnl_attr_nest_cancel(h, nest);
      return false;
    }
    for (; *next_ip < p.allowed_ips.size(); ++*next_ip) {
      const Prefix& a = p.allowed_ips[*next_ip];
      nlattr* one = mnl_attr_nest_start_check(h, room, NLA_F_NESTED);
      bool fit =
          one != nullptr && mnl_attr_put_u8_check(h, room, nl::kAllowedCidrMask, a.bits) &&
          mnl_attr_put_check(h, room, nl::kAllowedIPAddr, a.ip.size(), a.ip.bytes.data()) &&
          mnl_attr_put_u16_check(h, room, nl::kAllowedFamily, a.ip.IsV4() ? AF_INET : AF_INET6);
      // A partly written allowed IP is cancelled, but the IPs already written and the peer stay in
      // the message; *next_ip keeps the index to resume from.
      if (!fit) {
        if (one != nullptr) mnl_attr_nest_cancel(h, one);
        mnl_attr_nest_end(h, ips);
        mnl_attr_nest_end(h, nest);
        *cont = true;
        ++continued_peers;
        return false;
      }
      mnl_attr_nest_end(h, one);
    }
    mnl_attr_nest_end(h, ips);
    mnl_attr_nest_end(h, nest);
    *next_ip = 0;
    *cont = false;
    return true;
  }

  // Builds the get-device answer: the first message carries the device attributes, then each
  // message takes peers until one does not fit; the loop ends after a message that took every
  // remaining peer.
  std::vector<std::string> DumpMessages(uint32_t seq) {
    std::vector<std::string> out;
    size_t next_peer = 0, next_ip = 0;
    bool cont = false;
    while (true) {
      Msg m(dump_room, family, NLM_F_MULTI, seq, port);
      m.Genl(nl::kCmdGetDevice, nl::kGenlVersion);
      nlmsghdr* h = m.nlh();
      if (out.empty()) {
        mnl_attr_put_u16(h, nl::kDeviceListenPort, device.listen_port);
        mnl_attr_put_u32(h, nl::kDeviceFwmark, device.fwmark);
        mnl_attr_put_u32(h, nl::kDeviceIfindex, 5);
        mnl_attr_put_strz(h, nl::kDeviceIfname, device.name.c_str());
        if (device.private_key) {
          // Both keys are written whenever there is a private key, so a test device that has one
          // must have both.
          mnl_attr_put(h, nl::kDevicePrivateKey, 32, device.private_key->bytes.data());
          mnl_attr_put(h, nl::kDevicePublicKey, 32, device.public_key->bytes.data());
        }
      }
      bool done = true;
      if (next_peer < device.peers.size()) {
        size_t before = next_peer, before_ip = next_ip;
        nlattr* peers = mnl_attr_nest_start(h, nl::kDevicePeers | NLA_F_NESTED);
        for (; next_peer < device.peers.size(); ++next_peer) {
          if (!PutPeer(m, device.peers[next_peer], &next_ip, &cont)) {
            done = false;
            break;
          }
        }
        mnl_attr_nest_end(h, peers);
        // No progress at all means a peer cannot fit even an empty message, and the loop would
        // never end, so the test fails and stops here.
        if (next_peer == before && next_ip == before_ip && !done) {
          ADD_FAILURE() << "a peer does not fit an empty message";
          done = true;
        }
      }
      out.push_back(m.Bytes());
      if (done) break;
    }
    // Counts across calls, so a test can check that the dump spanned several messages.
    dump_messages += static_cast<int>(out.size());
    return out;
  }

  void Answer(const std::string& req, std::deque<std::string>* reads) {
    ASSERT_GE(req.size(), NLMSG_HDRLEN + GENL_HDRLEN);
    // Copies the request into 8-byte-aligned storage before reading it through nlmsghdr and
    // libmnl.
    std::vector<uint64_t> aligned(req.size() / 8 + 1);
    std::memcpy(aligned.data(), req.data(), req.size());
    const auto* h = reinterpret_cast<const nlmsghdr*>(aligned.data());
    const auto* g = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(h));
    ASSERT_EQ(h->nlmsg_len, req.size());
    ASSERT_TRUE(h->nlmsg_flags & NLM_F_REQUEST);
    const uint32_t seq = h->nlmsg_seq;
    const bool ack = h->nlmsg_flags & NLM_F_ACK;
    // The stale read has the previous sequence number, and the foreign error has our sequence but
    // port + 1; the cases with noise expect KernelControl to skip both.
    if (noise) {
      Msg stale_ack(64, NLMSG_ERROR, NLM_F_CAPPED, seq - 1, port);
      auto* e =
          static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(stale_ack.nlh(), sizeof(nlmsgerr)));
      std::memcpy(&e->msg, h, sizeof e->msg);
      e->msg.nlmsg_seq = seq - 1;
      reads->push_back(stale_ack.Bytes() + Done(seq - 1, port, 0, ""));
      Msg other(64, NLMSG_ERROR, NLM_F_CAPPED, seq, port + 1);
      e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(other.nlh(), sizeof(nlmsgerr)));
      e->error = -EPERM;
      std::memcpy(&e->msg, h, sizeof e->msg);
      reads->push_back(other.Bytes());
    }
    // The family lookup: an unknown name is refused with ENOENT and gets no reply.
    if (h->nlmsg_type == GENL_ID_CTRL && g->cmd == CTRL_CMD_GETFAMILY) {
      if (StrAttr(h, CTRL_ATTR_FAMILY_NAME) != nl::kFamilyName) {
        reads->push_back(Ack(req, -ENOENT, ""));
        return;
      }
      reads->push_back(FamilyReply(seq));
      if (ack) reads->push_back(Ack(req, 0, ""));
      return;
    }
    ASSERT_EQ(h->nlmsg_type, family);
    if (g->cmd == nl::kCmdGetDevice) {
      ASSERT_TRUE(h->nlmsg_flags & NLM_F_DUMP);  // wireguard has no get-device doit
      // A dump for another interface is refused with ENODEV, with refuse_text as the extended
      // reason.
      if (StrAttr(h, nl::kDeviceIfname) != device.name) {
        reads->push_back(Ack(req, -ENODEV, refuse_text));
        return;
      }
      std::vector<std::string> msgs = DumpMessages(seq);
      std::string done = Done(seq, port, done_error, done_text);
      // kMany packs messages into reads of at most 32768 bytes, starting a new read when the next
      // message would overflow; NLMSG_DONE joins the last read when it fits.
      if (packing == Packing::kMany) {
        std::string read;
        for (const std::string& m : msgs) {
          if (read.size() + m.size() > 32768) reads->push_back(std::exchange(read, {}));
          read += m;
        }
        if (read.size() + done.size() > 32768) reads->push_back(std::exchange(read, {}));
        reads->push_back(read + done);
        return;
      }
      for (const std::string& m : msgs) reads->push_back(m);
      if (packing == Packing::kKernel) {
        reads->back() += done;
      } else {
        reads->push_back(done);
      }
      return;
    }
    ASSERT_EQ(g->cmd, nl::kCmdSetDevice);
    // Each set-device message is kept in order; the one at index refuse gets the refusal, the
    // others an ACK only when the request asked for one.
    int index = static_cast<int>(set_messages.size());
    set_messages.push_back(req);
    if (index == refuse) {
      reads->push_back(Ack(req, -refuse_errno, refuse_text));
    } else if (ack) {
      reads->push_back(Ack(req, 0, ""));
    }
  }
};

// Fills with 0x5a and writes i's bytes at the front, so each i gives a distinct key.
Key PeerKey(int i) {
  Key k;
  k.bytes.fill(0x5a);
  std::memcpy(k.bytes.data(), &i, sizeof i);
  return k;
}

// A device with `peers` peers, each with a different mix of fields; peer 7 (when there is one)
// has `big_ips` more allowed IPs, enough to run over a message.
Device SampleDevice(int peers, int big_ips) {
  Device d;
  d.name = "vorna0";
  d.private_key = K(1);
  d.public_key = K(8);
  d.listen_port = 51820;
  d.fwmark = 0x5180;
  for (int i = 0; i < peers; ++i) {
    Peer p;
    p.public_key = PeerKey(i);
    if (i % 3 == 0) p.preshared_key = K(0x77);
    if (i % 4 == 1) {
      p.endpoint = E(fmt::format("192.0.2.{}:{}", i % 250, 40000 + i).c_str());
    } else if (i % 4 == 2) {
      p.endpoint = E(fmt::format("[2001:db8::{:x}]:51820", i).c_str());
    }
    p.last_handshake_sec = 1700000000 + i;
    p.last_handshake_nsec = i * 1000;
    p.rx_bytes = 1000000000000ull + static_cast<uint64_t>(i);
    p.tx_bytes = 2000ull * static_cast<uint64_t>(i) + 7;
    p.persistent_keepalive = i % 2 == 0 ? 25 : 0;
    p.allowed_ips = {P(fmt::format("10.{}.{}.1/32", i / 250, i % 250).c_str()),
                     P(fmt::format("fd00::{:x}/128", i + 1).c_str())};
    if (i == 7) {
      for (int j = 0; j < big_ips; ++j) {
        p.allowed_ips.push_back(P(fmt::format("172.{}.{}.0/24", 16 + j / 256, j % 256).c_str()));
      }
    }
    d.peers.push_back(std::move(p));
  }
  return d;
}

// One line holding every field of a peer, so a mismatch prints both peers whole.
std::string PeerText(const Peer& p) {
  std::string s = fmt::format(
      "{} psk={} ep={} hs={}.{} rx={} tx={} ka={}", p.public_key.ToHex(),
      p.preshared_key ? p.preshared_key->ToHex() : "-", p.endpoint ? p.endpoint->ToString() : "-",
      p.last_handshake_sec, p.last_handshake_nsec, p.rx_bytes, p.tx_bytes, p.persistent_keepalive);
  for (const Prefix& a : p.allowed_ips) s += " " + a.ToString();
  return s;
}

void ExpectSameDevice(const Device& got, const Device& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.private_key, want.private_key);
  EXPECT_EQ(got.public_key, want.public_key);
  EXPECT_EQ(got.listen_port, want.listen_port);
  EXPECT_EQ(got.fwmark, want.fwmark);
  ASSERT_EQ(got.peers.size(), want.peers.size());
  for (size_t i = 0; i < got.peers.size(); ++i) {
    // Stops at the first differing peer so a large device gives one message, not hundreds.
    if (PeerText(got.peers[i]) != PeerText(want.peers[i])) {
      ADD_FAILURE() << "peer " << i << "\n got: " << PeerText(got.peers[i])
                    << "\nwant: " << PeerText(want.peers[i]);
      return;
    }
  }
}

TEST(KernelControlTest, ReadsTheDeviceAsTheKernelDumpsIt) {
  using Packing = FakeKernel::Packing;
  struct {
    const char* name;
    int peers;
    int big_ips;
    Packing packing;
    bool noise = false;
    int done_error = 0;
    const char* reason = "";  // the kernel's reason for an error
    const char* ifname = "vorna0";
    const char* want_error = nullptr;  // nullptr: the whole device reads back
  } cases[] = {
      {"three peers", 3, 0, Packing::kKernel},
      {"no peers", 0, 0, Packing::kKernel},
      {"1000 peers, one over several messages", 1000, 400, Packing::kKernel},
      {"done in a read of its own", 1000, 400, Packing::kDoneAlone},
      {"several messages per read", 1000, 400, Packing::kMany},
      {"stale and foreign messages skipped", 40, 400, Packing::kKernel, true},
      {"dump cut short", 40, 0, Packing::kKernel, false, -EMSGSIZE, "", "vorna0",
       "netlink: message too long"},
      {"dump cut short, with a reason", 40, 0, Packing::kDoneAlone, false, -EMSGSIZE,
       "peer list changed", "vorna0", "netlink: message too long (peer list changed)"},
      {"no such device", 3, 0, Packing::kKernel, false, 0, "", "vorna9", "netlink: no such device"},
      {"no such device, with a reason", 3, 0, Packing::kKernel, false, 0, "no WireGuard device",
       "vorna9", "netlink: no such device (no WireGuard device)"},
  };
  // Each case gets its own FakeKernel; reason feeds both the NLMSG_DONE text and the refusal text,
  // whichever the case produces.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel k;
    k.device = SampleDevice(c.peers, c.big_ips);
    k.packing = c.packing;
    k.noise = c.noise;
    k.done_error = c.done_error;
    k.done_text = c.reason;
    k.refuse_text = c.reason;
    Result<Device> d = k.Control().GetDevice(c.ifname);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().text();
    ExpectSameDevice(*d, k.device);
    // With a big peer, the dump must span more than three messages and cut at least one peer.
    if (c.big_ips > 0) {
      EXPECT_GT(k.dump_messages, 3);
      EXPECT_GT(k.continued_peers, 0);
    }
  }
}

TEST(KernelControlTest, ConfigureReportsTheRefusalOfAnyMessage) {
  Config config;
  config.private_key = K(9);
  config.listen_port = 51820;
  config.replace_peers = true;
  for (int i = 0; i < 300; ++i) {
    config.peers.push_back(PeerConfig{.public_key = PeerKey(i),
                                      .endpoint = E("192.0.2.1:51820"),
                                      .replace_allowed_ips = true,
                                      .allowed_ips = {P("10.9.0.2/32"), P("fd00::/64")},
                                      .persistent_keepalive = 25});
  }
  // The number of set messages comes from the encoder itself, so the cases do not hard-code it.
  const int n = static_cast<int>(nl::EncodeSetDevice(0x1c, 2, "vorna0", config)->size());
  ASSERT_GE(n, 3);
  // The text expected from EINVAL together with the extended-ACK reason.
  const char* refused = "netlink: invalid argument (Attribute failed policy validation)";
  struct {
    const char* name;
    int refuse;  // -1: none
    bool ext_ack;
    bool cap_ack;
    bool noise;
    const char* want;  // nullptr: success
  } cases[] = {
      {"every message acknowledged", -1, true, false, false, nullptr},
      {"the last message refused", n - 1, true, false, false, refused},
      {"the last refused, echo capped", n - 1, true, true, false, refused},
      {"the last refused, no extended ACK", n - 1, false, false, false,
       "netlink: invalid argument"},
      {"the first refused", 0, true, false, false, refused},
      {"a middle one refused, among stale and foreign messages", n / 2, true, false, true, refused},
      {"all acknowledged, among stale and foreign messages", -1, true, false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel k;
    k.device = SampleDevice(0, 0);
    k.refuse = c.refuse;
    k.refuse_text = "Attribute failed policy validation";
    k.ext_ack = c.ext_ack;
    k.cap_ack = c.cap_ack;
    k.noise = c.noise;
    Status st = k.Control().ConfigureDevice("vorna0", config);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
      // With no refusal every message is sent, each exactly once.
      EXPECT_EQ(k.set_messages.size(), static_cast<size_t>(n));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    ASSERT_NE(st.error().Find<nl::NetlinkErrno>(), nullptr);
    EXPECT_EQ(st.error().Find<nl::NetlinkErrno>()->value, EINVAL);
    // Nothing is sent after a refused message.
    EXPECT_EQ(k.set_messages.size(), static_cast<size_t>(c.refuse + 1));
  }
}

// The real generic-netlink path: on a host without kernel WireGuard the family lookup fails and is
// reported as an unavailable facility; with it, an absent device is "no such device".
TEST(KernelControlTest, TalksToTheKernel) {
  KernelControl ctl;
  Result<Device> d = ctl.GetDevice("vorna-none0");
  ASSERT_FALSE(d);
  // Which branch runs depends on the host: OpenFailure marks a missing family.
  if (d.error().Find<OpenFailure>() != nullptr) {
    EXPECT_THAT(d.error().text(), HasSubstr("wireguard"));
  } else {
    EXPECT_THAT(d.error().text(), HasSubstr("no such device"));
  }
  EXPECT_FALSE(ctl.ConfigureDevice("vorna-none0", Config{}));
}

}  // namespace
}  // namespace vorna::wg
