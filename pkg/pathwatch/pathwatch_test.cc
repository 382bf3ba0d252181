/*
 * Checks the path watch at three levels: the two helpers, single Sampler passes driven by a table
 * of steps, and the threaded watch stepped with a ManualTicker and a FakeClock. Log output is
 * captured and cut after the tag and stamp, so lines compare as plain text. The table cases share
 * a meta function that knows only keyOf(1) and a reader that fails when a step has no peer list.
 * The thread cases cover refusal of bad arguments, start, pass, gone and stop lines, Stop leaving
 * the lifetime alone, and a heartbeat paced by elapsed time.
 */
#include "pkg/pathwatch/pathwatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/wg/fake_control.h"

namespace vorna::pathwatch {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const SysTime kT0 = FromUnixSeconds(1773479101);
const MonoTime kM0 = MonoTime(std::chrono::hours(5));

// Every byte of the key is `fill`, so each fill gives its own Base64 text and serves as one peer's
// identity.
wg::Key keyOf(uint8_t fill) {
  wg::Key k;
  k.bytes.fill(fill);
  return k;
}
// trunc() of their Base64 texts: keyOf(1) "AQEBAQEB", keyOf(2) "AgICAgIC".

wg::Peer peer(uint8_t fill, std::string ep, int64_t hs_unix, uint64_t rx = 0, uint64_t tx = 0) {
  wg::Peer p;
  p.public_key = keyOf(fill);
  // An empty ep leaves the endpoint unset, which Pass prints as an empty wg_ep.
  if (!ep.empty()) p.endpoint = wg::ParseEndpoint(ep);
  // Only whole seconds are set; hs_unix 0 appears as hs=-1 in the expected lines.
  p.last_handshake_sec = hs_unix;
  p.rx_bytes = rx;
  p.tx_bytes = tx;
  return p;
}

// The trace lines written while `fn` ran, without the "[P2P] hh:mm:ss.mmm " head.
std::vector<std::string> traced(const std::function<void()>& fn) {
  // The capture lives only for this call, so only lines written by fn are seen.
  log::Capture cap;
  fn();
  std::vector<std::string> out;
  for (const std::string& l : cap.Lines()) {
    if (!l.starts_with("[P2P] ")) continue;
    // The search starts at index 6, past the tag, so it finds the space after the stamp: "[P2P]
    // 09:05:01.007 pathwatch-alive ..." becomes "pathwatch-alive ...". Lines without the tag are
    // dropped.
    size_t body = l.find(' ', 6);
    out.push_back(body == std::string::npos ? l : l.substr(body + 1));
  }
  return out;
}

TEST(PathWatchHelpers, HandshakeAgeAndTruncation) {
  // Only the zero time reads -1; equal times read 0.
  EXPECT_EQ(hsAgeS(SysTime{}, kT0), -1);
  EXPECT_EQ(hsAgeS(kT0, kT0), 0);
  EXPECT_EQ(hsAgeS(kT0 - std::chrono::milliseconds(5999), kT0), 5);  // truncated, not rounded
  EXPECT_EQ(hsAgeS(kT0 - seconds(90), kT0), 90);

  EXPECT_EQ(trunc(""), "");
  EXPECT_EQ(trunc("abc"), "abc");
  // Exactly 8 characters pass unchanged; only longer text is cut.
  EXPECT_EQ(trunc("12345678"), "12345678");
  EXPECT_EQ(trunc("123456789"), "12345678");
}

// One sampling pass: the device as it reads at second `at` after kT0 (nullopt: the interface is
// missing) and the lines the pass must write.
struct Step {
  // The same offset is added to the wall and steady bases, so a step's second is also elapsed time
  // for the heartbeat.
  int at = 0;
  std::optional<std::vector<wg::Peer>> peers;
  std::vector<std::string> want;
};
struct PassCase {
  std::string name;
  std::vector<Step> steps;
};

// The expected hs figures come from this value: at step 0 the age is 5. A handshake of kHs + 1
// read at step 2 gives (kT0 + 2) - (kT0 - 4) = 6, and kHs - 10 read at step 2 gives 2 + 15 = 17.
const int64_t kHs = UnixSeconds(kT0) - 5;  // a handshake 5 s before kT0

TEST(PathWatchSampler, Passes) {
  // The heartbeat case beats at 0 and 30 but not at 58, which is only 28 s after 30; 61 is 31 s
  // after and beats. In the missing-interface case the first beat waits for the first successful
  // read at 42, even though 40 s had passed.
  const std::vector<PassCase> cases = {
      {"first pass: one new line per peer and one alive line; no handshake reads hs=-1",
       {{0,
         std::vector{peer(1, "192.0.2.1:51820", kHs, 100, 200), peer(2, "", 0)},
         {"pathwatch new ip=10.9.0.1 lv=LEVEL_1_LAN_DIRECT pub=AQEBAQEB wg_ep=192.0.2.1:51820 "
          "hs=5 rx=100 tx=200",
          "pathwatch new ip= lv= pub=AgICAgIC wg_ep= hs=-1 rx=0 tx=0",
          "pathwatch-alive if=vorna0 peers=2"}}}},
      {"counters moving alone write nothing",
       {{0, std::vector{peer(1, "192.0.2.1:51820", kHs)}, {}},
        {2, std::vector{peer(1, "192.0.2.1:51820", kHs, 5000, 9000)}, {}}}},
      {"a roaming peer writes one ep_chg line with both endpoints",
       {{0, std::vector{peer(1, "192.0.2.1:51820", kHs)}, {}},
        {2,
         std::vector{peer(1, "198.51.100.7:40000", kHs + 1, 1, 2)},
         {"pathwatch ep_chg ip=10.9.0.1 lv=LEVEL_1_LAN_DIRECT pub=AQEBAQEB "
          "wg_ep=198.51.100.7:40000 prev_ep=192.0.2.1:51820 hs=6 rx=1 tx=2"}},
        {4, std::vector{peer(1, "198.51.100.7:40000", kHs + 1, 1, 2)}, {}}}},
      {"an endpoint that appears counts as a change",
       {{0, std::vector{peer(2, "", 0)}, {}},
        {2,
         std::vector{peer(2, "127.0.0.1:30001", 0)},
         {"pathwatch ep_chg ip= lv= pub=AgICAgIC wg_ep=127.0.0.1:30001 prev_ep= hs=-1 rx=0 "
          "tx=0"}}}},
      {"a handshake that disappears is hs_lost",
       {{0, std::vector{peer(1, "192.0.2.1:51820", kHs)}, {}},
        {2,
         std::vector{peer(1, "192.0.2.1:51820", 0)},
         {"pathwatch hs_lost ip=10.9.0.1 lv=LEVEL_1_LAN_DIRECT pub=AQEBAQEB "
          "wg_ep=192.0.2.1:51820 prev_ep=192.0.2.1:51820 hs=-1 rx=0 tx=0"}}}},
      {"a handshake that goes backwards is hs_rewind; a later one is not",
       {{0, std::vector{peer(1, "192.0.2.1:51820", kHs)}, {}},
        {2,
         std::vector{peer(1, "192.0.2.1:51820", kHs - 10)},
         {"pathwatch hs_rewind ip=10.9.0.1 lv=LEVEL_1_LAN_DIRECT pub=AQEBAQEB "
          "wg_ep=192.0.2.1:51820 prev_ep=192.0.2.1:51820 hs=17 rx=0 tx=0"}},
        {4, std::vector{peer(1, "192.0.2.1:51820", kHs + 3)}, {}}}},
      {"a removed peer is gone once and new again when re-added",
       {{0, std::vector{peer(1, "192.0.2.1:51820", kHs), peer(2, "", 0)}, {}},
        {2,
         std::vector{peer(2, "", 0)},
         {"pathwatch gone ip=10.9.0.1 lv=LEVEL_1_LAN_DIRECT pub=AQEBAQEB "
          "prev_ep=192.0.2.1:51820"}},
        {4, std::vector{peer(2, "", 0)}, {}},
        {6,
         std::vector{peer(2, "", 0), peer(1, "192.0.2.9:51820", 0)},
         {"pathwatch new ip=10.9.0.1 lv=LEVEL_1_LAN_DIRECT pub=AQEBAQEB wg_ep=192.0.2.9:51820 "
          "hs=-1 rx=0 tx=0"}}}},
      {"the heartbeat comes every 30 s and counts the device's peers",
       {{0, std::vector<wg::Peer>{}, {"pathwatch-alive if=vorna0 peers=0"}},
        {2, std::vector<wg::Peer>{}, {}},
        {29, std::vector<wg::Peer>{}, {}},
        {30,
         std::vector{peer(2, "", 0)},
         {"pathwatch new ip= lv= pub=AgICAgIC wg_ep= hs=-1 rx=0 tx=0",
          "pathwatch-alive if=vorna0 peers=1"}},
        {58, std::vector{peer(2, "", 0)}, {}},
        {61, std::vector{peer(2, "", 0)}, {"pathwatch-alive if=vorna0 peers=1"}}}},
      {"a missing interface is silent, also its heartbeat, until it exists",
       {{0, std::nullopt, {}},
        {40, std::nullopt, {}},
        {42,
         std::vector{peer(2, "", 0)},
         {"pathwatch new ip= lv= pub=AgICAgIC wg_ep= hs=-1 rx=0 tx=0",
          "pathwatch-alive if=vorna0 peers=1"}},
        // The interface goes away again: no gone lines, the memory is kept.
        {44, std::nullopt, {}},
        {46, std::vector{peer(2, "", 0)}, {}}}},
  };

  // Each case gets a new Sampler, so neither peer memory nor the heartbeat carries over between
  // cases.
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<wg::Peer>> current;
    std::vector<std::string> meta_keys;
    // Both lambdas capture `current` and `meta_keys` by reference, so a step only reassigns them
    // before its pass.
    Sampler s(
        "vorna0",
        [&](const std::string& key) -> std::pair<std::string, std::string> {
          meta_keys.push_back(key);
          // Other keys get two empty strings, printed as "ip= lv=".
          if (key == keyOf(1).ToBase64()) return {"10.9.0.1", "LEVEL_1_LAN_DIRECT"};
          return {};
        },
        [&](const std::string& ifname) -> Result<wg::Device> {
          EXPECT_EQ(ifname, "vorna0");
          // A nullopt step makes the read fail, and the pass must then write nothing.
          if (!current) return Failf("no such device");
          return wg::Device{.name = ifname, .peers = *current};
        });
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      current = st.peers;
      // Cleared per step, so the count below covers only this pass.
      meta_keys.clear();
      std::vector<std::string> got =
          traced([&] { s.Pass(kT0 + seconds(st.at), kM0 + seconds(st.at)); });
      // The member list is asked only about peers a line is written for: with ten thousand
      // peers, asking about each on every pass kept a core busy.
      EXPECT_EQ(meta_keys.size(),
                static_cast<size_t>(std::count_if(got.begin(), got.end(), [](const std::string& l) {
                  return !l.starts_with("pathwatch-alive");
                })));
      // The first step's lines are checked only when the case names them.
      if (i == 0 && st.want.empty()) continue;
      // Order matters: peer lines follow the device's order, gone lines come next and the alive
      // line comes last.
      EXPECT_THAT(got, ElementsAreArray(st.want));
    }
  }
}

