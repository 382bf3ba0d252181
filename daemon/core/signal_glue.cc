// The client's side of signalling: one supervisor per identity, its generations, every message
// handler, the reachability reports and the stale-connection watchdog.
#include <fmt/format.h>

#include "daemon/core/client.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/evtlog/evtlog.h"
#include "pkg/hostload/hostload.h"
#include "pkg/metrics/metrics.h"
#include "pkg/netbind/conn.h"
#include "pkg/p2plog/p2plog.h"
#include "pkg/pathwatch/pathwatch.h"
#include "pkg/sdwan/levels.h"
#include "pkg/signal/handshake.h"

namespace vorna::daemon {

namespace {

// Sent as the node type in every dial's options; this client never dials as a gateway.
constexpr std::string_view kNodeType = "linux_host";

// Takes the first n bytes, or the whole string when it is shorter, since substr clamps the length.
std::string Head(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// Used as the dial function only when env_.underlay_dial is set. ReleaseFd hands the socket's
// ownership to the signal layer, and a negative descriptor is turned into an error rather than
// passed on.
Result<int> UnderlayDial(std::stop_token stop, const std::string& network,
                         const std::string& address) {
  auto c = netbind::DialTCP4Underlay(stop, network, address);
  if (!c) return Fail(c.error());
  int fd = (*c)->ReleaseFd();
  if (fd < 0) return Failf("signal: 无法接管底层连接");
  return fd;
}

}  // namespace

void Client::EnsureSignal() {
  std::lock_guard lock(mu_);
  ensureSignalLocked();
}

// Keeps one supervisor per identity. When a supervisor is running (sig_cancel_ set) for the same
// token, URL and key, it returns at once, so repeated calls keep generation 1. An empty token or
// key leaves the server (Close) and forgets the held identity. Any other change records the new
// identity and starts a new generation.
void Client::ensureSignalLocked() {
  if (session_dead_ || closed_) return;
  std::string tok = tokenLocked();
  std::string url = serverURLLocked();
  if (tok.empty() || pub_key_.empty()) {
    haltSignalLocked(true);
    sig_hold_url_.clear();
    sig_hold_tok_.clear();
    sig_hold_pub_.clear();
    return;
  }
  if (sig_cancel_ && sig_hold_tok_ == tok && sig_hold_url_ == url && sig_hold_pub_ == pub_key_) {
    return;
  }
  sig_hold_tok_ = tok;
  sig_hold_url_ = url;
  sig_hold_pub_ = pub_key_;
  if (!ip_wait_) ip_wait_ = std::make_shared<Wake>();
  startSignalLocked();
}

// leave chooses between a final Close and CloseResume. The tests see code 1000 for a shutdown and
// 1001 when a new generation replaces the old one. Stopping the supervisor comes after the
// connection is closed.
void Client::haltSignalLocked(bool leave) {
  if (sig_conn_) {
    if (leave) {
      sig_conn_->Close();
    } else {
      sig_conn_->CloseResume();
    }
    sig_conn_.reset();
  }
  if (sig_cancel_) {
    sig_cancel_->request_stop();
    sig_cancel_.reset();
  }
}

// True when a newer generation has started, or when the token changed since this dial. An empty
// dial token is judged by the generation alone.
bool Client::dialStale(uint64_t gen, const std::string& dial_tok) {
  if (gen != sig_gen_) return true;
  return !dial_tok.empty() && dial_tok != tokenLocked();
}

void Client::startSignalLocked() {
  // The old connection is closed as resuming before the generation counter moves, so every
  // callback of the old generation compares unequal to sig_gen_ from then on.
  haltSignalLocked(false);
  if (closed_) return;
  uint64_t gen = ++sig_gen_;
  std::string dial_tok = tokenLocked();
  // The URL and token the server sees must match the credential used for signing.
  if (!sec_ || sec_->ServerURL() != serverURLLocked() || sec_->NetworkToken() != dial_tok) {
    sec_ = SecureClient::NewSecureClient(serverURLLocked(), dial_tok);
  }
  std::shared_ptr<SecureClient> sec = sec_;

  signal::DialOpts o;
  o.ServerURL = serverURLLocked();
  o.Token = cfg_.network_token;
  o.DevicePub = pub_key_;
  o.SN = cfg_.sn;
  o.Firmware = std::string(kVersion);
  o.NodeType = std::string(kNodeType);
  o.IsGateway = false;
  // Signed timestamps go through sec, so they carry the clock offset learned from the server.
  o.NowUnix = [this, sec] { return sec->nowUnix(clock()); };
  o.OnServerUnix = [this, sec](int64_t server) {
    // The offset is measured with a default-constructed SecureClient's nowUnix, not with sec's.
    sec->SetClockOffset(server - SecureClient().nowUnix(clock()));
  };
  if (env_.underlay_dial) o.NetDialContext = UnderlayDial;
  o.BeforeDial = [this] { return readinessCheck(); };
  // Errors from a superseded dial are dropped. Fatal errors latch the join. Both environment and
  // fatal errors leave a hint and wake anyone waiting for an address.
  o.OnDialErr = [this, gen, dial_tok](const Error& e, int kind) {
    std::lock_guard lock(mu_);
    if (dialStale(gen, dial_tok)) return;
    if (kind == signal::DialErrFatal) markLatchLocked(state::kEvDialFatal);
    if (kind == signal::DialErrEnv || kind == signal::DialErrFatal) {
      last_dial_hint_ = signal::HandshakeHint(&e);
      signalIPWaitLocked();
    }
  };
  if (!ip_wait_) ip_wait_ = std::make_shared<Wake>();
  // The path watch for vorna0 starts here with this generation once it exists.

  sig_cancel_ =
      spawn([this, gen, dial_tok, o](std::stop_token stop) { supervise(stop, gen, dial_tok, o); },
            "vorna-sigsup");
}

// Runs on its own task until RunWithBackoff returns. If the stop was requested, whoever requested
// it has already cleaned up. If the loop ended by itself, this generation clears its own state and
// either gives up (session dead) or redials.
void Client::supervise(std::stop_token stop, uint64_t gen, std::string dial_tok,
                       signal::DialOpts opts) {
  signal::Handlers h = signalHandlers(gen, dial_tok);
  {
    // The path watch lives exactly as long as this generation's signalling.
    std::unique_ptr<pathwatch::Watch> watch = pathwatch::Start(
        stop, std::string(kInterfaceName),
        [this](const std::string& pub) { return pathwatchMeta(pub); },
        [this](const std::string& name) { return dp().ReadDevice(name); });
    signal::RunWithBackoff(
        stop, opts, h,
        [this, gen](std::shared_ptr<signal::Conn> c) {
          std::lock_guard lock(mu_);
          if (closed_) {
            c->Close();
            return;
          }
          // A newer generation took over while this one was dialling: the server must hear that
          // this device comes back (1001), not that it left.
          if (gen != sig_gen_) {
            c->CloseResume();
            return;
          }
          // A new connection forgets the last facts fingerprint, so the next MaybeSendUp reports
          // once even with unchanged facts.
          last_up_fp_.clear();
          sig_conn_ = std::move(c);
          last_dial_hint_.clear();
          // Only a join still in the dialing phase moves to live; later phases are left as they
          // are.
          if (join_.Phase == state::kDialing) markJoinLocked(state::kSigLive, assigned_ip_);
          metrics::NoteSignalConnected();
          logEvt("join", "", "info", 0);
        },
        clock());
  }
  if (stop.stop_requested()) return;
  std::optional<std::stop_source> cancel;
  bool dead = false;
  {
    std::lock_guard lock(mu_);
    // A newer generation or a closed client owns the state now, so this one touches nothing.
    if (gen != sig_gen_ || closed_) return;
    cancel = std::move(sig_cancel_);
    sig_cancel_.reset();
    dead = session_dead_;
    sig_conn_.reset();
    sig_hold_url_.clear();
    sig_hold_tok_.clear();
    sig_hold_pub_.clear();
  }
  // The held identity was cleared above, so the EnsureSignal below is not skipped by its
  // same-identity check. Both calls run after the lock is released, because EnsureSignal takes mu_
  // itself.
  if (cancel) cancel->request_stop();
  if (dead) {
    logWarn("信令已废止（封禁/撤销），不再自动重拨");
    return;
  }
  logWarn("信令监督已退出，立刻重新 EnsureSignal");
  EnsureSignal();
}

signal::Handlers Client::signalHandlers(uint64_t gen, std::string dial_tok) {
  signal::Handlers h;
  h.OnHello = [this](const signal::Hello& m) { applyHello(m); };

  h.OnGrant = [this, gen](const signal::Grant& g) {
    std::lock_guard lock(mu_);
    // The grant is stored even when no data path is wanted. The in-flight count goes up before the
    // spawn, so it is never low while a grant task is pending.
    last_grant_ = g;
    p2plog::Log("grant ip={}", g.assigned_ip);
    if (want_data_ && !closed_) {
      grants_in_flight_.fetch_add(1);
      spawn(
          [this, gen](std::stop_token) {
            grantTask(gen);
            grants_in_flight_.fetch_sub(1);
          },
          "vorna-grant");
    }
  };

  h.OnSnap = [this](const signal::Snap& s) {
    {
      std::lock_guard lock(mu_);
      if (!sig_table_) sig_table_ = signal::NewTable();
      // Only revoked keys leave the device here. A member the snapshot does not list may just
      // not have joined the server again yet (after a restart of the server every member comes
      // back one by one): its WireGuard peer stays, so traffic between members never stops.
      std::vector<std::string> removals = s.revoke_keys;
      sig_table_->ApplySnap(s);
      // A snapshot replaces the list: only its members keep a record of why.
      std::unordered_map<std::string, LevelWhy> why;
      const int64_t now = unixNow();
      for (const auto& p : s.peers) {
        if (p.public_key.empty()) continue;
        if (auto it = level_why_.find(p.public_key); it != level_why_.end()) {
          why.insert(level_why_.extract(it));
        }
      }
      level_why_ = std::move(why);
      for (const auto& p : s.peers) noteServerLevelLocked(p, now);
      p2plog::Log("snap seq={} peers={}", s.seq, s.peers.size());
      // The receive loop only records the list; the weld (relay dials, the device) runs on the
      // weld task, so reads never wait for it.
      ui_peers_ = peerRowsLocked(sig_table_->List());
      requestWeldLocked(std::move(removals), WeldCause::kSnap);
    }
    // Runs after the lock is released.
    spawnCapSlot();
  };

  h.OnDiff = [this](const signal::Diff& d) -> Status {
    {
      std::lock_guard lock(mu_);
      if (!sig_table_) sig_table_ = signal::NewTable();
      // A failed diff, such as one whose base does not match, is returned to the signal layer. In
      // the tests a resync report then follows.
      if (Status st = sig_table_->ApplyDiff(d); !st) return st;
      const int64_t now = unixNow();
      for (const auto& p : d.add) noteServerLevelLocked(p, now);
      for (const auto& patch : d.update) {
        // Only patches that carry a selection level are noted again, using the row as the table
        // now holds it.
        if (!patch.selection_level) continue;
        auto it = sig_table_->ByPub.find(patch.public_key);
        if (it != sig_table_->ByPub.end()) noteServerLevelLocked(it->second, now);
      }
      for (const auto& k : d.del) level_why_.erase(k);
      // A member the diff deletes must not stay a WireGuard peer, revoked or not.
      std::vector<std::string> removals = d.revoke_keys;
      for (const auto& k : d.del) {
        // Neither this device's own key nor the centre's key is ever removed, even when a diff
        // deletes it.
        if (!k.empty() && k != pub_key_ && k != center_.PublicKey) removals.push_back(k);
      }
      p2plog::Log("diff seq={} add={} upd={} del={}", d.seq, d.add.size(), d.update.size(),
                  d.del.size());
      ui_peers_ = peerRowsLocked(sig_table_->List());
      requestWeldLocked(std::move(removals), WeldCause::kDiff);
    }
    spawnCapSlot();
    // The weld runs on the weld task; its failure asks for the snapshot there.
    return Ok();
  };

  h.OnDerp = [this](const signal::DerpMsg& m) {
    std::lock_guard lock(mu_);
    // An empty catalogue keeps the stored one. Without a grant there is nothing to update, but the
    // weld below still runs.
    if (!m.derp_nodes.empty() && last_grant_) last_grant_->derp_nodes = m.derp_nodes;
    if (closed_) return;
    spawn([this](std::stop_token) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
        // The weld retry is requested only once a table exists.
        if (sig_table_) wg_retry_.store(true);
      }
      if (Status st = weld(std::nullopt, {}); !st) logWarn("snap 应用失败: {}", st.error());
    });
  };

