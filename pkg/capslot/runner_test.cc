#include "pkg/capslot/runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "pkg/metrics/metrics.h"
#include "testbed/control/control_server.h"

namespace vorna::capslot {
namespace {

using namespace std::chrono_literals;
using signal::CapEdge;
using signal::CapItem;
using signal::CapMsg;
using signal::LostMsg;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kUDP = "LEVEL_4_DERP_UDP";
constexpr std::string_view kPunch = "LEVEL_3_STUN_PUNCHING";

// Answers by address; records every call in order.
class ScriptedProber : public Prober {
 public:
  std::optional<Duration> Probe(std::string_view ip, Duration timeout, std::stop_token) override {
    std::lock_guard l(mu_);
    calls_.emplace_back(ip);
    timeouts_.push_back(timeout);
    auto it = answers_.find(std::string(ip));
    return it == answers_.end() ? std::nullopt : it->second;
  }
  void Answer(const std::string& ip, std::optional<Duration> d) {
    std::lock_guard l(mu_);
    answers_[ip] = d;
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard l(mu_);
    return std::exchange(calls_, {});
  }
  std::vector<Duration> Timeouts() {
    std::lock_guard l(mu_);
    return timeouts_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::optional<Duration>> answers_;
  std::vector<std::string> calls_;
  std::vector<Duration> timeouts_;
};

class RecordingReporter : public Reporter {
 public:
  Status SendLost(const LostMsg& m) override {
    std::lock_guard l(mu);
    lost.push_back(m);
    return Ok();
  }
  Status SendCap(const CapMsg& m) override {
    std::lock_guard l(mu);
    caps.push_back(m);
    return Ok();
  }
  Status PingLoad(std::string_view text) override {
    std::lock_guard l(mu);
    pings.emplace_back(text);
    return Ok();
  }
  std::mutex mu;
  std::vector<LostMsg> lost;
  std::vector<CapMsg> caps;
  std::vector<std::string> pings;
};

// Every capability present, so only load and observations decide whether a slot reports.
std::vector<CapItem> AllPresent() {
  return {{.id = "tun", .have = 1, .sticky = 1},
          {.id = "echo", .have = 1},
          {.id = "derp", .have = 1},
          {.id = "overlay", .have = 1}};
}

const CapEdge* Find(const std::vector<CapEdge>& edges, const std::string& pub) {
  auto it = std::find_if(edges.begin(), edges.end(),
                         [&](const CapEdge& e) { return e.public_key == pub; });
  return it == edges.end() ? nullptr : &*it;
}

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() { runner_ = Make(prober_); }

  std::shared_ptr<Runner> Make(std::shared_ptr<Prober> prober) {
    return Runner::New(std::move(prober), Options{.clock = &clock_,
                                                  .load = [this] { return GetLoad(); },
                                                  .mem_mb = [] { return int64_t{1985}; }});
  }

  int64_t Now() { return UnixSeconds(clock_.Now()); }
  void Advance(int64_t s) { clock_.Advance(std::chrono::seconds(s)); }

  // An online overlay peer 10.9.0.<n> on a direct path.
  static Edge Peer(int n, int64_t hs_unix, uint64_t rx = 0, uint64_t tx = 0) {
    return Edge{.Pub = fmt::format("PEER{:02}", n),
                .IP = fmt::format("10.9.0.{}", n),
                .HsUnix = hs_unix,
                .Rx = rx,
                .Tx = tx,
                .Mode = std::string(kPunch),
                .Online = true,
                .Endpoint = fmt::format("192.0.2.{}:51820", n)};
  }

  std::optional<CapMsg> Tick(const std::vector<Edge>& edges) { return runner_->Tick({}, edges); }

  void SetLoad(hostload::Load l) {
    std::lock_guard g(load_mu_);
    load_ = l;
  }
  hostload::Load GetLoad() {
    std::lock_guard g(load_mu_);
    return load_;
  }

