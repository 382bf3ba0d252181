/*
 * Renders the client's peer rows and ClientView into each face's format: the page's JSON, the
 * control socket's JSON, the text lines of `status` and the `status --json` object. buildPeerDTO
 * fills a row from a peer's identity, address, endpoint and selection level, and ToJson gives the
 * page's form of it. LiveJSON writes a ClientView for the control socket and
 * ClientViewFromLiveJSON reads it back. StatusJSON and StatusLiveLines parse the daemon's raw
 * reply and pass its "live" object through that reader before rendering. The file view text
 * becomes keyed JSON line by line, with some keys renamed and booleans and the QoS figure typed.
 */
#include "daemon/api/client_view.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <map>

#include "pkg/base/strings.h"
#include "pkg/model/node_type.h"
#include "pkg/sdwan/levels.h"

namespace vorna::daemon {

// ---- the peer rows ----
namespace {

// The display name and icon classes shown for one node type; both point at string literals, so a
// copy stays valid after ViewOfType returns.
struct TypeView {
  const char* name;
  const char* icon;
};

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
  // Any type not in the table, including an empty one, falls back to this entry.
  return {"Linux客户端", "fa-solid fa-terminal text-indigo-400"};
}

}  // namespace

// Fills the row's identity, type, address, endpoint and level texts; traffic, handshake, latency
// and the level_* reason fields keep their defaults for the caller to set.
PeerDTO buildPeerDTO(const std::string& node_id, const std::string& public_key,
                     const std::string& assigned_ip, const std::string& selected_endpoint,
                     bool online, const std::string& level) {
  PeerDTO d;
  d.id = std::string(str::TrimSpace(node_id));
  // A blank or whitespace-only node id falls back to the public key, so the row always has an id
  // when a key is given.
  if (d.id.empty()) d.id = public_key;
  // Byte-based cut: a 20-character id "abcdefghijklmnopqrst" shows as "abcdefghijklmnopqr…"; ids
  // of 18 bytes or fewer show whole.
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

std::string LevelWhyText(const PeerDTO& p) {
  std::string out;
  if (p.level_by == "server") {
    out = "服务器选择";
  } else if (p.level_by == "ladder") {
    out = fmt::format("失联后逐级切换（原为{}）", sdwan::LevelLabel(p.level_from));
  }
  if (!p.level_hold.empty()) {
    // The separator is added only after a server or ladder text, so a hold alone gives
    // "<hold>，暂沿用原路径" with nothing before it.
    out += fmt::format("{}{}，暂沿用原路径", out.empty() ? "" : "；", p.level_hold);
  }
  return out;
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
                      {"is_online", p.is_online},
                      {"levelBy", p.level_by},
                      {"levelFrom", p.level_from},
                      {"levelSince", p.level_since},
                      {"levelHold", p.level_hold},
                      {"levelWhy", LevelWhyText(p)}};
  // The page's key is left out entirely when latency is unknown, unlike LiveJSON, which always
  // writes latency_ms and leaves it null.
  if (p.latency) j["latency"] = *p.latency;
  return j;
}

nlohmann::json ToJson(const std::vector<PeerDTO>& rows) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& r : rows) a.push_back(ToJson(r));
  return a;
}

std::string formatBytesUI(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n >= 1048576) return fmt::format("{:.2f} MB", static_cast<double>(n) / 1048576.0);
  return fmt::format("{:.2f} KB", static_cast<double>(n) / 1024.0);
}

// ---- the view ----

namespace {

// Reads `key` as T, returning `fallback` when `j` is not an object, lacks the key, or holds a
// value of another JSON type; this is how ClientViewFromLiveJSON leaves missing or mistyped fields
// empty.
template <typename T>
T get(const nlohmann::json& j, const char* key, T fallback = T{}) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

std::string orDash(const std::string& s) { return s.empty() ? "—" : s; }

// One blank-free column of a peer line; names and endpoints come from the network.
std::string column(const std::string& s) {
  // Blanks become underscores so that each value stays one column when a script splits the peer
  // line at blanks; an empty result becomes the dash.
  std::string out = str::LogSafe(s, 128);
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return orDash(out);
}

}  // namespace

std::string PeerAddress(const PeerDTO& p) { return p.allowedIps.substr(0, p.allowedIps.find('/')); }