  h.OnQos = [this](const signal::QosMsg& m) {
    int mbps = static_cast<int>(m.max_bandwidth_mbps);
    {
      std::lock_guard lock(mu_);
      qos_mbps_ = mbps;
    }
    // Host commands (tc) run without the client lock; messages come in order on this loop.
    if (Status st = dp().ApplyQoS(kInterfaceName, mbps); !st) {
      logWarn("{}", st.error());
    }
  };

  h.OnKick = [this, gen, dial_tok](const signal::Kick& k) {
    metrics::Inc(metrics::Counter::kSignalKicks);
    {
      // The reason is the server's text: escaped, cut, and within a budget.
      static log::LineBudget budget(10, std::chrono::minutes(1));
      if (budget.Take()) logWarn("信令踢出: {}", str::LogSafe(k.why));
    }
    std::lock_guard lock(mu_);
    // A duplicate-login kick is only recorded. With no latch the supervisor dials again, and the
    // tests see a second join and generation 2. Any other kick from the current generation
    // latches, which stops redialling.
    if (k.why == "dup") {
      logEvt("kick", "", "warn", 0);
      return;
    }
    if (dialStale(gen, dial_tok)) return;
    markLatchLocked(state::kEvKick);
    logEvt("kick", "kick", "error", 0);
  };

