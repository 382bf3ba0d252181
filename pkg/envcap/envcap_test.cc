/*
 * Tests the host checks against sample route and ip_forward files in a per-test temporary
 * directory, with a fake runner that records each command. Only one test looks at the real files,
 * and it only checks that the default paths exist. EnvcapTest points every HostPaths field into
 * that directory and starts each test with an IPv4 default route, so a gate test fails only on
 * what it changes. Host makes modprobe create the module directory, which is how the kernel check
 * sees the module get loaded. The recorded command lines show which programs ran and in what
 * order.
 */
#include "pkg/envcap/envcap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"

namespace vorna::envcap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kRouteHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// Two rows; kRouteLocalOnly repeats only the second one, so the two fixtures differ by the first
// row alone.
constexpr char kRouteDefault[] =
    "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
constexpr char kRouteLocalOnly[] = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
// IPv6 rows are space-separated; kRoute6LinkLocal alone has no default, so appending
// kRoute6Default is what changes the answer.
constexpr char kRoute6Default[] =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n";
constexpr char kRoute6LinkLocal[] =
    "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001 eth0\n";

TEST(Items, FourItemsInOrderWithTunSticky) {
  auto items = Items({.Tun = true, .Echo = false, .Derp = true, .Overlay = false});
  ASSERT_EQ(items.size(), 4u);
  const char* ids[] = {"tun", "echo", "derp", "overlay"};
  const int have[] = {1, 0, 1, 0};
  const int sticky[] = {1, 0, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i].id, ids[i]);
    EXPECT_EQ(items[i].have, have[i]) << ids[i];
    EXPECT_EQ(items[i].sticky, sticky[i]) << ids[i];
  }
  // Default Facts report nothing present, yet the tun item is still sticky.
  auto none = Items({});
  for (const auto& it : none) EXPECT_EQ(it.have, 0) << it.id;
  EXPECT_EQ(none[0].sticky, 1);
}

TEST(Routes, DefaultRouteParsers) {
  EXPECT_TRUE(linuxHasDefaultRoute(std::string(kRouteHeader) + kRouteDefault));
  EXPECT_FALSE(linuxHasDefaultRoute(std::string(kRouteHeader) + kRouteLocalOnly));
  EXPECT_FALSE(linuxHasDefaultRoute(kRouteHeader));
  EXPECT_FALSE(linuxHasDefaultRoute(""));
  EXPECT_FALSE(linuxHasDefaultRoute("Iface 00000000\n")) << "the header word is not an interface";
  EXPECT_FALSE(linuxHasDefaultRoute("eth0\n00000000\n")) << "fields of one line only";

  EXPECT_TRUE(linuxHasIPv6Default(std::string(kRoute6LinkLocal) + kRoute6Default));
  EXPECT_FALSE(linuxHasIPv6Default(kRoute6LinkLocal));
  EXPECT_FALSE(linuxHasIPv6Default(std::string(32, '0') + " 40\n")) << "a /64 is not ::/0";
}

// The route tables the check reads by default are the kernel's own files: a host whose only
// default route is IPv6 must be found ready, and a file name the kernel never writes would hide it.
TEST(Routes, DefaultFilesAreTheKernelsRouteTables) {
  // Default-constructed, so the real kernel file names are checked, not the fixture ones.
  const HostPaths paths;
  if (!std::filesystem::exists("/proc/net/if_inet6")) GTEST_SKIP() << "no IPv6 on this host";
  EXPECT_TRUE(std::filesystem::exists(paths.proc_net_route)) << paths.proc_net_route;
  EXPECT_TRUE(std::filesystem::exists(paths.proc_net_ipv6_route)) << paths.proc_net_ipv6_route;
}

// Records calls; "modprobe wireguard" loads the module when told to.
class Host : public FakeExecRunner {
 public:
  // The directory is created before delegating, so the call is still recorded and the check after
  // modprobe finds the module loaded.
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& opts = {}) override {
    if (modprobe_loads && !argv.empty() && argv[0] == "modprobe") {
      std::filesystem::create_directories(module_dir);
    }
    return FakeExecRunner::Run(argv, opts);
  }
  bool modprobe_loads = false;
  std::string module_dir;
};

class EnvcapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that a value inherited from the environment cannot force a back-end; TearDown
    // clears it again because BackendChoice sets it.
    unsetenv("VORNA_WG_BACKEND");
    // The process id and test name keep the directories of parallel runs and of different tests
    // apart; remove_all drops leftovers from an earlier run.
    root_ = std::filesystem::temp_directory_path() /
            ("envcap_test_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "proc");
    paths_.sys_module_wireguard = P("sys/module/wireguard");
    paths_.proc_net_route = P("proc/route");
    paths_.proc_net_ipv6_route = P("proc/ipv6_route");
    paths_.ip_forward = P("proc/ip_forward");
    // Ties modprobe_loads to the same module directory that the checks read.
    host_.module_dir = paths_.sys_module_wireguard;
    Write("proc/route", std::string(kRouteHeader) + kRouteDefault);
  }
  void TearDown() override {
    unsetenv("VORNA_WG_BACKEND");
    std::filesystem::remove_all(root_);
  }
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  void Write(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(fs::WriteFile(P(rel), content, 0644));
  }
  void LoadModule() { std::filesystem::create_directories(paths_.sys_module_wireguard); }
  void NoKernelWireGuard() {
    // The trial link add fails the way it does on a host without kernel WireGuard.
    host_.On({"ip", "link", "add"}, {.exit_code = 2, .output = "Error: Unknown device type.\n"});
  }

  std::filesystem::path root_;
  HostPaths paths_;
  Host host_;
};

TEST_F(EnvcapTest, OverlayInput) {
  EXPECT_FALSE(OverlayInputOK("", paths_));
  EXPECT_TRUE(OverlayInputOK("vorna0", paths_)) << "an unreadable file counts as allowed";
  struct Case {
    const char* content;
    bool want;
  } cases[] = {{"", false}, {" \n", false}, {"0\n", true}, {"1\n", true}};
  for (const auto& c : cases) {
    Write("proc/ip_forward", c.content);
    EXPECT_EQ(OverlayInputOK("vorna0", paths_), c.want) << str::Quote(c.content);
  }
}

TEST_F(EnvcapTest, LoadedModuleRunsNoProgram) {
  LoadModule();
  EXPECT_TRUE(ReadyForUpgrade(WGBackend::kKernel, host_, paths_));
  // An empty record proves that neither modprobe nor the trial link ran.
  EXPECT_THAT(host_.CallLines(), IsEmpty());
}

TEST_F(EnvcapTest, ModprobeThatLoadsTheModulePasses) {
  host_.modprobe_loads = true;
  EXPECT_TRUE(linuxKernelWG(host_, paths_));
  // The module directory appears during modprobe, so no trial link follows.
  EXPECT_THAT(host_.CallLines(), ElementsAre("modprobe wireguard"));
}