  FakeClock clock_{FromUnixSeconds(1'800'000'000)};
  std::mutex load_mu_;
  hostload::Load load_{.CPU = 10, .Mem = 50, .Fwd = 1};  // guarded by load_mu_
  std::shared_ptr<ScriptedProber> prober_ = std::make_shared<ScriptedProber>();
  std::shared_ptr<Runner> runner_;
};

TEST_F(RunnerTest, OnlyOverlayPeersAreObservedProbedAndReportedLost) {
  runner_->SetLink("", 1);
  Edge inside = Peer(2, Now() - 10, 100, 100);
  Edge outside = inside;
  outside.Pub = "LANPEER";
  outside.IP = "192.168.1.5";
  Edge nokey = inside;
  nokey.Pub = "";
  prober_->Answer("10.9.0.2", 3ms);
  prober_->Answer("192.168.1.5", 3ms);

  auto r = Tick({outside, nokey, inside});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, 1);
  EXPECT_EQ(r->event, "cap");
  EXPECT_EQ(r->arch, "x86");
  EXPECT_EQ(r->mem_mb, 1985);
  EXPECT_EQ(r->uplink, "fixed");
  EXPECT_EQ(r->public_ip, 1);
  ASSERT_EQ(r->edges.size(), 1u);
  EXPECT_EQ(r->edges[0].public_key, "PEER02");
  EXPECT_EQ(r->edges[0].rtt_ms, 3);
  EXPECT_EQ(r->edges[0].hs_age_s, 10);
  EXPECT_EQ(r->edges[0].hs_ep, "192.0.2.2:51820");
  EXPECT_THAT(prober_->TakeCalls(), ElementsAre("10.9.0.2"));
  EXPECT_THAT(prober_->Timeouts(), ElementsAre(Duration(ProbeTimeout)));

  // Both go silent for 140 s: only the overlay peer is lost.
  Advance(140);
  Tick({outside, nokey, inside});
  EXPECT_THAT(prober_->TakeCalls(), ElementsAre("10.9.0.2"));
  auto lost = runner_->DrainLost();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].peer, "PEER02");
  auto full = runner_->FullCap();
  ASSERT_EQ(full.edges.size(), 1u);
  EXPECT_EQ(full.edges[0].public_key, "PEER02");
  EXPECT_EQ(runner_->BusyMap(), std::set<std::string>{});
}

TEST_F(RunnerTest, AtMostEightProbesPerSlotAndOthersKeepTheirRTT) {
  std::vector<Edge> edges;
  for (int n = 1; n <= 12; n++) {
    edges.push_back(Peer(n, Now() - 5));
    prober_->Answer(edges.back().IP, std::chrono::milliseconds(10 * n));
  }
  auto r1 = Tick(edges);
  EXPECT_THAT(prober_->TakeCalls(), ElementsAre("10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4",
                                                "10.9.0.5", "10.9.0.6", "10.9.0.7", "10.9.0.8"));
  ASSERT_TRUE(r1);
  ASSERT_EQ(r1->edges.size(), 12u);
  EXPECT_EQ(Find(r1->edges, "PEER08")->rtt_ms, 80);
  EXPECT_EQ(Find(r1->edges, "PEER09")->rtt_ms, -1);

  // Within the window the first eight are not probed again; the rest get their turn.
  for (int n = 1; n <= 12; n++) prober_->Answer(edges[n - 1].IP, 500ms);
  Advance(10);
  auto r2 = Tick(edges);
  EXPECT_THAT(prober_->TakeCalls(), ElementsAre("10.9.0.9", "10.9.0.10", "10.9.0.11", "10.9.0.12"));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->edges.size(), 4u);
  auto full = runner_->FullCap();
  ASSERT_EQ(full.edges.size(), 12u);
  EXPECT_EQ(Find(full.edges, "PEER01")->rtt_ms, 10);
  EXPECT_EQ(Find(full.edges, "PEER09")->rtt_ms, 500);

  // Once the window has passed the first eight in order are due again.
  Advance(15);
  Tick(edges);
  EXPECT_EQ(prober_->TakeCalls().size(), 8u);
}

