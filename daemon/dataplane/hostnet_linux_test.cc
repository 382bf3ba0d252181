#include "daemon/dataplane/hostnet_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "pkg/base/fs.h"

namespace vorna::daemon {
namespace {

using ::testing::IsEmpty;

// iptables with a rule table: -C answers from it, -I/-A add to it.
class FakeIptables : public FakeExecRunner {
 public:
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& opts = {}) override {
    FakeExecRunner::Run(argv, opts);
    if (argv.empty() || argv[0] != "iptables") return {};
    std::vector<std::string> key = argv;
    size_t op = key[1] == "-t" ? 3 : 1;
    std::string verb = key[op];
    key.erase(key.begin() + static_cast<long>(op));
    if (verb == "-I") key.erase(key.begin() + static_cast<long>(op) + 1);  // the position
    std::string k = fmt::format("{}", fmt::join(key, " "));
    if (verb == "-C") return rules.count(k) ? ExecResult{} : ExecResult{.exit_code = 1};
    rules.insert(k);
    ++adds;
    return {};
  }
  std::multiset<std::string> rules;
  int adds = 0;
};

struct TempProc {
  TempProc() {
    root = std::filesystem::temp_directory_path() / ("vorna-proc-" + std::to_string(getpid()));
    std::filesystem::create_directories(root + "/net/ipv4/conf/vorna0");
  }
  ~TempProc() { std::filesystem::remove_all(root); }
  std::string root;
};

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
  EXPECT_EQ(ipt.adds, 3);
  EXPECT_EQ(ipt.rules.size(), 3u);
  for (const std::string& r : ipt.rules) EXPECT_EQ(ipt.rules.count(r), 1u) << r;
  EXPECT_EQ(*fs::ReadFile(proc.root + "/net/ipv4/conf/vorna0/forwarding"), "1\n");
  h.ReleaseOverlayFwd();
  h.ReleaseOverlayFwd();
  EXPECT_EQ(releases, 1);
  h.holdOverlayFwd("vorna0");
  EXPECT_EQ(holds, 2);
}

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
  HostNet g(none, ForwardHooks{.try_enable_forward = [] { return true; }}, "/nonexistent");
  g.holdOverlayFwd("");
  EXPECT_TRUE(g.HoldsForwarding());
  EXPECT_THAT(none.CallLines(), IsEmpty());
}

TEST(HostNetTest, ProcForwardHooksWriteTheSwitch) {
  TempProc proc;
  ForwardHooks h = ProcForwardHooks(proc.root);
  EXPECT_TRUE(h.try_enable_forward());
  EXPECT_EQ(*fs::ReadFile(proc.root + "/net/ipv4/ip_forward"), "1\n");
  EXPECT_FALSE(ProcForwardHooks("/nonexistent").try_enable_forward());
}

// iptables that holds every call until the test lets it go (at most 3 s).
class GatedIptables : public FakeIptables {
 public:
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& opts = {}) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!open && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return FakeIptables::Run(argv, opts);
  }
  std::atomic<bool> open{false};
};

// In the daemon the rules go in on their own thread: holding forwarding for a new interface does
// not wait for iptables, the rules still go in once each and in order, and a destroyed HostNet
// finishes what it was asked for.
TEST(HostNetTest, BackgroundRulesDoNotHoldTheCaller) {
  TempProc proc;
  GatedIptables ipt;
  int holds = 0;
  {
    HostNet h(ipt,
              ForwardHooks{.try_enable_forward = [] { return true; }, .hold = [&] { ++holds; }},
              proc.root, HostNet::Rules::kBackground);
    h.holdOverlayFwd("vorna0");
    h.holdOverlayFwd("vorna0");
    // The switches and the hold are there at once; no rule is yet.
    EXPECT_EQ(holds, 1);
    EXPECT_EQ(*fs::ReadFile(proc.root + "/net/ipv4/conf/vorna0/forwarding"), "1\n");
    EXPECT_EQ(ipt.adds, 0);
    ipt.open = true;
    h.Drain();
    EXPECT_EQ(ipt.adds, 3);
    EXPECT_EQ(ipt.rules.size(), 3u);
    ipt.open = false;
    h.holdOverlayFwd("vorna1");
    ipt.open = true;
  }
  EXPECT_EQ(ipt.rules.size(), 6u);
  for (const std::string& r : ipt.rules) EXPECT_EQ(ipt.rules.count(r), 1u) << r;
}

}  // namespace
}  // namespace vorna::daemon