// Without a MetaFunc, even keyOf(1) gets empty ip and lv, which the table's meta function would
// fill.
TEST(PathWatchSampler, WithoutMetaFuncTheFieldsStayEmpty) {
  wg::FakeControl fake;
  fake.device.peers = {peer(1, "192.0.2.1:51820", kHs)};
  int opened = 0;
  // Each factory call counts itself and returns a fresh control holding a copy of fake.device.
  Sampler s("vorna0", nullptr, ReaderFromFactory([&]() -> std::unique_ptr<wg::Control> {
              ++opened;
              auto c = std::make_unique<wg::FakeControl>();
              c->device = fake.device;
              return c;
            }));
  EXPECT_THAT(traced([&] { s.Pass(kT0, kM0); }),
              ElementsAre("pathwatch new ip= lv= pub=AQEBAQEB wg_ep=192.0.2.1:51820 hs=5 rx=0 tx=0",
                          "pathwatch-alive if=vorna0 peers=1"));
  // An unchanged device writes nothing; only the open count and the stored sample are checked.
  s.Pass(kT0 + seconds(2), kM0 + seconds(2));
  EXPECT_EQ(opened, 2);  // a fresh control for every pass
  ASSERT_EQ(s.Peers().size(), 1u);
  EXPECT_EQ(s.Peers().begin()->second.ep, "192.0.2.1:51820");
}

