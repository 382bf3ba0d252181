// What a running daemon knows right now, as the local control socket and the metrics show it:
// the join phase, the address, the data plane, the relays, the NAT and one row per peer with its
// raw figures (bytes, handshake time) beside the page's texts. Plain values; JSON in both
// directions, so `status` can read what the daemon wrote.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::daemon {

struct LivePeer {
  std::string name;
  std::string id;
  std::string public_key;
  std::string address;  // overlay address without the prefix length
  std::string level;    // the selection level's name
  std::string level_short;
  std::string endpoint;  // "—" when none
  bool online = false;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  int64_t last_handshake = 0;  // Unix seconds, 0 = never
  std::string last_handshake_text;
  std::optional<int64_t> latency_ms;
};

struct LiveView {
  std::string join_phase;  // "Idle" when nothing happened yet
  std::string address;
  std::string dataplane;  // "kernel" or "userspace"
  bool signalling_connected = false;
  std::string relay_tls;    // the guaranteed line's active node, "" when none
  std::string relay_plain;  // the plain relay's active node, "" when none
  bool udp_relay_ready = false;
  std::string nat_type;  // "unknown" when not learnt yet
  std::string listen_mapped;
  std::string traffic_mode;
  int64_t now = 0;  // Unix seconds when the view was taken
  std::vector<LivePeer> peers;
};

nlohmann::json ToJson(const LiveView& v);
// The inverse of ToJson; missing or mistyped fields stay empty.
LiveView LiveViewFromJson(const nlohmann::json& j);

// The live lines `status` appends: the join, the relays and one line per peer.
std::string LiveViewText(const LiveView& v);

// `status --json`: schema "vorna-client-linux/status", version kStatusSchemaVersion (described
// in docs/status-json.md). `file_view` is the text `status` prints from the files; `answer` is
// the daemon's reply on the control socket, or why there is none.
inline constexpr int kStatusSchemaVersion = 1;
nlohmann::json StatusJSON(std::string_view file_view, const std::string& socket_path,
                          const Result<std::string>& answer);
// The lines `status` prints after the file view: the live view, or nothing without a daemon.
std::string StatusLiveLines(const Result<std::string>& answer);

}  // namespace vorna::daemon