TEST_F(RunnerTest, FreshnessWindowFollowsTheClampedSlot) {
  struct Case {
    Duration slot;
    int64_t after;
    bool probed_again;
  };
  const Case cases[] = {{0s, 24, false},    {0s, 25, true},    {2s, 4, false},
                        {2s, 5, true},      {30s, 29, false},  {30s, 30, true},
                        {300s, 119, false}, {300s, 120, true}, {-5s, 25, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("slot {}s after {}s", c.slot / 1s, c.after));
    auto prober = std::make_shared<ScriptedProber>();
    auto runner = Make(prober);
    if (c.slot != 0s) runner->SetSlot(c.slot);
    // A peer without any handshake is eligible on age alone.
    runner->Tick({}, {Peer(2, 0)});
    Advance(c.after);
    runner->Tick({}, {Peer(2, 0)});
    EXPECT_EQ(prober->TakeCalls().size(), c.probed_again ? 2u : 1u);
  }
}

// The window is elapsed time: setting the wall clock back an hour does not keep a peer from its
// next probe for an hour, and setting it forward does not probe it early.
TEST_F(RunnerTest, FreshnessWindowIgnoresWallClockSteps) {
  struct Case {
    std::chrono::hours step;
    int64_t after;
    bool probed_again;
  };
  const Case cases[] = {{-1h, 25, true}, {-1h, 24, false}, {1h, 0, false}, {1h, 24, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("step {}h after {}s", c.step.count(), c.after));
    auto prober = std::make_shared<ScriptedProber>();
    auto runner = Make(prober);
    runner->Tick({}, {Peer(2, 0)});
    clock_.Set(clock_.Now() + c.step);
    Advance(c.after);
    runner->Tick({}, {Peer(2, 0)});
    EXPECT_EQ(prober->TakeCalls().size(), c.probed_again ? 2u : 1u);
  }
}

TEST_F(RunnerTest, PeerSilentForLongIsProbedOnlyWhenItsTrafficGrows) {
  runner_->SetSlot(5s);
  int64_t hs = Now() - 200;
  Tick({Peer(2, hs)});  // never chosen before, but the handshake is too old
  EXPECT_THAT(prober_->TakeCalls(), IsEmpty());
  Advance(5);
  Tick({Peer(2, hs)});
  EXPECT_THAT(prober_->TakeCalls(), IsEmpty());
  Advance(5);
  Tick({Peer(2, hs, 0, 1)});
  EXPECT_THAT(prober_->TakeCalls(), ElementsAre("10.9.0.2"));
}

TEST_F(RunnerTest, BusyFromByteGrowthBetweenSlots) {
  EXPECT_EQ(runner_->BusyMap(), std::nullopt);
  struct Case {
    uint64_t rx0, tx0, rx1, tx1;
    bool busy;
  };
  const Case cases[] = {
      {1000, 1000, 1000 + 65536, 1000, false},
      {1000, 1000, 1000 + 65537, 1000, true},
      {1000, 1000, 1000, 1000 + 65537, true},
      {0, 0, 30000, 35536, false},
      {0, 0, 30000, 35537, true},
      {900000, 0, 10, 65536, false},  // counter went down: no growth, not a wrap
  };
  int n = 1;
  std::set<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    Edge e = Peer(n, Now() - 5, c.rx0, c.tx0);
    auto first = Tick({e});
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->edges.at(0).busy);  // no previous sample yet
    e.Rx = c.rx1;
    e.Tx = c.tx1;
    Advance(1);
    Tick({e});
    EXPECT_EQ(runner_->BusyMap()->contains(e.Pub), c.busy);
    if (c.busy) want.insert(e.Pub);
    n++;
  }
  EXPECT_EQ(runner_->BusyMap(), want);
}

