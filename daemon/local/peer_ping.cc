/*
 * Answers one control-socket ping. FindPeers resolves the target text against the view's rows, and
 * PingAnswer echoes once through LocalClient::PingOverlay. It then takes a fresh view and reports
 * the peer, the round trip and, through PeerPath and NoReplyReason, the path and the first reason
 * that fits when no reply came. Path and reason come from the view taken after the echo, where the
 * same peer is found again by public key because rows may change meanwhile.
 */
#include "daemon/local/peer_ping.h"

#include <fmt/format.h>

#include "pkg/base/strings.h"
#include "pkg/sdwan/levels.h"

namespace vorna::daemon {
namespace {

bool isLoopbackProxy(std::string_view ep) { return ep.starts_with("127.0.0.1:"); }

nlohmann::json peerJSON(const PeerDTO& p) {
  return {{"name", p.name},
          {"id", p.id},
          {"public_key", p.pubKey},
          {"address", PeerAddress(p)},
          {"level", p.selectionLevel},
          {"level_by", p.level_by},
          {"level_from", p.level_from},
          {"level_since", p.level_since}};
}

}  // namespace

// Matches by name or id (ignoring case) or by overlay address go to the exact list. Otherwise a
// case-sensitive public-key prefix of at least 4 trimmed characters goes to the prefix list, used
// only when no exact match exists. The pointers point into v.peers and live only as long as v.
std::vector<const PeerDTO*> FindPeers(const ClientView& v, std::string_view target) {
  std::string_view t = str::TrimSpace(target);
  std::vector<const PeerDTO*> exact, prefix;
  if (t.empty()) return {};
  for (const PeerDTO& p : v.peers) {
    if (str::EqualFold(p.name, t) || str::EqualFold(p.id, t) || PeerAddress(p) == t) {
      exact.push_back(&p);
    } else if (t.size() >= 4 && std::string_view(p.pubKey).starts_with(t)) {
      prefix.push_back(&p);
    }
  }
  return exact.empty() ? prefix : exact;
}

nlohmann::json PeerPath(const ClientView& v, const PeerDTO& p) {
  const std::string& level = p.selectionLevel;
  const std::string& ep = p.wg_endpoint;
  auto path = [](std::string kind, std::string endpoint, std::string node, std::string text) {
    return nlohmann::json{{"kind", kind}, {"endpoint", endpoint}, {"node", node}, {"text", text}};
  };
  // The order matters: via-member wins even with an endpoint, and an endpoint that is not loopback
  // is direct at any level. Only a loopback endpoint is mapped to a relay by level; an unknown
  // level falls back to "direct". Relay texts append the relay address when it is known.
  if (level == sdwan::kLevelViaMember) return path("via-member", "", "", "成员借路");
  if (ep.empty()) return path("none", "", "", "无路径");
  if (!isLoopbackProxy(ep)) return path("direct", ep, "", "直连 " + ep);
  // On a relay level WireGuard talks to our relay client's local proxy; the relay is the level's.
  if (level == sdwan::kLevelDERPUDP) return path("relay-udp", ep, "", "UDP 中继");
  if (level == sdwan::kLevelDERPPlain) {
    return path("relay-plain", ep, v.relay_plain,
                "TCP 中继" + (v.relay_plain.empty() ? "" : " " + v.relay_plain));
  }
  if (level == sdwan::kLevelDERPFallback) {
    return path("relay-tls", ep, v.relay_tls,
                "TLS 保障线路" + (v.relay_tls.empty() ? "" : " " + v.relay_tls));
  }
  return path("direct", ep, "", "直连 " + ep);
}

std::string NoReplyReason(const ClientView& v, const PeerDTO& p) {
  // The first match wins. For example, an online peer on the TLS-fallback level whose relay_tls is
  // set and whose last_handshake_unix is 0 gets the no-handshake text.
  if (!p.is_online) return "对端不在线";
  if (!p.level_hold.empty()) return "中继未就绪: " + p.level_hold;
  const std::string& level = p.selectionLevel;
  if (level == sdwan::kLevelDERPUDP && !v.udp_relay_ready) return "中继未就绪: UDP 中继未连接";
  if (level == sdwan::kLevelDERPPlain && v.relay_plain.empty()) {
    return "中继未就绪: TCP 中继未连接";
  }
  if (level == sdwan::kLevelDERPFallback && v.relay_tls.empty()) {
    return "中继未就绪: 保障线路未连接";
  }
  if (p.last_handshake_unix == 0) return "尚未与对端握手";
  return "超时无应答";
}

nlohmann::json PingAnswer(LocalClient& client, std::string_view target) {
  ClientView before = client.View(ViewParts::kAll);
  std::vector<const PeerDTO*> found = FindPeers(before, target);
  if (found.empty()) {
    return {{"error", fmt::format("不在成员表中: {}", str::LogSafe(target, 64))}};
  }
  if (found.size() > 1) {
    std::vector<std::string> names;
    for (const PeerDTO* p : found) names.push_back(p->name + " " + PeerAddress(*p));
    return {{"error", fmt::format("匹配到多个成员: {}", str::Join(names, ", "))}};
  }
  // The key is kept to find the same peer again in the second view, where order or membership may
  // differ.
  const std::string pub = found.front()->pubKey;
  const std::string address = PeerAddress(*found.front());
  // No echo is sent to an offline peer or one without an overlay address; any rtt below 0 is
  // treated as no reply.
  int rtt = found.front()->is_online && !address.empty() ? client.PingOverlay(address) : -1;
  // The path as it stands after the echo: the one that carried it (or failed to).
  ClientView after = client.View(ViewParts::kAll);
  const PeerDTO* p = nullptr;
  for (const PeerDTO& row : after.peers) {
    if (row.pubKey == pub) p = &row;
  }
  // The peer can leave the table between the two views.
  if (p == nullptr) return {{"error", "对端已离开成员表"}};
  // rtt_ms stays null and reason is set only when no reply came; on success reason stays empty.
  nlohmann::json out = {{"peer", peerJSON(*p)},
                        {"ok", rtt >= 0},
                        {"rtt_ms", nullptr},
                        {"path", PeerPath(after, *p)},
                        {"reason", ""}};
  if (rtt >= 0) {
    out["rtt_ms"] = rtt;
  } else {
    out["reason"] = NoReplyReason(after, *p);
  }
  return out;
}

}  // namespace vorna::daemon
