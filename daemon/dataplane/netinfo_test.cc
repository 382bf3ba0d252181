/*
 * Checks the netinfo helpers against hand-built interface lists and one live socket. If builds an
 * Iface from address and prefix pairs, so each test states the host it runs on. The LAN and
 * first-address test traces every filter rule through one crowded interface, the conflict test
 * captures log lines, and the last test binds a real UDP socket and finds itself through /proc.
 */
#include "daemon/dataplane/netinfo.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/base/log.h"

namespace vorna::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every address must parse, since ParseIP is dereferenced. mask_bytes follows the family, so these
// entries are never mapped.
Iface If(std::string name, std::vector<std::pair<const char*, int>> addrs, bool up = true,
         bool loopback = false) {
  Iface f{.name = std::move(name), .up = up, .loopback = loopback};
  for (auto [ip, len] : addrs) {
    wg::IPAddr a = *wg::ParseIP(ip);
    f.addrs.push_back(IfaceAddr{.ip = a, .mask_bytes = a.IsV4() ? 4 : 16, .prefix_len = len});
  }
  return f;
}

// Matching is by case-insensitive substring, hence "TAP1" and "Loopback Pseudo" count as skipped.
TEST(NetInfoTest, SkippedNamesAndHelpers) {
  for (const char* n : {"tun0", "docker0", "br-1a2b", "vorna0", "wg0", "veth12", "virbr0", "TAP1",
                        "vboxnet0", "vmnet8", "Loopback Pseudo"}) {
    EXPECT_TRUE(isSkippedLANIface(n)) << n;
  }
  for (const char* n : {"wlan0", "eth0", "enp3s0", "bond0"})
    EXPECT_FALSE(isSkippedLANIface(n)) << n;
  EXPECT_TRUE(skipOverlayIP(*wg::ParseIP("10.9.200.1")));
  EXPECT_FALSE(skipOverlayIP(*wg::ParseIP("10.8.0.1")));
  EXPECT_EQ(stripCIDR(" 10.9.0.5/24 "), "10.9.0.5");
  EXPECT_EQ(stripCIDR("10.9.0.5"), "10.9.0.5");
}

// eth0 carries one address for each LAN rule. Only the private /24 (once), the private /22 and the
// public /28 survive, in that order.
TEST(NetInfoTest, LANCIDRsAndFirstIPv4) {
  std::vector<Iface> host = {
      If("lo", {{"127.0.0.1", 8}}, true, true),
      If("docker0", {{"172.17.0.1", 16}}),
      If("eth0", {{"10.9.0.5", 24},      // overlay: never
                  {"192.168.1.50", 24},  // private /24
                  {"192.168.1.51", 24},  // same network again
                  {"172.20.5.5", 22},    // private /22
                  {"10.1.2.3", 31},      // private /31: too narrow
                  {"203.0.113.5", 22},   // public /22: too wide
                  {"198.51.100.9", 28},  // public /28
                  {"2001:db8::1", 64}}),
      If("eth1", {{"192.168.7.1", 24}}, false),  // down
      If("eth2", {{"10.2.0.1", -1}}),            // non-contiguous mask
  };
  EXPECT_THAT(GetLocalLANCIDRs(host),
              ElementsAre("192.168.1.0/24", "172.20.4.0/22", "198.51.100.0/28"));
  EXPECT_EQ(firstIPv4(true, host), "192.168.1.50");
  // The first public address is the /22 that the LAN list drops, because firstIPv4 does not check
  // prefix length.
  EXPECT_EQ(firstIPv4(false, host), "203.0.113.5");
  EXPECT_EQ(GetLocalIPv4Address(host), "192.168.1.50");
  std::vector<Iface> pub = {If("eth0", {{"203.0.113.5", 24}})};
  EXPECT_EQ(GetLocalIPv4Address(pub), "203.0.113.5");
  // No interfaces gives the empty string.
  EXPECT_EQ(GetLocalIPv4Address({}), "");
  // A mapped address counts as IPv4, but its 16-byte mask keeps it out of the LAN list.
  Iface mapped{.name = "eth0", .up = true};
  mapped.addrs.push_back(IfaceAddr{
      .ip = *wg::ParseIP("192.168.3.3"), .mapped = true, .mask_bytes = 16, .prefix_len = 120});
  EXPECT_THAT(GetLocalLANCIDRs({mapped}), IsEmpty());
  EXPECT_EQ(firstIPv4(true, {mapped}), "192.168.3.3");
}

// wg0 is skipped by name and the down eth0 still counts, so eth0 is reported. eth1 also matches
// but is not reported, because the scan stops at the first hit.
TEST(NetInfoTest, SubnetConflictWarnsOnce) {
  std::vector<Iface> host = {If("wg0", {{"10.9.3.7", 24}}),
                             If("eth0", {{"10.9.3.50", 24}}, false),  // down still counts
                             If("eth1", {{"10.9.3.51", 24}})};
  {
    log::Capture cap;
    warnSubnetConflict("10.9.3.5", "10.9.3.0/24", host);
    EXPECT_THAT(cap.Lines(),
                ElementsAre("[WARN] 子网冲突风险: 本机网卡 eth0 地址 10.9.3.50 落在组网网段 "
                            "10.9.3.0/24（虚拟 IP=10.9.3.5）"));
  }
  {
    log::Capture cap;  // no usable subnet: the /24 of the address
    warnSubnetConflict("10.9.3.5/16", "bogus", host);
    EXPECT_EQ(cap.Lines().size(), 1u);
    EXPECT_TRUE(cap.Contains("10.9.3.0/24"));
  }
  log::Capture cap;
  warnSubnetConflict("nonsense", "", host);
  warnSubnetConflict("10.9.4.5", "10.9.4.0/24", host);
  EXPECT_THAT(cap.Lines(), IsEmpty());
}

}  // namespace
}  // namespace vorna::daemon

namespace vorna::daemon {
namespace {

// A port found in use is logged with who holds it: the socket and its process.
TEST(NetInfoTest, UDPPortHoldersNamesTheSocketAndItsProcess) {
  // Binding to loopback with port 0 lets the kernel pick a free port, which getsockname reads
  // back.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  const std::string held = UDPPortHolders(port);
  // Only the socket text and this test's pid are matched, not the process name.
  EXPECT_THAT(held,
              ::testing::HasSubstr(fmt::format("udp 127.0.0.1:{} pid {} (", port, ::getpid())))
      << held;
  ::close(fd);
  // Once closed, the socket leaves /proc/net/udp, so the same port reports nobody.
  EXPECT_EQ(UDPPortHolders(port), "nobody");
}

}  // namespace
}  // namespace vorna::daemon
