// The daemon: the supervision loop that joins the networking space and keeps it joined, the
// `Daemon` record the web UI uses to connect and disconnect, the stop-signal handling, and the
// start-up of the "run"/"connect" commands.
//
// Ownership: the `Daemon` borrows the client (it outlives the daemon) and owns the web connect
// tasks it starts; its destructor waits for them. Threads: `Supervise` runs on the command's own
// thread; every other public method may be called from any thread (web handlers, connect tasks).
// `mu_` guards `connecting_`, `last_error_`, and `connect_gen_`; it is a leaf lock and
// is never held while calling into the client. `stop_sync_` is atomic because the loop reads it
// without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/api/loop_client.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/wake.h"

namespace vorna::daemon {

inline constexpr std::string_view kGrantTimeoutText =
    "等待入网 grant 超时（请检查 Token / 管控地址 / 本机环境）";
inline constexpr std::string_view kTokenInvalidHint = "token无效或者过期。";

// Timing of the supervision loop.
inline constexpr std::chrono::milliseconds kConnectingWait{500};
inline constexpr std::chrono::seconds kManualWait{2};
inline constexpr std::chrono::seconds kConfigWait{3};
inline constexpr std::chrono::seconds kFirstBackoff{5};
inline constexpr std::chrono::seconds kBackoffGrowLimit{60};
inline constexpr std::chrono::seconds kGrantWait{30};
inline constexpr std::chrono::milliseconds kGrantPoll{100};
inline constexpr std::chrono::seconds kRebuildPause{2};
inline constexpr std::chrono::seconds kGracefulShutdown{5};
inline constexpr std::chrono::seconds kHardExit{6};

// A whole-second duration the way the logs print it: "5s", "1m20s", "1h0m5s".
std::string FormatDuration(std::chrono::seconds d);

struct DaemonOptions {
  Clock* clock = nullptr;  // nullptr: the real clock (grant polling and the slot timer)
  // How the loop waits "d or a wake-up" (true when woken). Unset: on the Wake, in real time.
  // Tests drive the loop through it without waiting.
  std::function<bool(Wake& wake, Duration d, std::stop_token stop)> wait;
};

class Daemon {
 public:
  explicit Daemon(LoopClient& client, DaemonOptions opts = {});
  ~Daemon();  // waits for the web connect tasks
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Web "connect": "connecting" while a join runs, or the address when already joined. Never
  // fails.
  Result<std::string> RequestConnect();
  // Web "disconnect": stops joining until the next connect and tears the data plane down.
  Status RequestDisconnect();

  std::string LastError();
  bool IsConnecting();
  bool ShouldStopSync() const { return stop_sync_.load(); }

  void setLastError(std::string text);
  // Ends the loop's current timed wait early; never blocks.
  void wakeUp() { wake_.Notify(); }

  // The supervision loop. Returns only when `stop` is requested (the process normally ends under
  // it on a signal).
  void Supervise(std::stop_token stop);

 private:
  Clock& clock() { return opts_.clock != nullptr ? *opts_.clock : RealClock(); }
  bool waitWake(Duration d, std::stop_token stop);
  void backoffWait(std::stop_token stop);
  // The not-joined branch; true when the join succeeded and the joined branch should run.
  bool notJoined(std::stop_token stop);
  void joined(std::stop_token stop);
  void afterJoined(std::stop_token stop);
  void connectTask(uint64_t gen);

  LoopClient& client_;
  DaemonOptions opts_;
  Wake wake_;
  std::atomic<bool> stop_sync_{false};
  std::atomic<bool> in_joined_{false};
  std::chrono::seconds backoff_ = kFirstBackoff;  // loop thread only

  std::mutex mu_;
  bool connecting_ = false;
  std::string last_error_;
  uint64_t connect_gen_ = 0;

  // Web connect tasks; finished ones are joined when the next one starts.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::list<Task> tasks_;
};

// ---- Stop signals ----

// Blocks SIGINT and SIGTERM in the calling thread, so every thread started afterwards inherits the
// mask and only the signal task's signalfd sees them. Call before any thread starts.
void BlockStopSignals();

struct ShutdownOptions {
  std::chrono::milliseconds graceful = kGracefulShutdown;
  std::chrono::milliseconds hard = kHardExit;
  // Ends the process. Unset: flush the standard streams and _exit.
  std::function<void(int)> exit;
};

// What the first stop signal starts: the hard-exit watchdog, then the client's Shutdown bounded
// by `graceful`, then the exit with status 0. Exiting never waits for a stuck Shutdown. When
// `exit` returns (tests), the destructor stops the watchdog and waits for the Shutdown task.
class StopSequence {
 public:
  StopSequence(LoopClient& client, ShutdownOptions opts);
  ~StopSequence();
  StopSequence(const StopSequence&) = delete;
  StopSequence& operator=(const StopSequence&) = delete;

  // Runs the sequence on the calling thread; only the first call acts.
  void Run();

 private:
  void exit(int rc);

  LoopClient& client_;
  ShutdownOptions opts_;
  std::once_flag once_;
  std::jthread watchdog_;
  std::thread shutdown_;
};

// The signal task: waits for SIGINT/SIGTERM (blocked beforehand with BlockStopSignals) on a
// signalfd, without a periodic wake-up, and runs the stop sequence on the first one. Later
// signals are ignored.
class SignalTask {
 public:
  SignalTask(LoopClient& client, ShutdownOptions opts = {});
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  StopSequence seq_;
  int sig_fd_ = -1;
  int stop_fd_ = -1;  // written by the destructor to end the task
  std::jthread thread_;
};

}  // namespace vorna::daemon
