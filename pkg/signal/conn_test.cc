// The signalling connection against the lab control server over real WebSockets on loopback.
#include "pkg/signal/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto_engine.h"
#include "pkg/signal/table.h"
#include "testbed/control/control_server.h"

namespace vorna::signal {
namespace {

using namespace std::chrono_literals;
using testbed::ControlServer;
using testbed::ControlServerOptions;

// Every dial in these tests signs with this token. The signature check further down recomputes the
// expected value from the same string.
const std::string kToken = "VORNA_NET_abcdefghijklmnop";

// control_listen is forced empty whatever the caller passed. A failed start records a non-fatal
// failure with the server's error text and returns null, so each caller must ASSERT on the pointer
// before using it.
std::unique_ptr<ControlServer> StartLab(ControlServerOptions o = {}) {
  o.control_listen = "";
  auto s = ControlServer::Start(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

// Builds the dial options for one device. SN is derived from the key, so "PUB-A" gives "SN-PUB-A",
// which the join line checks. The Proxy hook answers nullopt for every URL, so a test sees a
// tunnel only when it installs its own hook.
DialOpts OptsFor(const std::string& url, const std::string& pub) {
  DialOpts o;
  o.ServerURL = url;
  o.Token = kToken;
  o.DevicePub = pub;
  o.SN = "SN-" + pub;
  o.Firmware = "1.1.122";
  o.NodeType = "linux_host";
  o.Proxy = [](const WSURL&) { return std::nullopt; };
  return o;
}

// Polls the server's received log through WaitFor until some line contains the fragment or the
// time runs out. Negative checks pass 100 ms, so a false result costs only that long, while
// positive ones keep the 5 s default.
bool Saw(const ControlServer& s, const std::string& fragment, std::chrono::milliseconds t = 5s) {
  return s.WaitFor(
      [&] {
        for (const auto& l : s.Received()) {
          if (l.find(fragment) != std::string::npos) return true;
        }
        return false;
      },
      t);
}

// Waits up to 5 s for the key to appear in the server's member list. The tests call it before
// pushing to or kicking that device.
bool IsMember(const ControlServer& s, const std::string& pub) {
  return s.WaitFor(
      [&] {
        for (const auto& m : s.Members()) {
          if (m == pub) return true;
        }
        return false;
      },
      5s);
}

// Collects what the handlers saw; the test thread waits on it.
struct Seen {
  // Guards both events and table. Handlers run on the loop thread while the test thread counts and
  // waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // "hello:5", "grant:10.9.0.2", "snap:N", "fix:kind" ...
  // Snapshot state fed by OnSnap and OnDiff, so a diff is judged against the last applied snap.
  Table table;

  // Notifies while the lock is still held, so a WaitCount predicate always sees the new event once
  // woken.
  void Add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Prefix match, so "hello:" counts every hello while "hello:5:15" counts only one with keepalive
  // 5 and a 15 s read idle.
  int Count(const std::string& prefix) {
    std::lock_guard l(mu);
    int n = 0;
    for (const auto& e : events) n += e.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Returns false after 5 s if fewer than n matching events arrived. The tests ASSERT on it so a
  // missing event fails fast instead of hanging.
  bool WaitCount(const std::string& prefix, int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] {
      int c = 0;
      for (const auto& e : events) c += e.starts_with(prefix) ? 1 : 0;
      return c >= n;
    });
  }
  // The hello handler reads the connection's ReadIdle at the moment of the hello. The event then
  // pairs the server's keepalive with the read idle it produced, which is 3 × keepalive × one
  // keepalive second (ReadIdleNow). Keepalive 5 with real seconds gives "hello:5:15".
  Handlers MakeHandlers(Conn* conn) {
    Handlers h;
    h.OnHello = [this, conn](const Hello& m) {
      Add(fmt::format("hello:{}:{}", m.keepalive_s,
                      std::chrono::duration_cast<std::chrono::seconds>(conn->ReadIdle()).count()));
    };
    h.OnGrant = [this](const Grant& g) { Add("grant:" + g.assigned_ip); };
    // The snap is applied under the lock before the event is added, so a waiter that sees "snap:N"
    // finds the table already updated.
    h.OnSnap = [this](const Snap& s) {
      {
        std::lock_guard l(mu);
        table.ApplySnap(s);
      }
      Add(fmt::format("snap:{}", s.seq));
    };
    // The status from ApplyDiff is returned to the connection. A mismatch makes it answer with a
    // resync, as the handshake test checks, and is recorded as "diff:mismatch".
    h.OnDiff = [this](const Diff& d) -> Status {
      Status st;
      {
        std::lock_guard l(mu);
        st = table.ApplyDiff(d);
      }
      Add(fmt::format("diff:{}", st ? "ok" : "mismatch"));
      return st;
    };
    h.OnFix = [this](const FixMsg& f) { Add("fix:" + f.kind); };
    h.OnKick = [this](const Kick& k) { Add("kick:" + k.why); };
    return h;
  }
};

// Runs Loop on its own thread, as the supervisor would.
struct LoopRunner {
  // Shared with the caller so the connection outlives the loop thread even if the test drops its
  // own handle first.
  std::shared_ptr<Conn> conn;
  // Set exactly once, when Loop returns on the runner's thread.
  std::promise<Status> result;
  // Declared last, so it is destroyed first. The jthread destructor requests stop on Loop's token
  // and joins before result and conn go away.
  std::jthread thread;
  // The handlers are copied into the thread lambda, so the Seen that built them must outlive the
  // runner.
  LoopRunner(std::shared_ptr<Conn> c, Handlers h) : conn(std::move(c)) {
    thread = std::jthread([this, h](std::stop_token st) { result.set_value(conn->Loop(st, h)); });
  }
  // get_future may be taken only once, so Wait is called at most once per runner. A Loop still
  // running after 10 s yields a failure status instead of blocking the test.
  Status Wait() {
    auto f = result.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return Failf("loop did not end");
    return f.get();
  }
};

// Builds a fix message of exactly `total` bytes. With head {"event":"fix","kind":"echo" (28 bytes)
// the prefix is 36 bytes, so total 100 gives 62 'x' plus the closing quote and brace. total must
// be at least the prefix size plus 2.
std::string Padded(std::string head, size_t total) {
  // {"event":"fix","kind":"echo","pad":"xxx..."} of exactly `total` bytes.
  std::string prefix = head + R"(,"pad":")";
  std::string out = prefix + std::string(total - prefix.size() - 2, 'x') + "\"}";
  return out;
}

TEST(SignalLab, HandshakeMessagesSendsAndClose) {
  ControlServerOptions so;
  so.keepalive_s = 5;
  auto srv = StartLab(so);
  ASSERT_TRUE(srv);
  // An empty stop token, so only the handshake's own time-out can end this dial early.
  auto conn = Dial({}, OptsFor(srv->BaseURL(), "PUB-A"));
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(IsMember(*srv, "PUB-A"));
  // The join line carries the address the server assigned. The grant event counted below must name
  // the same 10.9.0.2.
  EXPECT_TRUE(Saw(*srv, "join pub=PUB-A ip=10.9.0.2 sn=SN-PUB-A"));

  Seen seen;
  // Loop starts only after Dial returned. The first hello, grant and snap are read and dispatched
  // by this thread.
  LoopRunner loop(*conn, seen.MakeHandlers(conn->get()));
  // The server's hello (keepalive 5) makes the read idle 15 s.
  ASSERT_TRUE(seen.WaitCount("snap:", 1));
  EXPECT_EQ(seen.Count("hello:5:15"), 1);
  EXPECT_EQ(seen.Count("grant:10.9.0.2"), 1);

  // Clamped keepalives from later hellos move the read idle.
  ASSERT_TRUE(srv->Push("PUB-A", R"({"version":1,"event":"hello","keepalive_s":300})"));
  // The second push asks for keepalive 0. It is expected to give a 75 s read idle, the same as
  // keepalive 25, while 300 gives 360 s, the same as keepalive 120.
  ASSERT_TRUE(srv->Push("PUB-A", R"({"version":1,"event":"hello","keepalive_s":0})"));
  // Three hellos: the one at connect plus the two pushed above.
  ASSERT_TRUE(seen.WaitCount("hello:", 3));
  EXPECT_EQ(seen.Count("hello:300:360"), 1);
  EXPECT_EQ(seen.Count("hello:0:75"), 1);

  // Anything that is not a valid message is skipped and the connection stays open; the marker
  // that follows arrives after all of them.
  for (const char* junk :
       {R"({"version":1,"event":"ack"})", R"({"event":"whatever"})", "not json", "[1,2,3]",
        R"({"event":"hello","keepalive_s":"5"})", R"({"event":"grant","mtu":"big"})",
        R"({"event":"fix","kind":7})", R"({"event":"diff","seq":"x"})"}) {
    // Covers an event the client does not handle, an unknown event, text that is not JSON, a JSON
    // array, and known events with wrongly typed fields. Each must be dropped without ending Loop.
    ASSERT_TRUE(srv->Push("PUB-A", junk));
  }
  // A message of exactly the size limit is still read.
  ASSERT_TRUE(srv->Push("PUB-A", Padded(R"({"event":"fix","kind":"echo")", MaxFrameBytes)));
  // Messages on one connection are read in order, so once fix:echo arrives all the junk before it
  // has been handled. The counts below prove none of it raised an event.
  ASSERT_TRUE(seen.WaitCount("fix:echo", 1));
  EXPECT_EQ(seen.Count("hello:"), 3);
  EXPECT_EQ(seen.Count("grant:"), 1);
  EXPECT_EQ(seen.Count("diff:"), 0);

  // A diff on a base we do not have is answered by "resync", and the server sends a fresh snap.
  ASSERT_TRUE(srv->Push("PUB-A", R"({"version":1,"event":"diff","seq":1000,"base":999})"));
  // The second snap is the one the server sends after the resync. Waiting for it also orders the
  // mismatch event before the checks.
  ASSERT_TRUE(seen.WaitCount("snap:", 2));
  EXPECT_EQ(seen.Count("diff:mismatch"), 1);
  EXPECT_TRUE(Saw(*srv, "up pub=PUB-A kind=resync"));
  EXPECT_TRUE(Saw(*srv, R"(msg pub=PUB-A {"version":1,"event":"up","kind":"resync"})"));

  // Sends.
  Up facts = BuildFacts({.SN = "SN-PUB-A", .PublicKey = "PUB-A", .LocalIP = "192.168.7.2"});
  facts.op = "ignored";
  ASSERT_TRUE((*conn)->SendUp(facts));
  EXPECT_TRUE(Saw(*srv, "up pub=PUB-A kind=facts"));
  EXPECT_FALSE(Saw(*srv, R"("op":)", 100ms));
  // An Up without kind is refused locally with the error text below, before anything is written.
  auto no_kind = (*conn)->SendUp(Up{});
  ASSERT_FALSE(no_kind);
  EXPECT_EQ(no_kind.error().text(), "signal: up 缺 kind");
  ASSERT_TRUE((*conn)->SendLost(LostMsg{.peer = "FRESH", .hs_age_s = 0}));
  ASSERT_TRUE((*conn)->SendLost(LostMsg{.peer = "GONE", .hs_age_s = 3}));
  EXPECT_TRUE(Saw(*srv, R"({"version":1,"event":"lost","kind":"l0","peer":"GONE","hs_age_s":3})"));
  EXPECT_FALSE(Saw(*srv, "FRESH", 100ms));
  ASSERT_TRUE((*conn)->SendCap(CapMsg{.cpu_pct = 5, .is_q = true}));
  EXPECT_TRUE(Saw(*srv, R"("event":"cap","cpu_pct":5)"));
  ASSERT_TRUE((*conn)->PingLoad("c12m40f1"));
  ASSERT_TRUE((*conn)->PingLoad(""));
  EXPECT_TRUE(Saw(*srv, "ping pub=PUB-A payload=c12m40f1"));
  EXPECT_TRUE(Saw(*srv, "ping pub=PUB-A payload=k"));
  // A connection that just exchanged messages is not stale even for a 1 h bound. After Close,
  // Stale reports true for the same bound.
  EXPECT_FALSE((*conn)->Stale(1h));

  // Leaving for good: close code 1000; afterwards every send reports the closed connection.
  (*conn)->Close();
  (*conn)->Close();
  EXPECT_TRUE(Saw(*srv, "close pub=PUB-A code=1000"));
  // Close makes Loop return a failure status, which Wait picks up within its 10 s bound.
  EXPECT_FALSE(loop.Wait());
  auto after = (*conn)->SendResync();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "signal: 未连接");
  EXPECT_FALSE((*conn)->PingLoad("x"));
  EXPECT_TRUE((*conn)->Stale(1h));
}

// Each case dials a fresh device, runs Loop until the first snap, triggers one ending, and checks
// Loop's error prefix and how many kicks reached OnKick.
TEST(SignalLab, LoopEndsOnOversizeKickAndSilence) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  struct Case {
    std::string name;
    std::function<void(ControlServer&, const std::string&)> act;
    std::string want_error;  // prefix of the loop's error
    // OnKick fires only for a kick that decodes. The kick-undecodable case ends Loop with zero
    // kicks.
    int want_kicks;
  };
  std::vector<Case> cases = {
      {"oversize",
       [](ControlServer& s, const std::string& pub) {
         // One byte over MaxFrameBytes ends the read with a read failure. The handshake test shows
         // a message of exactly the limit is still accepted.
         ASSERT_TRUE(s.Push(pub, Padded(R"({"event":"fix","kind":"echo")", MaxFrameBytes + 1)));
       },
       "signal: 读取失败", 0},
      {"kick-undecodable",
       [](ControlServer& s, const std::string& pub) {
         ASSERT_TRUE(s.Push(pub, R"({"version":1,"event":"kick","why":5})"));
       },
       "signal: kick ", 0},
      {"kick", [](ControlServer& s, const std::string& pub) { ASSERT_TRUE(s.Kick(pub, "bye")); },
       "signal: kick bye", 1},
      {"silent",
       [](ControlServer& s, const std::string& pub) { ASSERT_TRUE(s.SetSilent(pub, true)); },
       "signal: 读取超时: i/o timeout", 0},
  };
  // Gives each case its own device, PUB-0 to PUB-3.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pub = fmt::format("PUB-{}", n++);
    auto conn = Dial({}, OptsFor(srv->BaseURL(), pub));
    ASSERT_TRUE(conn) << conn.error().text();
    // One keepalive second lasts 20 ms, so the default read idle is 1.5 s.
    (*conn)->SetSecondForTest(20ms);
    ASSERT_TRUE(IsMember(*srv, pub));
    Seen seen;
    LoopRunner loop(*conn, seen.MakeHandlers(conn->get()));
    ASSERT_TRUE(seen.WaitCount("snap:", 1));
    c.act(*srv, pub);
    // In the silent case, with the 20 ms keepalive second, the 1.5 s read idle expires well inside
    // Wait's 10 s bound.
    Status st = loop.Wait();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.want_error)) << st.error().text();
    if (c.name == "kick-undecodable") {
      EXPECT_EQ(st.error().text(), "signal: kick ");
    }
    EXPECT_EQ(seen.Count("kick:"), c.want_kicks);
    (*conn)->CloseResume();
  }
}

