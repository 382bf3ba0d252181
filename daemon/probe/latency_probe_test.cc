#include "daemon/probe/latency_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "pkg/pathwatch/pathwatch.h"

namespace vorna::daemon {
namespace {

using std::chrono::seconds;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;

// Polls `pred` until it holds or 10 s pass; for results that a background pass delivers.
bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A ping function that answers from a table (unknown hosts: -1), records every call and how many
// ran at once, and can be held: while `hold` is set a call waits until released or stopped.
class FakePing {
 public:
  std::map<std::string, int> answers;

  int operator()(const std::string& dst, const std::string& src, std::stop_token stop) {
    std::unique_lock lock(mu_);
    calls_.push_back({dst, src});
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    cv_.notify_all();
    if (gather_ > 0) {
      // Stay until `gather_` calls run together (or every expected call has started), then a
      // little longer, so that a probe running more than `gather_` at once shows them all.
      auto all_started = [&] { return static_cast<int>(calls_.size()) >= expected_; };
      cv_.wait_for(lock, seconds(10), [&] { return in_flight_ >= gather_ || all_started(); });
      cv_.wait_for(lock, std::chrono::milliseconds(50), all_started);
    }
    cv_.wait(lock, stop, [&] { return !hold_; });
    --in_flight_;
    cv_.notify_all();
    auto it = answers.find(dst);
    return it == answers.end() ? -1 : it->second;
  }

  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void Gather(int together, int expected) {
    std::lock_guard lock(mu_);
    gather_ = together;
    expected_ = expected;
  }
  bool AwaitInFlight(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return in_flight_ == n; });
  }
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::pair<std::string, std::string>> calls_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  bool hold_ = false;
  int gather_ = 0;
  int expected_ = 0;
};

LatencyProbeHooks hooksFor(FakePing& fake, std::string assigned = "10.9.0.1/24") {
  return LatencyProbeHooks{
      .isConnected = [] { return true; },
      .assignedAddress = [assigned] { return assigned; },
      .ping = [&fake](const std::string& d, const std::string& s,
                      std::stop_token st) { return fake(d, s, st); },
  };
}

TEST(TargetsFromRows, KeepsOnlineOtherPeersWithAnAddress) {
  const std::string self = "SELFKEY=";
  std::vector<ProbeRow> rows = {
      {.id = "box-1", .pubKey = "K1=", .online = true, .allowedIps = "10.9.0.2/32"},
      {.id = "box-2", .pubKey = "K2=", .online = false, .allowedIps = "10.9.0.3/32"},
      {.id = "box-3", .pubKey = "", .online = true, .allowedIps = "10.9.0.4/32"},
      {.id = "me", .pubKey = self, .online = true, .allowedIps = "10.9.0.1/32"},
      {.id = "box-5", .pubKey = "K5=", .online = true, .allowedIps = ""},
      {.id = "box-6", .pubKey = "K6=", .online = true, .allowedIps = "not-an-ip"},
      {.id = "box-7", .pubKey = "K7=", .online = true, .allowedIps = "10.9.0.7"},
  };
  EXPECT_THAT(
      TargetsFromRows(rows, self),
      ElementsAre(
          AllOf(Field(&peerProbeTarget::ID, "box-1"), Field(&peerProbeTarget::IP, "10.9.0.2")),
          AllOf(Field(&peerProbeTarget::ID, "box-7"), Field(&peerProbeTarget::IP, "10.9.0.7"))));
}

TEST(LatencyProbe, FirstTargetsStartAPassThatCachesEveryResult) {
  FakePing fake;
  fake.answers = {{"10.9.0.2", 7}, {"10.9.0.4", 12}};
  LatencyProbe probe(hooksFor(fake));
  EXPECT_EQ(probe.getCachedLatency("a"), std::nullopt);

  // No ticker runs: the pass comes from the list that stopped being empty.
  probe.SetTargets({{"a", "10.9.0.2"}, {"b", "10.9.0.3"}});
  ASSERT_TRUE(eventually([&] { return probe.getCachedLatency("b").has_value(); }));
  EXPECT_EQ(probe.getCachedLatency("a"), 7);
  EXPECT_EQ(probe.getCachedLatency("b"), -1);  // no answer is cached too
  for (const auto& [dst, src] : fake.Calls()) EXPECT_EQ(src, "10.9.0.1");

  // A later list replaces the targets; figures of peers that left stay.
  probe.SetTargets({{"c", "10.9.0.4"}});
  probe.runLatencyProbeRound();
  EXPECT_EQ(probe.getCachedLatency("c"), 12);
  EXPECT_EQ(probe.getCachedLatency("a"), 7);
  EXPECT_EQ(probe.getCachedLatency("zzz"), std::nullopt);
}

TEST(LatencyProbe, PingsAtMostThreeAtATime) {
  FakePing fake;
  std::vector<peerProbeTarget> targets;
  for (int i = 0; i < 7; ++i) {
    std::string ip = "10.9.0." + std::to_string(10 + i);
    fake.answers[ip] = i;
    targets.push_back({"p" + std::to_string(i), ip});
  }
  fake.Gather(kProbeParallel, 7);
  LatencyProbe probe(hooksFor(fake));
  probe.SetTargets(targets);
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : targets) {
      if (!probe.getCachedLatency(t.ID)) return false;
    }
    return true;
  }));
  EXPECT_EQ(fake.MaxInFlight(), 3);
  EXPECT_EQ(fake.Calls().size(), 7u);
  EXPECT_EQ(probe.getCachedLatency("p6"), 6);
}

