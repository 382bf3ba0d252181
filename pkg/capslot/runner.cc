/*
 * Turns the peer table and device counters into per-peer link observations, and decides which of
 * them the control server hears about. CollectEdges builds the Edge list. Tick reads the host load
 * under `mu_` and picks up to MaxProbe due peers. It probes them with `mu_` released, then folds
 * the results into the per-peer maps that hold the counters, RTT, busy and lost state. It returns
 * a report only when something moved enough. Flush then sends the queued lost messages (or a load
 * ping) through a Reporter, and ReplyCapq ticks once and sends everything FullCap has stored.
 */
#include "pkg/capslot/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "pkg/base/strings.h"
#include "pkg/metrics/metrics.h"
#include "pkg/signal/keepalive.h"

namespace vorna::capslot {
namespace {

// The processor family the server expects from this build.
constexpr std::string_view kArch = "x86";
// A handshake at most this old (or traffic growth) means the peer answers.
constexpr int64_t kReachedAgeS = 180;
// Load moves smaller than this are not worth a report.
constexpr int64_t kLoadStep = 5;
// RTT moves smaller than this are noise.
constexpr int64_t kRTTStep = 5;

// Age 0 means no handshake at all (hsAgeS returns 0 then), so a peer that never shook hands is
// never live by age.
bool ageLive(int64_t age) { return age >= 1 && age <= kReachedAgeS; }

}  // namespace

std::vector<Edge> CollectEdges(const std::vector<signal::Peer>& peers,
                               const std::function<WireFigures(const std::string& pub)>& read) {
  std::vector<Edge> out;
  for (const auto& p : peers) {
    std::string ip = echo::OverlayHost(p.assigned_ip);
    if (ip.empty()) continue;
    // Without a reader the edge gets zero counters and an empty endpoint, so it looks like a peer
    // that never completed a handshake.
    WireFigures f = read ? read(p.public_key) : WireFigures{};
    out.push_back(Edge{.Pub = p.public_key,
                       .IP = std::move(ip),
                       .HsUnix = f.HsUnix,
                       .Rx = f.Rx,
                       .Tx = f.Tx,
                       .Mode = p.selection_level,
                       .Online = p.is_online,
                       .Endpoint = std::move(f.Endpoint)});
  }
  return out;
}

std::optional<Duration> EchoProber::Probe(std::string_view ip, Duration timeout,
                                          std::stop_token stop) {
  // A runner without an agent still ticks; every probed peer then gets RTT -1.
  if (!agent_) return std::nullopt;
  auto d = agent_->Probe(ip, std::chrono::duration_cast<echo::Duration>(timeout), std::move(stop));
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d);
}

std::shared_ptr<Runner> Runner::New(std::shared_ptr<Prober> agent, Options opts) {
  // The constructor is private; make_shared cannot reach it.
  return std::shared_ptr<Runner>(new Runner(std::move(agent), std::move(opts)));
}

std::shared_ptr<Runner> Runner::New(std::shared_ptr<echo::Agent> agent, Options opts) {
  std::shared_ptr<Prober> p;
  // A null echo agent leaves the prober null, so HasAgent reports false instead of wrapping
  // nothing.
  if (agent) p = std::make_shared<EchoProber>(std::move(agent));
  return New(std::move(p), std::move(opts));
}

Runner::Runner(std::shared_ptr<Prober> agent, Options opts)
    : opts_(std::move(opts)), agent_(std::move(agent)) {
  if (opts_.load) {
    load_ = opts_.load;
  } else {
    // The meter lives in the lambda's capture, so every copy of `load_` shares one meter and its
    // CPU share runs from slot to slot.
    load_ = [meter = std::make_shared<hostload::CPUMeter>()] { return meter->Snapshot(); };
  }
  mem_mb_ = opts_.mem_mb ? opts_.mem_mb : [] { return hostload::MemMB(); };
}

void Runner::SetSlot(Duration slot) {
  // The slot is truncated to whole seconds before clamping: 1500 ms becomes 1, which the clamp
  // then raises.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(slot).count();
  std::lock_guard l(mu_);
  fresh_ = std::chrono::seconds(signal::ClampKeepalive(s));
}

Duration Runner::FreshWindow() const {
  std::lock_guard l(mu_);
  // `fresh_` stays zero until SetSlot, which is why zero stands for the default window here and in
  // Tick.
  return fresh_ > Duration::zero() ? fresh_ : Duration(Fresh);
}