nlohmann::json LiveJSON(const ClientView& v) {
  nlohmann::json peers = nlohmann::json::array();
  for (const PeerDTO& p : v.peers) {
    nlohmann::json row = {{"name", p.name},
                          {"id", p.id},
                          {"public_key", p.pubKey},
                          {"address", PeerAddress(p)},
                          {"level", p.selectionLevel},
                          {"level_short", p.levelShort},
                          {"endpoint", p.endpoint},
                          {"online", p.is_online},
                          {"rx_bytes", p.rx_bytes},
                          {"tx_bytes", p.tx_bytes},
                          {"last_handshake", p.last_handshake_unix},
                          {"last_handshake_text", p.lastHandshake},
                          {"latency_ms", nullptr},
                          {"level_by", p.level_by},
                          {"level_from", p.level_from},
                          {"level_since", p.level_since},
                          {"level_hold", p.level_hold},
                          {"wg_endpoint", p.wg_endpoint}};
    if (p.latency) row["latency_ms"] = *p.latency;
    peers.push_back(std::move(row));
  }
  return {{"join_phase", v.join_phase},
          {"address", v.address},
          {"dataplane", v.dataplane},
          {"signalling_connected", v.signalling_connected},
          {"relays",
           {{"tls", v.relay_tls}, {"plain", v.relay_plain}, {"udp_ready", v.udp_relay_ready}}},
          {"nat", {{"type", v.nat_type}, {"mapped", v.listen_mapped}}},
          {"traffic_mode", v.traffic_mode},
          {"now", v.now},
          {"peers", std::move(peers)}};
}

// Page-only fields (typeName, icon, status, levelLabel, levelGroup, rx and tx texts) are not in
// the live JSON and keep their defaults here.
ClientView ClientViewFromLiveJSON(const nlohmann::json& j) {
  ClientView v;
  v.join_phase = get<std::string>(j, "join_phase");
  v.address = get<std::string>(j, "address");
  v.dataplane = get<std::string>(j, "dataplane");
  v.signalling_connected = get<bool>(j, "signalling_connected");
  nlohmann::json relays = get<nlohmann::json>(j, "relays");
  v.relay_tls = get<std::string>(relays, "tls");
  v.relay_plain = get<std::string>(relays, "plain");
  v.udp_relay_ready = get<bool>(relays, "udp_ready");
  nlohmann::json nat = get<nlohmann::json>(j, "nat");
  v.nat_type = get<std::string>(nat, "type");
  v.listen_mapped = get<std::string>(nat, "mapped");
  v.traffic_mode = get<std::string>(j, "traffic_mode");
  v.now = get<int64_t>(j, "now");
  nlohmann::json peers = get<nlohmann::json>(j, "peers");
  // A reply without a peers array still yields the join, relay and NAT fields, with no peer rows.
  if (!peers.is_array()) return v;
  for (const nlohmann::json& r : peers) {
    PeerDTO p{.id = get<std::string>(r, "id"),
              .name = get<std::string>(r, "name"),
              .allowedIps = get<std::string>(r, "address"),
              .endpoint = get<std::string>(r, "endpoint"),
              .pubKey = get<std::string>(r, "public_key"),
              .lastHandshake = get<std::string>(r, "last_handshake_text"),
              .selectionLevel = get<std::string>(r, "level"),
              .levelShort = get<std::string>(r, "level_short"),
              .is_online = get<bool>(r, "online"),
              .rx_bytes = get<uint64_t>(r, "rx_bytes"),
              .tx_bytes = get<uint64_t>(r, "tx_bytes"),
              .last_handshake_unix = get<int64_t>(r, "last_handshake"),
              .level_by = get<std::string>(r, "level_by"),
              .level_from = get<std::string>(r, "level_from"),
              .level_since = get<int64_t>(r, "level_since"),
              .level_hold = get<std::string>(r, "level_hold"),
              .wg_endpoint = get<std::string>(r, "wg_endpoint")};
    // Only an integer value sets the latency; null, a missing key or any other type leaves it
    // empty.
    if (r.is_object() && r.contains("latency_ms") && r["latency_ms"].is_number_integer()) {
      p.latency = r["latency_ms"].get<int64_t>();
    }
    v.peers.push_back(std::move(p));
  }
  return v;
}

std::string LiveViewText(const ClientView& v) {
  std::string out;
  out += fmt::format("live.join_phase: {}\n", v.join_phase);
  out += fmt::format("live.address: {}\n", v.address);
  out += fmt::format("live.dataplane: {}\n", v.dataplane);
  out += fmt::format("live.signalling: {}\n", v.signalling_connected ? "connected" : "down");
  out += fmt::format("live.relays: tls={} plain={} udp={}\n", orDash(v.relay_tls),
                     orDash(v.relay_plain), v.udp_relay_ready ? "ready" : "down");
  out += fmt::format("live.nat: {} mapped={}\n", v.nat_type, orDash(v.listen_mapped));
  out += fmt::format("live.peers: {}\n", v.peers.size());
  // One line per peer, the page's peer table in columns a script can split at blanks.
  for (const PeerDTO& p : v.peers) {
    std::string by = p.level_by;
    // The reason column reads "by<from", e.g. "ladder<direct" when the peer moved on the ladder
    // from the "direct" level.
    if (!p.level_from.empty()) by += "<" + p.level_from;
    // The age shows only for a set start not later than the view time: now 1000 and level_since
    // 940 give "60s"; 0 or a start after now gives the dash.
    std::string since = p.level_since > 0 && v.now >= p.level_since
                            ? fmt::format("{}s", v.now - p.level_since)
                            : std::string("—");
    out += fmt::format(
        "peer {} {} {} {} {} handshake={} rx={} tx={} latency={} by={} since={} hold={}\n",
        column(p.name), column(PeerAddress(p)), column(p.levelShort),
        p.is_online ? "online" : "offline", column(p.endpoint), column(p.lastHandshake), p.rx_bytes,
        p.tx_bytes, p.latency ? fmt::format("{}ms", *p.latency) : std::string("—"), column(by),
        since, column(p.level_hold));
  }
  return out;
}