TEST_F(RunnerTest, RTTFromEchoOrFromTheFirstHandshakeAfterAMiss) {
  struct Case {
    std::string name;
    std::optional<Duration> echo;  // the echo answer; nothing = silent
    bool agent;
    int64_t gap;  // first handshake seen this many seconds after the slot that saw none
    int64_t want;
  };
  const Case cases[] = {
      {"sub-millisecond echo is 0", 400us, true, 10, 0},
      {"echo in whole ms", 12700us, true, 10, 12},
      {"echo wins over the estimate", 30ms, true, 2, 30},
      {"no echo, handshake 2 s later", std::nullopt, true, 2, 2000},
      {"no echo, handshake the same second", std::nullopt, true, 0, 1},
      {"no echo, handshake 3 s later", std::nullopt, true, 3, 3000},
      {"no echo, handshake 4 s later", std::nullopt, true, 4, -1},
      {"no agent, handshake 2 s later", std::nullopt, false, 2, 2000},
      {"no agent, no estimate", std::nullopt, false, 10, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prober = std::make_shared<ScriptedProber>();
    prober->Answer("10.9.0.2", c.echo);
    auto runner = Make(c.agent ? prober : nullptr);
    int64_t miss = Now();
    runner->Tick({}, {Peer(2, 0)});
    Advance(25);
    auto r = runner->Tick({}, {Peer(2, miss + c.gap)});
    int64_t got = r && !r->edges.empty() ? r->edges[0].rtt_ms : runner->FullCap().edges[0].rtt_ms;
    EXPECT_EQ(got, c.want);
  }

  // A later rekey says nothing about the path: no estimate once a handshake was seen.
  auto runner = Make(nullptr);
  int64_t t0 = Now();
  runner->Tick({}, {Peer(2, t0 - 100)});
  Advance(25);
  runner->Tick({}, {Peer(2, t0 + 23)});
  EXPECT_EQ(runner->FullCap().edges.at(0).rtt_ms, -1);
}

TEST_F(RunnerTest, EchoHistogramKeepsTheFractionsOfAMillisecond) {
  // On a LAN an echo answers in well under a millisecond: the report says 0 ms, but the
  // histogram's sum must still add up the real round trips.
  prober_->Answer("10.9.0.2", 400us);
  prober_->Answer("10.9.0.3", 12700us);
  const metrics::HistogramSnapshot before = metrics::EchoRTT();
  runner_->Tick({}, {Peer(2, Now() - 5), Peer(3, Now() - 5)});
  const metrics::HistogramSnapshot after = metrics::EchoRTT();
  EXPECT_EQ(after.count - before.count, 2u);
  EXPECT_NEAR(after.sum - before.sum, 0.0131, 1e-9);
  EXPECT_EQ(after.cumulative.at(0) - before.cumulative.at(0), 1u);  // <= 1 ms
}

TEST_F(RunnerTest, SlotReportsOnlyWhenLoadMovedOrSomethingChanged) {
  struct Case {
    std::string name;
    std::vector<hostload::Load> loads;
    bool with_items;
    std::vector<bool> reports;
  };
  const Case cases[] = {
      {"cpu +4 is noise", {{10, 50, 1}, {14, 50, 1}}, true, {true, false}},
      {"cpu +5 reports", {{10, 50, 1}, {15, 50, 1}}, true, {true, true}},
      {"cpu -5 reports", {{10, 50, 1}, {5, 50, 1}}, true, {true, true}},
      {"mem +4 / +5", {{10, 50, 1}, {10, 54, 1}, {10, 55, 1}}, true, {true, false, true}},
      {"drift is measured from the last report",
       {{10, 50, 1}, {14, 50, 1}, {18, 50, 1}},
       true,
       {true, false, true}},
      {"forwarding flips", {{10, 50, 1}, {10, 50, 0}, {10, 50, 0}}, true, {true, true, true}},
      {"absent fwd is re-reported every slot", {{10, 50, 0}, {10, 50, 0}}, true, {true, true}},
      {"no environment items but fwd present", {{10, 50, 1}, {10, 50, 1}}, false, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = Make(prober_);
    if (c.with_items) runner->SetProbe(AllPresent);
    for (size_t i = 0; i < c.loads.size(); i++) {
      SetLoad(c.loads[i]);
      auto r = runner->Tick({}, {});
      EXPECT_EQ(r.has_value(), c.reports[i]) << "slot " << i;
    }
  }

  // The first report carries every item, with fwd from the load; later ones only changes.
  SetLoad({.CPU = 10, .Mem = 50, .Fwd = 1});
  auto runner = Make(prober_);
  runner->SetProbe([] {
    auto items = AllPresent();
    items.push_back({.id = "fwd", .have = 0, .sticky = 1});
    return items;
  });
  auto r = runner->Tick({}, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->caps.size(), 5u);
  EXPECT_EQ(r->caps[4].id, "fwd");
  EXPECT_EQ(r->caps[4].have, 1);
  EXPECT_EQ(r->caps[4].sticky, 1);
  EXPECT_EQ(runner->PingText(), "c10m50f1");
}

// Reached, silent, reported, moved down the ladder, silent again on the new rung, reported again,
// and finally healthy.
TEST_F(RunnerTest, LostCycleReportsAgainAfterEachPathChangeUntilTheHandshakeRecovers) {
  RecordingReporter rep;
  std::vector<LostMsg> welded;
  runner_->SetOnLostWeld([&](const LostMsg& m) { welded.push_back(m); });
  prober_->Answer("10.9.0.2", 5ms);
  const int64_t hs = Now() - 10;

  Tick({Peer(2, hs, 100, 100)});
  Flush(&rep, runner_.get(), std::nullopt);
  EXPECT_THAT(rep.pings, ElementsAre("c10m50f1"));
  EXPECT_THAT(rep.lost, IsEmpty());

  // Silent for 120 s: not yet due (age 130 only starts a watch).
  prober_->Answer("10.9.0.2", std::nullopt);
  Advance(120);
  Tick({Peer(2, hs, 100, 200)});
  Flush(&rep, runner_.get(), std::nullopt);
  EXPECT_THAT(rep.lost, IsEmpty());

  // Watch over 15 s with the same handshake: due.
  Advance(16);
  Tick({Peer(2, hs, 200, 300)});
  Flush(&rep, runner_.get(), std::nullopt);
  ASSERT_EQ(rep.lost.size(), 1u);
  EXPECT_EQ(rep.pings.size(), 2u);  // the slot that lost a peer sends no ping
  const LostMsg& m = rep.lost[0];
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.event, "lost");
  EXPECT_EQ(m.kind, "l0");
  EXPECT_EQ(m.peer, "PEER02");
  EXPECT_EQ(m.hs_age_s, 146);
  EXPECT_FALSE(m.echo_ok);
  EXPECT_TRUE(m.bidir);
  EXPECT_EQ(m.mode, kPunch);
  ASSERT_EQ(welded.size(), 1u);
  EXPECT_EQ(welded[0].peer, "PEER02");

  // Still silent on the same path: not reported twice.
  Advance(20);
  Tick({Peer(2, hs)});
  EXPECT_THAT(runner_->DrainLost(), IsEmpty());

  // The weld moved it to the UDP relay: a fresh watch, due again 15 s later.
  Edge relayed = Peer(2, hs);
  relayed.Mode = std::string(kUDP);
  Advance(5);
  Tick({relayed});
  EXPECT_THAT(runner_->DrainLost(), IsEmpty());
  Advance(10);
  Tick({relayed});
  EXPECT_THAT(runner_->DrainLost(), IsEmpty());
  Advance(6);
  Tick({relayed});
  auto again = runner_->DrainLost();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].mode, kUDP);
  EXPECT_FALSE(again[0].bidir);

  // A fresh handshake clears the state; silence then starts the cycle over.
  Advance(5);
  relayed.HsUnix = Now() - 2;
  Tick({relayed});
  Advance(139);
  Tick({relayed});
  auto third = runner_->DrainLost();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].hs_age_s, 141);
}

