/*
 * Samples a WireGuard interface on a background thread and turns differences between consecutive
 * samples into trace lines. Start builds a Sampler and a Ticker and runs a loop on a jthread. Each
 * tick calls Sampler::Pass with the clock's wall and steady times, and the loop ends when either
 * the caller's lifetime or the Watch's own token stops. The Sampler's map from Base64 key to last
 * snap is the only state kept between ticks, and it lives inside the thread's closure.
 */
#include "pkg/pathwatch/pathwatch.h"

#include <set>

#include "pkg/base/thread_name.h"
#include "pkg/p2plog/p2plog.h"

namespace vorna::pathwatch {

namespace {

// Zero seconds and zero nanoseconds map to the zero time, the "no handshake" value every caller
// compares against. Any other pair is an offset from the epoch.
SysTime handshakeTime(const wg::Peer& p) {
  if (p.last_handshake_sec == 0 && p.last_handshake_nsec == 0) return SysTime{};
  return SysTime{} + std::chrono::duration_cast<SysTime::duration>(
                         std::chrono::seconds(p.last_handshake_sec) +
                         std::chrono::nanoseconds(p.last_handshake_nsec));
}

}  // namespace

DeviceReader ReaderFromFactory(std::function<std::unique_ptr<wg::Control>()> factory) {
  // The factory is called once per read. An empty factory, or one returning null, yields a
  // failure, and Pass treats that like a missing interface.
  return [factory = std::move(factory)](const std::string& ifname) -> Result<wg::Device> {
    std::unique_ptr<wg::Control> ctl = factory ? factory() : nullptr;
    if (!ctl) return Failf("pathwatch: WireGuard control unavailable");
    return ctl->GetDevice(ifname);
  };
}

int64_t hsAgeS(SysTime handshake, SysTime now) {
  if (handshake == SysTime{}) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(now - handshake).count();
}

std::string trunc(const std::string& text) { return text.size() <= 8 ? text : text.substr(0, 8); }

Sampler::Sampler(std::string ifname, MetaFunc meta, DeviceReader reader)
    : ifname_(std::move(ifname)), meta_(std::move(meta)), reader_(std::move(reader)) {}

std::pair<std::string, std::string> Sampler::metaOf(const std::string& key) const {
  if (!meta_) return {};
  return meta_(key);
}

void Sampler::Pass(SysTime now, MonoTime mono) {
  // A missing reader or a failed read ends the pass before anything changes: no lines and no
  // heartbeat. peers_ keeps the last good sample, so a device that returns is compared with it
  // instead of being reported anew.
  if (!reader_) return;
  Result<wg::Device> dev = reader_(ifname_);
  // A missing or unreadable interface is normal before the first grant: stay silent.
  if (!dev) return;

  // If one key appears twice in a device, it is new on its first occurrence and compared with that
  // sample on its second.
  std::set<std::string> seen;
  for (const wg::Peer& p : dev->peers) {
    std::string key = p.public_key.ToBase64();
    seen.insert(key);
    snap cur{
        .ep = p.endpoint ? p.endpoint->ToString() : std::string(),
        .hs = handshakeTime(p),
        .rx = static_cast<int64_t>(p.rx_bytes),
        .tx = static_cast<int64_t>(p.tx_bytes),
    };
    auto it = peers_.find(key);
    if (it == peers_.end()) {
      auto [ip, lv] = metaOf(key);
      p2plog::Log("pathwatch new ip={} lv={} pub={} wg_ep={} hs={} rx={} tx={}", ip, lv, trunc(key),
                  cur.ep, hsAgeS(cur.hs, now), cur.rx, cur.tx);
      peers_.emplace(key, std::move(cur));
      continue;
    }
    // The old sample is moved out before the slot is overwritten, so prev still holds its endpoint
    // text for prev_ep.
    snap prev = std::move(it->second);
    it->second = cur;

    const char* reason = nullptr;
    // At most one reason is written per peer per pass, and an endpoint change hides a loss or
    // rewind in the same pass. Counters are stored but never compared, and a handshake that moves
    // forward or first appears writes nothing.
    if (cur.ep != prev.ep) {
      reason = "ep_chg";
    } else if (prev.hs != SysTime{} && cur.hs == SysTime{}) {
      reason = "hs_lost";
    } else if (prev.hs != SysTime{} && cur.hs != SysTime{} && cur.hs < prev.hs) {
      reason = "hs_rewind";
    }
    if (reason == nullptr) continue;
    auto [ip, lv] = metaOf(key);
    p2plog::Log("pathwatch {} ip={} lv={} pub={} wg_ep={} prev_ep={} hs={} rx={} tx={}", reason, ip,
                lv, trunc(key), cur.ep, prev.ep, hsAgeS(cur.hs, now), cur.rx, cur.tx);
  }

  // Erasing while iterating: the iterator advances either by ++ or by erase's return value. Gone
  // lines come out in key order, after all device-order lines.
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    auto [ip, lv] = metaOf(it->first);
    p2plog::Log("pathwatch gone ip={} lv={} pub={} prev_ep={}", ip, lv, trunc(it->first),
                it->second.ep);
    it = peers_.erase(it);
  }

