// The peer weld: the signalling member list, through the apply gate, onto vorna0.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "cmd/vorna-client-linux/client.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/p2plog/p2plog.h"
#include "pkg/sdwan/levels.h"

namespace vorna::daemon {

// Counts by display label, not by raw level, so levels that share a label merge; the map orders
// the output by label, e.g. labels A, A, B give "A×2, B×1".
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

// Both register closures read the relay slots when they are called; in the shown code that happens
// inside applySignalPeersLocked, under mu_. The plain TCP client serves the trimmed plain level,
// and the fallback client serves every other TCP level.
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

// Gives the log a reason for an empty endpoint, chosen by trimmed level; levels that are not
// listed get the generic text.
std::string SkipReason(std::string_view level) {
  std::string_view l = str::TrimSpace(level);
  if (l == sdwan::kLevelTURNRelay) return "名单旧 TURN 档已废";
  if (l == sdwan::kLevelDERPUDP) return "本端 UDP 中继口未就绪";
  if (l == sdwan::kLevelDERPPlain) return "本端 TCP 中继口未就绪";
  if (l == sdwan::kLevelDERPFallback) return "本端保障口未就绪";
  return "endpoint 空";
}

}  // namespace

Status Client::applySignalPeersLocked(const std::vector<signal::Peer>& peers,
                                      const std::vector<std::string>& remove) {
  // Relay clients are synced to the online levels first, so the endpoint mapping below finds the
  // ones it needs.
  syncUplinksLocked(sdwan::NeedUplinkFromLevels(signal::OnlineLevels(pub_key_, peers)));
  if (!apply_gate_) apply_gate_ = std::make_unique<applygate::Gate>();

  // The last handshake for each key decides which peers the gate treats as dead, and it is also
  // printed in the weld log.
  std::map<std::string, int64_t> hs;
  for (const auto& p : peers) {
    if (p.public_key.empty()) continue;
    hs[p.public_key] = dp().PeerWireStats(kInterfaceName, p.public_key).last_handshake;
  }
  applygate::KeySet dead = applygate::DeadFromHS(hs, clock());
  // Only the specs are built from the filtered list; UI rows and removals below use every peer.
  std::vector<signal::Peer> filtered = apply_gate_->Filter(peers, busyPeersLocked(), dead);

  std::vector<PeerSpec> specs;
  specs.reserve(filtered.size() + 1);
  // The center peer, when it has a key, is always the first spec and is skipped in the loop.
  if (!center_.PublicKey.empty()) specs.push_back(center_);

  std::vector<PeerDTO> rows;
  std::vector<std::string> removals = remove;
  for (const auto& p : peers) {
    if (p.public_key.empty() || p.public_key == pub_key_) continue;
    rows.push_back(buildPeerDTO(p.node_id, p.public_key, p.assigned_ip, p.selected_endpoint,
                                p.is_online, p.selection_level));
    // Offline peers other than the center are removed from the interface, on top of the caller's
    // removals.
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
    // Via-member peers never get the own-address fallback, and they get no endpoint; their
    // AllowedIPs come only from the list.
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
    // An empty endpoint means the relay for this level is not ready; the peer is skipped for this
    // pass and counted for a retry.
    std::string ep =
        mapPeerEndpoint(p.selection_level, p.selected_endpoint, p.public_key, wg_listen_port_);
    if (!ep.empty()) {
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
    logWarn("对端 {}… 匹配口未就绪（{} level={} sel={}），本拍跳过", p.public_key.substr(0, 8), why,
            p.selection_level, p.selected_endpoint);
    p2plog::Log("weld-skip ip={} lv={} sel={} why={}", p.assigned_ip, p.selection_level,
                p.selected_endpoint, why);
    skipped = true;
  }

  // The retry flag reflects only this pass. While it stays true, the armed replay runs the weld
  // again under mu_ with the current table; a closed client clears the flag instead.
  wg_retry_.store(skipped);
  if (skipped) {
    replayer_.ArmReplay(
        retry_arm_, [this] { return wg_retry_.load(); },
        [this] {
          std::lock_guard lock(mu_);
          if (closed_) {
            wg_retry_.store(false);
            return;
          }
          (void)applySignalPeersLocked(tablePeersLocked(), {});
        });
  }

  // UI rows, probe targets and the traffic summary are updated before the interface check, so they
  // change even when the apply below fails.
  ui_peers_ = std::move(rows);
  updateProbeTargetsLocked();
  // The latency probe's targets are refreshed here once it exists.
  traffic_mode_ = summarizeModes(levels);

  if (!dp().InterfaceExists(kInterfaceName)) {
    // Once joined, the interface was built whole by the grant (address, routes, rules). If it is
    // gone now, a bare one made here would hide the loss from the run loop and leave the member
    // without its address: leave the rebuild to the loop, and wake it.
    if (!assigned_ip_.empty()) {
      loop_wake_->Fire();
      return Failf("接口 {} 已丢失，等待重建", kInterfaceName);
    }
    // Only before the grant (no assigned IP) does the weld create a missing interface itself.
    if (Status st = dp().EnsureInterface(kInterfaceName); !st) return st;
  }
  if (Status st = dp().ApplyWGConfig(kInterfaceName, priv_key_, wg_listen_port_, specs, removals);
      !st) {
    return st;
  }
  // Before the grant there is no address, and runtime.json must not claim a connection.
  if (!assigned_ip_.empty()) persistRuntimeLocked();
  // Runs only after a successful WireGuard apply.
  pinControlLocked();
  return Ok();
}

// Loads the peers into the signal table as a snapshot, creating the table when it is absent.
void Client::SetPeersForTest(const std::vector<signal::Peer>& peers) {
  std::lock_guard lock(mu_);
  signal::Snap s;
  s.peers = peers;
  if (!sig_table_) sig_table_ = signal::NewTable();
  sig_table_->ApplySnap(s);
}

// Runs one weld under the client lock with the given peers and removals.
Status Client::WeldForTest(const std::vector<signal::Peer>& peers,
                           const std::vector<std::string>& rm) {
  std::lock_guard lock(mu_);
  return applySignalPeersLocked(peers, rm);
}

}  // namespace vorna::daemon
