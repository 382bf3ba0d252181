// What the client does when the host's uplink moved: the listen port's mapping is learnt again
// and reported only when it can be trusted.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/core/client.h"
#include "daemon/dataplane/dataplane_linux.h"
#include "daemon/testing/test_util.h"
#include "pkg/appdata/appdata.h"
#include "pkg/base/fs.h"
#include "pkg/wg/fake_control.h"

namespace vorna::daemon {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class UplinkChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VORNA_CONFIG", "VORNA_SERVER_URL", "VORNA_NETWORK_TOKEN", "VORNA_SN"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    env_.push_back(std::make_unique<ScopedEnv>("VORNA_CONFIG_DIR", dir_ / "conf"));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "bin", 0755));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "net", 0755));
    fs::SetExecutablePathForTest(dir_ / "bin/vorna-client-linux");
    appdata::ResetForTest();
  }
  void TearDown() override {
    fs::ResetExecutablePathForTest();
    appdata::ResetForTest();
  }
  Result<std::unique_ptr<Client>> New() {
    return Client::NewClient(
        cfg_path_, ClientEnv{.sys_class_net = dir_ / "net",
                             .dataplane_name = [] { return "userspace"; },
                             .clock = &clock_,
                             .host = &dp_,
                             .exec = &exec_,
                             .signal_watcher = false,
                             .readiness = [] { return Ok(); },
                             .underlay_dial = false,
                             .bind_listen =
                                 [this](std::string_view, std::string_view, std::string_view,
                                        sdwan::Duration) {
                                   std::lock_guard l(mu_);
                                   ++stun_calls_;
                                   return answer_;
                                 },
                             .first_public_ipv4 = [] { return std::string(); }});
  }
  void Answer(sdwan::ListenMapping m) {
    std::lock_guard l(mu_);
    answer_ = std::move(m);
  }
  int StunCalls() {
    std::lock_guard l(mu_);
    return stun_calls_;
  }

  TempDir dir_;
  std::string cfg_path_ = dir_ / "conf/client.yaml";
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  FakeExecRunner exec_;
  wg::FakeControl ctl_;
  // The interface's forwarding switch is written under the test's directory, not the host's
  // /proc/sys.
  HostNet hostnet_{exec_, ForwardHooks{}, dir_ / "proc_sys"};
  FakeClock clock_{std::chrono::system_clock::from_time_t(1800000000)};
  Dataplane dp_{DataplaneEnv{.backend = wg::Backend::kKernel,
                             .exec = exec_,
                             .control = ctl_,
                             .hostnet = hostnet_,
                             .clock = clock_}};
  std::mutex mu_;
  int stun_calls_ = 0;
  sdwan::ListenMapping answer_;
};

TEST_F(UplinkChangeTest, MappingIsLearntAgainAndKeptOnlyWhenTrustworthy) {
  auto c = New();
  ASSERT_TRUE(c);
  Client& cl = **c;
  Answer({.nat_type = "full_cone", .mapped = "198.51.100.7:41000", .local_port = 41000});
  signal::Grant g;
  g.assigned_ip = "10.9.0.5";
  g.center_server = {.public_key = std::string(43, 'A') + "=",
                     .endpoint = "198.51.100.1:51820",
                     .allowed_ips = {"10.9.0.1/32"}};
  g.subnet_cidr = "10.9.0.0/24";
  g.stun_servers = {{"198.51.100.2", 3478}, {"198.51.100.3", 3478}};
  ASSERT_TRUE(cl.ApplyGrantForTest(g));
  ASSERT_EQ(cl.ListenMapped(), "198.51.100.7:41000");
  const int calls = StunCalls();
  EXPECT_EQ(calls, 1);

  struct Case {
    const char* name;
    sdwan::ListenMapping answer;
    std::string mapped, nat;
  } cases[] = {
      // The probe's port came through unchanged: WireGuard's does too, at the new address.
      {"port kept",
       {.nat_type = "full_cone", .mapped = "203.0.113.9:50123", .local_port = 50123},
       "203.0.113.9:41000",
       "full_cone"},
      // The probe's own port was translated: WireGuard's outside port is unknown.
      {"port moved",
       {.nat_type = "symmetric", .mapped = "203.0.113.9:6000", .local_port = 50124},
       "",
       "symmetric"},
      {"back to a kept port",
       {.nat_type = "restricted_cone", .mapped = "[2001:db8::1]:50125", .local_port = 50125},
       "[2001:db8::1]:41000",
       "restricted_cone"},
      // No answer on the new uplink: the old mapping is not reported any more.
      {"no answer",
       {.nat_type = "unknown", .local_port = 50126, .error = Errorf("stun: 超时")},
       "",
       "unknown"},
  };
  int n = calls;
  for (const Case& cs : cases) {
    Answer(cs.answer);
    cl.OnUplinkChanged();
    ++n;
    // The work runs on a task of the client: wait (bounded) until it has been through.
    for (int i = 0;
         i < 500 && !(StunCalls() >= n && cl.View(ViewParts::kWithoutPeers).nat_type == cs.nat &&
                      cl.ListenMapped() == cs.mapped);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(StunCalls(), n) << cs.name;
    EXPECT_EQ(cl.ListenMapped(), cs.mapped) << cs.name;
    EXPECT_EQ(cl.View(ViewParts::kWithoutPeers).nat_type, cs.nat) << cs.name;
  }
  // WireGuard kept its port throughout.
  EXPECT_EQ(cl.ListenPort(), 41000);
}

}  // namespace
}  // namespace vorna::daemon