void Runner::SetLink(std::string_view uplink, int64_t public_ip) {
  std::lock_guard l(mu_);
  // An empty uplink keeps the previous kind, but `public_ip` is always replaced.
  if (!uplink.empty()) uplink_ = std::string(uplink);
  pub_ip_ = public_ip;
}

void Runner::SetAgent(std::shared_ptr<Prober> agent) {
  std::lock_guard l(mu_);
  agent_ = std::move(agent);
}

bool Runner::HasAgent() const {
  std::lock_guard l(mu_);
  return agent_ != nullptr;
}

void Runner::SetProbe(ProbeFunc probe) {
  std::lock_guard l(mu_);
  probe_ = std::move(probe);
}

void Runner::SetOnLostWeld(LostWeldFunc on_lost_weld) {
  std::lock_guard l(mu_);
  on_lost_weld_ = std::move(on_lost_weld);
}

Runner::LostWeldFunc Runner::OnLostWeld() const {
  std::lock_guard l(mu_);
  return on_lost_weld_;
}

// Caller holds `mu_`. The caller must run this before `last_hs_` is updated, so `prev_hs` is the
// previous slot's handshake. A slot with no handshake stamps `hs_miss_`. Example: miss stamped at
// T, handshake seen at T+2, gap 2, estimate 2000 ms.
int64_t Runner::handshakeRTTLocked(const Edge& e, int64_t now_unix) {
  if (e.HsUnix <= 0) {
    hs_miss_[e.Pub] = now_unix;
    return -1;
  }
  auto prev = last_hs_.find(e.Pub);
  int64_t prev_hs = prev == last_hs_.end() ? 0 : prev->second;
  auto miss_it = hs_miss_.find(e.Pub);
  int64_t miss = miss_it == hs_miss_.end() ? 0 : miss_it->second;
  // Only the first handshake after a slot that saw none says how far away the peer is; a later
  // rekey says nothing about the path.
  if (prev_hs > 0 || miss <= 0) return -1;
  int64_t gap = e.HsUnix - miss;
  if (gap < 0 || gap > 3) return -1;
  // The same second gives 1 rather than 0, because Tick only uses the estimate when it is above 0.
  return gap == 0 ? 1 : gap * 1000;
}

