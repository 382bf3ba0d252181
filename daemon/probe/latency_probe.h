// The latency probe behind the web page's peer table: every 15 s (while the client is connected)
// it pings every online peer over the overlay, three at a time, and keeps the last figure per peer
// row in a cache that the status view reads. The same one-host ping answers the page's ping
// request.
//
// The Client owns one LatencyProbe and gives it what it needs through `LatencyProbeHooks`:
// whether it is connected, its assigned address (the client takes its own lock inside both) and
// the ping function. The probe never sees the client itself, so it builds and tests on its own.
//
// Locking: `probeMu_` guards the targets, the cache, the busy flag and the thread bookkeeping. It
// is a leaf: the hooks are never called while it is held, so the client may call any method with
// the client lock held, except Stop (and the destructor), which joins threads that may be waiting
// for the client lock inside a hook.
//
// Threads: the background ticker (one at a time; a restart retires the old one), a pass started by
// a target list that stops being empty, and up to three ping workers per pass. Stop ends them all:
// pings still waiting are dropped and retry pauses end at once, so it returns after at most the
// one `ping` run in flight per worker (about 3 s).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorna::daemon {

inline constexpr std::chrono::seconds kProbeEvery{15};
inline constexpr int kProbeParallel = 3;  // ping processes at a time within one pass

struct peerProbeTarget {
  std::string ID;  // the peer row's identifier
  std::string IP;  // the peer's overlay address
};

// The fields of a peer row the probe looks at.
struct ProbeRow {
  std::string id;
  std::string pubKey;
  bool online = false;
  std::string allowedIps;
};

// The rows worth pinging: online, with a public key that is not `selfKey`, and with an address in
// `allowedIps`.
std::vector<peerProbeTarget> TargetsFromRows(const std::vector<ProbeRow>& rows,
                                             std::string_view selfKey);

// Blocks until the next tick (true) or until `stop` is requested (false).
using TickWait = std::function<bool(std::stop_token stop)>;

struct LatencyProbeHooks {
  std::function<bool()> isConnected;             // unset: never connected
  std::function<std::string()> assignedAddress;  // unset: no address
  // Milliseconds to `destination` from `source`, -1 without an answer; should give up soon after
  // `stop` is requested. Unset: icmpping::pingHostViaSDWAN with the real `ping`.
  std::function<int(const std::string& destination, const std::string& source,
                    std::stop_token stop)>
      ping;
  // Makes the tick source of each background ticker. Unset: a tick every kProbeEvery.
  std::function<TickWait()> newTicker;
};

class LatencyProbe {
 public:
  explicit LatencyProbe(LatencyProbeHooks hooks);
  ~LatencyProbe();  // Stop()
  LatencyProbe(const LatencyProbe&) = delete;
  LatencyProbe& operator=(const LatencyProbe&) = delete;

  // (Re)starts the background ticker: one pass at once, then one per tick while connected.
  void startLatencyProbe();
  // Stops the ticker and every pass, and joins their threads. Targets and cache are kept, and a
  // later startLatencyProbe or SetTargets starts again. Never call it with the client lock held.
  void Stop();

  // Replaces the targets; a list that was empty and is not any more starts a pass at once.
  void SetTargets(std::vector<peerProbeTarget> targets);
  // One pass over the current targets, on the calling thread; skipped when a pass is running.
  // Every result is cached under its row id, -1 included; results of former targets stay.
  void runLatencyProbeRound();
  // The last figure of a peer row, if any.
  std::optional<int> getCachedLatency(const std::string& id);
  // The page's one-shot ping of `destination` from the assigned address; -1 on failure.
  int pingHost(const std::string& destination);

  std::vector<peerProbeTarget> TargetsForTest();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void runRound(std::stop_token abort);
  int ping(const std::string& dst, const std::string& src, std::stop_token abort);
  std::string sourceAddress();
  // Starts `fn` on a thread the probe joins in Stop; forgets threads that have ended.
  void spawnLocked(std::function<void()> fn);

  const LatencyProbeHooks hooks_;

  std::mutex probeMu_;
  std::vector<peerProbeTarget> probeTargets_;  // guarded by probeMu_
  std::map<std::string, int> latencyCache_;    // guarded by probeMu_
  bool probeBusy_ = false;                     // guarded by probeMu_
  std::optional<std::stop_source> stopProbe_;  // the running ticker's stop; guarded by probeMu_
  std::stop_source abort_;                     // ends the passes of this run; guarded by probeMu_
  std::list<Task> tasks_;                      // guarded by probeMu_
};

}  // namespace vorna::daemon