TEST_F(RunnerTest, PeerWithoutHandshakeIsProbedButNeverLost) {
  runner_->SetSlot(25s);
  uint64_t tx = 0;
  for (int slot = 0; slot < 20; slot++) {
    tx += 148;  // keepalive attempts count as traffic, so the peer is "reached"
    auto r = Tick({Peer(2, 0, 0, tx)});
    if (r) {
      for (const auto& e : r->edges) EXPECT_EQ(e.hs_age_s, 0);
    }
    Advance(25);
  }
  EXPECT_EQ(prober_->TakeCalls().size(), 20u);
  EXPECT_THAT(runner_->DrainLost(), IsEmpty());
}

TEST_F(RunnerTest, FlushPingsWithTheLoadOrSendsLostMessagesOnly) {
  RecordingReporter rep;
  SetLoad({.CPU = 7, .Mem = 53, .Fwd = 0});
  Tick({});
  Flush(&rep, runner_.get(), std::nullopt);
  Flush(&rep, nullptr, std::nullopt);
  EXPECT_THAT(rep.pings, ElementsAre("c7m53f0", "c0m0f0"));
  EXPECT_THAT(rep.caps, IsEmpty());  // the slot report waits for "capq"

  // Without a connection nothing is taken: the lost report waits for the next flush.
  const int64_t hs = Now() - 10;
  Tick({Peer(2, hs)});
  Advance(140);
  Tick({Peer(2, hs)});
  Flush(static_cast<Reporter*>(nullptr), runner_.get(), std::nullopt);
  RecordingReporter rep2;
  Flush(&rep2, runner_.get(), std::nullopt);
  EXPECT_EQ(rep2.lost.size(), 1u);
  EXPECT_THAT(rep2.pings, IsEmpty());
  EXPECT_EQ(PingPayload(100, 0, 7), "c100m0f1");
}