std::optional<signal::CapMsg> Runner::Tick(std::stop_token stop, const std::vector<Edge>& edges) {
  // One slot at a time, but the state lock is let go while peers are probed: a silent peer holds
  // its probe for the whole time-out, and readers (the weld's busy set above all) must not wait.
  std::lock_guard slot_lock(tick_mu_);
  std::unique_lock l(mu_);
  hostload::Load load = load_();
  last_cpu_ = load.CPU;
  last_mem_ = load.Mem;
  last_fwd_ = load.Fwd;

  signal::CapMsg rep;
  rep.version = signal::Version;
  rep.event = "cap";
  rep.cpu_pct = load.CPU;
  rep.mem_pct = load.Mem;
  rep.fwd = load.Fwd;
  rep.arch = std::string(kArch);
  rep.mem_mb = mem_mb_();
  rep.uplink = uplink_;
  rep.public_ip = pub_ip_;
  rep.bw_mbps = 0;
  // Handshake times come from the kernel as wall-clock seconds; the probe window is elapsed time.
  const int64_t now_unix = UnixSeconds(opts_.clock->Now());
  const MonoTime mono = opts_.clock->Mono();
  const Duration fresh = fresh_ > Duration::zero() ? fresh_ : Duration(Fresh);

  // Probes are chosen before any state moves, so this slot's counters do not decide eligibility.
  std::vector<const Edge*> valid;
  std::set<const Edge*> chosen;
  for (const auto& e : edges) {
    auto ip = net::ParseIP(str::TrimSpace(e.IP));
    // Edges with no key, an unparsable address or an address off the overlay are skipped entirely
    // and leave no state behind.
    if (e.Pub.empty() || !ip || !opts_.overlay.Contains(*ip)) continue;
    valid.push_back(&e);
    // Once the cap is reached, further edges are still collected for observation but are no longer
    // probed.
    if (static_cast<int>(chosen.size()) >= MaxProbe) continue;
    auto le = last_echo_.find(e.Pub);
    bool due = le == last_echo_.end() || mono - le->second >= fresh;
    auto lt = last_tx_.find(e.Pub);
    bool tx_up = e.Tx > (lt == last_tx_.end() ? 0 : lt->second);
    // Age 0 passes the age test, so a peer with no handshake is eligible whenever due. A handshake
    // 200 s old with unchanged Tx is not chosen.
    if (due && (hsAgeS(e.HsUnix, now_unix) <= kReachedAgeS || tx_up)) chosen.insert(&e);
  }

  std::map<const Edge*, int64_t> probed;
  // The prober is copied before unlocking, so a SetAgent during probing cannot drop it mid-loop.
  if (std::shared_ptr<Prober> agent = agent_; agent && !chosen.empty()) {
    l.unlock();
    // Iterating `valid` instead of the pointer-ordered set keeps probes in table order.
    for (const Edge* ep : valid) {
      if (!chosen.contains(ep)) continue;
      int64_t rtt = -1;
      if (auto d = agent->Probe(ep->IP, Duration(ProbeTimeout), stop)) {
        rtt =
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
        // The report's whole milliseconds would make every LAN round trip 0 in the histogram.
        metrics::ObserveEchoRTT(std::chrono::duration<double>(*d).count());
      }
      // A silent chosen peer records -1, so its old RTT is not carried forward.
      probed[ep] = rtt;
    }
    l.lock();
  }

  for (const Edge* ep : valid) {
    const Edge& e = *ep;
    const int64_t age = hsAgeS(e.HsUnix, now_unix);

    bool busy = false;
    auto prx = last_rx_.find(e.Pub);
    const bool had_sample = prx != last_rx_.end();
    uint64_t old_rx = had_sample ? prx->second : 0;
    uint64_t old_tx = had_sample ? last_tx_[e.Pub] : 0;
    if (had_sample) {
      // A counter that went down (peer re-added, device rebuilt) counts as no growth.
      uint64_t grow_rx = e.Rx > old_rx ? e.Rx - old_rx : 0;
      uint64_t grow_tx = e.Tx > old_tx ? e.Tx - old_tx : 0;
      // Either growth alone over the limit also settles it, so a wild counter cannot wrap the sum.
      busy = grow_rx > BusyBytes || grow_tx > BusyBytes || grow_rx + grow_tx > BusyBytes;
    }
    last_rx_[e.Pub] = e.Rx;
    last_tx_[e.Pub] = e.Tx;

    const int64_t hs_rtt = handshakeRTTLocked(e, now_unix);

    int64_t rtt = -1;
    // A chosen peer takes this slot's result, -1 included, and restarts its window even with no
    // agent. Unchosen peers keep their last reported RTT.
    if (chosen.contains(ep)) {
      if (auto p = probed.find(ep); p != probed.end()) rtt = p->second;
      last_echo_[e.Pub] = mono;
    } else if (auto ls = last_sent_.find(e.Pub); ls != last_sent_.end()) {
      rtt = ls->second.rtt_ms;
    }
    if (rtt < 0 && hs_rtt > 0) rtt = hs_rtt;

    last_hs_[e.Pub] = e.HsUnix;
    last_busy_[e.Pub] = busy;
    // The first sample of a peer never counts as growth, so `bidir` needs two slots.
    bool rx_up = had_sample && e.Rx > old_rx;
    bool tx_up = had_sample && e.Tx > old_tx;
    bool bidir = rx_up && tx_up;

    // A new path after a lost report gets a fresh watch, so a peer still silent on the new rung is
    // reported again and moved further down.
    if (auto ls = last_sent_.find(e.Pub); ls != last_sent_.end() && !ls->second.mode.empty() &&
                                          !e.Mode.empty() && ls->second.mode != e.Mode) {
      if (lost_sent_[e.Pub]) {
        lost_sent_[e.Pub] = false;
        lost_watch_[e.Pub] = sdwan::LostWatch{.HsUnix = e.HsUnix, .At = now_unix};
      } else {
        lost_sent_[e.Pub] = false;
        lost_watch_.erase(e.Pub);
      }
    }

    // Nothing in this file sets `last_reached_` back to false; indexing it below only inserts
    // false for unseen keys.
    if (ageLive(age) || rx_up || tx_up) last_reached_[e.Pub] = true;

    // A recent handshake ends the lost cycle, so later silence can be reported again.
    if (age >= 1 && age <= sdwan::RekeyAfterSec) {
      lost_sent_[e.Pub] = false;
      lost_watch_.erase(e.Pub);
    }

    if (last_reached_[e.Pub] && !lost_sent_[e.Pub]) {
      sdwan::LostWatch watch;
      if (auto w = lost_watch_.find(e.Pub); w != lost_watch_.end()) watch = w->second;
      auto [due, next] = sdwan::LostDue(true, e.Online, age, e.HsUnix, watch, now_unix);
      // A zero `At` in the returned watch means nothing is being watched any more.
      if (next.At != 0) {
        lost_watch_[e.Pub] = next;
      } else {
        lost_watch_.erase(e.Pub);
      }
      if (due) {
        signal::LostMsg m;
        m.version = signal::Version;
        m.event = "lost";
        m.kind = "l0";
        m.peer = e.Pub;
        m.hs_age_s = age;
        // `rtt` may be a carried-forward or handshake-derived value, not only this slot's echo.
        m.echo_ok = rtt >= 0;
        m.bidir = bidir;
        m.mode = e.Mode;
        metrics::Inc(metrics::Counter::kLostReports);
        pending_lost_.push_back(std::move(m));
        // Blocks repeat reports until the handshake recovers or the mode changes.
        lost_sent_[e.Pub] = true;
      }
    }

    signal::CapEdge obs{.public_key = e.Pub,
                        .rtt_ms = rtt,
                        .hs_age_s = age,
                        .busy = busy,
                        .mode = e.Mode,
                        .hs_ep = e.Endpoint};
    signal::CapEdge prev;
    if (auto ls = last_sent_.find(e.Pub); ls != last_sent_.end()) prev = ls->second;
    // `last_sent_` moves only when an edge is reported, so drift is measured from the last report.
    // RTT 20, 23, 26: 23 is held back, 26 is sent.
    if (edgeDelta(prev, obs)) {
      rep.edges.push_back(obs);
      last_sent_[e.Pub] = std::move(obs);
    }
  }

  // Published before the state lock is released for the callback, so BusyMap already sees this
  // slot.
  publishBusyLocked();

  // The callback takes the client lock, which ranks above ours.
  ProbeFunc probe = probe_;
  std::vector<signal::CapItem> items;
  if (probe) {
    l.unlock();
    items = probe();
    l.lock();
  }
  // Fwd is merged before diffing, so a forwarding flip shows up as a capability change.
  MergeFwd(items, load.Fwd);
  auto cap_delta = signal::CapsReport(last_caps_, items);
  if (!cap_delta.empty()) {
    rep.caps = std::move(cap_delta);
    // The stored set is replaced only when the diff is non-empty.
    last_caps_.clear();
    for (const auto& it : items) last_caps_[it.id] = it;
  }

  // Compared against the last returned report, not the last slot: CPU 10, 14, 18 reports at 18.
  if (last_ && last_->fwd == rep.fwd && std::abs(last_->cpu_pct - rep.cpu_pct) < kLoadStep &&
      std::abs(last_->mem_pct - rep.mem_pct) < kLoadStep && rep.edges.empty() && rep.caps.empty()) {
    return std::nullopt;
  }
  last_ = rep;
  return rep;
}

