// `vorna-client-linux ping <peer>`, the daemon's half: over the control socket the command asks
// "ping <peer>" once per echo; the daemon finds the peer in its table (name, node id, overlay
// address or a public-key prefix), sends one ping through the overlay, and answers with the round
// trip, the path WireGuard used for it (direct to an endpoint, or which relay), and, without an
// answer, the likeliest reason.
//
// The functions are pure over a ClientView except PingAnswer, which pings. Threads: any.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/api/client_view.h"
#include "daemon/api/local_client.h"

namespace vorna::daemon {

inline constexpr std::string_view kControlPingPrefix = "ping ";

// The rows `target` names: a name or node id (ignoring letter case), an overlay address, or a
// public-key prefix of at least 4 characters. An exact name, id or address wins over prefixes.
std::vector<const PeerDTO*> FindPeers(const ClientView& v, std::string_view target);

// The path a packet to the peer takes now: {"kind": "direct" | "relay-udp" | "relay-plain" |
// "relay-tls" | "via-member" | "none", "endpoint", "node", "text"}.
nlohmann::json PeerPath(const ClientView& v, const PeerDTO& p);

// Why a ping to the peer may get no answer, first match: offline, a relay not ready, no handshake
// yet, else a plain time-out.
std::string NoReplyReason(const ClientView& v, const PeerDTO& p);

// The answer to one "ping <target>" request: {"peer": {...}, "ok", "rtt_ms", "path", "reason"};
// a target that names no peer or several answers {"error": text}.
nlohmann::json PingAnswer(LocalClient& client, std::string_view target);

}  // namespace vorna::daemon