TEST_F(RunnerTest, CapqAnswerCarriesEveryObservationAndKeepsLostForTheFlush) {
  runner_->SetProbe(AllPresent);
  const int64_t hs = Now() - 5;
  prober_->Answer("10.9.0.2", 20ms);
  prober_->Answer("10.9.0.3", 30ms);
  Tick({Peer(2, hs), Peer(3, hs)});
  // Many unchanged slots: the observations stop appearing in slot reports.
  for (int i = 0; i < 5; i++) {
    Advance(20);
    auto r = Tick({Peer(2, Now() - 5), Peer(3, Now() - 5)});
    if (r) {
      EXPECT_THAT(r->edges, IsEmpty());
    }
  }

  RecordingReporter rep;
  // This tick finds peer 3 silent for 200 s; the lost report waits for the next slot's flush.
  Advance(200);
  ASSERT_TRUE(ReplyCapq(&rep, runner_.get(), {Peer(2, Now() - 5), Peer(3, Now() - 200)}));
  ASSERT_EQ(rep.caps.size(), 1u);
  const CapMsg& q = rep.caps[0];
  EXPECT_TRUE(q.is_q);
  EXPECT_EQ(q.event, "cap");
  ASSERT_EQ(q.edges.size(), 2u);
  EXPECT_EQ(Find(q.edges, "PEER02")->rtt_ms, 20);
  EXPECT_EQ(Find(q.edges, "PEER03")->hs_age_s, 200);
  EXPECT_THAT(rep.lost, IsEmpty());
  EXPECT_EQ(runner_->DrainLost().size(), 1u);

  EXPECT_TRUE(ReplyCapq(static_cast<Reporter*>(nullptr), runner_.get(), {}));
  EXPECT_TRUE(ReplyCapq(&rep, nullptr, {}));
  EXPECT_EQ(rep.caps.size(), 1u);
}

// A slot and a "capq" answer at the same time, with the environment callback re-entering the
// runner the way the client's lock holder may.
TEST_F(RunnerTest, SlotAndCapqMayRunAtOnce) {
  for (int n = 1; n <= 4; n++) prober_->Answer(fmt::format("10.9.0.{}", n), 1ms);
  runner_->SetProbe([this] {
    (void)runner_->HasAgent();
    return AllPresent();
  });
  RecordingReporter rep;
  std::vector<Edge> edges;
  for (int n = 1; n <= 4; n++) edges.push_back(Peer(n, Now() - 5, n, n));
  std::jthread capq([&] {
    for (int i = 0; i < 50; i++) (void)ReplyCapq(&rep, runner_.get(), edges);
  });
  for (int i = 0; i < 50; i++) {
    Flush(&rep, runner_.get(), Tick(edges));
    (void)runner_->BusyMap();
  }
  capq.join();
  EXPECT_EQ(rep.caps.size(), 50u);
  EXPECT_EQ(rep.pings.size(), 50u);
}

