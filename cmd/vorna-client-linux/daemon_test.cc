#include "daemon/loop/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>

#include "cmd/vorna-client-linux/run_command.h"
#include "daemon/config/config.h"
#include "daemon/core/client.h"
#include "daemon/dataplane/dataplane_linux.h"
#include "daemon/dataplane/linux_host.h"
#include "daemon/testing/test_util.h"
#include "daemon/updater/auto_updater.h"
#include "pkg/appdata/appdata.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/crypto/crypto_engine.h"
#include "pkg/wg/fake_control.h"
#include "testbed/control/control_server.h"

namespace vorna::daemon {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// A scripted client: plain flags under a mutex, counters for the calls the loop must (not) make.
class FakeClient : public LoopClient {
 public:
  std::mutex mu;
  bool connected = false;
  bool auto_connect = true;
  bool user_stopped = false;
  bool session_dead = false;
  bool iface_up = true;
  bool token_invalid = false;
  bool rejected = false;
  std::string hint;
  // A hint that shows up by itself once `clock` reaches `hint_at`.
  std::string pending_hint;
  Clock* clock = nullptr;
  SysTime hint_at{};
  int slot = 25;
  bool kick = false;
  int connects = 0, disconnects = 0, shutdowns = 0, mark_stopped = 0, ensure_signal = 0;
  int cap_slots = 0;
  // Runs at every read of the dial hint (the grant wait polls it), without the lock.
  std::function<void()> on_hint_read;
  // Result of each Connect (true = ok); the last entry repeats.
  std::vector<bool> connect_results{false};
  // What Connect does to the join afterwards (e.g. become connected).
  std::function<void(FakeClient&)> after_connect;
  // Blocks WaitIP when set; returns its answer.
  std::function<bool()> wait_ip;
  std::function<void()> shutdown_hook;
  std::function<void()> kick_listener;

  bool IsConnected() override { return get(connected); }
  std::string AssignedIP() override { return "10.9.0.2"; }
  bool TokenReady() override { return true; }
  bool AutoConnectEnabled() override {
    std::lock_guard l(mu);
    return auto_connect && !user_stopped && !session_dead && !rejected;
  }
  Status ValidateConfig() override { return Ok(); }
  Status Connect() override {
    bool ok;
    {
      std::lock_guard l(mu);
      ok = connect_results[std::min<size_t>(connects, connect_results.size() - 1)];
      ++connects;
    }
    if (!ok) return Failf("拨号失败");
    if (after_connect) after_connect(*this);
    return Ok();
  }
  bool WaitIP(std::chrono::milliseconds) override { return wait_ip ? wait_ip() : get(connected); }
  std::string LastDialHint() override {
    if (on_hint_read) on_hint_read();
    std::lock_guard l(mu);
    if (!pending_hint.empty() && clock != nullptr && clock->Now() >= hint_at) {
      hint = std::exchange(pending_hint, "");
    }
    return hint;
  }
  bool TokenInvalid() override { return get(token_invalid); }
  void RejectInvalidToken() override {
    std::lock_guard l(mu);
    rejected = true;
    hint = "token无效或者过期。";
  }
  bool SigConnected() override { return true; }
  bool IsSessionDead() override { return get(session_dead); }
  bool UserStoppedFlag() override { return get(user_stopped); }
  void MarkUserStopped() override {
    std::lock_guard l(mu);
    user_stopped = true;
    ++mark_stopped;
  }
  void ClearUserStopped() override {
    std::lock_guard l(mu);
    user_stopped = false;
    rejected = false;
  }
  void EnableForceAutoAfterUpdate() override {}
  Status Disconnect() override {
    std::lock_guard l(mu);
    connected = false;
    ++disconnects;
    return Ok();
  }
  Status Shutdown() override {
    if (shutdown_hook) shutdown_hook();
    std::lock_guard l(mu);
    ++shutdowns;
    return Ok();
  }
  void EnsureSignal() override {
    std::lock_guard l(mu);
    ++ensure_signal;
  }
  void KickStaleSignal() override {}
  void MaybeSendUp() override {}
  void RunCapSlot() override {
    std::lock_guard l(mu);
    ++cap_slots;
  }
  int SlotSeconds() override { return get(slot); }
  bool TakeSlotKick() override {
    std::lock_guard l(mu);
    return std::exchange(kick, false);
  }
  void SetSlotKickListener(std::function<void()> listener) override {
    std::lock_guard l(mu);
    kick_listener = std::move(listener);
  }
  bool InterfaceUp() override { return get(iface_up); }