signal::CapMsg Runner::FullCap() const {
  std::lock_guard l(mu_);
  signal::CapMsg m;
  m.version = signal::Version;
  m.event = "cap";
  m.cpu_pct = last_cpu_;
  m.mem_pct = last_mem_;
  m.fwd = last_fwd_;
  m.arch = std::string(kArch);
  m.mem_mb = mem_mb_();
  m.uplink = uplink_.empty() ? "fixed" : uplink_;
  m.public_ip = pub_ip_;
  // Caps come from the last returned report only, so a report with unchanged caps leaves them out
  // here.
  if (last_ && !last_->caps.empty()) m.caps = last_->caps;
  for (const auto& [k, e] : last_sent_) m.edges.push_back(e);
  return m;
}

std::vector<signal::LostMsg> Runner::DrainLost() {
  std::lock_guard l(mu_);
  std::vector<signal::LostMsg> out;
  // Swapping empties the queue, so each lost message is handed out once.
  out.swap(pending_lost_);
  return out;
}

void Runner::publishBusyLocked() {
  // Stays nullopt until some peer has been observed; after that it becomes a possibly empty set.
  std::optional<std::set<std::string>> out;
  if (!last_busy_.empty()) {
    out.emplace();
    for (const auto& [k, b] : last_busy_) {
      if (b) out->insert(k);
    }
  }
  // `busy_mu_` is taken inside `mu_`, matching the lock order in the header.
  std::lock_guard b(busy_mu_);
  busy_ = std::move(out);
}