namespace {

// The JSON name of a file-view line's key.
std::string fileKey(std::string_view key) {
  // Fixed renames for keys whose text would not reduce to a usable JSON name by character
  // replacement; two spellings of the interface line share one key.
  static const std::map<std::string_view, std::string_view> renamed = {
      {"当前网络流量模式", "traffic_mode"},
      {"沃纳保障线路(DERP)", "relay"},
      {"P2P映射", "p2p_mapping"},
      {"QoS", "qos_mbps"},
      {"interface exists", "interface_exists"},
      {"interface vorna0 exists", "interface_exists"},
  };
  if (auto it = renamed.find(key); it != renamed.end()) return std::string(it->second);
  std::string out;
  // Other keys keep their text, with '.', ' ' and '-' turned into '_': "live.join-phase" becomes
  // "live_join_phase".
  for (char c : key) out += (c == '.' || c == ' ' || c == '-') ? '_' : c;
  return out;
}

nlohmann::json fileValue(const std::string& key, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  if (key == "qos_mbps") {
    // Only the text before the first blank is parsed, so "100 Mbps" gives the integer 100; an
    // empty or non-numeric start leaves the value a string.
    std::string_view n = value.substr(0, value.find(' '));
    int64_t v = 0;
    if (!n.empty() && std::from_chars(n.data(), n.data() + n.size(), v).ec == std::errc()) return v;
  }
  return std::string(value);
}

// The lines of the file view, keyed. The one line that carries three flags
// ("auto_connect: true user_stopped: false force_update: false") gives three keys.
nlohmann::json fileViewJSON(std::string_view text) {
  nlohmann::json out = nlohmann::json::object();
  for (const std::string& line_s : str::Split(text, "\n")) {
    std::string_view line = line_s;
    size_t sep = line.find(": ");
    // Lines without ": " (blank lines, headings) are skipped; the key ends at the first ": ", so
    // later colons stay in the value, and a repeated key keeps its last line's value.
    if (sep == std::string_view::npos) continue;
    std::string key = fileKey(line.substr(0, sep));
    std::string_view rest = line.substr(sep + 2);
    if (key == "auto_connect") {
      // "<v> user_stopped: <v> force_update: <v>"
      std::vector<std::string> w = str::Fields(rest);
      // Expects the value, "user_stopped:", its value, "force_update:" and its value; any other
      // shape is stored whole under auto_connect by the line below.
      if (w.size() == 5) {
        out["auto_connect"] = fileValue(key, w[0]);
        out["user_stopped"] = fileValue("user_stopped", w[2]);
        out["force_update"] = fileValue("force_update", w[4]);
        continue;
      }
    }
    out[key] = fileValue(key, rest);
  }
  return out;
}

}  // namespace

nlohmann::json StatusJSON(std::string_view file_view, const std::string& socket_path,
                          const Result<std::string>& answer) {
  nlohmann::json files = fileViewJSON(file_view);
  nlohmann::json j = {{"schema", "vorna-client-linux/status"},
                      {"schema_version", kStatusSchemaVersion},
                      {"version", files.value("version", std::string())},
                      {"files", files},
                      {"live", nullptr}};
  nlohmann::json daemon = {{"running", false}, {"socket", socket_path}};
  nlohmann::json reply;
  // Parsing without exceptions: text that is not JSON gives a discarded value, which fails the
  // object check and takes the note branch.
  if (answer) reply = nlohmann::json::parse(*answer, nullptr, false);
  if (answer && reply.is_object() && reply.contains("live")) {
    daemon["running"] = true;
    // The pid is copied as the daemon sent it, only when present.
    if (reply.contains("pid")) daemon["pid"] = reply["pid"];
    // Through our own record, so the object has exactly the documented fields.
    j["live"] = LiveJSON(ClientViewFromLiveJSON(reply["live"]));
  } else {
    // Two causes: no answer at all reports the error's own text, while an answer that is not an
    // object with "live" gets a fixed reason.
    std::string why = answer ? std::string("守护进程应答无法解析") : answer.error().text();
    daemon["note"] = fmt::format("未连上运行中的守护进程（{}），仅显示文件视图", why);
  }
  j["daemon"] = std::move(daemon);
  return j;
}

// Empty when there is no answer, the answer is not JSON, or it has no "live" object, so `status`
// prints only the file view then.
std::string StatusLiveLines(const Result<std::string>& answer) {
  if (!answer) return "";
  nlohmann::json reply = nlohmann::json::parse(*answer, nullptr, false);
  if (!reply.is_object() || !reply.contains("live")) return "";
  return LiveViewText(ClientViewFromLiveJSON(reply["live"]));
}

}  // namespace vorna::daemon