  void PostKick(int new_slot) {
    std::function<void()> l;
    {
      std::lock_guard g(mu);
      kick = true;
      slot = new_slot;
      l = kick_listener;
    }
    if (l) l();
  }
  // What the real client does when the data plane reports vorna0 gone: a wake-up, no kick.
  void PostWake() {
    std::function<void()> l;
    {
      std::lock_guard g(mu);
      l = kick_listener;
    }
    if (l) l();
  }
  template <class T>
  T get(T& field) {
    std::lock_guard l(mu);
    return field;
  }
};

// One wait of the loop as the test saw it.
struct Wait {
  Duration d;
  bool woken;
};

// Runs the loop with a fake clock until `max_waits` waits have happened. `on_wait` runs at each
// wait (index from 0) before the wait takes a pending wake-up.
struct Harness {
  FakeClient client;
  FakeClock clock{SysTime{} + 1000h};
  std::vector<Wait> waits;
  std::function<void(size_t, Daemon&)> on_wait;
  std::unique_ptr<Daemon> daemon;

  void Run(size_t max_waits) {
    std::stop_source stop;
    DaemonOptions o;
    o.clock = &clock;
    o.wait = [&](Wake& w, Duration d, std::stop_token) {
      size_t i = waits.size();
      if (on_wait) on_wait(i, *daemon);
      bool woken = w.TryTake();
      if (!woken) clock.Advance(d);
      waits.push_back({d, woken});
      if (waits.size() >= max_waits) stop.request_stop();
      return woken;
    };
    daemon = std::make_unique<Daemon>(client, std::move(o));
    daemon->Supervise(stop.get_token());
  }
  std::vector<Duration> Durations() const {
    std::vector<Duration> out;
    for (const auto& w : waits) out.push_back(w.d);
    return out;
  }
};

TEST(DaemonLoop, BackoffDoublesToEightyAndRestartsAfterAJoin) {
  Harness h;
  h.Run(6);
  EXPECT_EQ(h.Durations(), (std::vector<Duration>{5s, 10s, 20s, 40s, 80s, 80s}));

  // Three failures, a join that loses its interface at the first slot, then a failure again.
  Harness j;
  j.client.connect_results = {false, false, false, true, false};
  j.client.after_connect = [](FakeClient& c) {
    std::lock_guard l(c.mu);
    c.connected = true;
    c.iface_up = false;
  };
  log::Capture cap;
  j.Run(6);
  EXPECT_EQ(j.Durations(), (std::vector<Duration>{5s, 10s, 20s, 25s, 2s, 5s}));
  EXPECT_EQ(j.client.disconnects, 1);
  EXPECT_TRUE(cap.Contains("[INFO] 5s 后自动重连…"));
  EXPECT_TRUE(cap.Contains("[WARN] 接口 vorna0 丢失，准备重连"));
  EXPECT_TRUE(cap.Contains("[INFO] 会话需重建数据面（信令保持）…"));
  EXPECT_TRUE(cap.Contains("[ERROR] 连接失败: 拨号失败"));
  EXPECT_EQ(j.daemon->LastError(), "拨号失败");
}

TEST(DaemonLoop, WebConnectDuringBackoffEndsTheWaitAndNextBackoffIsTen) {
  Harness h;
  h.on_wait = [&](size_t i, Daemon& d) {
    if (i != 1) return;  // during the second back-off (10 s)
    ASSERT_EQ(*d.RequestConnect(), "connecting");
    // The web task fails too; its wake-up is what ends the wait.
    for (int k = 0; k < 500 && d.IsConnecting(); ++k) std::this_thread::sleep_for(2ms);
  };
  h.Run(3);
  ASSERT_EQ(h.waits.size(), 3u);
  EXPECT_EQ(h.waits[1].d, 10s);
  EXPECT_TRUE(h.waits[1].woken);
  EXPECT_EQ(h.waits[2].d, 10s);
  EXPECT_FALSE(h.daemon->IsConnecting());
}

TEST(DaemonLoop, LostInterfaceWithAutoConnectOffIsTornDownAndNotRebuilt) {
  Harness h;
  h.client.connected = true;
  h.client.auto_connect = false;
  h.client.iface_up = false;
  log::Capture cap;
  h.Run(3);
  EXPECT_EQ(h.Durations(), (std::vector<Duration>{25s, 2s, 2s}));
  EXPECT_EQ(h.client.disconnects, 1);
  EXPECT_EQ(h.client.connects, 0);
  EXPECT_TRUE(cap.Contains("[INFO] 等待 Web/CLI 触发连接（auto_connect 关闭或用户已断开）…"));
}

TEST(DaemonLoop, DisconnectRequestWhileJoinedLeavesAtOnceWithoutSecondDisconnect) {
  Harness h;
  h.client.connected = true;
  h.on_wait = [&](size_t i, Daemon& d) {
    if (i == 0) {
      EXPECT_TRUE(d.RequestDisconnect());
    }
  };
  h.Run(2);
  EXPECT_TRUE(h.waits[0].woken);
  EXPECT_EQ(h.waits[1].d, 2s);  // not joined, waiting for the user
  EXPECT_EQ(h.client.disconnects, 1);
  EXPECT_EQ(h.client.connects, 0);
  EXPECT_TRUE(h.daemon->ShouldStopSync());
}

TEST(DaemonLoop, InterfaceLossNoticeWhileJoinedRebuildsWithoutWaitingForTheTick) {
  Harness h;
  h.client.connected = true;
  h.on_wait = [&](size_t i, Daemon&) {
    if (i != 0) return;
    {
      std::lock_guard l(h.client.mu);
      h.client.iface_up = false;
    }
    h.client.PostWake();
  };
  log::Capture cap;
  h.Run(2);
  EXPECT_TRUE(h.waits[0].woken);
  EXPECT_EQ(h.waits[1].d, 2s);  // the rebuild pause, not the rest of the 25 s slot
  EXPECT_EQ(h.client.disconnects, 1);
  EXPECT_TRUE(cap.Contains("[WARN] 接口 vorna0 丢失，准备重连"));
  EXPECT_TRUE(cap.Contains("[INFO] 会话需重建数据面（信令保持）…"));
}

TEST(DaemonLoop, SlotKickRearmsTheTimerWithTheNewPeriod) {
  Harness h;
  h.client.connected = true;
  h.on_wait = [&](size_t i, Daemon&) {
    if (i == 0) h.client.PostKick(10);
  };
  h.Run(3);
  EXPECT_EQ(h.Durations(), (std::vector<Duration>{25s, 10s, 10s}));
  EXPECT_EQ(h.client.disconnects, 0);
}

TEST(DaemonLoop, GrantWaitEndsOnHintOrAfterThirtySeconds) {
  struct Case {
    std::string name;
    std::string hint;  // dial hint that appears one second into the wait ("" = none)
    bool invalid;      // the client judges the hint token-invalid
    std::string msg;   // lastError and log text
    Duration elapsed;  // time spent in the grant wait
    bool backoff;      // a back-off follows (else automatic joining has stopped)
  };
  const std::vector<Case> cases = {
      {"hint", "管控拒绝", false, "管控拒绝", 1s, true},
      {"token", "无效的组网空间 Token", true, "token无效或者过期。", 1s, false},
      {"timeout", "", false, std::string(kGrantTimeoutText), 30s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.client.connect_results = {true};
    h.client.token_invalid = c.invalid;
    h.client.clock = &h.clock;
    h.client.pending_hint = c.hint;
    const SysTime start = h.clock.Now();
    h.client.hint_at = start + 1s;
    SysTime grant_end{};
    h.on_wait = [&](size_t i, Daemon&) {
      if (i == 0) grant_end = h.clock.Now();
    };
    log::Capture cap;
    h.Run(1);
    EXPECT_EQ(h.daemon->LastError(), c.msg);
    EXPECT_TRUE(cap.Contains("[ERROR] 自动连接等待入网失败: " + c.msg));
    EXPECT_EQ(h.client.rejected, c.invalid);
    EXPECT_GE(grant_end - start, c.elapsed);
    EXPECT_LT(grant_end - start, c.elapsed + 200ms);
    EXPECT_EQ(h.waits[0].d, c.backoff ? Duration(5s) : Duration(2s));
  }
}

// An administrator or NTP setting the wall clock back an hour, in the middle of a slot and in the
// middle of a grant wait: the slot still ticks after its 25 s and the grant wait still ends after
// 30 s of elapsed time.
TEST(DaemonLoop, WallClockSteppedBackMovesNoDeadline) {
  {
    SCOPED_TRACE("slot timer");
    Harness h;
    h.client.connected = true;
    h.on_wait = [&](size_t i, Daemon&) {
      if (i == 0) h.clock.Set(h.clock.Now() - 1h);
    };
    h.Run(3);
    EXPECT_EQ(h.Durations(), (std::vector<Duration>{25s, 25s, 25s}));
    EXPECT_EQ(h.client.cap_slots, 2);
  }
  {
    SCOPED_TRACE("grant wait");
    Harness h;
    h.client.connect_results = {true};
    int reads = 0;
    h.client.on_hint_read = [&] {
      if (++reads == 100) h.clock.Set(h.clock.Now() - 1h);  // about 10 s into the wait
    };
    const MonoTime start = h.clock.Mono();
    MonoTime grant_end{};
    h.on_wait = [&](size_t i, Daemon&) {
      if (i == 0) grant_end = h.clock.Mono();
    };
    h.Run(1);
    EXPECT_GE(grant_end - start, 30s);
    EXPECT_LT(grant_end - start, 30s + 200ms);
    EXPECT_EQ(h.daemon->LastError(), std::string(kGrantTimeoutText));
  }
}

TEST(DaemonWeb, ConnectAnswersAndMapsAnInvalidTokenHint) {
  FakeClient c;
  c.connect_results = {true};
  c.wait_ip = [&] {
    std::lock_guard l(c.mu);
    c.hint = "缺少组网空间 Token";
    return false;
  };
  {
    Daemon d(c);
    log::Capture cap;
    EXPECT_EQ(*d.RequestConnect(), "connecting");
    for (int k = 0; k < 1000 && d.IsConnecting(); ++k) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(d.IsConnecting());
    EXPECT_EQ(d.LastError(), "token无效或者过期。");
    EXPECT_TRUE(c.rejected);
    EXPECT_TRUE(cap.Contains("[ERROR] Web 连接等待入网失败: token无效或者过期。"));
  }
  c.connected = true;
  Daemon d(c);
  EXPECT_EQ(*d.RequestConnect(), "10.9.0.2");
}

TEST(DaemonWeb, DisconnectDuringConnectWinsOverTheLateTask) {
  FakeClient c;
  c.connect_results = {true};
  std::promise<void> first_release, second_release;
  std::shared_future<void> r1 = first_release.get_future().share();
  std::shared_future<void> r2 = second_release.get_future().share();
  std::atomic<int> calls{0};
  c.wait_ip = [&] {
    (calls++ == 0 ? r1 : r2).wait();
    return false;
  };
  Daemon d(c);
  ASSERT_EQ(*d.RequestConnect(), "connecting");
  // The first task must be the one holding the first gate.
  for (int k = 0; k < 1000 && calls.load() < 1; ++k) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(d.RequestDisconnect());
  EXPECT_FALSE(d.IsConnecting());
  EXPECT_TRUE(c.user_stopped);
  ASSERT_EQ(*d.RequestConnect(), "connecting");
  for (int k = 0; k < 1000 && calls.load() < 2; ++k) std::this_thread::sleep_for(2ms);
  first_release.set_value();  // the first task ends: it must not clear the second's flag
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(d.IsConnecting());
  second_release.set_value();
  for (int k = 0; k < 1000 && d.IsConnecting(); ++k) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(d.IsConnecting());
  EXPECT_EQ(d.LastError(), std::string(kGrantTimeoutText));
}

TEST(DaemonStop, StuckShutdownExitsAfterTheGraceAndTheWatchdogStillFires) {
  FakeClient c;
  std::promise<void> release;
  std::shared_future<void> r = release.get_future().share();
  c.shutdown_hook = [r] { r.wait(); };
  std::mutex m;
  std::vector<int> exits;
  log::Capture cap;
  {
    StopSequence seq(c, ShutdownOptions{.graceful = 50ms, .hard = 300ms, .exit = [&](int rc) {
                                          std::lock_guard l(m);
                                          exits.push_back(rc);
                                        }});
    seq.Run();
    seq.Run();  // a second signal does nothing
    {
      std::lock_guard l(m);
      EXPECT_EQ(exits, std::vector<int>{0});
    }
    EXPECT_TRUE(cap.Contains("[ERROR] 停服超过 5s 仍未结束，强制退出以免 systemctl 卡死"));
    for (int k = 0; k < 500 && !cap.Contains("停服兜底强制"); ++k) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(cap.Contains("[ERROR] 停服兜底强制 _exit"));
    release.set_value();
  }
  EXPECT_EQ(exits, (std::vector<int>{0, 0}));
  EXPECT_EQ(c.mark_stopped, 1);
  EXPECT_TRUE(cap.Contains("[INFO] 收到退出信号，关信令 + 拆除"));
}

TEST(DaemonStop, QuickShutdownExitsOnceWithoutTheTimeoutLine) {
  FakeClient c;
  int exits = 0;
  log::Capture cap;
  {
    StopSequence seq(c, ShutdownOptions{.graceful = 5s, .hard = 6s, .exit = [&](int) { ++exits; }});
    seq.Run();
  }
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(c.shutdowns, 1);
  EXPECT_FALSE(cap.Contains("停服超过"));
}

// The signal task sleeps until a stop signal comes (no periodic wake-up of an idle daemon), and
// the signal, sent to it alone, still starts the stop sequence once.
TEST(DaemonStop, SignalTaskSleepsUntilTheSignalAndActsOnIt) {
  FakeClient c;
  std::atomic<int> exits{0};
  std::promise<pid_t> started;
  std::promise<void> finish;
  const std::set<pid_t> before = testing::ThreadIds();
  // The mask only on a thread of its own (inherited by the task), so the rest of the test
  // program keeps its signals.
  std::thread owner([&] {
    BlockStopSignals();
    SignalTask task(c, ShutdownOptions{.graceful = 5s, .hard = 6s, .exit = [&](int rc) {
                                         if (rc == 0) ++exits;
                                       }});
    pid_t mine = gettid();
    pid_t task_tid = 0;
    for (pid_t t : testing::ThreadIds()) {
      if (!before.contains(t) && t != mine) task_tid = t;
    }
    started.set_value(task_tid);
    finish.get_future().wait();
  });
  const pid_t tid = started.get_future().get();
  ASSERT_GT(tid, 0);
  std::this_thread::sleep_for(200ms);  // past its start-up
  const long at_rest = testing::ThreadSwitches(tid);
  std::this_thread::sleep_for(1200ms);
  EXPECT_LE(testing::ThreadSwitches(tid) - at_rest, 1) << "the idle signal task woke up";

  ASSERT_EQ(syscall(SYS_tgkill, getpid(), tid, SIGTERM), 0);
  for (int k = 0; k < 2500 && exits.load() == 0; ++k) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(c.mark_stopped, 1);
  finish.set_value();
  owner.join();
}

// The whole run command in a child process: SIGTERM ends it with status 0, within the graceful
// limit when Shutdown returns and by that limit when Shutdown hangs.
TEST(DaemonStop, SigtermEndsTheRunCommandWithStatusZero) {
  testing::TempDir dir;
  testing::ScopedEnv cfg_dir("VORNA_CONFIG_DIR", dir.path());
  testing::ScopedEnv cfg("VORNA_CONFIG", dir / "client.yaml");
  for (bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "Shutdown hangs" : "Shutdown returns");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      BlockStopSignals();
      auto s = cmdRunDaemon([hang](const std::string&) -> Result<RunClient> {
        auto c = std::make_unique<FakeClient>();
        c->connected = true;
        if (hang) c->shutdown_hook = [] { pause(); };
        return RunClient{.loop = std::move(c)};
      });
      _exit(s ? 3 : 4);  // the command must never return on its own
    }
    std::this_thread::sleep_for(300ms);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 1000 && got == 0; ++i) {
      got = waitpid(pid, &status, WNOHANG);
      if (got == 0) std::this_thread::sleep_for(10ms);
    }
    if (got == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the run command did not end after SIGTERM";
    }
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (hang) {
      EXPECT_GE(took, 4900ms);  // it waited for the graceful limit, not the watchdog
    }
  }
}