TEST(PathWatchStart, RefusesWithoutLifetimeNameOrReader) {
  auto reader = [](const std::string&) -> Result<wg::Device> { return wg::Device{}; };
  std::stop_source src;
  // A default token has no stop state, so the watch refuses; the next two refuse an empty name and
  // an empty reader.
  EXPECT_EQ(Start(std::stop_token{}, "vorna0", nullptr, reader), nullptr);
  EXPECT_EQ(Start(src.get_token(), "", nullptr, reader), nullptr);
  EXPECT_EQ(Start(src.get_token(), "vorna0", nullptr, nullptr), nullptr);
}

// The loop around the passes, stepped with a manual ticker: start line, one pass per tick on the
// injected clock, stop line when the lifetime ends.
TEST(PathWatchStart, PassesOnTicksAndEndsWithTheLifetime) {
  // The wall clock starts at kT0, so the first pass reads kHs as 5 s old.
  FakeClock clock(kT0);
  auto ticker = std::make_shared<ManualTicker>();
  std::vector<wg::Peer> peers = {peer(1, "192.0.2.1:51820", kHs)};
  std::mutex mu;  // the watch thread reads `peers` while the test changes it between ticks
  auto reader = [&](const std::string& ifname) -> Result<wg::Device> {
    std::lock_guard lock(mu);
    return wg::Device{.name = ifname, .peers = peers};
  };

  std::stop_source lifetime;
  std::unique_ptr<Watch> w;
  log::Capture cap;
  // Unlike traced(), this reads the whole capture since Start, so each call returns every line so
  // far.
  auto body = [&] {
    std::vector<std::string> out;
    for (const std::string& l : cap.Lines()) {
      size_t b = l.find(' ', 6);
      if (l.starts_with("[P2P] ") && b != std::string::npos) out.push_back(l.substr(b + 1));
    }
    return out;
  };

  w = Start(lifetime.get_token(), "vorna0", nullptr, reader,
            WatchOptions{.clock = &clock, .ticker = ticker});
  ASSERT_NE(w, nullptr);
  // Tick returns only after the pass has finished and the loop waits again, so all three lines are
  // already written.
  ASSERT_TRUE(ticker->Tick());
  EXPECT_THAT(body(), ElementsAre("pathwatch-start if=vorna0 interval=2s",
                                  "pathwatch new ip= lv= pub=AQEBAQEB wg_ep=192.0.2.1:51820 hs=5 "
                                  "rx=0 tx=0",
                                  "pathwatch-alive if=vorna0 peers=1"));

  {
    std::lock_guard lock(mu);
    // Cleared under the lock, because the reader copies `peers` on the watch thread.
    peers.clear();
  }
  // Only 2 s elapse since the first beat, short of 30, so the gone line is last.
  clock.Advance(seconds(2));
  ASSERT_TRUE(ticker->Tick());
  EXPECT_EQ(body().back(), "pathwatch gone ip= lv= pub=AQEBAQEB prev_ep=192.0.2.1:51820");

  // Either stop would end the loop. Stop then joins, so the stop line is written before the checks
  // below.
  lifetime.request_stop();
  w->Stop();
  EXPECT_EQ(body().back(), "pathwatch-stop if=vorna0");
  // start, new, alive, gone, stop.
  EXPECT_EQ(body().size(), 5u);
  w->Stop();  // idempotent
}

