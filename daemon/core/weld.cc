// The peer weld: the signalling member list, through the apply gate, onto vorna0.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "daemon/core/client.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/p2plog/p2plog.h"
#include "pkg/sdwan/levels.h"

namespace vorna::daemon {

std::string summarizeModes(const std::vector<std::string>& levels) {
  if (levels.empty()) return "无在线对端";
  std::map<std::string, int> counts;
  for (const auto& l : levels) ++counts[sdwan::LevelLabel(l)];
  std::string out;
  for (const auto& [label, n] : counts) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}×{}", label, n);
  }
  return out;
}

std::vector<signal::Peer> Client::tablePeersLocked() const {
  if (!sig_table_) return {};
  return sig_table_->List();
}

std::string Client::mapPeerEndpoint(const std::string& level, const std::string& selected,
                                    const std::string& peer_pub, int listen_port) {
  sdwan::RegisterFunc register_tcp = [this, level,
                                      listen_port](const std::string& pub) -> Result<int> {
    const std::shared_ptr<derp::FailoverClient>& fo =
        str::TrimSpace(level) == sdwan::kLevelDERPPlain ? derp_plain_ : derp_fo_;
    if (!fo) return Failf("relay client absent");
    return fo->RegisterPeer(pub, "", listen_port);
  };
  sdwan::RegisterFunc register_udp = [this, listen_port](const std::string& pub) -> Result<int> {
    return derpudp::RegisterPeer(derp_udp_.get(), pub, listen_port);
  };
  return sdwan::MapPeerWGEndpoint(level, selected, peer_pub, register_tcp, register_udp);
}

namespace {

std::string SkipReason(std::string_view level) {
  std::string_view l = str::TrimSpace(level);
  if (l == sdwan::kLevelTURNRelay) return "名单旧 TURN 档已废";
  if (l == sdwan::kLevelDERPUDP) return "本端 UDP 中继口未就绪";
  if (l == sdwan::kLevelDERPPlain) return "本端 TCP 中继口未就绪";
  if (l == sdwan::kLevelDERPFallback) return "本端保障口未就绪";
  return "endpoint 空";
}

}  // namespace

// What a weld gathered without the client lock.
struct Client::WeldPrep {
  bool want_data = false;
  UplinkPlan uplinks;
  DeviceSnapshot device;                  // the weld's one read of the device
  std::map<std::string, PeerStats> wire;  // the peers' figures from it
  applygate::KeySet busy;
  std::map<std::string, std::string> resolved;  // direct endpoint text -> IP literal
};

std::vector<PeerDTO> Client::peerRowsLocked(const std::vector<signal::Peer>& peers) const {
  std::vector<PeerDTO> rows;
  for (const auto& p : peers) {
    if (p.public_key.empty() || p.public_key == pub_key_) continue;
    PeerDTO& row =
        rows.emplace_back(buildPeerDTO(p.node_id, p.public_key, p.assigned_ip, p.selected_endpoint,
                                       p.is_online, p.selection_level));
    fillLevelWhyLocked(row);
  }
  return rows;
}

void Client::fillLevelWhyLocked(PeerDTO& row) const {
  auto it = level_why_.find(row.pubKey);
  if (it == level_why_.end() || it->second.level != row.selectionLevel) return;
  row.level_by = it->second.by;
  row.level_from = it->second.from;
  row.level_since = it->second.since;
  row.level_hold = it->second.hold;
}

int64_t Client::unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().Now().time_since_epoch()).count();
}

void Client::noteServerLevelLocked(const signal::Peer& p, int64_t now) {
  if (p.public_key.empty()) return;
  LevelWhy& w = level_why_[p.public_key];
  if (w.by == "server" && w.level == p.selection_level) return;
  w = LevelWhy{.level = p.selection_level, .by = "server", .since = now};
}