// The page and the signalling handlers may call the client's callbacks as soon as the web server
// listens: the run command has set them all by then. Run in a child process, which the hook ends.
TEST(DaemonStart, ClientCallbacksAreSetBeforeTheWebServerStarts) {
  testing::TempDir dir;
  testing::ScopedEnv cfg_dir("VORNA_CONFIG_DIR", dir.path());
  testing::ScopedEnv cfg("VORNA_CONFIG", dir / "client.yaml");
  ASSERT_TRUE(fs::WriteFile(dir / "client.yaml", "auto_install_service: false\n", 0600));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    BlockStopSignals();
    auto s = cmdRunDaemon(
        [](const std::string& path) {
          return NewRunClient(path, ClientEnv{.make_host = NewLinuxHost,
                                              .probe_backend = false,
                                              .signal_watcher = false});
        },
        RunHooks{.web_starting = [](Client& c) {
          std::fflush(nullptr);
          _exit(c.OnOta && c.OnSettingsSaved ? 0 : 5);
        }});
    _exit(s ? 3 : 4);  // the web server was never about to start
  }
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 3000 && got == 0; ++i) {
    got = waitpid(pid, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(10ms);
  }
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the run command never came to the web server";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "5: a callback was still unset";
}

TEST(DaemonFormat, DurationsPrintLikeTheLogsExpect) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "0s"}, {5, "5s"}, {60, "1m0s"}, {80, "1m20s"}, {3605, "1h0m5s"}};
  for (const auto& [s, want] : cases) EXPECT_EQ(FormatDuration(seconds(s)), want) << s;
}

