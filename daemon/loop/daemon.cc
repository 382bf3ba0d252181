/*
 * Brings the client to a joined state and keeps it there, and handles the web connect/disconnect
 * requests and the stop signals. Supervise cycles through three steps: notJoined validates,
 * connects and polls for a grant, backing off on failure; joined runs a slot timer that drives the
 * client's periodic upkeep until the interface goes, the session dies or the user stops;
 * afterJoined tears the data plane down and pauses before the next join. RequestConnect runs a
 * join on a tracked thread, tagged with a generation so an outdated task cannot clear a newer
 * one's connecting flag. Both web requests nudge the loop through wake_. SignalTask reads
 * SIGINT/SIGTERM from a signalfd and hands the first one to StopSequence, which bounds the
 * client's Shutdown by a graceful timeout and a hard-exit watchdog.
 */
#include "daemon/loop/daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>

#include "daemon/api/host.h"
#include "daemon/config/config.h"
#include "pkg/base/exec.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/thread_name.h"
#include "pkg/signal/handshake.h"

namespace vorna::daemon {

using namespace std::chrono_literals;

// Negative values keep a leading "-". Trace: 80 s gives h=0, m=1, sec=20, so "1m20s"; 3605 s gives
// "1h0m5s"; -5 s gives "-5s".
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

// The listener is cleared first so that a kick arriving during teardown no longer touches wake_.
// The tasks are moved out under tasks_mu_ and joined after the lock is released, so the lock is
// not held while connect threads finish.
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

void Daemon::setLastError(std::string text) {
  std::lock_guard lock(mu_);
  last_error_ = std::move(text);
}

bool Daemon::waitWake(Duration d, std::stop_token stop) {
  // True means the wait was woken before d ran out. Tests substitute opts_.wait so the loop runs
  // without real time passing.
  if (opts_.wait) return opts_.wait(wake_, d, stop);
  return wake_.WaitFor(d, stop);
}

Result<std::string> Daemon::RequestConnect() {
  // Both stop markers are lifted before anything else, so that the loop's not-joined and joined
  // branches stop bailing out once this connect is under way.
  client_.ClearUserStopped();
  stop_sync_ = false;
  setLastError("");
  // The client is asked outside mu_: the daemon's lock is a leaf.
  if (IsConnecting()) return std::string("connecting");
  if (client_.IsConnected()) return client_.AssignedIP();
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    // Checked again under mu_ because two requests can both pass the unlocked check at once. Only
    // one of them sets connecting_ and starts a task.
    if (connecting_) return std::string("connecting");
    connecting_ = true;
    gen = ++connect_gen_;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mu_);
  // Finished tasks are reaped here. Each task sets done as its last step, so the jthread
  // destructor's join returns at once.
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
  tasks_.push_back(Task{done, std::jthread([this, gen, done] {
                          SetThreadName("vorna-connect");
                          connectTask(gen);
                          done->store(true);
                        })});
  return std::string("connecting");
}

// The steps run in order and each failure records its own text in last_error_. If WaitIP times out
// while the client already reports connected, no error is recorded.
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
    // Trace: a connect takes gen 1, a disconnect bumps it to 2, and a new connect takes gen 3.
    // When task 1 finishes, 1 != 3, so the flag stays set for task 3.
    if (connect_gen_ == gen) connecting_ = false;
  }
  // Lets the loop re-evaluate at once instead of after its current wait.
  wakeUp();
}

Status Daemon::RequestDisconnect() {
  client_.MarkUserStopped();
  // stop_sync_ makes joined leave at its next check. Bumping the generation disowns any running
  // connect task.
  stop_sync_ = true;
  {
    std::lock_guard lock(mu_);
    connecting_ = false;
    ++connect_gen_;
  }
  setLastError("");
  // Called outside mu_, because the daemon's lock is never held across client calls.
  Status s = client_.Disconnect();
  wakeUp();
  return s;
}

