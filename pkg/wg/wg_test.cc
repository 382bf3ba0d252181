#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "pkg/wg/control.h"
#include "pkg/wg/netlink_codec.h"
#include "pkg/wg/uapi_codec.h"

namespace vorna::wg {
namespace {

using ::testing::HasSubstr;

Key K(uint8_t fill) {
  Key k;
  k.bytes.fill(fill);
  return k;
}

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
  Key k = K(0xab);
  EXPECT_EQ(*ParseKey(k.ToBase64()), k);
  EXPECT_EQ(*ParseHexKey(k.ToHex()), k);
  EXPECT_FALSE(ParseKey(" " + k.ToBase64()));
  EXPECT_FALSE(ParseKey("AAAA"));  // valid Base64, wrong length
  EXPECT_FALSE(ParseHexKey(std::string(63, 'a') + "g"));
}

// --- UAPI -------------------------------------------------------------------------------------

TEST(UapiCodecTest, EncodesSetWithEveryField) {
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
  EXPECT_EQ(uapi::EncodeSet(c),
            "set=1\nprivate_key=" + h1 + "\nlisten_port=51820\npublic_key=" + h2 +
                "\nendpoint=[2001:db8::1]:7\npersistent_keepalive_interval=15\n"
                "replace_allowed_ips=true\nallowed_ip=10.9.0.7/32\nallowed_ip=10.1.0.0/16\n"
                "public_key=" +
                h3 + "\nremove=true\n\n");
  EXPECT_EQ(uapi::EncodeGet(), "get=1\n\n");
}

TEST(UapiCodecTest, DecodesGetAnswer) {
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

// A one-shot UAPI server on a real unix socket: answers one request with a canned text.
class FakeUapiServer {
 public:
  FakeUapiServer(const std::string& dir, const std::string& name, std::string answer)
      : path_(dir + "/" + name + ".sock") {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    unlink(path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd_, 1);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (request_.find("\n\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      (void)!write(c, answer.data(), answer.size());
      close(c);
    });
  }
  ~FakeUapiServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  std::string path_;
  int fd_;
  std::thread thread_;
  std::string request_;
};

std::string TempDir() {
  char tmpl[] = "/tmp/wgtest.XXXXXX";
  return mkdtemp(tmpl);
}

TEST(UapiControlTest, TalksToTheSocket) {
  std::string dir = TempDir();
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
    FakeUapiServer srv(dir, "vorna0", "listen_port=9\n");  // closes before the end
    EXPECT_FALSE(ctl.GetDevice("vorna0"));
  }
  // No socket: the device is missing, which callers recognise by this text.
  Result<Device> none = ctl.GetDevice("vorna0");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().text(), HasSubstr("no such device"));
  EXPECT_FALSE(ctl.GetDevice("../x"));
  rmdir(dir.c_str());
}

// --- netlink ----------------------------------------------------------------------------------

Config SampleConfig() {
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
  Result<std::vector<std::string>> msgs = nl::EncodeSetDevice(0x1b, 7, "vorna0", c);
  ASSERT_TRUE(msgs) << msgs.error().text();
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
  EXPECT_EQ(static_cast<uint8_t>((*msgs)[0][NLMSG_HDRLEN]), nl::kCmdSetDevice);
}

TEST(NetlinkCodecTest, RequestsHaveTheKernelsLayout) {
  auto hex = [](const std::string& b) {
    std::string out;
    for (unsigned char c : b) out += fmt::format("{:02x}", c);
    return out;
  };
  // len 32, type 0x1b, flags request|ack|dump, seq 2, pid 0; genl get-device v1; IFNAME "vorna0".
  EXPECT_EQ(hex(nl::EncodeGetDevice(0x1b, 2, "vorna0")),
            "20000000" "1b00" "0503" "02000000" "00000000" "00010000"
            "0b000200" "766f726e613000" "00");
  // len 36, type GENL_ID_CTRL, request|ack, seq 1; CTRL_CMD_GETFAMILY v1; FAMILY_NAME "wireguard".
  EXPECT_EQ(hex(nl::EncodeGetFamily(1)),
            "24000000" "1000" "0500" "01000000" "00000000" "03010000"
            "0e000200" "776972656775617264" "00" "0000");
}

