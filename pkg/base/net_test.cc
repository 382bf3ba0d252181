#include "pkg/base/net.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorna::net {
namespace {

TEST(NetIP, ParseAndClassify) {
  struct Case {
    const char* text;
    bool ok;
    const char* canon;
    bool v4;
  };
  // Rejected forms are a leading zero in an octet, three octets, brackets, a zone suffix, the
  // empty string and a host name. An IPv4-mapped IPv6 address prints and classifies as IPv4.
  for (const Case& c : {
           Case{"1.2.3.4", true, "1.2.3.4", true},
           Case{"::ffff:8.8.8.8", true, "8.8.8.8", true},
           Case{"2001:db8::1", true, "2001:db8::1", false},
           Case{"01.2.3.4", false, "", false},
           Case{"1.2.3", false, "", false},
           Case{"[::1]", false, "", false},
           Case{"fe80::1%eth0", false, "", false},
           Case{"", false, "", false},
           Case{"host.example", false, "", false},
       }) {
    auto ip = ParseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    // Rejected inputs have no value to inspect, so only accepted ones reach the canonical-form and
    // family checks.
    if (!c.ok) continue;
    EXPECT_EQ(ip->String(), c.canon);
    EXPECT_EQ(ip->Is4(), c.v4) << c.text;
  }
  EXPECT_TRUE(ParseIP("172.31.0.1")->IsPrivate());
  EXPECT_FALSE(ParseIP("172.32.0.1")->IsPrivate());
  EXPECT_TRUE(ParseIP("169.254.3.4")->IsLinkLocalUnicast());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
  EXPECT_TRUE(ParseIP("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(ParseIP("239.1.1.1")->IsMulticast());
}

TEST(NetCIDR, ParseContains) {
  auto c = ParseCIDR("10.9.0.7/24");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first.String(), "10.9.0.7");
  EXPECT_EQ(c->second.String(), "10.9.0.0/24");
  EXPECT_TRUE(c->second.Contains(*ParseIP("10.9.0.200")));
  EXPECT_FALSE(c->second.Contains(*ParseIP("10.9.1.1")));
  // An IPv6 address is never inside an IPv4 network.
  EXPECT_FALSE(c->second.Contains(*ParseIP("2001:db8::1")));
  EXPECT_EQ(ParseCIDR("2001:db8::5/32")->second.String(), "2001:db8::/32");
  // A mapped address under a 120-bit prefix keeps its IPv6 form in the network text, unlike
  // ParseIP's canonical form, and only its last 8 bits are cleared.
  EXPECT_EQ(ParseCIDR("::ffff:10.9.0.3/120")->second.String(), "::ffff:10.9.0.0/120");
  EXPECT_EQ(ParseCIDR("0.0.0.0/0")->second.Contains(*ParseIP("8.8.8.8")), true);
  // Rejects a missing prefix, one past the family's width (33 for IPv4, 129 for IPv6), an empty or
  // zero-padded prefix, and text that is not an address.
  for (const char* bad : {"10.9.0.0", "10.9.0.0/33", "10.9.0.0/", "10.9.0.0/024", "x/8", "::/129"})
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
}

TEST(NetSplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // nullptr: no error
  };
  // An empty host or an empty port is accepted. An IPv6 host with a port must be bracketed, and
  // every error text begins with "address" and the input.
  for (const Case& c : {
           Case{"1.2.3.4:3478", "1.2.3.4", "3478", nullptr},
           Case{"[2001:db8::1]:51820", "2001:db8::1", "51820", nullptr},
           Case{"host.example:", "host.example", "", nullptr},
           Case{":80", "", "80", nullptr},
           Case{"1.2.3.4", nullptr, nullptr, "address 1.2.3.4: missing port in address"},
           Case{"2001:db8::1:80", nullptr, nullptr,
                "address 2001:db8::1:80: too many colons in address"},
           Case{"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
           Case{"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
           Case{"a]:1", nullptr, nullptr, "address a]:1: unexpected ']' in address"},
       }) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    } else {
      // Streaming the error text is evaluated only when the assertion fails, which is the only
      // time r holds an error.
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  // The IPv6 host gets brackets and the IPv4 host stays bare, which mirrors SplitHostPort's
  // bracket rule.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
}

TEST(NetUDPSocket, RoundTripDeadlineAndCloseWakesReader) {
  // With port 0 the kernel chooses the port, so LocalAddr is the only way to learn where each
  // socket listens.
  auto a = UDPSocket::Listen("127.0.0.1:0");
  auto b = UDPSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  const uint8_t msg[] = {1, 2, 3};
  ASSERT_TRUE(a->WriteTo(msg, b->LocalAddr()));
  uint8_t buf[16];
  auto got = b->ReadFrom(buf, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->n, 3u);
  EXPECT_EQ(got->from, a->LocalAddr());

  // Nothing more was sent, so the 30 ms deadline must end the read with a timeout error whose text
  // contains "i/o timeout".
  auto t = b->ReadFrom(buf, std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  ASSERT_FALSE(t);
  EXPECT_TRUE(IsTimeout(t.error()));
  EXPECT_NE(t.error().text().find("i/o timeout"), std::string::npos);

  std::optional<Result<UDPSocket::Packet>> blocked;
  // A read with no deadline blocks. The 50 ms sleep lets it reach its wait, so Close, not a
  // deadline, ends it, and that error must not count as a timeout.
  std::thread reader([&] { blocked = b->ReadFrom(buf, std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  b->Close();
  reader.join();
  ASSERT_TRUE(blocked && !*blocked);
  EXPECT_FALSE(IsTimeout(blocked->error()));
  EXPECT_FALSE(b->valid());

  // The port is free again once closed.
  const UDPAddr freed = a->LocalAddr();
  // Listening again on the exact address proves that Close released the port.
  a->Close();
  EXPECT_TRUE(UDPSocket::Listen(freed.String()));
}

TEST(NetUDPSocket, ControlHookRunsBeforeBindAndCanAbort) {
  std::string seen;
  // The hook receives the network and address text before the bind. A failing hook aborts Listen,
  // and its message is wrapped with "listen", the network and the address.
  auto ok = UDPSocket::Listen("127.0.0.1:0", [&](std::string_view net, std::string_view addr, int) {
    seen = fmt::format("{} {}", net, addr);
    return Ok();
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(seen, "udp4 127.0.0.1:0");
  auto bad = UDPSocket::Listen(
      "0.0.0.0:0", [](std::string_view, std::string_view, int) -> Status { return Failf("nope"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "listen udp4 0.0.0.0:0: nope");
}

// A full tunnel packet, relayed over UDP on IPv6, must fit the uplink unfragmented.
TEST(NetTest, TunnelMTUFitsTheUplink) {
  struct Case {
    int mtu, uplink, want;
  };
  // Each case is the wanted MTU, the uplink MTU (0 for unknown) and the expected result. 1420 over
  // 1500 gives 1382, and 1380 over 1280 gives 1162, so the headroom is 118 bytes. A wish already
  // under the limit is kept, and 576 is the floor.
  for (const Case& c : std::vector<Case>{
           {1380, 0, 1380},     // uplink unknown: as wanted
           {1380, 1500, 1380},  // an Ethernet uplink carries the default
           {1420, 1500, 1382},
           {1380, 1280, 1162},  // a small uplink behind routers that drop ICMP
           {1000, 1280, 1000},  // a smaller wish stays
           {1380, 600, 576},    // never below IPv4's minimum
           {8920, 9000, 8882},
       }) {
    SCOPED_TRACE(::testing::Message() << c.mtu << " over " << c.uplink);
    EXPECT_EQ(net::FitTunnelMTU(c.mtu, c.uplink), c.want);
    // The headroom check skips unknown uplinks and the 576 floor: 576 + 118 exceeds an uplink of
    // 600.
    if (c.want > 576 && c.uplink > 0) {
      EXPECT_LE(c.want + net::kTunnelHeadroom, c.uplink);
    }
  }
}

}  // namespace
}  // namespace vorna::net