// With keepalive 25 the read idle is 75 s, and KickStale treats twice that as stale. At 150 s the
// connection is kept; at 151 s it is closed with 1001.
TEST(SignalLab, KickStaleClosesAfterTwiceTheReadIdle) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  auto conn = Dial({}, OptsFor(srv->BaseURL(), "PUB-S"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(IsMember(*srv, "PUB-S"));
  // Elapsed time on this clock moves only through Advance, so the thresholds below are exact.
  FakeClock clock(FromUnixSeconds(1'800'000'000));
  (*conn)->SetClockForTest(&clock);
  // A null connection is reported as not kicked.
  EXPECT_FALSE(KickStale(nullptr, 25));
  clock.Advance(150s);
  EXPECT_FALSE(KickStale(conn->get(), 25));
  clock.Advance(1s);
  EXPECT_TRUE(KickStale(conn->get(), 25));
  // KickStale's close code is 1001.
  EXPECT_TRUE(Saw(*srv, "close pub=PUB-S code=1001"));
  EXPECT_TRUE((*conn)->Stale(1h));
  EXPECT_TRUE(KickStale(conn->get(), 25));  // closed counts as stale; closing again is harmless
}

// Elapsed time decides staleness: setting the wall clock forward an hour does not kill a live
// connection, and setting it back does not keep a silent one for an hour.
TEST(SignalLab, StaleCountsElapsedTimeNotTheWallClock) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  auto conn = Dial({}, OptsFor(srv->BaseURL(), "PUB-W"));
  ASSERT_TRUE(conn);
  FakeClock clock(FromUnixSeconds(1'800'000'000));
  (*conn)->SetClockForTest(&clock);
  // The wall clock jumps forward an hour with no elapsed time, and the connection must not turn
  // stale.
  clock.Set(clock.Now() + 1h);
  EXPECT_FALSE((*conn)->Stale(150s));
  EXPECT_FALSE(KickStale(conn->get(), 25));
  // The wall clock goes back two hours, then 151 s elapse. Only the 151 s count against the 150 s
  // bound, so the connection is kicked.
  clock.Set(clock.Now() - 2h);
  clock.Advance(151s);
  EXPECT_TRUE(KickStale(conn->get(), 25));
}

// A laptop that slept through the server's time-out: elapsed time jumps two minutes while no
// timer of the operating system moved. The silent connection ends with the read time-out within
// a slice of the wake-up instead of a whole read idle (75 s) later.
TEST(SignalLab, ReadDeadlineCountsASuspend) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  auto conn = Dial({}, OptsFor(srv->BaseURL(), "PUB-Z"));
  ASSERT_TRUE(conn) << conn.error().text();
  FakeClock clock(FromUnixSeconds(1'800'000'000));
  (*conn)->SetClockForTest(&clock);
  Seen seen;
  LoopRunner loop(*conn, seen.MakeHandlers(conn->get()));
  ASSERT_TRUE(seen.WaitCount("snap:", 1));
  ASSERT_TRUE(srv->SetSilent("PUB-Z", true));
  // Two minutes exceed the 75 s read idle. When the next wait slice fires, WaitReadDeadline
  // recomputes the time left from this clock, finds it non-positive, marks the read as timed out
  // and closes the socket. Loop then reports the read time-out.
  clock.Advance(2min);
  Status st = loop.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signal: 读取超时: i/o timeout");
  (*conn)->CloseResume();
}

// Each case sets up one refusal and checks the decoded code, server time, hint and fatality. The
// server time is taken from the body's unix field, or from server_unix= inside the message when
// unix is 0. The hint is the trimmed message, and a body that is not JSON gives an empty hint.
TEST(SignalLab, RefusalsAreDecodedAndClassified) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  struct Case {
    int status;
    std::string body;
    int want_code;
    int64_t want_unix;
    std::string want_hint;
    bool fatal;
  };
  for (const Case& c : std::vector<Case>{
           {401, R"({"unix":0,"message":" timestamp expired server_unix=1700000000 "})", 401,
            1700000000, "timestamp expired server_unix=1700000000", false},
           {401, R"({"unix":1700000005,"message":"clock skew"})", 401, 1700000005, "clock skew",
            false},
           {401, R"({"unix":0,"message":"token无效或者过期。"})", 401, 0, "token无效或者过期。",
            true},
           {403, R"({"unix":0,"message":"banned"})", 403, 0, "banned", true},
           {429, R"({"message":"slow"})", 429, 0, "slow", false},
           {502, "<html>bad gateway</html>", 502, 0, "", false},
       }) {
    SCOPED_TRACE(c.body);
    // Only the next handshake is refused with this status and body.
    srv->RefuseNext(c.status, c.body);
    int64_t told = 0;
    DialOpts o = OptsFor(srv->BaseURL(), "PUB-R");
    // told stays 0 when the server reports no time, so the check below also covers that case.
    o.OnServerUnix = [&](int64_t u) { told = u; };
    auto r = Dial({}, o);
    ASSERT_FALSE(r);
    // The refusal is carried as a HandshakeError inside the returned error. Code, Unix and Hint
    // are read from it.
    const HandshakeError* h = r.error().Find<HandshakeError>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Code, c.want_code);
    EXPECT_EQ(h->Unix, c.want_unix);
    EXPECT_EQ(told, c.want_unix);
    EXPECT_EQ(h->Hint, c.want_hint);
    EXPECT_EQ(HandshakeFatal(&r.error()), c.fatal);
    // The full text is checked only when there is a hint. The HTML case formats differently.
    if (!c.want_hint.empty()) {
      EXPECT_EQ(r.error().text(),
                fmt::format("signal: 握手失败 HTTP {}: {}", c.status, c.want_hint));
    }
  }
  // The server checks what we signed: a wrong token is its own refusal.
  DialOpts bad = OptsFor(srv->BaseURL(), "PUB-R");
  bad.Token = "not-a-token";
  auto r = Dial({}, bad);
  ASSERT_FALSE(r);
  // A wrong token is refused with 401 and counts as fatal, like the token message above.
  EXPECT_EQ(HandshakeCode(&r.error()), 401);
  EXPECT_TRUE(HandshakeFatal(&r.error()));
}

// Binds port 0 so the kernel picks a free loopback port, reads it back, and closes the socket.
// Nothing listens there, so a dial to it fails at the network level with code 0.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Accepts ±20 %, the jitter band: 2 s passes anywhere in 1.6–2.4 s.
void ExpectAbout(Duration got, Duration want) {
  EXPECT_GE(got, want * 8 / 10) << got.count();
  EXPECT_LE(got, want * 12 / 10) << got.count();
}

TEST(SignalSupervisor, BackoffSequences) {
  FakeClock clock(FromUnixSeconds(1'800'000'000) + 123456789ns);
  // Collects log lines so Contains can check what the supervisor logged.
  log::Capture logs;
  // Network failures: about 2 s, 4 s, 8 s; each is a retry with code 0.
  {
    std::stop_source stop;
    std::vector<int> kinds;
    // Dialing the closed port fails before any HTTP exchange. Each failure is a retry with
    // handshake code 0.
    DialOpts o = OptsFor(fmt::format("http://127.0.0.1:{}", ClosedPort()), "PUB-B");
    o.OnDialErr = [&](const Error& e, int kind) {
      kinds.push_back(kind);
      EXPECT_EQ(HandshakeCode(&e), 0);
      // Stopping after the third error still leaves three recorded sleeps, so a sleep follows
      // every failed attempt, including the one that requested stop.
      if (kinds.size() == 3) stop.request_stop();
    };
    // RunWithBackoff takes the stop token, dial options, handlers, a callback for each established
    // connection (none here) and the clock whose sleeps are recorded.
    RunWithBackoff(stop.get_token(), o, {}, nullptr, clock);
    EXPECT_EQ(kinds, (std::vector<int>{DialErrRetry, DialErrRetry, DialErrRetry}));
    auto s = clock.Sleeps();
    ASSERT_EQ(s.size(), 3u);
    ExpectAbout(s[0], 2s);
    ExpectAbout(s[1], 4s);
    ExpectAbout(s[2], 8s);
    EXPECT_TRUE(logs.Contains("[SIGNAL] 握手失败: signal: 握手失败 HTTP 0: "));
  }
  // The environment gate: no dial, back-off grows.
  {
    FakeClock c2(FromUnixSeconds(1'800'000'000));
    std::stop_source stop;
    std::vector<int> kinds;
    DialOpts o = OptsFor("http://127.0.0.1:1", "PUB-B");
    // A failing BeforeDial stops the attempt before any network dial. It is reported as DialErrEnv
    // and still backs off 2 s, then 4 s.
    o.BeforeDial = [] { return Status(Fail(Error("no tun"))); };
    o.OnDialErr = [&](const Error&, int kind) {
      kinds.push_back(kind);
      if (kinds.size() == 2) stop.request_stop();
    };
    RunWithBackoff(stop.get_token(), o, {}, nullptr, c2);
    EXPECT_EQ(kinds, (std::vector<int>{DialErrEnv, DialErrEnv}));
    auto s = c2.Sleeps();
    ASSERT_EQ(s.size(), 2u);
    ExpectAbout(s[0], 2s);
    ExpectAbout(s[1], 4s);
    EXPECT_TRUE(logs.Contains("[SIGNAL] 环境清单未过，暂缓 Upgrade: no tun"));
  }
  EXPECT_EQ(Jitter(10s, FromUnixSeconds(0)), 8s);  // p = -20 at 0 ns
  // Every nanosecond offset from 0 to 99 keeps a 10 s back-off within 8–12 s.
  for (int64_t ns = 0; ns < 100; ++ns) {
    Duration j = Jitter(10s, SysTime(std::chrono::nanoseconds(ns)));
    EXPECT_GE(j, 8s);
    EXPECT_LE(j, 12s);
  }
  // At 40 ns the jitter reaches the top of the band, +20 %.
  EXPECT_EQ(Jitter(10s, SysTime(std::chrono::nanoseconds(40))), 12s);
  // Doubles up to a 60 s cap: 2 s gives 4 s, 40 s gives 60 rather than 80, and 60 s stays 60. A
  // value already above the cap, such as 300 s, is returned unchanged.
  EXPECT_EQ(NextBackoff(2s), 4s);
  EXPECT_EQ(NextBackoff(40s), 60s);
  EXPECT_EQ(NextBackoff(60s), 60s);
  EXPECT_EQ(NextBackoff(300s), 300s);
}

// Each status leads to a different next step. Any 401 and 403 are fatal with no sleep. 429 sleeps
// exactly 300 s without jitter. 500 starts the jittered back-off at about 2 s.
TEST(SignalSupervisor, RefusalsAgainstTheLab) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<int> want_kinds;
    std::vector<Duration> want_sleeps;  // exact, or about (jittered) when marked below
    bool jittered;
  };
  for (const Case& c : std::vector<Case>{
           {"token",
            401,
            R"({"unix":0,"message":"token无效或者过期。"})",
            {DialErrFatal},
            {},
            false},
           {"other401", 401, R"({"message":"who"})", {DialErrFatal}, {}, false},
           {"forbidden", 403, R"({"message":"banned"})", {DialErrFatal}, {}, false},
           {"ratelimit", 429, R"({"message":"slow"})", {DialErrRetry}, {300s}, false},
           {"server", 500, R"({"message":"oops"})", {DialErrRetry}, {2s}, true},
       }) {
    SCOPED_TRACE(c.name);
    FakeClock clock(FromUnixSeconds(1'800'000'000));
    srv->RefuseNext(c.status, c.body);
    std::stop_source stop;
    std::vector<int> kinds;
    std::string hint;
    DialOpts o = OptsFor(srv->BaseURL(), "PUB-F");
    o.OnDialErr = [&](const Error& e, int kind) {
      kinds.push_back(kind);
      hint = HandshakeHint(&e);
      stop.request_stop();  // one attempt is enough; a fatal one ends the run by itself
    };
    RunWithBackoff(stop.get_token(), o, {}, nullptr, clock);
    EXPECT_EQ(kinds, c.want_kinds);
    auto s = clock.Sleeps();
    // A fatal refusal ends the run without sleeping, so want_sleeps is empty for those cases.
    ASSERT_EQ(s.size(), c.want_sleeps.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (c.jittered) {
        ExpectAbout(s[i], c.want_sleeps[i]);
      } else {
        EXPECT_EQ(s[i], c.want_sleeps[i]);
      }
    }
    if (c.status == 401) {
      EXPECT_EQ(hint, "token无效或者过期。");
    }
  }
}

// NowUnix runs 100000 s behind, so the first signed handshake is refused with 401 and the server's
// time. The supervisor retries once at once. If OnServerUnix corrected the offset, that retry
// succeeds; if not, the second 401 is fatal. Neither path sleeps.
TEST(SignalSupervisor, ClockSkewIsRetriedOnceWithTheServerClock) {
  for (bool corrects : {true, false}) {
    SCOPED_TRACE(corrects);
    auto srv = StartLab();
    ASSERT_TRUE(srv);
    FakeClock clock(FromUnixSeconds(1'800'000'000));
    std::atomic<int64_t> offset{-100000};
    std::atomic<int64_t> told{0};
    std::stop_source stop;
    std::vector<int> kinds;
    int dials = 0;
    DialOpts o = OptsFor(srv->BaseURL(), "PUB-K");
    o.NowUnix = [&] { return UnixSeconds(RealClock().Now()) + offset.load(); };
    o.OnServerUnix = [&](int64_t u) {
      told = u;
      // The offset becomes server time minus local time, so the retried NowUnix matches the
      // server's clock.
      if (corrects) offset = u - UnixSeconds(RealClock().Now());
    };
    o.OnDialErr = [&](const Error&, int kind) { kinds.push_back(kind); };
    RunWithBackoff(
        stop.get_token(), o, {},
        [&](std::shared_ptr<Conn>) {
          ++dials;
          stop.request_stop();
        },
        clock);
    EXPECT_GT(told.load(), 1'700'000'000);
    EXPECT_TRUE(clock.Sleeps().empty());
    if (corrects) {
      EXPECT_EQ(dials, 1);
      EXPECT_TRUE(kinds.empty());
      EXPECT_TRUE(Saw(*srv, "close pub=PUB-K code=1000"));
    } else {
      EXPECT_EQ(dials, 0);
      EXPECT_EQ(kinds, (std::vector<int>{DialErrFatal}));
      int refusals = 0;
      for (const auto& l : srv->Received()) refusals += l.starts_with("refuse status=401") ? 1 : 0;
      // Two 401 refusals: the first attempt and its single retry, with no third dial.
      EXPECT_EQ(refusals, 2);
    }
  }
}

// A session that ended is followed by about 2 s of back-off. The refused redial after it doubles
// to about 4 s.
TEST(SignalSupervisor, SessionEndsThenRedialsOrStopsOnKick) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  // A session that ended (oversize message) is followed by about 2 s, then a failed dial by
  // about 4 s.
  {
    FakeClock clock(FromUnixSeconds(1'800'000'000));
    std::stop_source stop;
    std::vector<int> kinds;
    DialOpts o = OptsFor(srv->BaseURL(), "PUB-E");
    o.OnDialErr = [&](const Error&, int kind) {
      kinds.push_back(kind);
      stop.request_stop();
    };
    log::Capture logs;
    RunWithBackoff(
        stop.get_token(), o, {},
        [&](std::shared_ptr<Conn>) {
          ASSERT_TRUE(IsMember(*srv, "PUB-E"));
          // The refusal is set before the oversize push, so it hits the redial that follows the
          // ended session.
          srv->RefuseNext(500, R"({"message":"down"})");
          // A frame of spaces one byte past the limit ends Loop with the read failure logged
          // below.
          ASSERT_TRUE(srv->Push("PUB-E", std::string(MaxFrameBytes + 1, ' ')));
        },
        clock);
    EXPECT_EQ(kinds, (std::vector<int>{DialErrRetry}));
    auto s = clock.Sleeps();
    ASSERT_EQ(s.size(), 2u);
    ExpectAbout(s[0], 2s);
    ExpectAbout(s[1], 4s);
    EXPECT_TRUE(logs.Contains("[SIGNAL] 读循环结束: signal: 读取失败"));
    EXPECT_TRUE(Saw(*srv, "close pub=PUB-E code="));
  }
  // A kick ends the supervisor without sleeping.
  {
    // The stop token here is empty and never fires. RunWithBackoff returning at all, with no
    // sleep, shows that the kick alone ends it.
    FakeClock clock(FromUnixSeconds(1'800'000'000));
    int kicks = 0;
    Handlers h;
    h.OnKick = [&](const Kick& k) {
      EXPECT_EQ(k.why, "dup");
      ++kicks;
    };
    RunWithBackoff(
        {}, OptsFor(srv->BaseURL(), "PUB-D"), h,
        [&](std::shared_ptr<Conn>) {
          ASSERT_TRUE(IsMember(*srv, "PUB-D"));
          ASSERT_TRUE(srv->Kick("PUB-D", "dup"));
        },
        clock);
    EXPECT_EQ(kicks, 1);
    EXPECT_TRUE(clock.Sleeps().empty());
  }
}

// ---- transport variants: TLS, custom TCP dial, HTTP proxy ----

// A one-connection CONNECT proxy on loopback: records the request head, answers `status`, and
// on 200 relays bytes both ways until either side closes (bounded by a poll time-out).
class MiniProxy {
 public:
  // Binds an ephemeral loopback port with a backlog of 1 and serves a single connection on its own
  // thread. port_ is set before the thread starts, so port() is valid at once.
  explicit MiniProxy(int status) : status_(status) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  // Shuts the listening socket before joining Serve, which in any case stops waiting for a client
  // after its 5 s poll.
  ~MiniProxy() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  std::string head() {
    std::lock_guard l(mu_);
    return head_;
  }

 private:
  void Serve() {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waits at most 5 s for a client. A dial that never comes leaves the head empty.
    if (::poll(&p, 1, 5000) <= 0) return;
    int c = ::accept(listen_fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string h;
    char buf[4096];
    // Reads until the blank line that ends the head, capped at 8 KiB, so a client that never
    // finishes cannot grow it without bound.
    while (h.find("\r\n\r\n") == std::string::npos && h.size() < 8192) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0) break;
      ssize_t n = ::read(c, buf, 1);  // byte by byte: nothing past the head is consumed
      if (n <= 0) break;
      h.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard l(mu_);
      head_ = h;
    }
    // Any status but 200 is answered with an empty body and the connection is closed. The dial
    // then fails with "proxy CONNECT 407" and code 0.
    if (status_ != 200) {
      std::string resp = fmt::format("HTTP/1.1 {} Nope\r\nContent-Length: 0\r\n\r\n", status_);
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
      return;
    }
    // "CONNECT host:port HTTP/1.1"
    std::string target = h.substr(8, h.find(' ', 8) - 8);
    int port = std::stoi(target.substr(target.rfind(':') + 1));
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      ::close(c);
      return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(c, ok.data(), ok.size());
    // Relays in both directions. It stops after 3 s with no traffic, on end of file or error on
    // either side, on a short write, or after 10000 rounds.
    for (int rounds = 0; rounds < 10000; ++rounds) {
      pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(fds, 2, 3000) <= 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // Bytes read from one side are written to the other (1 - i). A zero or negative read or an
        // incomplete write ends the relay.
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    ::close(up);
    ::close(c);
  }

  int status_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  // Written by Serve and read by the test thread through head(), hence mu_.
  std::string head_;
  // Declared last, so the thread is destroyed before the fields it uses.
  std::jthread thread_;
};

struct TestPKI {
  std::filesystem::path dir;
  std::string ca, cert, key;
};

TestPKI MakePKI() {
  TestPKI p;
  p.dir = std::filesystem::temp_directory_path() /
          fmt::format("signal-pki-{}-{}", ::getpid(), std::rand());
  std::filesystem::create_directories(p.dir);
  p.ca = (p.dir / "ca.pem").string();
  p.cert = (p.dir / "srv.pem").string();
  p.key = (p.dir / "srv.key").string();
  std::ofstream(p.dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  std::string d = p.dir.string();
  std::string cmd = fmt::format(
      "cd {0} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 1 -subj /CN=signal-test-ca >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key "
      "-out srv.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
      "-days 1 -extfile ext.cnf >/dev/null 2>&1",
      d);
  // Needs the openssl command on the PATH. Any step failing makes system return non-zero and fails
  // the test.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return p;
}

TEST(SignalTransport, TlsVerifiesChainAndHost) {
  TestPKI pki = MakePKI();
  ControlServerOptions so;
  so.tls_cert_file = pki.cert;
  so.tls_key_file = pki.key;
  auto srv = StartLab(so);
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->BaseURL().starts_with("https://"));

  DialOpts o = OptsFor(srv->BaseURL(), "PUB-T");
  // Trusts only the test CA, without the system roots.
  o.TLS = TLSSettings{.CAFiles = {pki.ca}, .SystemRoots = false};
  auto ok = Dial({}, o);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(Saw(*srv, "join pub=PUB-T"));
  ASSERT_TRUE((*ok)->SendResync());
  EXPECT_TRUE(Saw(*srv, "up pub=PUB-T kind=resync"));
  (*ok)->CloseResume();
  EXPECT_TRUE(Saw(*srv, "close pub=PUB-T code=1001"));

  // Unknown issuer, and a name the certificate does not carry.
  DialOpts untrusted = OptsFor(srv->BaseURL(), "PUB-T2");
  // With no TLS settings the test CA is unknown. The failure has code 0 and is not fatal, so the
  // supervisor would retry it.
  auto r1 = Dial({}, untrusted);
  ASSERT_FALSE(r1);
  EXPECT_EQ(HandshakeCode(&r1.error()), 0);
  EXPECT_FALSE(HandshakeFatal(&r1.error()));
  // Same server and CA, but the host "localhost" is not in the certificate, so verification fails.
  DialOpts by_name = OptsFor(fmt::format("wss://localhost:{}", srv->port()), "PUB-T3");
  by_name.TLS = TLSSettings{.CAFiles = {pki.ca}, .SystemRoots = false};
  auto r2 = Dial({}, by_name);
  ASSERT_FALSE(r2);
  EXPECT_EQ(HandshakeCode(&r2.error()), 0);
  // Through an HTTP proxy: the tunnel carries TLS end to end.
  {
    MiniProxy proxy(200);
    DialOpts via = o;
    via.DevicePub = "PUB-T4";
    via.Proxy = [&](const WSURL&) {
      return std::optional<std::string>(fmt::format("http://127.0.0.1:{}", proxy.port()));
    };
    auto c = Dial({}, via);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE(Saw(*srv, "join pub=PUB-T4"));
    // The proxy saw a CONNECT to the server's own host and port, so TLS ran inside the tunnel end
    // to end.
    EXPECT_TRUE(proxy.head().starts_with(fmt::format("CONNECT 127.0.0.1:{} ", srv->port())));
    (*c)->Close();
  }
  // A CA file that cannot be read is reported as such.
  DialOpts missing = o;
  // An unreadable CA file fails the dial, and the error text names the file.
  missing.TLS = TLSSettings{.CAFiles = {(pki.dir / "nope.pem").string()}};
  auto r3 = Dial({}, missing);
  ASSERT_FALSE(r3);
  EXPECT_NE(r3.error().text().find("nope.pem"), std::string::npos);
  std::filesystem::remove_all(pki.dir);
}

TEST(SignalTransport, CustomTcpDial) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  std::vector<std::string> asked;
  DialOpts o = OptsFor(srv->BaseURL(), "PUB-N");
  // The hook is asked once for "tcp" plus host:port and returns a connected descriptor. The
  // WebSocket handshake then runs over it.
  o.NetDialContext = [&](std::stop_token, const std::string& network,
                         const std::string& address) -> Result<int> {
    asked.push_back(network + " " + address);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return Failf("connect failed");
    }
    return fd;
  };
  auto c = Dial({}, o);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(asked, (std::vector<std::string>{fmt::format("tcp 127.0.0.1:{}", srv->port())}));
  EXPECT_TRUE(Saw(*srv, "join pub=PUB-N"));

  // A failing hook becomes a handshake error with code 0, carrying the hook's own message.
  o.NetDialContext = [](std::stop_token, const std::string&, const std::string&) -> Result<int> {
    return Failf("no uplink");
  };
  auto bad = Dial({}, o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "signal: 握手失败 HTTP 0: no uplink");
}

TEST(SignalTransport, HttpProxyTunnel) {
  auto srv = StartLab();
  ASSERT_TRUE(srv);
  {
    MiniProxy proxy(200);
    DialOpts o = OptsFor(srv->BaseURL(), "PUB-P");
    o.Proxy = [&](const WSURL&) {
      // User info in the proxy URL is sent as a Basic Proxy-Authorization header on the CONNECT.
      return std::optional<std::string>(fmt::format("http://user:pw@127.0.0.1:{}", proxy.port()));
    };
    auto c = Dial({}, o);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE(Saw(*srv, "join pub=PUB-P"));
    std::string head = proxy.head();
    EXPECT_TRUE(head.starts_with(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n", srv->port())))
        << head;
    EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpwdw=="), std::string::npos) << head;
    (*c)->Close();
    EXPECT_TRUE(Saw(*srv, "close pub=PUB-P code=1000"));
  }
  {
    MiniProxy proxy(407);
    DialOpts o = OptsFor(srv->BaseURL(), "PUB-P2");
    o.Proxy = [&](const WSURL&) {
      return std::optional<std::string>(fmt::format("127.0.0.1:{}", proxy.port()));
    };
    auto c = Dial({}, o);
    ASSERT_FALSE(c);
    EXPECT_EQ(HandshakeCode(&c.error()), 0);
    EXPECT_NE(c.error().text().find("proxy CONNECT 407"), std::string::npos) << c.error().text();
    EXPECT_EQ(proxy.head().find("Proxy-Authorization"), std::string::npos);
  }
}

// Accepts one connection, records the request head and answers `reply` (nothing at all when
// empty, holding the connection open until destroyed).
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Serve gets the jthread's stop token so the destructor can end a held connection early.
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~RawServer() {
    // Requesting stop first lets an empty-reply Serve leave its 50 ms sleep loop promptly before
    // the join.
    thread_.request_stop();
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string head() {
    std::lock_guard l(mu_);
    return head_;
  }

 private:
  void Serve(std::stop_token st) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waits up to 10 s for the one client.
    if (::poll(&p, 1, 10000) <= 0) return;
    int c = ::accept(listen_fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string h;
    char ch;
    while (h.find("\r\n\r\n") == std::string::npos && h.size() < 16384) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0 || ::read(c, &ch, 1) != 1) break;
      h.push_back(ch);
    }
    {
      std::lock_guard l(mu_);
      head_ = h;
    }
    if (!reply_.empty()) {
      (void)!::write(c, reply_.data(), reply_.size());
    } else {
      // Holds the connection up to 300 × 50 ms = 15 s. That is longer than the 8 s handshake
      // time-out, so the dial gives up first.
      for (int i = 0; i < 300 && !st.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
    }
    ::close(c);
  }

  std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string head_;
  std::jthread thread_;
};

std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string key = "\r\n" + name + ":";
  size_t at = head.find(key);
  if (at == std::string::npos) return "<absent>";
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  return std::string(str::TrimSpace(head.substr(start, end - start)));
}

TEST(SignalTransport, HandshakeRequestCarriesSignedHeaders) {
  const std::string body = R"({"unix":0,"message":"nope"})";
  for (bool full : {true, false}) {
    SCOPED_TRACE(full);
    RawServer srv(
        fmt::format("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    body.size(), body));
    DialOpts o = OptsFor(srv.URL() + "/ignored?x=1", full ? "PUB-H" : "");
    o.SN = full ? "SN-H" : "";
    o.Firmware = full ? "1.1.122" : "";
    o.NodeType = full ? "linux_host" : "";
    o.IsGateway = full;
    // A fixed time makes the timestamp header exact and lets the signature be recomputed.
    o.NowUnix = [] { return int64_t{1700000000}; };
    auto r = Dial({}, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "signal: 握手失败 HTTP 401: nope");
    std::string h = srv.head();
    EXPECT_TRUE(h.starts_with("GET /api/v1/signal?proto=sig1 HTTP/1.1\r\n")) << h;
    EXPECT_EQ(HeaderValue(h, "Host"), srv.URL().substr(7));
    EXPECT_EQ(HeaderValue(h, "Authorization"), "Bearer " + kToken);
    EXPECT_EQ(HeaderValue(h, "Sec-WebSocket-Protocol"), "vorna-sig1");
    EXPECT_EQ(HeaderValue(h, "X-Vorna-Timestamp"), "1700000000");
    std::string nonce = HeaderValue(h, "X-Vorna-Nonce");
    // The nonce is 16 lowercase hex characters and feeds the signature below.
    ASSERT_EQ(nonce.size(), 16u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Recomputed here from the key rule (a token that is not 32 bytes is hashed first).
    std::string want_sig = crypto::NewCryptoEngine(kToken).ComputeSignature(
        "1700000000", nonce, "GET", "/api/v1/signal", "");
    EXPECT_EQ(HeaderValue(h, "X-Vorna-Signature"), want_sig);
    // Device and SN are sent even when empty. Firmware, Node-Type and Gateway are left out when
    // empty or false.
    EXPECT_EQ(HeaderValue(h, "X-Vorna-Device"), full ? "PUB-H" : "");
    EXPECT_EQ(HeaderValue(h, "X-Vorna-SN"), full ? "SN-H" : "");
    EXPECT_EQ(HeaderValue(h, "X-Vorna-Firmware"), full ? "1.1.122" : "<absent>");
    EXPECT_EQ(HeaderValue(h, "X-Vorna-Node-Type"), full ? "linux_host" : "<absent>");
    EXPECT_EQ(HeaderValue(h, "X-Vorna-Gateway"), full ? "1" : "<absent>");
  }
}

TEST(SignalTransport, SilentServerDuringHandshake) {
  // A stop request ends a hanging dial at once.
  {
    RawServer srv("");
    std::stop_source stop;
    // Fires the stop 200 ms into a handshake the server never answers.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    auto r = Dial(stop.get_token(), OptsFor(srv.URL(), "PUB-W"));
    ASSERT_FALSE(r);
    // Cancellation is reported as a code 0 handshake failure with this exact text.
    EXPECT_EQ(r.error().text(), "signal: 握手失败 HTTP 0: context canceled");
  }
  // Without one, the handshake gives up after its 8 s time-out.
  {
    RawServer srv("");
    auto t0 = std::chrono::steady_clock::now();
    auto r = Dial({}, OptsFor(srv.URL(), "PUB-W"));
    ASSERT_FALSE(r);
    EXPECT_EQ(HandshakeCode(&r.error()), 0);
    EXPECT_NE(r.error().text().find("i/o timeout"), std::string::npos) << r.error().text();
    // At least 7 s passed, which allows slack below the 8 s handshake time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 7s);
  }
}

// ---- pure helpers ----

TEST(SignalURL, ToWSURL) {
  // http and https map to ws and wss, and the scheme is matched in any case while the host keeps
  // its case. Surrounding spaces are trimmed, and user info and bracketed IPv6 hosts are kept. Any
  // path, query or fragment is replaced by the signal path. Other schemes, missing scheme or host,
  // a bad or out-of-range port, or a space in the host are refused.
  struct Case {
    std::string in, want, err;
  };
  for (const Case& c : std::vector<Case>{
           {"https://h:8443/x?a=1#f", "wss://h:8443/api/v1/signal?proto=sig1", ""},
           {"  http://127.0.0.1:8080/ ", "ws://127.0.0.1:8080/api/v1/signal?proto=sig1", ""},
           {"HTTPS://Example.com", "wss://Example.com/api/v1/signal?proto=sig1", ""},
           {"ws://u:p@[::1]:9/q", "ws://u:p@[::1]:9/api/v1/signal?proto=sig1", ""},
           {"wss://h?proto=old", "wss://h/api/v1/signal?proto=sig1", ""},
           {"ftp://h/x", "", "signal: 不支持的 scheme ftp"},
           {"127.0.0.1:8080", "", "signal: 无效 server_url"},
           {"http://", "", "signal: 无效 server_url"},
           {"http:///path", "", "signal: 无效 server_url"},
           {"", "", "signal: 无效 server_url"},
           {"http://h:port", "", "signal: 无效 server_url"},
           {"http://h:99999", "", "signal: 无效 server_url"},
           {"http://a b", "", "signal: 无效 server_url"},
       }) {
    auto r = toWSURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err) << c.in;
    }
  }
}

TEST(SignalURL, ProxyFromEnvironment) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  const std::optional<std::string> none;
  for (const Case& c : std::vector<Case>{
           {"http://ctl.example:8080", {{"http_proxy", "p:3128"}}, "http://p:3128"},
           {"http://ctl.example",
            {{"HTTP_PROXY", "http://P:1"}, {"http_proxy", "http://p:2"}},
            "http://P:1"},
           {"https://ctl.example", {{"http_proxy", "p:3128"}}, none},
           {"https://ctl.example", {{"https_proxy", "http://s:3128"}}, "http://s:3128"},
           {"http://127.0.0.1:8080", {{"http_proxy", "p:3128"}}, none},
           {"http://localhost:8080", {{"http_proxy", "p:3128"}}, none},
           {"http://[::1]:8080", {{"http_proxy", "p:3128"}}, none},
           {"http://ctl.example", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, none},
           {"http://a.ctl.example", {{"http_proxy", "p:1"}, {"no_proxy", "ctl.example"}}, none},
           {"http://ctl.example",
            {{"http_proxy", "p:1"}, {"no_proxy", ".ctl.example"}},
            "http://p:1"},
           {"http://x.ctl.example", {{"http_proxy", "p:1"}, {"NO_PROXY", "*.ctl.example"}}, none},
           {"http://ctl.example:8080",
            {{"http_proxy", "p:1"}, {"no_proxy", "ctl.example:9090"}},
            "http://p:1"},
           {"http://ctl.example:8080",
            {{"http_proxy", "p:1"}, {"no_proxy", "ctl.example:8080"}},
            none},
           {"http://10.1.2.3", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, none},
           {"http://11.1.2.3",
            {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8, 11.1.2.4"}},
            "http://p:1"},
           {"http://notctl.example",
            {{"http_proxy", "p:1"}, {"no_proxy", "ctl.example"}},
            "http://p:1"},
       }) {
    auto u = ParseWSURL(c.url);
    ASSERT_TRUE(u);
    // Reads variables from the case's map and returns null for unset names, so the process
    // environment plays no part.
    auto got = ProxyFromEnvironment(*u, [&](const char* k) -> const char* {
      auto it = c.env.find(k);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.want) << c.url;
  }
}

}  // namespace
}  // namespace vorna::signal