void Client::requestWeldLocked(std::vector<std::string> remove, WeldCause cause) {
  weld_removals_.insert(weld_removals_.end(), remove.begin(), remove.end());
  weld_queued_ = true;
  weld_resync_ = weld_resync_ || cause == WeldCause::kDiff;
  weld_snap_ = weld_snap_ || cause == WeldCause::kSnap;
  if (weld_running_ || closed_) return;
  weld_running_ = true;
  spawn([this](std::stop_token stop) {
    for (;;) {
      std::vector<std::string> removals;
      bool resync = false, snap = false;
      {
        std::lock_guard lock(mu_);
        if (!weld_queued_ || closed_ || stop.stop_requested()) {
          weld_running_ = false;
          return;
        }
        weld_queued_ = false;
        removals = std::exchange(weld_removals_, {});
        resync = std::exchange(weld_resync_, false);
        snap = std::exchange(weld_snap_, false);
      }
      Status st = weld(std::nullopt, std::move(removals));
      if (st) continue;
      if (snap) {
        logWarn("snap 应用失败: {}", st.error());
      } else {
        logWarn("名单焊接失败: {}", st.error());
      }
      if (!resync) continue;
      // The diff is in the table but not on the device, and the server will not send it again.
      // A fresh snapshot brings a weld of its own; its failure is only logged, so a device that
      // keeps refusing costs one request per diff.
      std::shared_ptr<signal::Conn> conn;
      {
        std::lock_guard lock(mu_);
        if (!closed_) conn = sig_conn_;
      }
      if (conn) (void)conn->SendResync();
    }
  });
}

Status Client::weld(std::optional<std::vector<signal::Peer>> given,
                    std::vector<std::string> remove) {
  std::lock_guard serial(weld_mu_);
  WeldPrep prep;
  std::shared_ptr<capslot::Runner> run;
  std::vector<signal::Peer> peers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    prep.want_data = want_data_;
    peers = given ? *given : tablePeersLocked();
    prep.uplinks =
        snapshotUplinksLocked(sdwan::NeedUplinkFromLevels(signal::OnlineLevels(pub_key_, peers)));
    run = cap_run_;
    prep.busy = busy_;
  }
  if (prep.want_data) {
    prepareUplinks(prep.uplinks);
    prep.device = dp().SnapshotDevice(kInterfaceName);
    prep.wire = WireStatsOf(prep.device.device);
    if (run) {
      if (std::optional<std::set<std::string>> b = run->BusyMap()) prep.busy = std::move(*b);
    }
    for (const auto& p : peers) {
      if (!p.is_online) continue;
      std::string ep = sdwan::MapPeerWGEndpoint(p.selection_level, p.selected_endpoint,
                                                p.public_key, nullptr, nullptr);
      if (ep.empty() || prep.resolved.contains(ep)) continue;
      if (std::string addr = dp().ResolveEndpoint(ep); addr != ep) prep.resolved[ep] = addr;
    }
  }
  std::lock_guard lock(mu_);
  if (!given && !sig_table_) {
    // Nothing to weld yet; only the relays follow the (empty) member list.
    commitUplinksLocked(prep.uplinks, prep.want_data && want_data_);
    return Ok();
  }
  return commitWeldLocked(prep, given ? *given : tablePeersLocked(), remove);
}

