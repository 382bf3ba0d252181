/*
 * Turns a peer's raw fields into a row of the page's peer table and that row into JSON.
 * buildPeerDTO fills the display fields: a trimmed id and shortened name, a type label and icon
 * looked up from the id, status, allowed IPs, endpoint and the selection level's labels. rx, tx
 * and lastHandshake keep their struct defaults here. ToJson writes a row or a list of rows, and
 * formatBytesUI renders byte counts.
 */
#include "daemon/api/peer_dto.h"

#include <fmt/format.h>

#include <map>

#include "pkg/base/strings.h"
#include "pkg/model/node_type.h"
#include "pkg/sdwan/levels.h"

namespace vorna::daemon {
namespace {

struct TypeView {
  const char* name;
  const char* icon;
};

// The table is built once, on first call, and only read afterwards.
TypeView ViewOfType(const std::string& type) {
  static const std::map<std::string, TypeView> kTable = {
      {"vorna_box", {"沃纳云盒", "fa-solid fa-cube text-blue-400"}},
      {"vorna_box_plus", {"沃纳云盒plus", "fa-solid fa-cubes text-purple-400"}},
      {"vorna_cloud_router", {"沃纳云路由", "fa-solid fa-route text-yellow-400"}},
      {"mini_server", {"沃纳云路由", "fa-solid fa-route text-yellow-400"}},
      {"desktop_client", {"Windows客户端", "fa-solid fa-desktop text-sky-400"}},
      {"phone_ios", {"iOS客户端", "fa-brands fa-apple text-gray-300"}},
      {"phone_android", {"安卓客户端", "fa-brands fa-android text-green-400"}},
  };
  auto it = kTable.find(type);
  if (it != kTable.end()) return it->second;
  // Any type not in the table, including an empty one, gets this fallback label and icon.
  return {"Linux客户端", "fa-solid fa-terminal text-indigo-400"};
}

}  // namespace

PeerDTO buildPeerDTO(const std::string& node_id, const std::string& public_key,
                     const std::string& assigned_ip, const std::string& selected_endpoint,
                     bool online, const std::string& level) {
  PeerDTO d;
  d.id = std::string(str::TrimSpace(node_id));
  // A blank node id falls back to the public key, so the row always has an id when either is set.
  if (d.id.empty()) d.id = public_key;
  // The length is counted in bytes: a 20-byte id keeps its first 18 and gains "…".
  d.name = d.id.size() > 18 ? d.id.substr(0, 18) + "…" : d.id;
  TypeView tv = ViewOfType(model::ParseNodeType("", d.id));
  d.typeName = tv.name;
  d.icon = tv.icon;
  d.status = online ? "online" : "offline";
  d.allowedIps = std::string(str::TrimSpace(assigned_ip));
  if (!d.allowedIps.empty() && d.allowedIps.find('/') == std::string::npos) d.allowedIps += "/32";
  d.endpoint = std::string(str::TrimSpace(selected_endpoint));
  if (d.endpoint.empty()) d.endpoint = "—";
  d.pubKey = public_key;
  d.selectionLevel = level;
  d.levelLabel = sdwan::LevelLabel(level);
  d.levelShort = sdwan::LevelShort(level);
  d.levelGroup = sdwan::LevelGroup(level);
  d.is_online = online;
  return d;
}

nlohmann::json ToJson(const PeerDTO& p) {
  nlohmann::json j = {{"id", p.id},
                      {"name", p.name},
                      {"typeName", p.typeName},
                      {"status", p.status},
                      {"icon", p.icon},
                      {"allowedIps", p.allowedIps},
                      {"endpoint", p.endpoint},
                      {"pubKey", p.pubKey},
                      {"rx", p.rx},
                      {"tx", p.tx},
                      {"lastHandshake", p.lastHandshake},
                      {"selectionLevel", p.selectionLevel},
                      {"levelLabel", p.levelLabel},
                      {"levelShort", p.levelShort},
                      {"levelGroup", p.levelGroup},
                      {"is_online", p.is_online}};
  // The key is written only when latency is known, so the page cannot mistake an absent value for
  // 0 ms.
  if (p.latency) j["latency"] = *p.latency;
  return j;
}

nlohmann::json ToJson(const std::vector<PeerDTO>& rows) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& r : rows) a.push_back(ToJson(r));
  return a;
}

// 1023 gives "1023 B", 1024 gives "1.00 KB", and 1048576 gives "1.00 MB"; nothing is ever shown
// above MB.
std::string formatBytesUI(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n >= 1048576) return fmt::format("{:.2f} MB", static_cast<double>(n) / 1048576.0);
  return fmt::format("{:.2f} KB", static_cast<double>(n) / 1024.0);
}

}  // namespace vorna::daemon