  h.OnOta = [this](const signal::OtaMsg& m) {
    // Without a callback or a download URL the message is ignored entirely, even when it forces an
    // update.
    if (!OnOta || str::TrimSpace(m.download_url).empty()) return;
    std::lock_guard lock(mu_);
    if (m.force_update) {
      // The force latch is set even on a closed client; only the callback is skipped then, and it
      // runs on its own task.
      markLatchLocked(state::kEvOtaForce);
      logEvt("ota_force", "ota_force", "error", 0);
    } else {
      logEvt("ota", "", "info", 0);
    }
    if (closed_) return;
    spawn([this, m](std::stop_token) { OnOta(m); });
  };

  h.OnVia = [this](const signal::ViaMsg& m) {
    if (m.kind == "bind") {
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = closed_;
      }
      if (!closed) {
        spawn([this](std::stop_token) {
          (void)(env_.enable_forward ? env_.enable_forward() : hostload::TryEnableForward());
          // The lock is taken because logEvt reads the client's fields.
          std::lock_guard lock(mu_);
          logEvt("via", "", "info", 0);
        });
      }
    }
    // The server's texts are data: escaped before they reach the log.
    logInfo("via {} c={} seq={}", str::LogSafe(m.kind), str::LogSafe(Head(m.c_pub, 8)), m.seq);
  };

  h.OnFix = [this](const signal::FixMsg& m) {
    std::lock_guard lock(mu_);
    if (m.kind == "fwd") {
      dp().HoldOverlayForwarding(kInterfaceName);
    }
    // A new agent is opened only when none runs. The capability runner, if one exists, gets a
    // prober for it.
    if (m.kind == "echo" && !echo_ag_) {
      auto ag = listenEcho();
      if (ag) {
        echo_ag_ = std::move(*ag);
        if (cap_run_) cap_run_->SetAgent(std::make_shared<capslot::EchoProber>(echo_ag_));
      }
    }
    if (m.kind == "derp" && derp_fo_) {
      // A repair moves the line to the first reachable node; the dials must not hold the lock.
      spawn([fo = derp_fo_](std::stop_token) { (void)fo->Start(); });
    }
  };

  h.OnCapQ = [this](const signal::CapQMsg& m) {
    p2plog::Log("recv capq kind={} peer={}", m.kind, Head(m.peer, 12));
    answerCapQ();
  };
  return h;
}