// Holds every probe of 10.9.0.2 (a silent peer) until the test lets it go, or until a time-out
// (longer than a real probe's, so that a slow machine cannot fake a failure); other peers answer
// at once.
class HeldProber : public Prober {
 public:
  std::optional<Duration> Probe(std::string_view ip, Duration, std::stop_token) override {
    if (ip != "10.9.0.2") return 1ms;
    std::unique_lock l(mu_);
    ++entered_;
    cv_.notify_all();
    if (!cv_.wait_for(l, 10s, [this] { return released_; })) ++timed_out_;
    return std::nullopt;
  }
  bool WaitEntered(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int TimedOut() {
    std::lock_guard l(mu_);
    return timed_out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int timed_out_ = 0;
  bool released_ = false;
};

// The weld asks for the busy set under the client lock, so it must not wait for a slot that is
// probing silent peers. The reads below happen while the probe is held; the probe is released
// only once they have all returned, so reads that waited for it would make the probe time out.
TEST_F(RunnerTest, ReadsDuringProbesOfSilentPeersDoNotWaitForThem) {
  auto prober = std::make_shared<HeldProber>();
  auto runner = Make(prober);
  // PEER01 is probed in the first slot and marked busy by its growth in the second; the third
  // slot probes only PEER02, which does not answer.
  Edge busy = Peer(1, Now() - 5, 0, 0);
  runner->Tick({}, {busy});
  Advance(1);
  busy.Rx = 1 << 20;
  runner->Tick({}, {busy});
  ASSERT_EQ(runner->BusyMap(), (std::set<std::string>{"PEER01"}));

  std::jthread slot([&] { runner->Tick({}, {busy, Peer(2, 0)}); });
  ASSERT_TRUE(prober->WaitEntered(1));
  EXPECT_EQ(runner->BusyMap(), (std::set<std::string>{"PEER01"}));
  (void)runner->PingText();
  (void)runner->DrainLost();
  runner->SetSlot(30s);
  runner->SetLink("fixed", 1);
  prober->Release();
  slot.join();
  EXPECT_EQ(prober->TimedOut(), 0);
}

TEST(CollectEdges, KeepsOverlayPeersInTableOrderAndReadsOnlyTheirFigures) {
  std::vector<signal::Peer> peers = {
      {.public_key = "A",
       .assigned_ip = "10.9.0.5/24",
       .selection_level = "LEVEL_1_LAN_DIRECT",
       .is_online = true},
      {.public_key = "LAN", .assigned_ip = "192.168.1.2"},
      {.public_key = "NONE", .assigned_ip = ""},
      {.public_key = "B", .assigned_ip = " 10.9.7.1 ", .selection_level = "LEVEL_4_DERP_UDP"},
  };
  std::vector<std::string> read;
  auto edges = CollectEdges(peers, [&](const std::string& pub) {
    read.push_back(pub);
    return pub == "A" ? WireFigures{.HsUnix = 99, .Rx = 1, .Tx = 2, .Endpoint = "1.2.3.4:5"}
                      : WireFigures{};
  });
  EXPECT_THAT(read, ElementsAre("A", "B"));
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].Pub, "A");
  EXPECT_EQ(edges[0].IP, "10.9.0.5");
  EXPECT_EQ(edges[0].HsUnix, 99);
  EXPECT_EQ(edges[0].Rx, 1u);
  EXPECT_EQ(edges[0].Tx, 2u);
  EXPECT_EQ(edges[0].Endpoint, "1.2.3.4:5");
  EXPECT_EQ(edges[0].Mode, "LEVEL_1_LAN_DIRECT");
  EXPECT_TRUE(edges[0].Online);
  EXPECT_EQ(edges[1].IP, "10.9.7.1");
  EXPECT_FALSE(edges[1].Online);
}