TEST(LatencyProbe, APassRequestedWhileOneRunsIsSkipped) {
  FakePing fake;
  fake.answers = {{"10.9.0.2", 5}};
  fake.Hold(true);
  LatencyProbe probe(hooksFor(fake));
  probe.SetTargets({{"a", "10.9.0.2"}});
  ASSERT_TRUE(fake.AwaitInFlight(1));

  probe.runLatencyProbeRound();  // returns at once: the running pass holds the busy flag
  EXPECT_EQ(fake.Calls().size(), 1u);

  fake.Hold(false);
  ASSERT_TRUE(eventually([&] { return probe.getCachedLatency("a") == 5; }));
  probe.runLatencyProbeRound();  // the flag went down with the results
  EXPECT_EQ(fake.Calls().size(), 2u);
}

TEST(LatencyProbe, TickerPassesOnlyWhileConnectedAndRestarts) {
  FakePing fake;
  fake.answers = {{"10.9.0.2", 9}};
  std::atomic<bool> connected{false};
  std::mutex mu;
  std::vector<std::shared_ptr<pathwatch::ManualTicker>> tickers;
  LatencyProbeHooks hooks = hooksFor(fake);
  hooks.isConnected = [&] { return connected.load(); };
  hooks.newTicker = [&]() -> TickWait {
    auto t = std::make_shared<pathwatch::ManualTicker>();
    std::lock_guard lock(mu);
    tickers.push_back(t);
    return [t](std::stop_token stop) { return t->Wait(stop); };
  };
  auto ticker = [&](size_t i) {
    std::lock_guard lock(mu);
    return tickers.at(i);
  };

  LatencyProbe probe(hooks);
  probe.SetTargets({{"a", "10.9.0.2"}});
  ASSERT_TRUE(eventually([&] { return probe.getCachedLatency("a").has_value(); }));
  ASSERT_EQ(fake.Calls().size(), 1u);

  probe.startLatencyProbe();
  // Tick() returns once the ticker waits again, so the first pass and the tick's work are done.
  ASSERT_TRUE(ticker(0)->Tick());
  EXPECT_EQ(fake.Calls().size(), 2u);  // the pass at start, none for a tick while disconnected

  connected = true;
  ASSERT_TRUE(ticker(0)->Tick());
  EXPECT_EQ(fake.Calls().size(), 3u);

  probe.startLatencyProbe();  // the old ticker ends, the new one passes at once
  ASSERT_TRUE(ticker(1)->Tick());
  EXPECT_EQ(fake.Calls().size(), 5u);
  EXPECT_FALSE(ticker(0)->Tick(std::chrono::milliseconds(50)));

  probe.Stop();
  EXPECT_FALSE(ticker(1)->Tick(std::chrono::milliseconds(50)));
}

TEST(LatencyProbe, StopEndsARunningPassAndKeepsNothingHalfMeasured) {
  FakePing fake;
  fake.answers = {{"10.9.0.2", 4}};
  fake.Hold(true);
  LatencyProbe probe(hooksFor(fake));
  probe.SetTargets({{"a", "10.9.0.2"}, {"b", "10.9.0.3"}, {"c", "10.9.0.4"}, {"d", "10.9.0.5"}});
  ASSERT_TRUE(fake.AwaitInFlight(3));

  probe.Stop();  // the held pings see the stop; the fourth never starts
  EXPECT_EQ(fake.Calls().size(), 3u);
  EXPECT_EQ(probe.getCachedLatency("a"), std::nullopt);

  // The probe works again after a stop.
  fake.Hold(false);
  probe.SetTargets({});
  probe.SetTargets({{"a", "10.9.0.2"}});
  ASSERT_TRUE(eventually([&] { return probe.getCachedLatency("a") == 4; }));
}

TEST(LatencyProbe, PageOneShotPingUsesTheAssignedAddress) {
  FakePing fake;
  fake.answers = {{"10.9.0.8", 21}};
  LatencyProbe probe(hooksFor(fake, "10.9.0.1/32"));
  EXPECT_EQ(probe.pingHost("10.9.0.8"), 21);
  EXPECT_EQ(probe.pingHost("10.9.0.9"), -1);
  EXPECT_THAT(fake.Calls(),
              ElementsAre(std::pair<std::string, std::string>{"10.9.0.8", "10.9.0.1"},
                          std::pair<std::string, std::string>{"10.9.0.9", "10.9.0.1"}));
  EXPECT_EQ(probe.getCachedLatency("10.9.0.8"), std::nullopt);  // the page's ping is not cached
}

// The default ping function is the real one: a destination that is not an IP address fails
// without running anything.
TEST(LatencyProbe, DefaultPingRefusesNonAddresses) {
  LatencyProbe probe(LatencyProbeHooks{});
  EXPECT_EQ(probe.pingHost("example.invalid"), -1);
  EXPECT_EQ(probe.pingHost(""), -1);
}

}  // namespace
}  // namespace vorna::daemon