TEST_F(EnvcapTest, TrialLinkDecidesWhenTheModuleIsNotVisible) {
  // Built-in module: the trial link works and is removed again.
  EXPECT_TRUE(linuxKernelWG(host_, paths_));
  EXPECT_THAT(host_.CallLines(), ElementsAre("modprobe wireguard", "ip link del dev vorna_wg_probe",
                                             "ip link add dev vorna_wg_probe type wireguard",
                                             "ip link del dev vorna_wg_probe"));

  struct Case {
    ExecResult add;
    const char* want;
  } cases[] = {
      {{.exit_code = 2, .output = "Error: Unknown device type.\n"},
       "没有内核 WireGuard，无法挂虚拟网卡: Error: Unknown device type."},
      {{.exit_code = 2, .output = "  \n"}, "没有内核 WireGuard，无法挂虚拟网卡: exit status 2"},
      {{.exit_code = -1, .started = false},
       "没有内核 WireGuard，无法挂虚拟网卡: exec: \"ip\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    // A fresh Host per case with modprobe_loads false, so every case reaches the add. The error
    // carries the command's output when it has text, the exit status when the output is blank, and
    // the start failure when the program never ran.
    Host host;
    host.On({"ip", "link", "add"}, c.add);
    auto s = ReadyForUpgrade(WGBackend::kKernel, host, paths_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
    // Three calls: modprobe, the del before the add, and the failed add.
    EXPECT_EQ(host.CallLines().size(), 3u) << "no clean-up of a link that was not made";
  }
}

TEST_F(EnvcapTest, DefaultRouteGate) {
  LoadModule();
  // The IPv4 table keeps only its local row, so passing here depends on the IPv6 file.
  Write("proc/route", std::string(kRouteHeader) + kRouteLocalOnly);
  Write("proc/ipv6_route", std::string(kRoute6LinkLocal) + kRoute6Default);
  EXPECT_TRUE(ReadyForUpgrade(WGBackend::kKernel, host_, paths_)) << "IPv6 default suffices";

  Write("proc/ipv6_route", kRoute6LinkLocal);
  auto s = ReadyForUpgrade(WGBackend::kKernel, host_, paths_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "没有默认路由，无法 Upgrade");

  // A missing IPv6 file gives the same no-route text rather than a read error; the missing IPv4
  // file below is reported as unreadable, with its path.
  ASSERT_TRUE(fs::Remove(P("proc/ipv6_route")));
  s = ReadyForUpgrade(WGBackend::kKernel, host_, paths_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "没有默认路由，无法 Upgrade");

  ASSERT_TRUE(fs::Remove(P("proc/route")));
  s = ReadyForUpgrade(WGBackend::kKernel, host_, paths_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("读不到路由表: "));
  EXPECT_THAT(s.error().text(), HasSubstr("proc/route"));
}

TEST_F(EnvcapTest, UserspaceGateNeedsWireguardGoAndNoKernelCheck) {
  NoKernelWireGuard();
  // The kernel trial is set to fail, yet the userspace gate decides on wireguard-go alone.
  host_.SetHas("wireguard-go", false);
  auto s = ReadyForUpgrade(WGBackend::kUserspace, host_, paths_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "没有 wireguard-go，无法挂虚拟网卡");

  host_.SetHas("wireguard-go", true);
  EXPECT_TRUE(ReadyForUpgrade(WGBackend::kUserspace, host_, paths_));
  EXPECT_THAT(host_.CallLines(), IsEmpty());
}

TEST_F(EnvcapTest, BackendChoice) {
  // A blank value counts as unset; "kernel" without a module still gives kernel; " Userspace "
  // matches after trimming and case folding; unset with neither option gives the kernel check's
  // error.
  struct Case {
    const char* env;  // nullptr: unset
    bool module;
    bool has_wireguard_go;
    const char* want;  // "kernel", "userspace" or the start of the error
  } cases[] = {
      {nullptr, true, false, "kernel"},
      {nullptr, false, true, "userspace"},
      {"  ", false, true, "userspace"},
      {nullptr, false, false, "没有内核 WireGuard，无法挂虚拟网卡: Error: Unknown device type."},
      {"kernel", false, true, "kernel"},
      {" Userspace ", true, false, "userspace"},
      {"tun", true, true, "环境变量 VORNA_WG_BACKEND 取值无效: \"tun\""},
  };
  for (const auto& c : cases) {
    // Each case starts without the module directory and with a Host whose trial add fails, so
    // kernel wins an unset choice only through the loaded module.
    std::filesystem::remove_all(root_ / "sys");
    if (c.module) LoadModule();
    if (c.env) {
      setenv("VORNA_WG_BACKEND", c.env, 1);
    } else {
      unsetenv("VORNA_WG_BACKEND");
    }
    Host host;
    host.On({"ip", "link", "add"}, {.exit_code = 2, .output = "Error: Unknown device type.\n"});
    host.SetHas("wireguard-go", c.has_wireguard_go);
    auto got = ChooseWGBackend(host, paths_);
    std::string text = got ? std::string(WGBackendName(*got)) : got.error().text();
    EXPECT_THAT(text, StartsWith(c.want)) << (c.env ? c.env : "<unset>");
    // Only a non-blank forced value that succeeded must run nothing; the unset cases and the
    // rejected value may probe.
    if (c.env && !str::TrimSpace(c.env).empty() && got) {
      EXPECT_THAT(host.CallLines(), IsEmpty()) << "a forced choice checks nothing";
    }
  }
}

}  // namespace
}  // namespace vorna::envcap
