/*
 * Table tests for underlay selection, driven by a FakeExecRunner that answers scripted `ip route
 * get` lines and records each command it ran. Interface lists are built with Itf. The tests cover
 * route-source parsing, the three-step source ladder and how many commands it spends, each copy's
 * name and address filters, both interface-index lookups, the real IP_UNICAST_IF effect on UDP
 * sockets, and the order in which wrapped hooks run.
 */
#include "pkg/netbind/underlay.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 50
#endif

namespace vorna::netbind {
namespace {

using ::testing::ElementsAre;

// Every address gets prefix length 24 and must parse, because the optional is dereferenced. By
// default the interface is up, has the broadcast flag and is not loopback.
net::Interface Itf(std::string name, int index, std::vector<std::string> addrs, bool up = true,
                   bool broadcast = true, bool loopback = false) {
  net::Interface i{.name = std::move(name),
                   .index = index,
                   .up = up,
                   .loopback = loopback,
                   .broadcast = broadcast,
                   .addrs = {}};
  for (const auto& a : addrs) i.addrs.push_back({*net::ParseIP(a), 24});
  return i;
}

ExecResult Out(std::string text) { return ExecResult{.exit_code = 0, .output = std::move(text)}; }

// Renders an empty optional as "none", so the table wants are plain strings.
std::string Str(const std::optional<net::IP>& ip) { return ip ? ip->String() : "none"; }

TEST(Underlay, RouteGetSrc) {
  struct Case {
    const char* name;
    std::optional<ExecResult> answer;
    const char* want;
  };
  for (const Case& c : {
           Case{"src field", Out("1.1.1.1 via 192.168.1.1 dev eth0 src 192.168.1.10 uid 0\n"),
                "192.168.1.10"},
           Case{"first src is IPv6", Out("x src 2001:db8::1 src 192.168.1.10"), "none"},
           Case{"unparsable src skipped", Out("x src bogus dev eth0 src 10.0.0.2"), "10.0.0.2"},
           Case{"no src", Out("1.1.1.1 via 192.168.1.1 dev eth0"), "none"},
           Case{"src at the end", Out("1.1.1.1 dev eth0 src"), "none"},
           Case{"mapped form", Out("x src ::ffff:192.0.2.4"), "192.0.2.4"},
           Case{"command fails",
                ExecResult{.exit_code = 2, .output = "RTNETLINK answers: x src 1.2.3.4"}, "none"},
           Case{"ip missing", ExecResult{.exit_code = -1, .output = "", .started = false}, "none"},
       }) {
    FakeExecRunner exec;
    // The answer is registered under the three-word prefix, so it serves whatever destination
    // follows.
    if (c.answer) exec.On({"ip", "route", "get"}, *c.answer);
    Host host{.exec = &exec, .interfaces = {}};
    EXPECT_EQ(Str(routeGetSrc(host, "203.0.113.7")), c.want) << c.name;
    // Exactly one command runs per lookup, with the destination passed through unchanged.
    EXPECT_THAT(exec.CallLines(), ElementsAre("ip route get 203.0.113.7"));
  }
}

TEST(Underlay, SourceLadderRefusesOverlayAtEachStep) {
  const std::vector<net::Interface> ifaces = {Itf("eth0", 2, {"192.168.7.7"})};
  struct Case {
    const char* name;
    const char* to_dest;
    const char* to_public;
    const char* want;
    size_t calls;
  };
  for (const Case& c : {
           // The calls column shows where the ladder stops: one command when the destination's
           // route has a non-overlay source, otherwise both commands run before the interface list
           // is read.
           Case{"route to destination", "203.0.113.7 dev eth0 src 192.168.1.10", "", "192.168.1.10",
                1},
           Case{"overlay source -> 1.1.1.1", "203.0.113.7 dev vorna0 src 10.9.0.5",
                "1.1.1.1 dev eth1 src 172.16.0.3", "172.16.0.3", 2},
           Case{"both overlay -> interfaces", "x dev vorna0 src 10.9.0.5",
                "x dev vorna0 src 10.9.0.5", "192.168.7.7", 2},
           Case{"no routes -> interfaces", "", "", "192.168.7.7", 2},
       }) {
    FakeExecRunner exec;
    exec.On({"ip", "route", "get", "203.0.113.7"}, Out(c.to_dest));
    exec.On({"ip", "route", "get", "1.1.1.1"}, Out(c.to_public));
    Host host{.exec = &exec, .interfaces = [&] { return ifaces; }};
    EXPECT_EQ(Str(underlayTCPAddr(host, "203.0.113.7")), c.want) << c.name;
    EXPECT_EQ(exec.Calls().size(), c.calls) << c.name;
  }
  // With no runner and no interface provider, every step is empty.
  Host bare{.exec = nullptr, .interfaces = {}};
  EXPECT_EQ(Str(underlayTCPAddr(bare, "203.0.113.7")), "none");
}

TEST(Underlay, FirstUnderlayIPv4Filters) {
  const std::vector<net::Interface> ifaces = {
      Itf("lo", 1, {"127.0.0.1"}, true, false, true),
      Itf("docker0", 3, {"172.17.0.1"}),
      Itf("br-1a2b", 4, {"172.18.0.1"}),
      Itf("VORNA0", 5, {"10.20.0.2"}),
      Itf("vethab12", 6, {"172.19.0.1"}),
      Itf("tun0", 7, {"10.8.0.2"}),
      Itf("eth1", 8, {"192.168.9.9"}, /*up=*/false),
      Itf("eth2", 9, {"2001:db8::2", "169.254.10.1", "10.9.0.3", "192.168.1.10"}),
  };
  EXPECT_EQ(Str(firstUnderlayIPv4(ifaces, UnderlayCopy::kShared)), "192.168.1.10");
  // The UDP relay copy keeps bridges and veths and does not refuse link-local addresses.
  EXPECT_EQ(Str(firstUnderlayIPv4(ifaces, UnderlayCopy::kUDPRelay)), "172.18.0.1");
  // A lone link-local address is what separates the two copies.
  const std::vector<net::Interface> ll = {Itf("eth0", 2, {"169.254.3.3"})};
  EXPECT_EQ(Str(firstUnderlayIPv4(ll, UnderlayCopy::kShared)), "none");
  EXPECT_EQ(Str(firstUnderlayIPv4(ll, UnderlayCopy::kUDPRelay)), "169.254.3.3");
  EXPECT_EQ(Str(firstUnderlayIPv4({}, UnderlayCopy::kShared)), "none");
}

TEST(Underlay, InterfaceIndexes) {
  // physicalIfIndex prefers a broadcast interface over an earlier point-to-point one.
  EXPECT_EQ(physicalIfIndex({Itf("ppp0", 3, {"100.70.1.2"}, true, false),
                             Itf("eth0", 4, {"192.168.1.10"}, true, true)}),
            4);
  EXPECT_EQ(physicalIfIndex({Itf("ppp0", 3, {"100.70.1.2"}, true, false)}), 3);
  // Each entry fails: wintun and vorna0 by name, eth0 because it has only overlay and link-local
  // addresses, and lo as loopback.
  EXPECT_EQ(physicalIfIndex({Itf("wintun", 3, {"192.168.1.10"}), Itf("vorna0", 4, {"10.1.0.1"}),
                             Itf("eth0", 5, {"10.9.0.4", "169.254.1.1"}),
                             Itf("lo", 1, {"127.0.0.1"}, true, false, true)}),
            0);
  // veth and bridges are not skipped by this filter.
  EXPECT_EQ(physicalIfIndex({Itf("veth1", 6, {"192.168.1.10"})}), 6);

  // eth0 maps to index 2. vorna0 is refused by name even though it is listed. An unknown device, a
  // bare "dev" and a failed command all give 0.
  const std::vector<net::Interface> ifaces = {Itf("eth0", 2, {"192.168.1.10"}),
                                              Itf("vorna0", 9, {"10.9.0.2"})};
  struct Case {
    ExecResult answer;
    int want;
  };
  for (const Case& c : {
           Case{Out("1.1.1.1 via 192.168.1.1 dev eth0 src 192.168.1.10"), 2},
           Case{Out("1.1.1.1 dev vorna0 src 10.9.0.2"), 0},
           Case{Out("1.1.1.1 dev eth7 src 1.2.3.4"), 0},  // unknown interface
           Case{Out("1.1.1.1 dev"), 0},
           Case{ExecResult{.exit_code = 2, .output = "RTNETLINK answers: Network is unreachable"},
                0},
       }) {
    FakeExecRunner exec;
    exec.On({"ip", "route", "get", "1.1.1.1"}, c.answer);
    Host host{.exec = &exec, .interfaces = [&] { return ifaces; }};
    EXPECT_EQ(defaultRouteIfIndex(host), c.want) << c.answer.output;
  }
}

// The pin checks expect 0 here when bindOutgoingControl left the socket alone.
uint32_t UnicastIf(int fd) {
  uint32_t v = 0;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &v, &len), 0);
  return v;
}

