/*
 * Turns one device read into each peer's figures keyed by base64 public key; a failed read gives
 * an empty map.
 */
#include "daemon/api/host.h"

namespace vorna::daemon {

std::map<std::string, PeerStats> WireStatsOf(const Result<wg::Device>& dev) {
  std::map<std::string, PeerStats> out;
  if (!dev) return out;
  for (const wg::Peer& p : dev->peers) {
    out[p.public_key.ToBase64()] =
        PeerStats{.rx_bytes = p.rx_bytes,
                  .tx_bytes = p.tx_bytes,
                  .last_handshake = p.last_handshake_sec > 0 ? p.last_handshake_sec : 0,
                  .endpoint = p.endpoint ? p.endpoint->ToString() : "",
                  .keepalive = p.persistent_keepalive};
  }
  return out;
}

}  // namespace vorna::daemon