// A self-update whose restart cannot be arranged: the client the update shut down comes back and
// joins the lab control server again (over real WebSockets; the WireGuard side is in memory).
TEST(DaemonUpdate, FailedRestartLeavesAClientThatJoinsAgain) {
  testing::TempDir dir;
  testing::ScopedEnv no_cfg("VORNA_CONFIG", std::nullopt);
  testing::ScopedEnv no_url("VORNA_SERVER_URL", std::nullopt);
  testing::ScopedEnv no_tok("VORNA_NETWORK_TOKEN", std::nullopt);
  testing::ScopedEnv no_sn("VORNA_SN", std::nullopt);
  testing::ScopedEnv cfg_dir("VORNA_CONFIG_DIR", dir / "conf");
  ASSERT_TRUE(fs::MkdirAll(dir / "bin", 0755));
  ASSERT_TRUE(fs::MkdirAll(dir / "conf", 0700));
  ASSERT_TRUE(fs::MkdirAll(dir / "update", 0755));
  const std::string exe = dir / "bin/vorna-client-linux";
  fs::SetExecutablePathForTest(exe);
  appdata::ResetForTest();
  ASSERT_TRUE(fs::WriteFile(exe, "old build", 0755));
  // The update must be a program for this machine.
  std::string build = fs::ReadFile("/bin/true").value_or("");
  ASSERT_FALSE(build.empty());
  ASSERT_TRUE(fs::WriteFile(dir / "update/build.bin", build, 0644));
  testbed::ControlServerOptions so;
  so.control_listen = "";
  so.update_dir = dir / "update";
  wg::Key centre;
  centre.bytes.fill(0xC0);
  so.center_pub = centre.ToBase64();
  so.center_endpoint = "127.0.0.1:51820";
  auto srv = testbed::ControlServer::Start(so);
  ASSERT_TRUE(srv) << srv.error().text();
  const std::string cfg_path = dir / "conf/client.yaml";
  ASSERT_TRUE(fs::WriteFile(cfg_path,
                            fmt::format("api_mode: custom\nserver_url: {}\nnetwork_token: "
                                        "VORNA_NET_update0123456789abcd\nsn: SN-UPD\n",
                                        (*srv)->BaseURL()),
                            0600));

  FakeExecRunner exec;
  wg::FakeControl ctl;
  HostNet hostnet{exec, ForwardHooks{}};
  Dataplane dp{DataplaneEnv{.backend = wg::Backend::kKernel,
                            .exec = exec,
                            .control = ctl,
                            .hostnet = hostnet,
                            .clock = RealClock()}};
  auto made = Client::NewClient(
      cfg_path,
      ClientEnv{.sys_class_net = dir / "net",
                .host = &dp,
                .exec = &exec,
                .signal_watcher = false,
                .readiness = [] { return Ok(); },
                .underlay_dial = false,
                .bind_listen =
                    [](std::string_view, std::string_view, std::string_view, sdwan::Duration) {
                      return sdwan::ListenMapping{.error = Errorf("stun: 无服务器")};
                    },
                .first_public_ipv4 = [] { return std::string(); }});
  ASSERT_TRUE(made) << made.error().text();
  Client& client = **made;
  const std::string joined = fmt::format("join pub={}", client.PublicKey());
  auto joins = [&] {
    auto lines = (*srv)->Received();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(joined) != std::string::npos; });
  };
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.WaitIP(20s));

  AutoUpdaterOptions uo;
  uo.CurrentVersion = std::string(kVersion);
  uo.ServerURL = (*srv)->BaseURL();
  uo.config_dir = dir / "conf";
  uo.executable_path = [exe] { return std::optional<std::string>(exe); };
  uo.service.StartDetached = [](const std::string&, const std::vector<std::string>&) -> Status {
    return Failf("fork 失败");
  };
  uo.exit = [] { ADD_FAILURE() << "the process must not end after a failed restart"; };
  std::atomic<int> wakes{0};
  SetRestartHooks(uo, client, [&wakes] { ++wakes; });
  AutoUpdater updater(std::move(uo));

  signal::OtaMsg m;
  m.latest_version = "99.0.0";
  m.download_url = (*srv)->BaseURL() + "/api/v1/update/download/build.bin";
  m.sha256 = crypto::Sha256Hex(build);
  EXPECT_FALSE(updater.ApplyFromOta(m));
  EXPECT_EQ(fs::ReadFile(exe).value_or(""), build);  // the swap itself happened
  EXPECT_FALSE(client.IsConnected());

  // What the run loop does after the wake-up: the update asked for a reconnect, so it joins.
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(client.AutoConnectEnabled());
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(client.WaitIP(20s)) << client.LastDialHint();
  EXPECT_TRUE((*srv)->WaitFor([&] { return joins() >= 2; }, 20s));

  // A stop signal after the failed restart still ends it for good.
  ASSERT_TRUE(client.Shutdown());
  EXPECT_FALSE(client.Reopen(client.ShutdownCount() - 1));
  fs::ResetExecutablePathForTest();
  appdata::ResetForTest();
}

}  // namespace
}  // namespace vorna::daemon