void Daemon::backoffWait(std::stop_token stop) {
  logInfo("{} 后自动重连…", FormatDuration(backoff_));
  // Doubling runs 5, 10, 20, 40, 80 s and stops at 80, since growth only happens below 60. A
  // wake-up resets the value to 5 before the doubling, so the next wait is 10 s.
  if (waitWake(backoff_, stop)) backoff_ = kFirstBackoff;
  if (backoff_ < kBackoffGrowLimit) backoff_ *= 2;
}

// Every path except a granted join returns false, so that Supervise re-checks the stop and the
// connection state before trying again.
bool Daemon::notJoined(std::stop_token stop) {
  // A web connect task is joining, so the loop stays out of its way and waits briefly.
  if (IsConnecting()) {
    waitWake(kConnectingWait, stop);
    return false;
  }
  // The signalling channel is kept up even while not joined, whenever a token is ready.
  if (client_.TokenReady()) client_.EnsureSignal();
  if (!client_.AutoConnectEnabled()) {
    logInfo("等待 Web/CLI 触发连接（auto_connect 关闭或用户已断开）…");
    bool woken = waitWake(kManualWait, stop);
    // Only a timed-out wait re-checks the signalling channel. A wake-up goes straight back to
    // Supervise.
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
    // A non-empty dial hint means the join has already been refused, so polling stops before the
    // deadline.
    if (!client_.LastDialHint().empty() || clock().Mono() >= deadline) break;
    // False from SleepFor means the stop was requested; Supervise sees it and ends.
    if (!clock().SleepFor(kGrantPoll, stop)) return false;
  }
  if (!ok) {
    std::string msg;
    if (client_.TokenInvalid()) {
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
  // A granted join restarts the back-off sequence for the next failure.
  backoff_ = kFirstBackoff;
  return true;
}

void Daemon::joined(std::stop_token stop) {
  stop_sync_ = false;
  auto slot = [this] { return std::chrono::seconds(client_.SlotSeconds()); };
  // in_joined_ is set before the pending kick is taken. Any kick after this point notifies the
  // wake, and any kick before it is absorbed into the first deadline.
  in_joined_ = true;
  client_.TakeSlotKick();  // the timer below already uses the current period
  // With SlotSeconds 30 the first upkeep runs 30 s after entry, unless a kick re-arms the timer
  // first.
  MonoTime deadline = clock().Mono() + slot();
  for (;;) {
    if (stop.stop_requested()) break;
    if (stop_sync_ || client_.UserStoppedFlag()) break;
    Duration left = deadline - clock().Mono();
    // An overdue deadline becomes a zero-length wait, so the upkeep runs without sleeping.
    if (left < Duration::zero()) left = Duration::zero();
    bool woken = waitWake(left, stop);
    if (stop.stop_requested()) break;
    // A wake-up while still connected and not stopped only checks the interface. Any other wake-up
    // (a disconnect or user stop) leaves the joined branch.
    if (woken) {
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
        continue;
      }
      break;
    }
    if (clock().Mono() < deadline) continue;  // a spurious early return of the wait
    // These steps run once per slot, in this order, before the interface check decides whether to
    // re-arm the timer.
    client_.KickStaleSignal();
    if (client_.TokenReady() && !client_.SigConnected()) {
      logWarn("信令 WS 已断开，重新 EnsureSignal");
      client_.EnsureSignal();
    }
    client_.MaybeSendUp();
    client_.RunCapSlot();
    if (client_.IsSessionDead()) break;
    if (client_.InterfaceUp()) {
      deadline = clock().Mono() + slot();
      continue;
    }
    logWarn("接口 {} 丢失，准备重连", kInterfaceName);
    break;
  }
  in_joined_ = false;
}

// A stop, or auto-connect switched off, ends the cycle here. Otherwise the data plane is rebuilt:
// a disconnect, a pause of kRebuildPause, then notJoined reconnects.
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

void Daemon::Supervise(std::stop_token stop) {
  backoff_ = kFirstBackoff;
  while (!stop.stop_requested()) {
    if (!client_.IsConnected()) {
      // If the client is already connected, for example joined by a web task, the loop goes
      // straight to the joined branch.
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
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// _exit skips stdio flushing, so every output stream is flushed first to keep the last log lines.
[[noreturn]] void hardExit(int rc) {
  std::fflush(nullptr);
  ::_exit(rc);
}

}  // namespace

StopSequence::StopSequence(LoopClient& client, ShutdownOptions opts)
    : client_(client), opts_(std::move(opts)) {}

StopSequence::~StopSequence() {
  // The watchdog is stopped before the join, so it cannot call exit while the destructor waits for
  // a slow Shutdown.
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
  if (shutdown_.joinable()) shutdown_.join();
}

void StopSequence::exit(int rc) {
  if (opts_.exit) {
    opts_.exit(rc);
    return;
  }
  hardExit(rc);
}

void StopSequence::Run() {
  std::call_once(once_, [this] {
    // The watchdog is armed before Shutdown starts and ends the process after opts_.hard (6 s by
    // default), even if the code below blocks. The predicate is never true, so the wait ends only
    // on the timeout or the stop.
    watchdog_ = std::jthread([this](std::stop_token st) {
      SetThreadName("vorna-watchdog");
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (cv.wait_for(lock, st, opts_.hard, [] { return false; })) return;
      if (st.stop_requested()) return;
      logErr("停服兜底强制 _exit");
      exit(0);
    });
    logInfo("收到退出信号，关信令 + 拆除");
    // Marks the client stopped so the supervision loop does not rejoin while the teardown runs.
    client_.MarkUserStopped();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The promise is shared so the thread owns its own reference. A thread left behind after the
    // timeout keeps it alive.
    shutdown_ = std::thread([this, done] {
      SetThreadName("vorna-shutdown");
      (void)client_.Shutdown();
      done->set_value();
    });
    // The graceful limit (5 s) is below the hard limit (6 s), so this path normally exits before
    // the watchdog fires.
    if (finished.wait_for(opts_.graceful) == std::future_status::ready) {
      shutdown_.join();
    } else {
      // A stuck Shutdown is left behind: the process ends under it.
      logErr("停服超过 5s 仍未结束，强制退出以免 systemctl 卡死");
    }
    exit(0);
  });
}

SignalTask::SignalTask(LoopClient& client, ShutdownOptions opts) : seq_(client, std::move(opts)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The task sleeps in poll until a signal or the destructor's wake-up: an idle daemon has no
  // reason to look at the clock.
  sig_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  // The eventfd is the destructor's way to end poll, which otherwise never times out.
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sig_fd_ < 0 || stop_fd_ < 0) logErr("信号监听无法建立: {}", std::strerror(errno));
  // set is captured by value for the fallback loop, which waits on the blocked signals directly.
  thread_ = std::jthread([this, set](std::stop_token st) {
    SetThreadName("vorna-signals");
    // Only the first signal starts the stop sequence; later ones are taken and dropped.
    bool acted = false;
    if (sig_fd_ < 0 || stop_fd_ < 0) {
      // Without the descriptors the signals still must not go unseen: look once a second.
      while (!st.stop_requested()) {
        timespec ts{1, 0};
        // A timeout or an interruption returns -1, and the loop goes round to check the stop
        // token.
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
      // A readable stop descriptor wins over any pending signal, so teardown never starts the stop
      // sequence.
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      // The signalfd is non-blocking, so this drains every queued signal and ends when a read
      // comes up short. With the default exit, seq_.Run does not return.
      while (read(sig_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (acted) continue;
        acted = true;
        seq_.Run();
      }
    }
  });
}

SignalTask::~SignalTask() {
  // request_stop ends the fallback loop; the eventfd write ends the poll loop. The descriptors are
  // closed only after the join, because the thread still reads them until then.
  thread_.request_stop();
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (sig_fd_ >= 0) close(sig_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

}  // namespace vorna::daemon