// The production prober: two echo agents on loopback addresses sharing one port, with 127.0.0.8/29
// standing in for the overlay network.
TEST(RunnerEcho, RealAgentsMeasureAReachablePeerOnly) {
  auto hold = net::UDPSocket::Listen("127.0.0.9:0");
  ASSERT_TRUE(hold) << hold.error().text();
  const uint16_t port = hold->LocalAddr().port;
  auto overlay = net::ParseCIDR("127.0.0.8/29")->second;
  auto opts = [&](std::string_view ip) {
    return echo::Options{
        .listen = fmt::format("{}:{}", ip, port), .peer_port = port, .overlay = overlay};
  };
  auto a = echo::Agent::Listen({}, opts("127.0.0.10"));
  ASSERT_TRUE(a) << a.error().text();
  auto b = echo::Agent::Listen({}, opts("127.0.0.11"));
  ASSERT_TRUE(b) << b.error().text();

  auto runner = Runner::New(*a, Options{.overlay = overlay});
  ASSERT_TRUE(runner->HasAgent());
  int64_t now = UnixSeconds(RealClock().Now());
  std::vector<Edge> edges = {
      {.Pub = "B", .IP = "127.0.0.11", .HsUnix = now - 3, .Online = true},
      {.Pub = "NOBODY", .IP = "127.0.0.12", .HsUnix = now - 3, .Online = true},
  };
  auto r = runner->Tick({}, edges);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->edges.size(), 2u);
  EXPECT_GE(Find(r->edges, "B")->rtt_ms, 0);
  EXPECT_LT(Find(r->edges, "B")->rtt_ms, 2000);
  EXPECT_EQ(Find(r->edges, "NOBODY")->rtt_ms, -1);
  (*a)->Close();
  (*b)->Close();
}

// Reports over a real signalling connection to the lab control server.
TEST(RunnerSignal, FlushAndCapqReachTheServer) {
  testbed::ControlServerOptions so;
  so.control_listen = "";
  auto srv = testbed::ControlServer::Start(std::move(so));
  ASSERT_TRUE(srv) << srv.error().text();
  signal::DialOpts o;
  o.ServerURL = (*srv)->BaseURL();
  o.Token = "VORNA_NET_abcdefghijklmnop";
  o.DevicePub = "PUB-CAP";
  o.SN = "SN-CAP";
  o.Firmware = "1.1.122";
  o.NodeType = "linux_host";
  o.Proxy = [](const signal::WSURL&) { return std::nullopt; };
  auto conn = signal::Dial({}, o);
  ASSERT_TRUE(conn) << conn.error().text();
  std::jthread loop([c = *conn](std::stop_token st) { (void)c->Loop(st, {}); });
  auto saw = [&](const std::string& fragment) {
    return (*srv)->WaitFor(
        [&] {
          for (const auto& l : (*srv)->Received()) {
            if (l.find(fragment) != std::string::npos) return true;
          }
          return false;
        },
        5s);
  };

  FakeClock clock(FromUnixSeconds(1'800'000'000));
  auto prober = std::make_shared<ScriptedProber>();
  prober->Answer("10.9.0.2", 7ms);
  auto runner = Runner::New(prober, Options{.clock = &clock,
                                            .load =
                                                [] {
                                                  return hostload::Load{12, 40, 1};
                                                },
                                            .mem_mb = [] { return int64_t{512}; }});
  std::vector<Edge> edges = {{.Pub = "PEER2",
                              .IP = "10.9.0.2",
                              .HsUnix = UnixSeconds(clock.Now()) - 5,
                              .Mode = "LEVEL_1_LAN_DIRECT",
                              .Online = true}};
  Flush(*conn, runner.get(), runner->Tick({}, edges));
  EXPECT_TRUE(saw("ping pub=PUB-CAP payload=c12m40f1"));
  ASSERT_TRUE(ReplyCapq(*conn, runner.get(), edges));
  EXPECT_TRUE(saw(R"("edges":[{"public_key":"PEER2","rtt_ms":7,"hs_age_s":5,)"
                  R"("mode":"LEVEL_1_LAN_DIRECT"}],"is_q":true})"));

  clock.Advance(140s);
  runner->Tick({}, edges);
  Flush(*conn, runner.get(), std::nullopt);
  EXPECT_TRUE(saw(R"({"version":1,"event":"lost","kind":"l0","peer":"PEER2","hs_age_s":145,)"
                  R"("echo_ok":true,"mode":"LEVEL_1_LAN_DIRECT"})"));
  (*conn)->Close();
}

}  // namespace
}  // namespace vorna::capslot
