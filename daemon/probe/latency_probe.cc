/*
 * Runs ping passes over a list of peers and caches each peer's latest latency. Background work
 * runs on threads kept in tasks_ by spawnLocked; finished threads are reaped when the next one is
 * spawned, and Stop joins the rest. A pass (runRound) copies the targets under probeMu_, pings
 * them with up to kProbeParallel workers outside the lock, then stores the results and clears the
 * busy flag together. A pass that finds the flag set returns at once. stopProbe_ ends one ticker,
 * while abort_ ends every pass of the current run and is replaced in Stop so later passes get a
 * fresh token.
 */
#include "daemon/probe/latency_probe.h"

#include <algorithm>
#include <condition_variable>

#include "pkg/base/thread_name.h"
#include "pkg/icmpping/icmpping.h"

namespace vorna::daemon {

namespace {

// Waits `d` unless `stop` comes first; false when stopped.
bool sleepUnlessStopped(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so this waits the full d unless the stop arrives first.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Ticks every `period` of steady time; a slow pass drops the ticks it missed.
TickWait intervalTicks(std::chrono::steady_clock::duration period) {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::chrono::steady_clock::time_point next;
  };
  // The state is shared so that every copy of the returned function follows one schedule.
  auto st = std::make_shared<State>();
  st->next = std::chrono::steady_clock::now() + period;
  return [st, period](std::stop_token stop) {
    std::unique_lock lock(st->mu);
    auto now = std::chrono::steady_clock::now();
    // Trace with a 15 s period and next at T+15: a pass ends at T+47. T+30 <= T+47, so (47-15)/15
    // = 2 periods are skipped and next becomes T+45. That time is already past, so one tick fires
    // at once and next moves to T+60.
    if (st->next + period <= now) st->next += ((now - st->next) / period) * period;
    st->cv.wait_until(lock, stop, st->next, [] { return false; });
    if (stop.stop_requested()) return false;
    st->next += period;
    return true;
  };
}

}  // namespace

std::vector<peerProbeTarget> TargetsFromRows(const std::vector<ProbeRow>& rows,
                                             std::string_view selfKey) {
  std::vector<peerProbeTarget> out;
  for (const ProbeRow& r : rows) {
    if (!r.online || r.pubKey.empty() || r.pubKey == selfKey) continue;
    std::string ip = icmpping::stripHostIP(r.allowedIps);
    // Rows whose allowed-address field yields no address are dropped.
    if (ip.empty()) continue;
    out.push_back({.ID = r.id, .IP = std::move(ip)});
  }
  return out;
}

LatencyProbe::LatencyProbe(LatencyProbeHooks hooks) : hooks_(std::move(hooks)) {}

LatencyProbe::~LatencyProbe() { Stop(); }

void LatencyProbe::spawnLocked(std::function<void()> fn) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      // The caller holds probeMu_, which is safe here because a thread marked done no longer needs
      // the lock.
      it->thread.join();  // it has set `done` as its last step: this returns at once
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{.thread = std::jthread([fn = std::move(fn), done] {
                          SetThreadName("vorna-latency");
                          fn();
                          done->store(true);
                        }),
                        .done = done});
}

void LatencyProbe::startLatencyProbe() {
  // The ticker hook is called before probeMu_ is taken, since hooks never run under it.
  TickWait wait = hooks_.newTicker ? hooks_.newTicker() : intervalTicks(kProbeEvery);
  std::lock_guard lock(probeMu_);
  // The old ticker's thread stays in tasks_ and ends at its next wait.
  if (stopProbe_) stopProbe_->request_stop();
  stopProbe_.emplace();
  std::stop_token stop = stopProbe_->get_token();
  std::stop_token abort = abort_.get_token();
  spawnLocked([this, stop, abort, wait = std::move(wait)] {
    // The first pass runs regardless of the connection state; later passes need isConnected.
    runRound(abort);
    while (wait(stop)) {
      if (hooks_.isConnected && hooks_.isConnected()) runRound(abort);
    }
  });
}

