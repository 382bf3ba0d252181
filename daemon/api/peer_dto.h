// The rows of the web page's peer table and their display rules. Pure values and functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
};

PeerDTO buildPeerDTO(const std::string& node_id, const std::string& public_key,
                     const std::string& assigned_ip, const std::string& selected_endpoint,
                     bool online, const std::string& level);
nlohmann::json ToJson(const PeerDTO& p);
nlohmann::json ToJson(const std::vector<PeerDTO>& rows);

// "1023 B", "1.00 KB", "1.00 MB".
std::string formatBytesUI(uint64_t n);
// "无在线对端" for no levels, else "<label>×<count>" per distinct label, joined with ", ".
std::string summarizeModes(const std::vector<std::string>& levels);

}  // namespace vorna::daemon
