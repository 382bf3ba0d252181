/*
 * Runs the Linux client as a long-lived daemon: a supervisor loop that joins the network, does
 * periodic slot work while joined, and rebuilds or backs off when the join is lost. Web-facing
 * connect and disconnect requests, their worker threads and the Supervise loop share state under
 * mu_ (last error, connecting flag, connect generation, UI peers) and wake one another through
 * wake_. Supervise cycles through notJoined, joined and afterJoined. SignalTask reads
 * SIGINT/SIGTERM on its own thread and hands the first one to StopSequence, which marks the client
 * stopped, runs Shutdown under a grace limit and exits, with a watchdog thread as a second limit.
 * cmdRunDaemon wires the client, route watch, updater, web UI, signals and loop together in a
 * fixed order.
 */
#include "cmd/vorna-client-linux/daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>

#include "cmd/vorna-client-linux/auto_updater.h"
#include "cmd/vorna-client-linux/cli.h"
#include "cmd/vorna-client-linux/client.h"
#include "cmd/vorna-client-linux/config.h"
#include "cmd/vorna-client-linux/metrics_http.h"
#include "cmd/vorna-client-linux/reconnect_flag.h"
#include "cmd/vorna-client-linux/routewatch_linux.h"
#include "cmd/vorna-client-linux/updater_linux.h"
#include "cmd/vorna-client-linux/uplink_linux.h"
#include "cmd/vorna-client-linux/webui.h"
#include "pkg/base/exec.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/thread_name.h"
#include "pkg/iproute/iproute.h"
#include "pkg/netbind/underlay.h"
#include "pkg/official/official.h"
#include "pkg/sdwan/stun.h"
#include "pkg/signal/handshake.h"