void LatencyProbe::Stop() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(probeMu_);
    if (stopProbe_) {
      stopProbe_->request_stop();
      stopProbe_.reset();
    }
    abort_.request_stop();
    abort_ = std::stop_source();
    // The threads are joined after the lock is released, because their passes take probeMu_.
    // Replacing abort_ means passes started after this call do not begin already aborted.
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

void LatencyProbe::SetTargets(std::vector<peerProbeTarget> targets) {
  std::lock_guard lock(probeMu_);
  bool was_empty = probeTargets_.empty();
  probeTargets_ = std::move(targets);
  // Only the change from empty to non-empty spawns a pass; replacing one non-empty list with
  // another waits for the ticker.
  if (was_empty && !probeTargets_.empty()) {
    std::stop_token abort = abort_.get_token();
    spawnLocked([this, abort] { runRound(abort); });
  }
}

std::vector<peerProbeTarget> LatencyProbe::TargetsForTest() {
  std::lock_guard lock(probeMu_);
  return probeTargets_;
}

void LatencyProbe::runLatencyProbeRound() {
  std::stop_token abort;
  {
    std::lock_guard lock(probeMu_);
    abort = abort_.get_token();
  }
  runRound(abort);
}

std::optional<int> LatencyProbe::getCachedLatency(const std::string& id) {
  std::lock_guard lock(probeMu_);
  auto it = latencyCache_.find(id);
  if (it == latencyCache_.end()) return std::nullopt;
  return it->second;
}

std::string LatencyProbe::sourceAddress() {
  return icmpping::stripHostIP(hooks_.assignedAddress ? hooks_.assignedAddress() : "");
}

int LatencyProbe::ping(const std::string& dst, const std::string& src, std::stop_token abort) {
  if (hooks_.ping) return hooks_.ping(dst, src, abort);
  icmpping::PingEnv env{
      .sleep = [abort](std::chrono::milliseconds d) { return sleepUnlessStopped(d, abort); }};
  return icmpping::pingHostViaSDWAN(dst, src, env);
}

int LatencyProbe::pingHost(const std::string& destination) {
  std::stop_token abort;
  {
    std::lock_guard lock(probeMu_);
    abort = abort_.get_token();
  }
  // The result goes straight back to the caller and is never cached.
  return ping(destination, sourceAddress(), abort);
}

void LatencyProbe::runRound(std::stop_token abort) {
  std::vector<peerProbeTarget> targets;
  {
    std::lock_guard lock(probeMu_);
    // A second pass that overlaps a running one does nothing.
    if (probeBusy_) return;
    probeBusy_ = true;
    targets = probeTargets_;
  }
  // Every way out goes through the store at the end, which clears the busy flag in the same step,
  // so a reader that sees the results also sees the probe idle.
  std::string src = sourceAddress();

  // A fixed set of workers taking the targets in turn keeps at most kProbeParallel pings running
  // without a thread per peer.
  std::vector<std::optional<int>> results(targets.size());
  // Each worker claims the next index atomically, so every target is pinged at most once. With 7
  // targets, n is 3: two extra threads plus the calling thread.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < targets.size(); i = next++) {
      if (abort.stop_requested()) return;
      int ms = ping(targets[i].IP, src, abort);
      // A ping cut short by a stop measured nothing: keep the previous figure.
      if (abort.stop_requested()) return;
      results[i] = ms;
    }
  };
  if (!targets.empty()) {
    std::vector<std::jthread> workers;
    size_t n = std::min<size_t>(kProbeParallel, targets.size());
    // The count starts at 1 because the calling thread is itself one of the workers. The jthreads
    // join when workers leaves scope, before the results are read.
    for (size_t w = 1; w < n; ++w) {
      workers.emplace_back([&work] {
        SetThreadName("vorna-ping");
        work();
      });
    }
    work();
  }

  std::lock_guard lock(probeMu_);
  for (size_t i = 0; i < targets.size(); ++i) {
    // Targets left unmeasured by an abort keep their previous cache entry.
    if (results[i]) latencyCache_[targets[i].ID] = *results[i];
  }
  probeBusy_ = false;
}

}  // namespace vorna::daemon
