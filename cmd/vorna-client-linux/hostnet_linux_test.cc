/*
 * Tests the Linux host-network helpers: HostNet's forwarding hold and the iptables rules that come
 * with it, the proc forwarding hooks, QoS clearing, default-route parsing and uplink capture, and
 * the netinfo LAN and subnet helpers. HostNet runs over FakeIptables, which keeps a rule multiset
 * so that a repeated hold would show up as a duplicate rule. TempProc gives each test its own proc
 * tree under the temp directory. The uplink tests feed a fixed route table and scripted `ip`
 * output through FakeExecRunner, and they read the log through log::Capture.
 */
#include "cmd/vorna-client-linux/hostnet_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "cmd/vorna-client-linux/netinfo.h"
#include "cmd/vorna-client-linux/qos_linux.h"
#include "cmd/vorna-client-linux/uplink_linux.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"

namespace vorna::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// iptables with a rule table: -C answers from it, -I/-A add to it.
class FakeIptables : public FakeExecRunner {
 public:
  // Each call is recorded by the base runner first. The verb is then cut out of argv to form a
  // rule key, so "-C", "-I" and "-A" of one rule give the same key. "-C" exits 1 when the key is
  // absent; any other verb inserts the key and counts an add. Commands other than iptables get an
  // empty success.
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& opts = {}) override {
    FakeExecRunner::Run(argv, opts);
    if (argv.empty() || argv[0] != "iptables") return {};
    std::vector<std::string> key = argv;
    // With "-t <table>" the verb sits at index 3, otherwise at 1; e.g. "iptables -t mangle -A
    // FORWARD ..." gives op 3 and verb "-A".
    size_t op = key[1] == "-t" ? 3 : 1;
    std::string verb = key[op];
    key.erase(key.begin() + static_cast<long>(op));
    // After the verb is erased, key[op] is the chain and key[op+1] is the insert position, which
    // is dropped so that an inserted rule matches its later "-C" check.
    if (verb == "-I") key.erase(key.begin() + static_cast<long>(op) + 1);  // the position
    std::string k = fmt::format("{}", fmt::join(key, " "));
    if (verb == "-C") return rules.count(k) ? ExecResult{} : ExecResult{.exit_code = 1};
    rules.insert(k);
    ++adds;
    return {};
  }
  // A multiset, so a rule inserted twice counts 2 instead of being absorbed; the per-rule count
  // check in the first test relies on this.
  std::multiset<std::string> rules;
  // Counts every non-check iptables call, duplicates included.
  int adds = 0;
};

// A per-process proc tree with vorna0's conf directory, so that per-interface forwarding writes
// have a place to land; the destructor removes the whole tree.
struct TempProc {
  TempProc() {
    // The pid in the name keeps concurrent test processes apart.
    root = std::filesystem::temp_directory_path() / ("vorna-proc-" + std::to_string(getpid()));
    std::filesystem::create_directories(root + "/net/ipv4/conf/vorna0");
  }
  ~TempProc() { std::filesystem::remove_all(root); }
  std::string root;
};

// Two holds call the hold hook once and add the rules once. Two releases call the release hook
// once. A hold after the release calls the hold hook again.
TEST(HostNetTest, RepeatedHoldsLeaveOneCopyAndOneUnit) {
  TempProc proc;
  FakeIptables ipt;
  int holds = 0, releases = 0;
  HostNet h(ipt,
            ForwardHooks{.try_enable_forward = [] { return true; },
                         .hold = [&] { ++holds; },
                         .release = [&] { ++releases; }},
            proc.root);
  h.holdOverlayFwd("vorna0");
  h.holdOverlayFwd("vorna0");
  EXPECT_EQ(holds, 1);
  // Three adds after two holds means the second hold added nothing; adds equalling rules.size()
  // also shows that no rule was added twice.
  EXPECT_EQ(ipt.adds, 3);
  EXPECT_EQ(ipt.rules.size(), 3u);
  for (const std::string& r : ipt.rules) EXPECT_EQ(ipt.rules.count(r), 1u) << r;
  // The held interface's own forwarding switch under the proc root is set to "1\n".
  EXPECT_EQ(*fs::ReadFile(proc.root + "/net/ipv4/conf/vorna0/forwarding"), "1\n");
  h.ReleaseOverlayFwd();
  h.ReleaseOverlayFwd();
  EXPECT_EQ(releases, 1);
  h.holdOverlayFwd("vorna0");
  EXPECT_EQ(holds, 2);
}