TEST(Underlay, BindOutgoingControlPinsConcreteUDPDestinations) {
  // The uplink's name in the fake host maps onto the loopback interface's real index, so the
  // kernel accepts the option.
  const int lo = static_cast<int>(if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  FakeExecRunner exec;
  exec.On({"ip", "route", "get", "1.1.1.1"},
          Out("1.1.1.1 via 192.168.1.1 dev uplink0 src 192.168.1.10"));
  Host host{.exec = &exec, .interfaces = [&] {
              return std::vector<net::Interface>{Itf("uplink0", lo, {"192.168.1.10"})};
            }};
  struct Case {
    const char* network;
    const char* address;
    bool pinned;
  };
  for (const Case& c : {
           Case{"tcp4", "203.0.113.7:443", false},
           Case{"udp4", "0.0.0.0:0", false},
           Case{"udp4", ":0", false},
           Case{"udp4", "[::]:0", false},
           Case{"udp4", "127.0.0.1:5000", false},
           Case{"udp4", "203.0.113.7:3478", true},
           Case{"udp4", "not-splittable", true},
       }) {
    // Each case gets a fresh socket so an option cannot carry over between cases. Clearing the
    // calls lets the last check see whether this case ran a route lookup.
    auto s = net::UDPSocket::Listen("127.0.0.1:0");
    ASSERT_TRUE(s);
    exec.ClearCalls();
    ASSERT_TRUE(bindOutgoingControl(c.network, c.address, s->fd(), host))
        << c.network << " " << c.address;
    EXPECT_EQ(UnicastIf(s->fd()), c.pinned ? htonl(static_cast<uint32_t>(lo)) : 0u)
        << c.network << " " << c.address;
    // Unpinned cases return before any lookup, so the runner must stay untouched.
    EXPECT_EQ(exec.Calls().empty(), !c.pinned) << c.address;
  }

  // With the default route inside the overlay the physical interface decides.
  FakeExecRunner overlay;
  overlay.On({"ip", "route", "get", "1.1.1.1"}, Out("1.1.1.1 dev vorna0 src 10.9.0.2"));
  // The route through vorna0 gives index 0, so physicalIfIndex picks uplink0 from the same
  // interface list.
  Host via_phys{.exec = &overlay, .interfaces = host.interfaces};
  auto s = net::UDPSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(bindOutgoingControl("udp4", "203.0.113.7:3478", s->fd(), via_phys));
  EXPECT_EQ(UnicastIf(s->fd()), htonl(static_cast<uint32_t>(lo)));

  // An index the kernel does not know is a real socket error and aborts the creation.
  Host ghost{.exec = &exec, .interfaces = [] {
               return std::vector<net::Interface>{Itf("uplink0", 99999, {"192.168.1.10"})};
             }};
  auto g = net::UDPSocket::Listen("127.0.0.1:0");
  auto st = bindOutgoingControl("udp4", "203.0.113.7:3478", g->fd(), ghost);
  ASSERT_FALSE(st);
  // The message carries the index followed by the system's error description.
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("setsockopt IP_UNICAST_IF 99999: "));
}