Status Client::commitWeldLocked(WeldPrep& prep, const std::vector<signal::Peer>& peers,
                                const std::vector<std::string>& remove) {
  ui_peers_ = peerRowsLocked(peers);
  updateProbeTargetsLocked();
  // After a user disconnect (or before any connect) the table and the page follow the server,
  // but nothing is built on the host until the user connects again.
  const bool build = prep.want_data && want_data_ && !closed_;
  commitUplinksLocked(prep.uplinks, build);
  if (!build) return Ok();
  // A grant is between its steps: the device gets its listen port and centre peer first, then
  // the grant welds the list this weld has just stored.
  if (grant_open_) return Ok();
  if (!apply_gate_) apply_gate_ = std::make_unique<applygate::Gate>();

  std::map<std::string, int64_t> hs;
  for (const auto& p : peers) {
    if (p.public_key.empty()) continue;
    auto it = prep.wire.find(p.public_key);
    hs[p.public_key] = it != prep.wire.end() ? it->second.last_handshake : 0;
  }
  applygate::KeySet dead = applygate::DeadFromHS(hs, clock());
  std::vector<signal::Peer> filtered = apply_gate_->Filter(peers, prep.busy, dead);

  std::vector<PeerSpec> specs;
  specs.reserve(filtered.size() + 1);
  if (!center_.PublicKey.empty()) specs.push_back(center_);

  std::vector<std::string> removals = remove;
  for (const auto& p : peers) {
    if (p.public_key.empty() || p.public_key == pub_key_) continue;
    if (p.public_key != center_.PublicKey && !p.is_online) removals.push_back(p.public_key);
  }

  std::vector<std::string> levels;
  bool skipped = false;
  for (const auto& p : filtered) {
    if (p.public_key.empty() || p.public_key == pub_key_ || p.public_key == center_.PublicKey ||
        !p.is_online) {
      continue;
    }
    std::string own(str::TrimSpace(p.assigned_ip));
    if (!own.empty() && own.find('/') == std::string::npos) own += "/32";
    std::vector<std::string> allowed = p.allowed_ips;
    if (allowed.empty() && p.selection_level != sdwan::kLevelViaMember && !own.empty()) {
      allowed.push_back(own);
    }
    if (p.selection_level == sdwan::kLevelViaMember) {
      specs.push_back(PeerSpec{.PublicKey = p.public_key,
                               .Endpoint = "",
                               .AllowedIPs = allowed,
                               .Keepalive = keepalive_});
      levels.push_back(p.selection_level);
      continue;
    }
    std::string ep =
        mapPeerEndpoint(p.selection_level, p.selected_endpoint, p.public_key, wg_listen_port_);
    if (auto r = prep.resolved.find(ep); r != prep.resolved.end()) ep = r->second;
    if (!ep.empty()) {
      if (auto w = level_why_.find(p.public_key); w != level_why_.end()) w->second.hold.clear();
      p2plog::Log("weld ip={} lv={} sel={} wg_ep={} hs={} online={}", p.assigned_ip,
                  p.selection_level, p.selected_endpoint, ep, hs[p.public_key], p.is_online);
      specs.push_back(PeerSpec{.PublicKey = p.public_key,
                               .Endpoint = ep,
                               .AllowedIPs = allowed,
                               .Keepalive = keepalive_});
      levels.push_back(p.selection_level);
      continue;
    }
    std::string why = SkipReason(p.selection_level);
    if (auto w = level_why_.find(p.public_key); w != level_why_.end()) w->second.hold = why;
    logWarn("对端 {}… 匹配口未就绪（{} level={} sel={}），本拍跳过", p.public_key.substr(0, 8), why,
            p.selection_level, p.selected_endpoint);
    p2plog::Log("weld-skip ip={} lv={} sel={} why={}", p.assigned_ip, p.selection_level,
                p.selected_endpoint, why);
    skipped = true;
  }

  // The rows were taken before this pass decided what it holds back.
  for (PeerDTO& row : ui_peers_) fillLevelWhyLocked(row);
  wg_retry_.store(skipped);
  if (skipped) {
    replayer_.ArmReplay(
        retry_arm_, [this] { return wg_retry_.load(); },
        [this] {
          {
            std::lock_guard lock(mu_);
            if (closed_) {
              wg_retry_.store(false);
              return;
            }
          }
          (void)weld(std::nullopt, {});
        });
  }

  traffic_mode_ = summarizeModes(levels);

  // An interface the kernel lists is there; only when it is not listed does `ip` decide. Starting
  // `ip` on every weld cost more than welding a thousand peers.
  if (!InterfaceExists(kInterfaceName, env_.sys_class_net) &&
      !dp().InterfaceExists(kInterfaceName)) {
    // Once joined, the interface was built whole by the grant (address, routes, rules). If it is
    // gone now, a bare one made here would hide the loss from the run loop and leave the member
    // without its address: leave the rebuild to the loop, and wake it.
    if (!assigned_ip_.empty()) {
      loop_wake_->Fire();
      return Failf("接口 {} 已丢失，等待重建", kInterfaceName);
    }
    if (Status st = dp().EnsureInterface(kInterfaceName); !st) return st;
  }
  // WireGuard starts at most one handshake per peer every 5 s. A peer without a live session whose
  // endpoint moves (a member's first initiation went to the endpoint of its previous session,
  // before its boot report moved it) would wait that long: it is dropped and set up anew, which
  // WireGuard greets with an initiation to the new endpoint at once. A live session roams by
  // itself and is left alone.
  const std::vector<std::string> renew = staleHandshakePeers(prep, specs, dead);
  assignKeepalivesLocked(prep, specs, dead, renew);
  if (!renew.empty()) {
    for (const auto& k : renew) p2plog::Log("weld-renew pub={}", k.substr(0, 8));
    if (Status st =
            dp().ApplyWGConfig(kInterfaceName, priv_key_, wg_listen_port_, {}, renew, &prep.device);
        !st) {
      return st;
    }
  }
  if (Status st = dp().ApplyWGConfig(kInterfaceName, priv_key_, wg_listen_port_, specs, removals,
                                     &prep.device);
      !st) {
    return st;
  }
  // Before the grant there is no address, and runtime.json must not claim a connection.
  if (!assigned_ip_.empty()) persistRuntimeLocked();
  pinControlLocked();
  return Ok();
}

