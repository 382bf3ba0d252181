// The one view of the client's state that every face renders: the page's status object, its
// peer table and relay view, the control socket's answer (and through it `status` and
// `status --json`), the metrics, and the file view of `status`. Taken in one step: the device read
// once, the client's state under one lock. Plain values; the control socket's JSON in both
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

// One row of the page's peer table, as every face of the client sees a peer.
struct PeerDTO {
  std::string id;
  std::string name;
  std::string typeName;
  std::string status;  // "online" or "offline"
  std::string icon;
  std::string allowedIps;
  std::string endpoint;
  std::string pubKey;
  std::string rx = "0 B";
  std::string tx = "0 B";
  std::string lastHandshake = "未知";
  std::string selectionLevel;
  std::string levelLabel;
  std::string levelShort;
  std::string levelGroup;
  std::optional<int64_t> latency;  // milliseconds; absent when unknown
  bool is_online = false;
  // The raw figures behind rx, tx and lastHandshake, for the control socket and the metrics; the
  // page's JSON does not carry them.
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  int64_t last_handshake_unix = 0;  // 0 = never
  // Why the peer is on its level: "server" (the server's selection) or "ladder" (moved up the
  // relay ladder after a lost report, from `level_from`), since `level_since` (Unix seconds);
  // "" and 0 before any list. `level_hold`: why the last weld kept the peer's old path (a relay
  // port of ours not ready yet), "" when it did not.
  std::string level_by;
  std::string level_from;
  int64_t level_since = 0;
  std::string level_hold;
  // Where WireGuard sends the peer's packets now (host:port; a relay's local proxy on 127.0.0.1),
  // "" when the device has none. For the control socket; the page does not carry it.
  std::string wg_endpoint;
};

PeerDTO buildPeerDTO(const std::string& node_id, const std::string& public_key,
                     const std::string& assigned_ip, const std::string& selected_endpoint,
                     bool online, const std::string& level);
// The page's text for why the peer is on its level ("服务器选择", "失联后逐级切换（原为…）", and
// the hold reason); "" before any list.
std::string LevelWhyText(const PeerDTO& p);
nlohmann::json ToJson(const PeerDTO& p);
nlohmann::json ToJson(const std::vector<PeerDTO>& rows);

// "1023 B", "1.00 KB", "1.00 MB".
std::string formatBytesUI(uint64_t n);
// "无在线对端" for no levels, else "<label>×<count>" per distinct label, joined with ", ".
std::string summarizeModes(const std::vector<std::string>& levels);

struct ClientView {
  // ---- the join ----
  std::string join_phase;  // "Idle" when nothing happened yet
  std::string address;     // the assigned overlay address, "" when none
  bool signalling_connected = false;
  std::string public_key;
  std::string sn;
  std::string dataplane;  // "kernel" or "userspace"
  bool token_ready = false;
  bool auto_connect = false;
  bool user_stopped = false;
  bool force_update = false;

  // ---- paths ----
  std::string traffic_mode;
  std::string relay_tls;    // the guaranteed line's active node, "" when none
  std::string relay_plain;  // the plain relay's active node, "" when none
  bool udp_relay_ready = false;
  std::string nat_type;  // "unknown" when not learnt yet
  std::string listen_mapped;

  // ---- the networking space ----
  std::string subnet_cidr;
  std::string network_token;
  std::string server_url;
  int qos_mbps = 0;

  // ---- the device ----
  // Totals over every WireGuard peer of the interface (the centre included).
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  int64_t last_handshake = 0;  // Unix seconds of the latest handshake, 0 = never
  int64_t now = 0;             // Unix seconds when the view was taken
  // The page's peer rows with their raw figures; left empty by a view taken without peers.
  std::vector<PeerDTO> peers;
};

// The overlay address of a peer row, without the prefix length.
std::string PeerAddress(const PeerDTO& p);

// The control socket's answer: the join, the relays, the NAT and one row per peer (the figures a
// script reads; never the network token).
nlohmann::json LiveJSON(const ClientView& v);
// The inverse of LiveJSON; missing or mistyped fields stay empty.
ClientView ClientViewFromLiveJSON(const nlohmann::json& j);

// The live lines `status` appends: the join, the relays and one line per peer.
std::string LiveViewText(const ClientView& v);

// `status --json`: schema "vorna-client-linux/status", version kStatusSchemaVersion (described
// in docs/status-json.md). `file_view` is the text `status` prints from the files; `answer` is
// the daemon's reply on the control socket, or why there is none.
inline constexpr int kStatusSchemaVersion = 2;
nlohmann::json StatusJSON(std::string_view file_view, const std::string& socket_path,
                          const Result<std::string>& answer);
// The lines `status` prints after the file view: the live view, or nothing without a daemon.
std::string StatusLiveLines(const Result<std::string>& answer);

}  // namespace vorna::daemon