namespace vorna::daemon {

using namespace std::chrono_literals;

// Splits a second count into hours, minutes and seconds and drops leading zero units: 80 gives
// "1m20s", 3605 gives "1h0m5s", 0 gives "0s"; a negative count is printed as its absolute value
// with a leading "-".
std::string FormatDuration(std::chrono::seconds d) {
  int64_t s = d.count();
  std::string sign;
  if (s < 0) {
    sign = "-";
    s = -s;
  }
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

// ---- Daemon ----

Daemon::Daemon(LoopClient& client, DaemonOptions opts) : client_(client), opts_(std::move(opts)) {
  // A slot kick only matters to the joined branch's wait; elsewhere it would cut a back-off short.
  // A kick left pending meanwhile is dropped when the joined branch arms its timer.
  client_.SetSlotKickListener([this] {
    if (in_joined_.load()) wake_.Notify();
  });
}

// Unhooks the kick listener first so the client cannot call into a dying daemon. The connect tasks
// are then moved out under tasks_mu_; clearing the list destroys each jthread, which joins, so no
// connect thread outlives the daemon's members.
Daemon::~Daemon() {
  client_.SetSlotKickListener(nullptr);
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

std::string Daemon::LastError() {
  std::lock_guard lock(mu_);
  return last_error_;
}

bool Daemon::IsConnecting() {
  std::lock_guard lock(mu_);
  return connecting_;
}

std::vector<UIPeerRow> Daemon::UIPeers() {
  std::lock_guard lock(mu_);
  return ui_peers_;
}

void Daemon::setLastError(std::string text) {
  std::lock_guard lock(mu_);
  last_error_ = std::move(text);
}

void Daemon::setUIPeers(std::vector<UIPeerRow> rows) {
  std::lock_guard lock(mu_);
  ui_peers_ = std::move(rows);
}

void Daemon::refreshUIPeers() {
  if (opts_.cached_ui_peers) setUIPeers(opts_.cached_ui_peers());
}

// Returns true when woken through wake_ and false on timeout or stop; opts_.wait, when set,
// replaces the real wait (the tests drive it with a fake clock).
bool Daemon::waitWake(Duration d, std::stop_token stop) {
  if (opts_.wait) return opts_.wait(wake_, d, stop);
  return wake_.WaitFor(d, stop);
}

// Clears the user stop and stop_sync_ first so the loop may join again. It answers at once: with
// the address if already joined, otherwise "connecting", and the outcome shows later through
// LastError and IsConnecting.
Result<std::string> Daemon::RequestConnect() {
  client_.ClearUserStopped();
  stop_sync_ = false;
  setLastError("");
  // The client is asked outside mu_: the daemon's lock is a leaf.
  if (IsConnecting()) return std::string("connecting");
  if (client_.IsConnected()) return client_.AssignedIP();
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    // Checked again under mu_ so two racing requests start only one task.
    if (connecting_) return std::string("connecting");
    connecting_ = true;
    // The generation ties this task to this request; a later disconnect or connect bumps it, and
    // then this task's end no longer clears connecting_.
    gen = ++connect_gen_;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mu_);
  // Drops tasks whose thread has already set done; their join only waits for the last return.
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
  tasks_.push_back(Task{done, std::jthread([this, gen, done] {
                          SetThreadName("vorna-connect");
                          connectTask(gen);
                          done->store(true);
                        })});
  return std::string("connecting");
}

// Validates, connects and waits up to kGrantWait for an address; the first failing step's text
// becomes the last error. If the wait times out but the client reports connected anyway, the error
// is left as is. An empty hint becomes kGrantTimeoutText, and a token-invalid hint rejects the
// token and shows kTokenInvalidHint instead.
void Daemon::connectTask(uint64_t gen) {
  if (auto s = client_.ValidateConfig(); !s) {
    setLastError(s.error().text());
    logErr("Web 连接校验失败: {}", s.error());
  } else if (auto c = client_.Connect(); !c) {
    setLastError(c.error().text());
    logErr("Web 连接失败: {}", c.error());
  } else if (client_.WaitIP(kGrantWait)) {
    setLastError("");
    logInfo("Web 触发连接成功: {}", client_.AssignedIP());
  } else if (!client_.IsConnected()) {
    std::string msg = client_.LastDialHint();
    if (str::TrimSpace(msg).empty()) msg = std::string(kGrantTimeoutText);
    if (signal::TokenInvalidText(msg)) {
      client_.RejectInvalidToken();
      msg = std::string(kTokenInvalidHint);
    }
    setLastError(msg);
    logErr("Web 连接等待入网失败: {}", msg);
  }
  {
    std::lock_guard lock(mu_);
    // Example: task 1 runs with gen 1, a disconnect makes it 2 and a new request makes it 3; when
    // task 1 ends it sees 3 and leaves connecting_ to task 3.
    if (connect_gen_ == gen) connecting_ = false;
  }
  // Lets the supervisor see the new state without sitting out its current wait.
  wakeUp();
}

// The stop flags are set before Disconnect so joined() leaves at its next check. Bumping the
// generation orphans any running connect task, so it cannot clear a later connecting_ flag.
Status Daemon::RequestDisconnect() {
  client_.MarkUserStopped();
  stop_sync_ = true;
  {
    std::lock_guard lock(mu_);
    connecting_ = false;
    ++connect_gen_;
  }
  setLastError("");
  Status s = client_.Disconnect();
  setUIPeers({});
  wakeUp();
  return s;
}

// Waits backoff_, then doubles it while it is under kBackoffGrowLimit. A wake-up first resets it
// to kFirstBackoff, so the next wait is twice the first. The tests expect 5, 10, 20, 40, 80, 80
// seconds, and a wake during the 10 s wait makes the next one 10 s.
void Daemon::backoffWait(std::stop_token stop) {
  logInfo("{} 后自动重连…", FormatDuration(backoff_));
  if (waitWake(backoff_, stop)) backoff_ = kFirstBackoff;
  if (backoff_ < kBackoffGrowLimit) backoff_ *= 2;
}

// Returns true only when a join completed. Every other path waits once and returns false so
// Supervise starts over. Checked in order: a web connect in flight, auto-connect off, config not
// valid, Connect failing, then the poll for the grant.
bool Daemon::notJoined(std::stop_token stop) {
  if (IsConnecting()) {
    waitWake(kConnectingWait, stop);
    return false;
  }
  // Signalling is kept up even while not joining.
  if (client_.TokenReady()) client_.EnsureSignal();
  if (!client_.AutoConnectEnabled()) {
    logInfo("等待 Web/CLI 触发连接（auto_connect 关闭或用户已断开）…");
    bool woken = waitWake(kManualWait, stop);
    // Only a timed-out wait re-ensures signalling; a wake-up means a request that the next pass
    // handles.
    if (!woken && !stop.stop_requested() && client_.TokenReady() && !client_.SigConnected()) {
      client_.EnsureSignal();
    }
    return false;
  }
  if (auto s = client_.ValidateConfig(); !s) {
    logWarn("配置未就绪: {}（请在 Web 设置页填写）", s.error());
    waitWake(kConfigWait, stop);
    return false;
  }
  if (auto s = client_.Connect(); !s) {
    logErr("连接失败: {}", s.error());
    setLastError(s.error().text());
    // Asked again after the failure, since a user stop or a rejected token can switch automatic
    // joining off meanwhile.
    if (client_.AutoConnectEnabled()) {
      backoffWait(stop);
    } else {
      waitWake(kManualWait, stop);
    }
    return false;
  }

  // The grant wait polls instead of listening on the wake-up: a web request must not cut short a
  // join that is about to complete.
  const MonoTime deadline = clock().Mono() + kGrantWait;
  bool ok = false;
  for (;;) {
    if (client_.IsConnected()) {
      ok = true;
      break;
    }
    // A dial hint ends the wait early. The deadline is monotonic time, so setting the wall clock
    // back does not stretch it.
    if (!client_.LastDialHint().empty() || clock().Mono() >= deadline) break;
    // A false return from SleepFor means a stop request, so this leaves without recording an
    // error.
    if (!clock().SleepFor(kGrantPoll, stop)) return false;
  }
  if (!ok) {
    std::string msg;
    if (client_.TokenInvalid()) {
      // Rejecting the token comes before the back-off check at the end, so a rejected token skips
      // the back-off whenever that switches automatic joining off.
      client_.RejectInvalidToken();
      msg = client_.LastDialHint();
      if (msg.empty()) msg = std::string(kTokenInvalidHint);
    } else {
      msg = client_.LastDialHint();
      if (msg.empty()) msg = std::string(kGrantTimeoutText);
    }
    setLastError(msg);
    logErr("自动连接等待入网失败: {}", msg);
    if (client_.AutoConnectEnabled()) backoffWait(stop);
    return false;
  }
  setLastError("");
  // A completed join makes the next failure start again from the first back-off.
  backoff_ = kFirstBackoff;
  return true;
}

// Loops until a stop, a user stop, a dead session or a lost interface. Each expired deadline runs
// signalling upkeep, MaybeSendUp, RunCapSlot and a peer refresh. A wake-up either re-arms the
// timer for a slot kick, re-checks the interface and refreshes peers, or leaves when the daemon is
// stopping or disconnected.
void Daemon::joined(std::stop_token stop) {
  stop_sync_ = false;
  refreshUIPeers();
  auto slot = [this] { return std::chrono::seconds(client_.SlotSeconds()); };
  // Set before the kick is taken: a kick from here on wakes the wait, and one from before is
  // consumed here.
  in_joined_ = true;
  client_.TakeSlotKick();  // the timer below already uses the current period
  MonoTime deadline = clock().Mono() + slot();
  for (;;) {
    if (stop.stop_requested()) break;
    if (stop_sync_ || client_.UserStoppedFlag()) break;
    // Clamped at zero so an overdue deadline turns into an immediate wait.
    Duration left = deadline - clock().Mono();
    if (left < Duration::zero()) left = Duration::zero();
    bool woken = waitWake(left, stop);
    if (stop.stop_requested()) break;
    if (woken) {
      // A kick re-arms from now with the new period: a 25 s slot changed to 10 s makes the next
      // wait 10 s.
      if (client_.TakeSlotKick()) {
        deadline = clock().Mono() + slot();
        continue;
      }
      if (!stop_sync_ && !client_.UserStoppedFlag() && client_.IsConnected()) {
        // The client wakes the loop when the data plane reports vorna0 gone: rebuild now
        // rather than at the next tick.
        if (!client_.InterfaceUp()) {
          logWarn("接口 {} 丢失，准备重连", kInterfaceName);
          break;
        }
        refreshUIPeers();
        continue;
      }
      // Woken while stopping or no longer connected: leave for afterJoined.
      break;
    }
    if (clock().Mono() < deadline) continue;  // a spurious early return of the wait
    client_.KickStaleSignal();
    if (client_.TokenReady() && !client_.SigConnected()) {
      logWarn("信令 WS 已断开，重新 EnsureSignal");
      client_.EnsureSignal();
    }
    client_.MaybeSendUp();
    client_.RunCapSlot();
    refreshUIPeers();
    if (client_.IsSessionDead()) break;
    if (client_.InterfaceUp()) {
      // The next deadline counts from now, not from the old deadline, so a slow tick pushes later
      // ticks back.
      deadline = clock().Mono() + slot();
      continue;
    }
    logWarn("接口 {} 丢失，准备重连", kInterfaceName);
    break;
  }
  // Cleared so slot kicks stop waking the loop outside this method.
  in_joined_ = false;
}

// After a user stop nothing is done. With auto-connect off the data plane is dropped if still up.
// Otherwise it is torn down and the loop pauses kRebuildPause (2 s in the tests) before Supervise
// joins again.
void Daemon::afterJoined(std::stop_token stop) {
  const bool stopped = stop_sync_ || client_.UserStoppedFlag();
  const bool autoc = client_.AutoConnectEnabled();
  if (stopped || !autoc) {
    // A user stop has torn the data plane down already; only a join switched off or killed while
    // joined still holds it.
    if (!stopped && !autoc && client_.IsConnected()) (void)client_.Disconnect();
    return;
  }
  logInfo("会话需重建数据面（信令保持）…");
  (void)client_.Disconnect();
  waitWake(kRebuildPause, stop);
}

// Runs until stop is requested. notJoined is skipped when the client is already connected, so a
// client that started joined goes straight to the slot loop.
void Daemon::Supervise(std::stop_token stop) {
  backoff_ = kFirstBackoff;
  while (!stop.stop_requested()) {
    if (!client_.IsConnected()) {
      if (!notJoined(stop)) continue;
      if (stop.stop_requested()) break;
    }
    joined(stop);
    if (stop.stop_requested()) break;
    afterJoined(stop);
  }
}

// ---- Stop signals ----

void BlockStopSignals() {
  // Blocks the stop signals in the calling thread; threads created afterwards inherit the mask.
  // signalfd only sees blocked signals, so without this SIGTERM keeps its default action.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// Flushes stdio, then uses _exit, which skips atexit handlers and static destructors, so a thread
// stuck in Shutdown cannot hold up the exit.
[[noreturn]] void hardExit(int rc) {
  std::fflush(nullptr);
  ::_exit(rc);
}

}  // namespace

StopSequence::StopSequence(LoopClient& client, ShutdownOptions opts)
    : client_(client), opts_(std::move(opts)) {}

// Stops the watchdog before its hard limit, then joins the shutdown thread, which waits for a
// Shutdown that is still running.
StopSequence::~StopSequence() {
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
  if (shutdown_.joinable()) shutdown_.join();
}

// opts_.exit, when set, replaces the process exit and returns; otherwise the process ends here.
void StopSequence::exit(int rc) {
  if (opts_.exit) {
    opts_.exit(rc);
    return;
  }
  hardExit(rc);
}

// call_once makes only the first call act. The watchdog starts first so it times the whole
// sequence, including a Shutdown that outlasts the grace period when exit returns.
void StopSequence::Run() {
  std::call_once(once_, [this] {
    watchdog_ = std::jthread([this](std::stop_token st) {
      SetThreadName("vorna-watchdog");
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is always false, so the wait ends only on the stop request or after
      // opts_.hard; the next check tells the two apart.
      if (cv.wait_for(lock, st, opts_.hard, [] { return false; })) return;
      if (st.stop_requested()) return;
      logErr("停服兜底强制 _exit");
      exit(0);
    });
    logInfo("收到退出信号，关信令 + 拆除");
    // Marked before Shutdown so the supervise loop treats the teardown as a user stop and does not
    // rejoin.
    client_.MarkUserStopped();
    // The promise lets this thread wait with a timeout. shutdown_ is a plain thread, so a hung
    // Shutdown is not joined here; with the default exit the process simply ends under it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    shutdown_ = std::thread([this, done] {
      SetThreadName("vorna-shutdown");
      (void)client_.Shutdown();
      done->set_value();
    });
    if (finished.wait_for(opts_.graceful) == std::future_status::ready) {
      shutdown_.join();
    } else {
      // A stuck Shutdown is left behind: the process ends under it.
      logErr("停服超过 5s 仍未结束，强制退出以免 systemctl 卡死");
    }
    exit(0);
  });
}