std::vector<std::string> Client::staleHandshakePeers(const WeldPrep& prep,
                                                     const std::vector<PeerSpec>& specs,
                                                     const applygate::KeySet& dead) const {
  std::vector<std::string> out;
  if (!prep.device.read || !prep.device.device) return out;
  std::map<std::string, const wg::Peer*> on_device;
  for (const wg::Peer& p : prep.device.device->peers) on_device[p.public_key.ToBase64()] = &p;
  for (const PeerSpec& s : specs) {
    if (s.PublicKey == center_.PublicKey || !dead.contains(s.PublicKey)) continue;
    auto it = on_device.find(s.PublicKey);
    if (it == on_device.end() || !it->second->endpoint) continue;  // new peers start afresh
    std::optional<wg::Endpoint> want = wg::ParseEndpoint(str::TrimSpace(s.Endpoint));
    if (!want || want->ToString() == it->second->endpoint->ToString()) continue;
    out.push_back(s.PublicKey);
  }
  return out;
}

void Client::assignKeepalivesLocked(const WeldPrep& prep, std::vector<PeerSpec>& specs,
                                    const applygate::KeySet& dead,
                                    const std::vector<std::string>& renew) {
  const SysTime now = clock().Now();
  std::erase_if(greeted_, [&](const auto& g) { return now - g.second >= kGreetWindow; });
  std::set<std::string> on_device;
  if (prep.device.read && prep.device.device) {
    for (const wg::Peer& p : prep.device.device->peers) on_device.insert(p.public_key.ToBase64());
  }
  const std::set<std::string> fresh(renew.begin(), renew.end());
  bool later = false;
  for (PeerSpec& s : specs) {
    if (s.PublicKey == center_.PublicKey || !dead.contains(s.PublicKey)) continue;
    const bool first = fresh.contains(s.PublicKey) || !on_device.contains(s.PublicKey);
    if (first && greeted_.size() < kGreetMax) {
      greeted_[s.PublicKey] = now - joined_at_ < kNewcomer ? now : now + kGreetStagger;
    }
    auto g = greeted_.find(s.PublicKey);
    if (g == greeted_.end() || g->second > now) s.Keepalive = 0;
    later = later || (g != greeted_.end() && g->second > now);
  }
  if (!later || greet_weld_armed_ || closed_ || !env_.greet_timer) return;
  greet_weld_armed_ = true;
  spawn(
      [this](std::stop_token stop) {
        const bool slept = clock().SleepFor(kGreetStagger, stop);
        {
          std::lock_guard lock(mu_);
          greet_weld_armed_ = false;
          if (!slept || closed_ || !sig_table_) return;
        }
        (void)weld(std::nullopt, {});
      },
      "vorna-greet");
}

bool Client::keepalivesOutOfStepLocked(const std::map<std::string, PeerStats>& wire) {
  if (keepalive_ <= 0) return false;
  const SysTime now = clock().Now();
  for (const auto& [key, st] : wire) {
    if (key == center_.PublicKey) continue;
    auto g = greeted_.find(key);
    const bool greeting = g != greeted_.end() && g->second <= now && now - g->second < kGreetWindow;
    const bool live = !applygate::HandshakeDead(st.last_handshake, clock());
    if ((st.keepalive > 0) != (live || greeting)) return true;
  }
  return false;
}

void Client::SetPeersForTest(const std::vector<signal::Peer>& peers) {
  std::lock_guard lock(mu_);
  signal::Snap s;
  s.peers = peers;
  if (!sig_table_) sig_table_ = signal::NewTable();
  sig_table_->ApplySnap(s);
}

Status Client::WeldForTest(const std::vector<signal::Peer>& peers,
                           const std::vector<std::string>& rm) {
  return weld(peers, rm);
}

bool Client::KeepalivesOutOfStepForTest() {
  const std::map<std::string, PeerStats> wire = dp().AllPeerWireStats(kInterfaceName);
  std::lock_guard lock(mu_);
  return keepalivesOutOfStepLocked(wire);
}

std::chrono::nanoseconds Client::LockWaitForTest() {
  auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::now() - start;
}

void Client::WaitWeldsForTest() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!weld_queued_ && !weld_running_ && grants_in_flight_.load() == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard serial(weld_mu_);  // a weld called directly has finished too
}

}  // namespace vorna::daemon