std::optional<std::set<std::string>> Runner::BusyMap() const {
  std::lock_guard b(busy_mu_);
  return busy_;
}

std::string Runner::PingText() const {
  std::lock_guard l(mu_);
  return PingPayload(last_cpu_, last_mem_, last_fwd_);
}

void Flush(Reporter* conn, Runner* runner, const std::optional<signal::CapMsg>& /*report*/) {
  if (conn == nullptr) return;
  std::vector<signal::LostMsg> lost;
  Runner::LostWeldFunc weld;
  // The weld is fetched once, so a SetOnLostWeld during sending affects only the next flush.
  if (runner != nullptr) {
    lost = runner->DrainLost();
    weld = runner->OnLostWeld();
  }
  // The ping is skipped whenever something was drained, even if every drained message is then
  // filtered out below.
  if (lost.empty()) {
    (void)conn->PingLoad(runner != nullptr ? runner->PingText() : PingPayload(0, 0, 0));
    return;
  }
  for (const auto& m : lost) {
    // Messages without a handshake age are drained but neither sent nor welded.
    if (m.hs_age_s <= 0) continue;
    (void)conn->SendLost(m);
    if (weld) weld(m);
  }
}

void Flush(const std::shared_ptr<signal::Conn>& conn, Runner* runner,
           const std::optional<signal::CapMsg>& report) {
  if (!conn) return;
  ConnReporter r(conn);
  Flush(&r, runner, report);
}

Status ReplyCapq(Reporter* conn, Runner* runner, const std::vector<Edge>& edges,
                 std::stop_token stop) {
  if (conn == nullptr || runner == nullptr) return Ok();
  (void)runner->Tick(std::move(stop), edges);
  signal::CapMsg m = runner->FullCap();
  m.is_q = true;
  return conn->SendCap(m);
}

Status ReplyCapq(const std::shared_ptr<signal::Conn>& conn, Runner* runner,
                 const std::vector<Edge>& edges, std::stop_token stop) {
  if (!conn) return Ok();
  ConnReporter r(conn);
  return ReplyCapq(&r, runner, edges, std::move(stop));
}

std::string PingPayload(int64_t cpu, int64_t mem, int64_t fwd) {
  // Example: cpu 7, mem 53, fwd 0 gives "c7m53f0".
  return fmt::format("c{}m{}f{}", cpu, mem, fwd != 0 ? 1 : 0);
}

int64_t hsAgeS(int64_t hs_unix, int64_t now_unix) {
  if (hs_unix <= 0) return 0;
  // A handshake stamped after `now` clamps to age 0.
  return std::max<int64_t>(0, now_unix - hs_unix);
}

bool edgeDelta(const signal::CapEdge& old_edge, const signal::CapEdge& new_edge) {
  if (old_edge.public_key.empty()) return true;
  if (old_edge.busy != new_edge.busy) return true;
  // The sign check catches -1 to 3, which the 5 ms step would miss (difference 4).
  if ((old_edge.rtt_ms < 0) != (new_edge.rtt_ms < 0)) return true;
  if (std::abs(old_edge.rtt_ms - new_edge.rtt_ms) >= kRTTStep) return true;
  if (ageLive(old_edge.hs_age_s) != ageLive(new_edge.hs_age_s)) return true;
  return old_edge.mode != new_edge.mode;
}

void MergeFwd(std::vector<signal::CapItem>& items, int64_t fwd) {
  int have = fwd != 0 ? 1 : 0;
  for (auto& it : items) {
    // Only the first "fwd" item is touched, and it keeps its own sticky flag.
    if (it.id == "fwd") {
      it.have = have;
      return;
    }
  }
  items.push_back(signal::CapItem{.id = "fwd", .have = have, .sticky = 0});
}

}  // namespace vorna::capslot