// A signalfd carries the stop signals and an eventfd lets the destructor wake the poll. If either
// cannot be created, the thread falls back to a one-second sigtimedwait loop.
SignalTask::SignalTask(LoopClient& client, ShutdownOptions opts) : seq_(client, std::move(opts)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The task sleeps in poll until a signal or the destructor's wake-up: an idle daemon has no
  // reason to look at the clock.
  sig_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sig_fd_ < 0 || stop_fd_ < 0) logErr("信号监听无法建立: {}", std::strerror(errno));
  thread_ = std::jthread([this, set](std::stop_token st) {
    SetThreadName("vorna-signals");
    // Only the first signal starts the stop sequence; later ones are taken and dropped.
    bool acted = false;
    if (sig_fd_ < 0 || stop_fd_ < 0) {
      // Without the descriptors the signals still must not go unseen: look once a second.
      while (!st.stop_requested()) {
        timespec ts{1, 0};
        // A timeout or interruption gives -1 and loops. Signals after the first are still taken
        // from the queue but ignored.
        if (sigtimedwait(&set, nullptr, &ts) <= 0 || acted) continue;
        acted = true;
        seq_.Run();
      }
      return;
    }
    for (;;) {
      pollfd fds[2] = {{sig_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        logErr("信号监听中止: {}", std::strerror(errno));
        return;
      }
      // The destructor's eventfd write ends the thread before any more signals are read.
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      // Non-blocking reads drain every queued signal; the read fails once the queue is empty and
      // the loop returns to poll.
      while (read(sig_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (acted) continue;
        acted = true;
        // Runs the stop sequence on this thread; with the default exit it does not return.
        seq_.Run();
      }
    }
  });
}

// request_stop ends the fallback loop and the eventfd write ends the poll. The descriptors are
// closed only after the join, so the thread never polls a closed one.
SignalTask::~SignalTask() {
  thread_.request_stop();
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (sig_fd_ >= 0) close(sig_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

// ---- The "run"/"connect" command ----

void SetRestartHooks(AutoUpdaterOptions& uo, Client& client, std::function<void()> wake) {
  // Which Shutdown was the update's: a stop signal that shuts the client down again meanwhile
  // must win over the recovery.
  auto ours = std::make_shared<std::atomic<uint64_t>>(0);
  uo.BeforeRestart = [&client, ours] {
    logInfo("升级前关信令+数据面，重启后自动重连");
    (void)client.Shutdown();
    // Records the shutdown count this Shutdown left, so the failure hook can tell whether a later
    // Shutdown has happened since.
    ours->store(client.ShutdownCount());
  };
  uo.OnRestartFailed = [&client, ours, wake = std::move(wake)] {
    // Reopen gets the recorded count; in the tests, once a later Shutdown has run, Reopen with an
    // older count returns false and nothing is restored.
    if (!client.Reopen(ours->load())) return;
    logWarn("升级后未能重启，本进程继续运行并重新入网");
    // What the restarted program would have done with the marker.
    if (consumePendingReconnect()) client.EnableForceAutoAfterUpdate();
    // Wakes the supervisor so it notices the reopened client without waiting out its current wait.
    if (wake) wake();
  };
}

Result<std::unique_ptr<LoopClient>> NewLoopClient(const std::string& cfg_path) {
  auto c = Client::NewClient(cfg_path);
  if (!c) return Fail(c.error());
  return std::unique_ptr<LoopClient>(std::move(*c));
}

// Order matters: socket binding, the client, the uplink record, a possible hand-off to the service
// (which returns), the reconnect marker, the daemon, the route watch, the updater and web UI, then
// the signal task and the loop. The loop is given a token that is never stopped, so the process
// ends in StopSequence rather than by returning.
Status cmdRunDaemon(const LoopClientFactory& factory, RunHooks hooks) {
  // Sockets that carry the overlay must leave through the physical uplink, never through vorna0.
  netbind::Install(sdwan::SocketControl);

  const std::string cfg_path = DefaultConfigPath();
  auto client = factory(cfg_path);
  if (!client) return Fail(client.error());
  LoopClient& c = **client;
  logInfo("配置: {}  version={}", cfg_path, kVersion);

  // The uplink is recorded before anything binds sockets to it.
  CaptureUplink(UplinkProbe{.exec = iproute::FastExec()});

  ServiceManager svc(DaemonServiceEnv());
  // Only a real Client gets the service install, route watch, updater and web UI; any other
  // LoopClient runs only the loop and the signal task.
  if (auto* real = dynamic_cast<Client*>(&c); real != nullptr) {
    auto handed = svc.MaybeAutoInstallService(real->ConfigCopy().auto_install_service, cfg_path);
    if (!handed) {
      logWarn("自动安装服务失败（继续前台运行）: {}", handed.error());
    } else if (*handed) {
      logInfo("已交由 systemd 服务运行，本进程退出");
      return Ok();
    }
  }
  svc.EnsureUnitFileCurrent();

  // Consuming the marker forces one automatic join after an update restart.
  if (consumePendingReconnect()) {
    c.EnableForceAutoAfterUpdate();
    logInfo("检测到升级后待重连标记，将自动入网");
  }

  DaemonOptions opts;
  auto* real = dynamic_cast<Client*>(&c);
  if (real != nullptr) opts.cached_ui_peers = [real] { return real->UIPeers(); };
  Daemon d(c, std::move(opts));
  if (real != nullptr) {
    real->OnUIPeers = [&d](std::vector<PeerDTO> rows) { d.setUIPeers(std::move(rows)); };
  }
  // The network may move under a long-running daemon: the uplink is recorded again and what was
  // bound to the old one follows, without a restart.
  std::unique_ptr<RouteWatch> routes;
  if (real != nullptr) {
    auto w = RouteWatch::Start(RouteWatchOptions{
        .read = [] { return ReadUplink(UplinkProbe{.exec = iproute::FastExec()}); },
        .recorded = CurrentUplink,
        .changed =
            [real](const Uplink& before, const Uplink& after) {
              SetUplink(after);
              logInfo(
                  "网络变化: 物理上行 {} via {} src {} -> {} via {} src {}，"
                  "重连信令与中继并重做 STUN",
                  before.device.empty() ? "(无)" : before.device, before.gateway, before.source,
                  after.device, after.gateway, after.source);
              real->OnUplinkChanged();
            }});
    if (w) {
      routes = std::move(*w);
    } else {
      // A failed route watch does not end the command; the daemon runs without following uplink
      // changes.
      logWarn("{}（网络变化后需重启才能重新绑定）", w.error());
    }
  }
  std::unique_ptr<AutoUpdater> updater;
  std::unique_ptr<WebUI> web;
  LiveListeners live;
  if (real != nullptr) {
    ClientConfig cfg = real->ConfigCopy();
    AutoUpdaterOptions uo;
    uo.CurrentVersion = std::string(kVersion);
    uo.ServerURL = official::ResolveServerURL(cfg.api_mode, cfg.server_url);
    uo.isConnected = [real] { return real->IsConnected(); };
    SetRestartHooks(uo, *real, [&d] { d.wakeUp(); });
    uo.OnCatalogCurrent = [real] { real->ClearForceUpdate(); };
    uo.config_dir = ConfigDir();
    uo.service = ServiceHooksFor(svc);
    updater = NewAutoUpdater(std::move(uo));
    // The page and the signalling handlers may call these as soon as the server listens.
    AutoUpdater* up = updater.get();
    // These callbacks are set before StartWebUI, because handlers may call them as soon as the
    // server listens.
    real->OnOta = [up](signal::OtaMsg m) { (void)up->ApplyFromOta(m); };
    real->OnSettingsSaved = [up](std::string url) { up->SetServerURL(url); };
    if (hooks.web_starting) hooks.web_starting(*real);
    auto started = StartWebUI(
        WebUIEnv{.daemon = d, .client = *real, .updater = updater.get(), .service = &svc},
        cfg.ui_listen);
    // A web UI that cannot start ends the command with its error.
    if (!started) return Fail(started.error());
    web = std::move(*started);
    updater->StartBackground();
    live = StartLiveListeners(*real, cfg.metrics_listen, updater.get());
  }
  CleanupUpdateResidues();

  SignalTask signals(c);
  std::stop_source forever;
  // forever is never stopped, so this call does not return; SIGINT or SIGTERM ends the process
  // through the signal task.
  d.Supervise(forever.get_token());
  return Ok();
}

}  // namespace vorna::daemon
