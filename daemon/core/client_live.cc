// The client's live view: the device read once and the client's state under its lock.
#include <chrono>
#include <map>

#include "daemon/api/live_view.h"
#include "daemon/core/client.h"
#include "pkg/base/strings.h"

namespace vorna::daemon {

// Only the copy of ui_peers_ and a few fields are taken under mu_. The same wire read refreshes
// the page's rows and then supplies the byte counts and handshake times, so both agree. Rows are
// converted after the lock is released. A row whose key is missing from the wire read keeps
// LivePeer's defaults for those three fields.
LiveView Client::Live() {
  // The device is read once, before the lock, as the page does.
  const std::map<std::string, PeerStats> wire = dp().AllPeerWireStats(kInterfaceName);
  LiveView v;
  v.signalling_connected = SigConnected();
  // An environment override names the data plane; otherwise the backend's name is used.
  v.dataplane =
      env_.dataplane_name ? env_.dataplane_name() : std::string(wg::BackendName(dp().backend()));
  v.now =
      std::chrono::duration_cast<std::chrono::seconds>(clock().Now().time_since_epoch()).count();
  std::vector<PeerDTO> rows;
  {
    std::lock_guard lock(mu_);
    refreshUIPeerWireStatsLocked(wire);
    rows = ui_peers_;
    // An empty join phase is reported as state::kIdle.
    v.join_phase = join_.Phase.empty() ? std::string(state::kIdle) : join_.Phase;
    v.address = assigned_ip_;
    v.relay_tls = derp_fo_ ? derp_fo_->ActiveAddr() : "";
    v.relay_plain = derp_plain_ ? derp_plain_->ActiveAddr() : "";
    v.udp_relay_ready = derp_udp_ != nullptr;
    // An empty NAT type is reported as "unknown".
    v.nat_type = listen_nat_.empty() ? "unknown" : listen_nat_;
    v.listen_mapped = listen_mapped_;
    v.traffic_mode = traffic_mode_;
  }
  v.peers.reserve(rows.size());
  for (const PeerDTO& r : rows) {
    LivePeer p{.name = r.name,
               .id = r.id,
               .public_key = r.pubKey,
               .address = r.allowedIps.substr(0, r.allowedIps.find('/')),
               .level = r.selectionLevel,
               .level_short = r.levelShort,
               .endpoint = r.endpoint,
               .online = r.is_online,
               .last_handshake_text = r.lastHandshake,
               .latency_ms = r.latency};
    if (auto it = wire.find(std::string(str::TrimSpace(r.pubKey))); it != wire.end()) {
      p.rx_bytes = it->second.rx_bytes;
      p.tx_bytes = it->second.tx_bytes;
      p.last_handshake = it->second.last_handshake;
    }
    v.peers.push_back(std::move(p));
  }
  return v;
}

}  // namespace vorna::daemon