TEST(PathWatchStart, StopEndsAWatchWhoseLifetimeRunsOn) {
  auto ticker = std::make_shared<ManualTicker>();
  std::stop_source lifetime;
  log::Capture cap;
  {
    auto w = Start(
        lifetime.get_token(), "vorna0", nullptr,
        [](const std::string&) -> Result<wg::Device> { return Failf("no such device"); },
        WatchOptions{.ticker = ticker});
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(ticker->Tick());
    // Both ticks complete a pass whose read fails.
    ASSERT_TRUE(ticker->Tick());
  }  // the destructor stops and joins
  EXPECT_TRUE(cap.Contains("pathwatch-stop if=vorna0"));
  // Every read failed, so lastAlive_ was never set and no beat was written.
  EXPECT_FALSE(cap.Contains("pathwatch-alive"));
  // The watch ended through its own token; the caller's lifetime source is still running.
  EXPECT_FALSE(lifetime.stop_requested());
}

// The heartbeat counts elapsed time: a wall clock set back an hour (or forward) neither silences
// it for an hour nor makes it come early. Handshake ages stay wall-clock figures, since the kernel
// stamps handshakes with the wall clock.
TEST(PathWatchStart, HeartbeatFollowsElapsedTimeNotTheWallClock) {
  FakeClock clock(kT0);
  auto ticker = std::make_shared<ManualTicker>();
  auto reader = [](const std::string& ifname) -> Result<wg::Device> {
    return wg::Device{.name = ifname, .peers = {peer(1, "192.0.2.1:51820", kHs)}};
  };
  std::stop_source lifetime;
  log::Capture cap;
  auto alive = [&] {
    auto lines = cap.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("pathwatch-alive if=vorna0 peers=1") != std::string::npos;
    });
  };
  auto w = Start(lifetime.get_token(), "vorna0", nullptr, reader,
                 WatchOptions{.clock = &clock, .ticker = ticker});
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(ticker->Tick());
  EXPECT_EQ(alive(), 1);

  // The wall clock goes back an hour, and 30 s then elapse. The second beat is still expected, so
  // the heartbeat does not wait out the hour.
  clock.Set(clock.Now() - std::chrono::hours(1));
  clock.Advance(seconds(30));
  ASSERT_TRUE(ticker->Tick());
  EXPECT_EQ(alive(), 2);

  // The wall clock jumps two hours forward, but only 2 s elapse since the beat at 30 s. The count
  // must stay at 2.
  clock.Set(clock.Now() + std::chrono::hours(2));
  clock.Advance(seconds(2));
  ASSERT_TRUE(ticker->Tick());
  EXPECT_EQ(alive(), 2);
  w->Stop();
}

TEST(IntervalTicker, TicksAndStopsPromptly) {
  // A 1 ms period, so each Wait returns after about a millisecond without a stop.
  IntervalTicker t(std::chrono::milliseconds(1));
  std::stop_source src;
  EXPECT_TRUE(t.Wait(src.get_token()));
  EXPECT_TRUE(t.Wait(src.get_token()));
  IntervalTicker slow(std::chrono::hours(1));
  // The stop may land before or during the hour-long wait; either way Wait returns false at once.
  std::jthread stopper([&] { src.request_stop(); });
  EXPECT_FALSE(slow.Wait(src.get_token()));
}

}  // namespace
}  // namespace vorna::pathwatch