// When forwarding cannot be switched on, the hold hook is never called, HoldsForwarding stays
// false, and only the two TCPMSS rules are added.
TEST(HostNetTest, NoForwardingMeansMSSOnly) {
  FakeIptables ipt;
  int holds = 0;
  HostNet h(ipt, ForwardHooks{.try_enable_forward = [] { return false; }, .hold = [&] { ++holds; }},
            "/nonexistent");
  h.holdOverlayFwd("vorna0");
  EXPECT_EQ(holds, 0);
  EXPECT_FALSE(h.HoldsForwarding());
  EXPECT_EQ(ipt.rules.size(), 2u);
  for (const std::string& r : ipt.rules) EXPECT_THAT(r, ::testing::HasSubstr("TCPMSS"));
  // An empty name (the "fwd" fix without an interface) only switches forwarding.
  FakeIptables none;
  // No hold hook is given here; try_enable_forward alone decides HoldsForwarding.
  HostNet g(none, ForwardHooks{.try_enable_forward = [] { return true; }}, "/nonexistent");
  g.holdOverlayFwd("");
  EXPECT_TRUE(g.HoldsForwarding());
  EXPECT_THAT(none.CallLines(), IsEmpty());
}

// ProcForwardHooks writes "1\n" to net/ipv4/ip_forward under the given root and reports true;
// under a root that does not exist it reports false.
TEST(HostNetTest, ProcForwardHooksWriteTheSwitch) {
  TempProc proc;
  ForwardHooks h = ProcForwardHooks(proc.root);
  EXPECT_TRUE(h.try_enable_forward());
  EXPECT_EQ(*fs::ReadFile(proc.root + "/net/ipv4/ip_forward"), "1\n");
  EXPECT_FALSE(ProcForwardHooks("/nonexistent").try_enable_forward());
}

TEST(QoSTest, RemovesShapingAndLogs) {
  FakeExecRunner exec;
  // Every tc call exits 2 with a delete error; the test shows that neither call treats this as a
  // failure or logs it.
  exec.On({"tc"}, ExecResult{.exit_code = 2, .output = "Error: Cannot delete qdisc"});
  log::Capture cap;
  // Apply still returns true and issues only a root qdisc delete, no shaping, so it and Clear
  // produce the same command line.
  EXPECT_TRUE(ApplyInterfaceQoS(exec, "vorna0", 20));
  ClearInterfaceQoS(exec, "vorna0");
  EXPECT_THAT(exec.CallLines(), ElementsAre("tc qdisc del dev vorna0 root", "tc qdisc del dev vorna0 root"));
  EXPECT_THAT(cap.Lines(), ElementsAre("[INFO] QoS: 记账 20 Mbps，不套 vorna0（限速在管控 DERP 传输）"));
}