TEST(Underlay, WrapRunsThePreviousHookFirst) {
  std::vector<std::string> order;
  FakeExecRunner exec;
  exec.On({"ip", "route", "get"}, Out(""));
  Host host{.exec = &exec, .interfaces = [&] {
              order.push_back("bind");
              return std::vector<net::Interface>{};
            }};
  net::SocketControl hook;  // empty at start
  // The empty route answer has no "dev", so the binding falls back to the interface provider,
  // which logs "bind". The empty list gives index 0, so fd -1 is never touched.
  Install(hook, host);
  ASSERT_TRUE(hook("udp4", "203.0.113.7:3478", -1));
  EXPECT_THAT(order, ElementsAre("bind"));

  order.clear();
  net::SocketControl prev = [&](std::string_view, std::string_view, int) -> Status {
    order.push_back("prev");
    return Ok();
  };
  Install(prev, host);
  ASSERT_TRUE(prev("udp4", "203.0.113.7:3478", -1));
  EXPECT_THAT(order, ElementsAre("prev", "bind"));

  order.clear();
  net::SocketControl refusing = [&](std::string_view, std::string_view, int) -> Status {
    order.push_back("prev");
    return Failf("refused");
  };
  // A failing previous hook ends the chain: its error comes back as is, and the interface provider
  // is never called.
  auto wrapped = Wrap(refusing, host);
  auto st = wrapped("udp4", "203.0.113.7:3478", -1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "refused");
  EXPECT_THAT(order, ElementsAre("prev"));
}

TEST(Underlay, IsMeshVirtualIP) {
  EXPECT_TRUE(isMeshVirtualIP(*net::ParseIP("10.9.0.5")));
  EXPECT_TRUE(isMeshVirtualIP(*net::ParseIP("::ffff:10.9.255.1")));
  EXPECT_FALSE(isMeshVirtualIP(*net::ParseIP("10.10.0.5")));
  EXPECT_FALSE(isMeshVirtualIP(*net::ParseIP("2001:db8::1")));
  // A default-constructed IP is not IPv4, so it is not in the overlay.
  EXPECT_FALSE(isMeshVirtualIP(net::IP()));
}

}  // namespace
}  // namespace vorna::netbind
