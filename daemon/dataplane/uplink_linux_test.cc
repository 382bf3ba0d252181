/*
 * Tests the uplink discovery against a fake command runner, a temporary route file and a fixed
 * interface list. The capture test covers, in order, the `route get` path, the fallback path and
 * the case where both fail. Each case depends on the process-wide record that the previous case
 * left behind.
 */
#include "daemon/dataplane/uplink_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/fs.h"
#include "pkg/base/log.h"

namespace vorna::daemon {
namespace {

using ::testing::ElementsAre;

// In this table the header line and the vorna0 default route are skipped, and so is the eth0 line
// with a non-default destination. The eth0 default route is therefore the first match, and the
// wlan0 line below it is never reached.
const char kRoute[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "vorna0\t00000000\t0100090A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";

// Builds an interface whose addresses are parsed from text. mask_bytes is 4 for IPv4 and 16 for
// IPv6, and prefix_len is taken as given.
Iface Dev(std::string name, std::vector<std::pair<const char*, int>> addrs, bool up = true,
          bool loopback = false) {
  Iface f{.name = std::move(name), .up = up, .loopback = loopback};
  for (auto [ip, len] : addrs) {
    wg::IPAddr a = *wg::ParseIP(ip);
    f.addrs.push_back(IfaceAddr{.ip = a, .mask_bytes = a.IsV4() ? 4 : 16, .prefix_len = len});
  }
  return f;
}

TEST(UplinkTest, DefaultRouteFromProc) {
  Uplink u = ParseDefaultRoute(kRoute);
  EXPECT_EQ(u.device, "eth0");
  EXPECT_EQ(u.gateway, "192.168.1.1");
  // An all-zero gateway still yields the device, but GatewayFromHex turns the value 0 into an
  // empty gateway.
  EXPECT_EQ(ParseDefaultRoute("Iface\tDestination\tGateway\neth1\t00000000\t00000000\n").gateway,
            "");
  EXPECT_EQ(ParseDefaultRoute("eth1\t00000000\tzz\n").gateway, "");
  EXPECT_EQ(ParseDefaultRoute("eth1\t00000000\n").device, "");  // too few fields
  EXPECT_EQ(ParseDefaultRoute("").device, "");
}

// The directory name includes the process id, so parallel test runs do not share a route file.
TEST(UplinkTest, CaptureUplinkPrefersRouteGetAndFallsBack) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("vorna-route-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string route = dir + "/route";
  ASSERT_TRUE(fs::WriteFile(route, kRoute, 0644));
  auto ifaces = [] {
    return std::vector<Iface>{
        Dev("lo", {{"127.0.0.1", 8}}, true, true),
        Dev("eth0", {{"10.9.0.5", 24}, {"fe80::1", 64}, {"192.168.1.50", 24}})};
  };
  {
    FakeExecRunner exec;
    exec.On(
        {"ip", "-4", "route", "get"},
        ExecResult{.output = "1.1.1.1 via 10.0.0.1 dev ens3 src 10.0.0.7 uid 0 \n    cache \n"});
    log::Capture cap;
    Uplink u = CaptureUplink({.exec = exec, .proc_net_route = route, .interfaces = ifaces});
    EXPECT_EQ(u.device, "ens3");
    EXPECT_EQ(u.gateway, "10.0.0.1");
    EXPECT_EQ(u.source, "10.0.0.7");
    EXPECT_EQ(CurrentUplink().device, "ens3");
    EXPECT_TRUE(
        cap.Contains("[INFO] 物理上行 ens3 via 10.0.0.1 src 10.0.0.7（vorna0 只接管 Token "
                     "空间网段，不改主机路由）"));
  }
  // The first output routes through vorna0 and the second has "dev" as its last word, so it yields
  // no device. Both therefore take the /proc/net/route fallback.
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
    // The failing exit code makes `route get` unusable, and the missing route file makes the
    // fallback empty, so nothing is found.
    exec.On({"ip"}, ExecResult{.exit_code = 2});
    log::Capture cap;
    Uplink u =
        CaptureUplink({.exec = exec, .proc_net_route = dir + "/missing", .interfaces = ifaces});
    EXPECT_EQ(u.device, "");
    // eth0 is still recorded here because the loop above stored it and an empty capture does not
    // overwrite the record.
    EXPECT_EQ(CurrentUplink().device, "eth0");  // the record is kept
    EXPECT_THAT(cap.Lines(), ElementsAre("[WARN] 未采集到物理默认路由（仅记录，不改主机路由）"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorna::daemon
