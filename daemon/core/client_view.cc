// The client's one view: the device read once, the client's state under its lock, and the file
// view of the `status` command rendered from it.
#include "daemon/api/client_view.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "daemon/api/version.h"
#include "daemon/core/client.h"
#include "pkg/base/strings.h"
#include "pkg/official/official.h"
#include "pkg/sdwan/levels.h"

namespace vorna::daemon {

// Called from View with mu_ held. Each row with a public key is matched against the device stats
// by its trimmed key, so stray whitespace in the key still finds the peer. A peer the device does
// not report gets a zeroed PeerStats, so its numeric counters drop to 0 rather than keeping old
// values.
void Client::refreshUIPeerWireStatsLocked(const std::map<std::string, PeerStats>& wire) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock().Now().time_since_epoch()).count();
  for (PeerDTO& row : ui_peers_) {
    if (row.pubKey.empty()) continue;
    auto it = wire.find(std::string(str::TrimSpace(row.pubKey)));
    PeerStats s = it != wire.end() ? it->second : PeerStats{};
    // The latency is overwritten only when the probe has a cached figure; otherwise the row keeps
    // its previous value.
    if (std::optional<int> ms = probe_->getCachedLatency(row.id)) row.latency = *ms;
    row.rx_bytes = s.rx_bytes;
    row.tx_bytes = s.tx_bytes;
    row.last_handshake_unix = s.last_handshake;
    row.wg_endpoint = s.endpoint;
    // When all three counters are zero, the text fields rx, tx and lastHandshake keep their
    // previous strings even though the numeric fields were just reset.
    if (s.rx_bytes > 0 || s.tx_bytes > 0 || s.last_handshake > 0) {
      row.rx = formatBytesUI(s.rx_bytes);
      row.tx = formatBytesUI(s.tx_bytes);
      if (s.last_handshake > 0) row.lastHandshake = sdwan::HandshakeAgeText(s.last_handshake, now);
    }
  }
}

// The caller holds mu_. The token is refreshed from disk before cfg_ is read, so token_ready and
// network_token below are taken after that refresh.
void Client::viewLocked(ClientView& v) {
  refreshTokenFromDiskLocked();
  // An empty join phase is shown as state::kIdle.
  v.join_phase = join_.Phase.empty() ? std::string(state::kIdle) : join_.Phase;
  v.address = assigned_ip_;
  v.public_key = pub_key_;
  v.sn = cfg_.sn;
  v.token_ready = official::ConfigReady(cfg_.api_mode, cfg_.server_url, cfg_.network_token);
  v.auto_connect = cfg_.auto_connect;
  v.user_stopped = user_stopped_;
  v.force_update = need_force_update_;
  v.traffic_mode = traffic_mode_;
  v.relay_tls = derpActiveLocked();
  // The plain relay address is an empty string when no plain relay exists.
  v.relay_plain = derp_plain_ ? derp_plain_->ActiveAddr() : "";
  v.udp_relay_ready = derp_udp_ != nullptr;
  v.nat_type = listen_nat_.empty() ? "unknown" : listen_nat_;
  v.listen_mapped = listen_mapped_;
  v.subnet_cidr = subnet_hint_;
  v.network_token = cfg_.network_token;
  v.server_url = cfg_.server_url;
  v.qos_mbps = qos_mbps_;
}

// Device totals cover every peer the device reports: rx and tx are summed, and last_handshake is
// the latest one. For handshakes at 100 and 250, it is 250. With ViewParts::kAll the per-peer rows
// are refreshed from the same read and copied out; otherwise v.peers stays empty.
ClientView Client::View(ViewParts parts) {
  // The device is read once, before the lock: no face ever holds the client lock on it.
  const std::map<std::string, PeerStats> wire = dp().AllPeerWireStats(kInterfaceName);
  ClientView v;
  v.dataplane =
      env_.dataplane_name ? env_.dataplane_name() : std::string(wg::BackendName(dp().backend()));
  v.now =
      std::chrono::duration_cast<std::chrono::seconds>(clock().Now().time_since_epoch()).count();
  for (const auto& [key, s] : wire) {
    v.rx_bytes += s.rx_bytes;
    v.tx_bytes += s.tx_bytes;
    v.last_handshake = std::max(v.last_handshake, s.last_handshake);
  }
  // The connection pointer and the slot length are copied under mu_, so the staleness check below
  // runs after the lock is released.
  std::shared_ptr<signal::Conn> conn;
  int64_t slot = 0;
  {
    std::lock_guard lock(mu_);
    viewLocked(v);
    conn = sig_conn_;
    slot = slotClockLocked()->Seconds();
    if (parts == ViewParts::kAll) {
      refreshUIPeerWireStatsLocked(wire);
      v.peers = ui_peers_;
    }
  }
  // The connection's own lock is never taken under the client's.
  v.signalling_connected = conn != nullptr && !conn->Stale(std::chrono::seconds(6 * slot));
  return v;
}

// StatusText does not read the device totals or build peer rows. Runtime state is loaded from its
// file before mu_ is taken.
std::string Client::StatusText() {
  RuntimeState rt = loadRuntime();
  ClientView v;
  {
    std::lock_guard lock(mu_);
    viewLocked(v);
  }
  // A command's client has joined nothing: what it knows of the join comes from runtime.json.
  if (v.relay_tls.empty()) v.relay_tls = rt.derp_active;
  // Only the relay and the traffic mode fall back to runtime.json; every other field comes from
  // the in-memory view.
  if (v.traffic_mode.empty()) v.traffic_mode = rt.traffic_mode;
  std::string dataplane =
      env_.dataplane_name ? env_.dataplane_name() : std::string(wg::BackendName(dp().backend()));
  std::string out;
  out += fmt::format("version: {}\n", kVersion);
  out += fmt::format("sn: {}\n", v.sn);
  out += fmt::format("server: {}\n", v.server_url);
  out += fmt::format("runtime.connected: {}\n", rt.connected);
  out += fmt::format("runtime.assigned_ip: {}\n", rt.assigned_ip);
  // Existence is checked under env_.sys_class_net, so tests can point it at a sandbox directory.
  out += fmt::format("interface {} exists: {}\n", kInterfaceName,
                     InterfaceExists(kInterfaceName, env_.sys_class_net));
  out += fmt::format("dataplane: {}\n", dataplane);
  out += fmt::format("当前网络流量模式: {}\n", v.traffic_mode);
  out += fmt::format("沃纳保障线路(DERP): {}\n", v.relay_tls);
  out += fmt::format("P2P映射: {}\n", v.listen_mapped);
  out += fmt::format("QoS: {} Mbps\n", v.qos_mbps);
  out += fmt::format("auto_connect: {} user_stopped: {} force_update: {}\n", v.auto_connect,
                     v.user_stopped, v.force_update);
  return out;
}

}  // namespace vorna::daemon