// The offset is updated only for a positive server time. loop_wake_ fires after the lock is
// released.
void Client::applyHello(const signal::Hello& h) {
  std::shared_ptr<signal::SlotClock> slot;
  {
    std::lock_guard lock(mu_);
    p2plog::Log("hello ip={} ka={}", assigned_ip_, h.keepalive_s);
    if (h.server_unix > 0 && sec_) {
      sec_->SetClockOffset(h.server_unix - SecureClient().nowUnix(clock()));
    }
    slot = slotClockLocked();
    slot->ApplyHello(h.keepalive_s);
    if (cap_run_) cap_run_->SetSlot(slot->Duration());
  }
  loop_wake_->Fire();
}

signal::Up Client::buildUpLocked(bool /*full*/) {
  signal::UpCoord c;
  c.SN = cfg_.sn;
  c.PublicKey = pub_key_;
  // With no listen result yet, the NAT type is reported as "unknown".
  c.NATType = listen_nat_.empty() ? "unknown" : listen_nat_;
  HostAddresses addrs = dp().Addresses();
  c.LocalIP = addrs.local_ipv4;
  c.LanCIDRs = addrs.lan_cidrs;
  c.StunMapped = listen_mapped_;
  if (derp_fo_) {
    if (std::string punched = derp_fo_->PunchMappedEndpoint(); !punched.empty()) {
      // The punched mapping is filed under the key "_".
      c.StunMappedPeers["_"] = punched;
    }
  }
  return signal::BuildFacts(c);
}