  // lastAlive_ is unset until the first successful read, so that pass always beats. Later beats
  // need aliveEvery of steady time: beats at 0 and 30 s, none at 58, the next at 61.
  if (!lastAlive_ || mono - *lastAlive_ >= aliveEvery) {
    lastAlive_ = mono;
    p2plog::Log("pathwatch-alive if={} peers={}", ifname_, dev->peers.size());
  }
}

IntervalTicker::IntervalTicker(Duration period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool IntervalTicker::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // With a 2 s period, next_ at 10 s and now at 15.5 s gives missed = 2, so next_ becomes 14, the
  // wait returns at once and the next tick falls due at 16. When the caller is less than a full
  // period late, nothing is skipped.
  if (next_ + period_ <= now) {
    // The caller fell more than a period behind: skip the missed ticks.
    auto missed = (now - next_) / period_;
    next_ += missed * period_;
  }
  // The predicate is constantly false, so only next_ or a stop ends the wait. Its result says
  // nothing and the stop check below decides.
  bool stopped = cv_.wait_until(lock, stop, next_, [] { return false; });
  (void)stopped;
  if (stop.stop_requested()) return false;
  // Stepping from the scheduled time, not from now, keeps ticks on the grid set at construction.
  next_ += period_;
  return true;
}

bool ManualTicker::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  waiting_ = true;
  // Tick watches this count grow to learn that the loop finished its work and came back.
  ++waits_;
  cv_.notify_all();
  bool got = cv_.wait(lock, stop, [this] { return pending_; });
  waiting_ = false;
  if (got) pending_ = false;
  // A tick that raced a stop must not run the stopped loop once more: Tick() would then report
  // work done by a loop that had already been told to end.
  if (stop.stop_requested()) got = false;
  cv_.notify_all();
  return got;
}

bool ManualTicker::Tick(Duration limit) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Waits for an idle waiter with no tick already handed out. Both waits share one deadline, so
  // limit bounds the whole call.
  if (!cv_.wait_until(lock, deadline, [this] { return waiting_ && !pending_; })) return false;
  uint64_t before = waits_;
  pending_ = true;
  cv_.notify_all();
  // The thread came back to Wait: the work for this tick is done.
  return cv_.wait_until(lock, deadline, [&] { return waits_ > before; });
}

Watch::~Watch() { Stop(); }

void Watch::Stop() {
  if (thread_.joinable()) {
    // Stops the jthread's own token, which the loop forwards; the lifetime source is left alone.
    // After join the thread is no longer joinable, so further calls do nothing.
    thread_.request_stop();
    thread_.join();
  }
}

std::unique_ptr<Watch> Start(std::stop_token lifetime, const std::string& ifname, MetaFunc meta,
                             DeviceReader reader, WatchOptions opts) {
  // A default-constructed stop_token has no state, so stop_possible() is false for it.
  if (!lifetime.stop_possible() || ifname.empty() || !reader) return nullptr;
  // The clock is held by pointer, so a caller-supplied clock must outlive the thread.
  Clock* clock = opts.clock != nullptr ? opts.clock : &RealClock();
  std::shared_ptr<Ticker> ticker =
      opts.ticker ? std::move(opts.ticker) : std::make_shared<IntervalTicker>(tickEvery);

  std::unique_ptr<Watch> w(new Watch());
  // The closure owns copies of its inputs and the Sampler; it is mutable because Pass changes the
  // Sampler.
  w->thread_ = std::jthread([lifetime, ifname, clock, ticker,
                             sampler = Sampler(ifname, std::move(meta), std::move(reader))](
                                std::stop_token own) mutable {
    SetThreadName("vorna-pathwatch");
    // Either end ends the watch: the caller's lifetime or Stop().
    std::stop_source ended;
    // The callbacks are declared after `ended`, so they are destroyed before it. A token that has
    // already stopped runs its callback here, so the first Wait returns false and only the start
    // and stop lines appear.
    std::stop_callback on_own(own, [&ended] { ended.request_stop(); });
    std::stop_callback on_lifetime(lifetime, [&ended] { ended.request_stop(); });
    std::stop_token stop = ended.get_token();

    // Reports tickEvery even when an injected ticker sets the pace.
    p2plog::Log("pathwatch-start if={} interval={}", ifname, fmt::format("{}s", tickEvery.count()));
    while (ticker->Wait(stop)) {
      sampler.Pass(clock->Now(), clock->Mono());
    }
    p2plog::Log("pathwatch-stop if={}", ifname);
  });
  return w;
}

}  // namespace vorna::pathwatch