TEST(NetlinkCodecTest, SplitsLargeConfigsAcrossMessages) {
  Config c;
  c.private_key = K(9);
  c.listen_port = 1;
  for (int i = 0; i < 40; ++i) {
    PeerConfig p{.public_key = K(static_cast<uint8_t>(i + 1)),
                 .endpoint = E("192.0.2.1:1"),
                 .replace_allowed_ips = true};
    int n = i == 7 ? 300 : 2;  // one peer whose allowed IPs alone exceed a message
    for (int j = 0; j < n; ++j) {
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
  EXPECT_FALSE(nl::EncodeSetDevice(0x1b, 1, "vorna0", c, 64));
}

// Builds netlink bytes by hand (independent of the encoder under test).
class Bytes {
 public:
  size_t Begin(uint16_t type) {  // returns the offset of the attribute header
    size_t at = buf_.size();
    U16(0);
    U16(type);
    return at;
  }
  void End(size_t at) {
    uint16_t len = static_cast<uint16_t>(buf_.size() - at);
    std::memcpy(&buf_[at], &len, 2);
    while (buf_.size() % 4) buf_.push_back('\0');
  }
  void Attr(uint16_t type, const void* data, size_t n) {
    size_t at = Begin(type);
    buf_.append(static_cast<const char*>(data), n);
    End(at);
  }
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

TEST(NetlinkCodecTest, ParsesMultipartGetDeviceDump) {
  const uint16_t fam = 0x1b;
  Bytes m1;
  m1.AttrOf<uint32_t>(nl::kDeviceIfindex, 5);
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
  done.U32(20);
  done.U16(NLMSG_DONE);
  done.U16(NLM_F_MULTI);
  done.U32(1);
  done.U32(0);
  done.U32(0);

  nl::DumpParser parser(fam);
  // Two messages in one read, the end in another: the reader must not stop early.
  ASSERT_TRUE(
      parser.Feed(Message(fam, NLM_F_MULTI, m1.str()) + Message(fam, NLM_F_MULTI, m2.str())));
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
  EXPECT_EQ(d.peers[1].allowed_ips, (std::vector<Prefix>{P("10.9.0.3/32"), P("fd00::/64")}));
  EXPECT_TRUE(d.peers[2].allowed_ips.empty());
}

TEST(NetlinkCodecTest, ErrorAnswersAndMalformedReplies) {
  Bytes err;
  err.U32(36);
  err.U16(NLMSG_ERROR);
  err.U16(0);
  err.U32(1);
  err.U32(0);
  err.U32(static_cast<uint32_t>(-ENODEV));
  err.str().append(16, '\0');  // the echoed request header
  nl::DumpParser parser(0x1b);
  Status st = parser.Feed(err.str());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("no such device"));
  ASSERT_NE(st.error().Find<nl::NetlinkErrno>(), nullptr);

  Bytes good;
  size_t peers = good.Begin(nl::kDevicePeers | NLA_F_NESTED);
  AddPeer(good, K(2), true, {"10.9.0.2/32"});
  good.End(peers);
  std::string msg = Message(0x1b, NLM_F_MULTI, good.str());
  ASSERT_TRUE(nl::DumpParser(0x1b).Feed(msg));
  // Every cut inside an attribute is an error, never a crash (a header-only message is a valid
  // empty answer, and the last attribute's padding may be left out).
  for (size_t n = 0; n + 3 < msg.size(); ++n) {
    if (n == 20) continue;
    std::string cut = msg.substr(0, n);
    if (n >= 4) {
      uint32_t len = static_cast<uint32_t>(n);
      std::memcpy(cut.data(), &len, 4);  // consistent outer length, inner attributes cut
    }
    EXPECT_FALSE(nl::DumpParser(0x1b).Feed(cut)) << n;
  }
  EXPECT_FALSE(nl::DumpParser(0x1c).Feed(msg));  // another family's message
}

// The real generic-netlink path: on a host without kernel WireGuard the family lookup fails and is
// reported as an unavailable facility; with it, an absent device is "no such device".
TEST(KernelControlTest, TalksToTheKernel) {
  KernelControl ctl;
  Result<Device> d = ctl.GetDevice("vorna-none0");
  ASSERT_FALSE(d);
  if (d.error().Find<OpenFailure>() != nullptr) {
    EXPECT_THAT(d.error().text(), HasSubstr("wireguard"));
  } else {
    EXPECT_THAT(d.error().text(), HasSubstr("no such device"));
  }
  EXPECT_FALSE(ctl.ConfigureDevice("vorna-none0", Config{}));
}

}  // namespace
}  // namespace vorna::wg