// Needs a connection and an assigned address. A report whose non-empty fingerprint matches the
// last one is dropped. The send uses a copied connection and runs outside the lock.
void Client::MaybeSendUp() {
  std::shared_ptr<signal::Conn> conn;
  signal::Up up;
  std::string ip;
  {
    std::lock_guard lock(mu_);
    if (!sig_conn_ || assigned_ip_.empty()) return;
    up = buildUpLocked(false);
    if (!up.fingerprint.empty() && up.fingerprint == last_up_fp_) return;
    last_up_fp_ = up.fingerprint;
    conn = sig_conn_;
    ip = assigned_ip_;
  }
  p2plog::Log("up kind={} ip={} nat={} stun={}", up.kind, ip, up.nat_type, up.stun_mapped_endpoint);
  (void)conn->SendUp(up);
}

// Unlike MaybeSendUp, this always sends. It records the boot report's fingerprint, so identical
// facts right after it are suppressed.
void Client::sendBoot() {
  std::shared_ptr<signal::Conn> conn;
  signal::Up up;
  std::string ip;
  {
    std::lock_guard lock(mu_);
    if (!sig_conn_ || str::TrimSpace(assigned_ip_).empty()) return;
    up = buildUpLocked(true);
    up.kind = "boot";
    last_up_fp_ = up.fingerprint;
    conn = sig_conn_;
    ip = assigned_ip_;
  }
  p2plog::Log("up kind=boot ip={} nat={} stun={}", ip, up.nat_type, up.stun_mapped_endpoint);
  (void)conn->SendUp(up);
}

void Client::KickStaleSignal() {
  std::shared_ptr<signal::Conn> conn;
  int64_t sec = signal::KeepaliveSec;
  {
    std::lock_guard lock(mu_);
    // Uses the slot's keepalive once a hello has set it; otherwise the signal layer's default.
    if (sig_slot_) sec = sig_slot_->Seconds();
    conn = sig_conn_;
  }
  if (signal::KickStale(conn.get(), sec)) {
    logWarn("信令超过两倍读空闲无下行/pong，拆连接让监督重拨");
    std::lock_guard lock(mu_);
    logEvt("stale", "", "warn", 1001);
  }
}

// Reads the key, token, generation and join state, so callers hold mu_, as every caller here does.
void Client::logEvt(std::string_view event, std::string_view latch, std::string_view level,
                    int close_code) {
  std::string pub(str::TrimSpace(pub_key_));
  std::string tok = tokenLocked();
  evtlog::Rec r;
  r.Event = std::string(event);
  r.SN = cfg_.sn;
  r.Pub8 = Head(pub, 8);
  // For example, the token "abcd1234" gives "1234". Tokens of three characters or fewer give an
  // empty tail.
  r.SpaceTail = tok.size() > 3 ? tok.substr(tok.size() - 4) : "";
  // The trace is the signalling generation, so the events of one connection group together.
  r.Trace = std::to_string(sig_gen_);
  r.Phase = join_.Phase;
  r.Latch = std::string(latch);
  r.CloseCode = close_code;
  r.WantData = state::WantData(join_);
  r.Level = std::string(level);
  evtlog::Log(r);
}

}  // namespace vorna::daemon