// A fixed route table in the /proc/net/route layout for the uplink tests; its first row is on
// vorna0, yet the expected uplink is eth0.
const char kRoute[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "vorna0\t00000000\t0100090A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";

// Builds an up, non-loopback Iface from (address, prefix) pairs, with mask_bytes 4 for IPv4 and 16
// otherwise; each literal is dereferenced after ParseIP, so it must parse.
Iface If(std::string name, std::vector<std::pair<const char*, int>> addrs, bool up = true,
         bool loopback = false) {
  Iface f{.name = std::move(name), .up = up, .loopback = loopback};
  for (auto [ip, len] : addrs) {
    wg::IPAddr a = *wg::ParseIP(ip);
    f.addrs.push_back(IfaceAddr{.ip = a, .mask_bytes = a.IsV4() ? 4 : 16, .prefix_len = len});
  }
  return f;
}

// From kRoute the device is eth0 with gateway 192.168.1.1. A gateway field that gives no address,
// or one that cannot be parsed, leaves the gateway empty. A row too short to hold a gateway, or an
// empty text, gives no device.
TEST(UplinkTest, DefaultRouteFromProc) {
  Uplink u = ParseDefaultRoute(kRoute);
  EXPECT_EQ(u.device, "eth0");
  EXPECT_EQ(u.gateway, "192.168.1.1");
  EXPECT_EQ(ParseDefaultRoute("Iface\tDestination\tGateway\neth1\t00000000\t00000000\n").gateway, "");
  EXPECT_EQ(ParseDefaultRoute("eth1\t00000000\tzz\n").gateway, "");
  EXPECT_EQ(ParseDefaultRoute("eth1\t00000000\n").device, "");  // too few fields
  EXPECT_EQ(ParseDefaultRoute("").device, "");
}

// There are three cases. Usable `ip route get` output wins. Output on vorna0, or output that
// cannot be parsed, falls back to the route file. When both sources fail, the result is empty but
// the previous record stays.
TEST(UplinkTest, CaptureUplinkPrefersRouteGetAndFallsBack) {
  std::string dir = std::filesystem::temp_directory_path() / ("vorna-route-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string route = dir + "/route";
  ASSERT_TRUE(fs::WriteFile(route, kRoute, 0644));
  auto ifaces = [] {
    return std::vector<Iface>{If("lo", {{"127.0.0.1", 8}}, true, true),
                              If("eth0", {{"10.9.0.5", 24}, {"fe80::1", 64}, {"192.168.1.50", 24}})};
  };
  {
    FakeExecRunner exec;
    exec.On({"ip", "-4", "route", "get"},
            ExecResult{.output = "1.1.1.1 via 10.0.0.1 dev ens3 src 10.0.0.7 uid 0 \n    cache \n"});
    log::Capture cap;
    Uplink u = CaptureUplink({.exec = exec, .proc_net_route = route, .interfaces = ifaces});
    EXPECT_EQ(u.device, "ens3");
    EXPECT_EQ(u.gateway, "10.0.0.1");
    EXPECT_EQ(u.source, "10.0.0.7");
    // A successful capture becomes the record that CurrentUplink returns.
    EXPECT_EQ(CurrentUplink().device, "ens3");
    EXPECT_TRUE(cap.Contains(
        "[INFO] 物理上行 ens3 via 10.0.0.1 src 10.0.0.7（vorna0 只接管 Token 空间网段，不改主机路由）"));
  }
  for (const char* out : {"1.1.1.1 dev vorna0 src 10.9.0.5 uid 0\n", "garbage dev"}) {
    FakeExecRunner exec;
    exec.On({"ip", "-4", "route", "get"}, ExecResult{.output = out});
    Uplink u = CaptureUplink({.exec = exec, .proc_net_route = route, .interfaces = ifaces});
    EXPECT_EQ(u.device, "eth0") << out;
    EXPECT_EQ(u.gateway, "192.168.1.1");
    EXPECT_EQ(u.source, "192.168.1.50");  // the overlay address on the same device is skipped
  }
  {
    FakeExecRunner exec;
    // Every ip command fails and the route file does not exist, so no source gives an uplink.
    exec.On({"ip"}, ExecResult{.exit_code = 2});
    log::Capture cap;
    Uplink u = CaptureUplink({.exec = exec, .proc_net_route = dir + "/missing", .interfaces = ifaces});
    EXPECT_EQ(u.device, "");
    EXPECT_EQ(CurrentUplink().device, "eth0");  // the record is kept
    EXPECT_THAT(cap.Lines(), ElementsAre("[WARN] 未采集到物理默认路由（仅记录，不改主机路由）"));
  }
  std::filesystem::remove_all(dir);
}

// The skip list matches virtual interface names regardless of case ("TAP1") and names with spaces,
// but keeps physical ones. Only 10.9.x counts as overlay here. stripCIDR trims blanks and drops a
// "/prefix".
TEST(NetInfoTest, SkippedNamesAndHelpers) {
  for (const char* n : {"tun0", "docker0", "br-1a2b", "vorna0", "wg0", "veth12", "virbr0", "TAP1",
                        "vboxnet0", "vmnet8", "Loopback Pseudo"}) {
    EXPECT_TRUE(isSkippedLANIface(n)) << n;
  }
  for (const char* n : {"wlan0", "eth0", "enp3s0", "bond0"}) EXPECT_FALSE(isSkippedLANIface(n)) << n;
  EXPECT_TRUE(skipOverlayIP(*wg::ParseIP("10.9.200.1")));
  EXPECT_FALSE(skipOverlayIP(*wg::ParseIP("10.8.0.1")));
  EXPECT_EQ(stripCIDR(" 10.9.0.5/24 "), "10.9.0.5");
  EXPECT_EQ(stripCIDR("10.9.0.5"), "10.9.0.5");
}

// The LAN list takes networks of up, non-loopback, non-skipped interfaces, once each. It leaves
// out overlay addresses, a /31, a public /22, IPv6 and an unusable prefix.
TEST(NetInfoTest, LANCIDRsAndFirstIPv4) {
  std::vector<Iface> host = {
      If("lo", {{"127.0.0.1", 8}}, true, true),
      If("docker0", {{"172.17.0.1", 16}}),
      If("eth0", {{"10.9.0.5", 24},          // overlay: never
                  {"192.168.1.50", 24},      // private /24
                  {"192.168.1.51", 24},      // same network again
                  {"172.20.5.5", 22},        // private /22
                  {"10.1.2.3", 31},          // private /31: too narrow
                  {"203.0.113.5", 22},       // public /22: too wide
                  {"198.51.100.9", 28},      // public /28
                  {"2001:db8::1", 64}}),
      If("eth1", {{"192.168.7.1", 24}}, false),  // down
      If("eth2", {{"10.2.0.1", -1}}),            // non-contiguous mask
  };
  EXPECT_THAT(GetLocalLANCIDRs(host),
              ElementsAre("192.168.1.0/24", "172.20.4.0/22", "198.51.100.0/28"));
  EXPECT_EQ(firstIPv4(true, host), "192.168.1.50");
  EXPECT_EQ(firstIPv4(false, host), "203.0.113.5");
  EXPECT_EQ(GetLocalIPv4Address(host), "192.168.1.50");
  std::vector<Iface> pub = {If("eth0", {{"203.0.113.5", 24}})};
  // With no private address, the local address falls back to the public one; an empty host gives
  // "".
  EXPECT_EQ(GetLocalIPv4Address(pub), "203.0.113.5");
  EXPECT_EQ(GetLocalIPv4Address({}), "");
  // A mapped address counts as IPv4, but its 16-byte mask keeps it out of the LAN list.
  Iface mapped{.name = "eth0", .up = true};
  mapped.addrs.push_back(IfaceAddr{.ip = *wg::ParseIP("192.168.3.3"), .mapped = true,
                                   .mask_bytes = 16, .prefix_len = 120});
  EXPECT_THAT(GetLocalLANCIDRs({mapped}), IsEmpty());
  EXPECT_EQ(firstIPv4(true, {mapped}), "192.168.3.3");
}

TEST(NetInfoTest, SubnetConflictWarnsOnce) {
  std::vector<Iface> host = {If("wg0", {{"10.9.3.7", 24}}),
                             If("eth0", {{"10.9.3.50", 24}}, false),  // down still counts
                             If("eth1", {{"10.9.3.51", 24}})};
  {
    log::Capture cap;
    warnSubnetConflict("10.9.3.5", "10.9.3.0/24", host);
    EXPECT_THAT(cap.Lines(), ElementsAre("[WARN] 子网冲突风险: 本机网卡 eth0 地址 10.9.3.50 落在组网网段 "
                                         "10.9.3.0/24（虚拟 IP=10.9.3.5）"));
  }
  {
    log::Capture cap;  // no usable subnet: the /24 of the address
    warnSubnetConflict("10.9.3.5/16", "bogus", host);
    EXPECT_EQ(cap.Lines().size(), 1u);
    EXPECT_TRUE(cap.Contains("10.9.3.0/24"));
  }
  log::Capture cap;
  // A virtual IP that does not parse, paired with an empty subnet, gives nothing to compare and
  // logs nothing.
  warnSubnetConflict("nonsense", "", host);
  // No interface has a 10.9.4.x address, so this stays silent.
  warnSubnetConflict("10.9.4.5", "10.9.4.0/24", host);
  EXPECT_THAT(cap.Lines(), IsEmpty());
}

}  // namespace
}  // namespace vorna::daemon
