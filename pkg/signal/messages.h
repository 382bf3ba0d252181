// Records carried over the signalling WebSocket and their JSON codecs.
//
// Every application message is one JSON object that starts with `version` and `event`. Member
// names below are the wire keys. Codecs do no I/O and never throw: decoding takes untrusted bytes
// and either yields the record or an error; encoding follows the "omitted when empty" rules of
// each key. Unknown keys are ignored, missing keys and JSON null leave the zero value, and a value
// of the wrong JSON type (or an integer out of range) makes the whole record fail to decode.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::signal {

// Written into every message this client sends.
inline constexpr int64_t Version = 1;

struct Envelope {
  int64_t version = 0;
  std::string event;
};

struct Hello {
  int64_t version = 0;
  std::string event;
  std::string session_id;
  int64_t keepalive_s = 0;
  int64_t grace_s = 0;
  int64_t server_unix = 0;  // omitted when empty
  bool will_grant = false;  // omitted when empty
  bool will_snapshot = false;
};

struct CenterServer {
  std::string public_key;
  std::string endpoint;
  std::vector<std::string> allowed_ips;
};

struct DerpNode {
  std::string region_id;
  std::string hostname;
  int64_t port = 0;
  bool use_tls = false;
  int64_t priority = 0;
  std::string transport;  // omitted when empty
};

struct StunServer {
  std::string host;
  int64_t port = 0;
};

struct TurnCred {
  std::string host;
  int64_t port = 0;
  std::string realm;  // omitted when empty
  std::string username;
  std::string password;
  int64_t ttl_sec = 0;   // omitted when empty
  int64_t priority = 0;  // omitted when empty
};

struct QosPolicy {
  int64_t max_bandwidth_mbps = 0;
  int64_t max_rx_kbps = 0;
  int64_t max_tx_kbps = 0;
};

struct Grant {
  int64_t version = 0;
  std::string event;
  int64_t server_unix = 0;  // omitted when empty
  std::string assigned_ip;
  std::string subnet_cidr;  // omitted when empty
  int64_t mtu = 0;
  int64_t persistent_keepalive = 0;
  CenterServer center_server;
  std::vector<DerpNode> derp_nodes;      // omitted when empty
  std::vector<StunServer> stun_servers;  // omitted when empty
  std::vector<TurnCred> turn_servers;    // omitted when empty
  std::string derp_udp_token;            // omitted when empty
  QosPolicy qos_policy;

  // Both the overlay address and the centre peer are known.
  bool Ready() const { return !assigned_ip.empty() && !center_server.public_key.empty(); }
};

struct Peer {
  std::string node_id;
  std::string public_key;
  std::string assigned_ip;
  std::vector<std::string> allowed_ips;
  std::string selected_endpoint;
  std::string selection_level;
  bool weak = false;  // omitted when empty
  bool use_derp_fallback = false;
  bool use_turn_relay = false;
  std::string derp_region_id;  // omitted when empty
  std::string turn_server;     // omitted when empty
  std::string via_pub;         // omitted when empty
  bool is_online = false;
};

// A partial peer update: a field that is set (even to "" or false) replaces the peer's value; an
// unset field (absent or null on the wire) leaves it.
struct PeerPatch {
  std::string public_key;
  std::optional<std::string> node_id;
  std::optional<std::string> assigned_ip;
  std::optional<std::vector<std::string>> allowed_ips;
  std::optional<std::string> selected_endpoint;
  std::optional<std::string> selection_level;
  std::optional<bool> weak;
  std::optional<bool> use_derp_fallback;
  std::optional<bool> use_turn_relay;
  std::optional<std::string> derp_region_id;
  std::optional<std::string> turn_server;
  std::optional<std::string> via_pub;
  std::optional<bool> is_online;
};

struct Snap {
  int64_t version = 0;
  std::string event;
  int64_t seq = 0;
  std::vector<Peer> peers;
  std::vector<std::string> revoke_keys;  // omitted when empty
  std::string derp_fingerprint;
  std::string qos_fingerprint;
};

struct Diff {
  int64_t version = 0;
  std::string event;
  int64_t seq = 0;
  int64_t base = 0;
  std::vector<Peer> add;                 // omitted when empty
  std::vector<PeerPatch> update;         // omitted when empty
  std::vector<std::string> del;          // wire key "delete"; omitted when empty
  std::vector<std::string> revoke_keys;  // omitted when empty
};

struct DerpMsg {
  int64_t version = 0;
  std::string event;
  std::string fingerprint;
  std::vector<DerpNode> derp_nodes;
};

struct QosMsg {
  int64_t version = 0;
  std::string event;
  std::string fingerprint;
  int64_t max_bandwidth_mbps = 0;
  int64_t max_rx_kbps = 0;
  int64_t max_tx_kbps = 0;
};

struct Kick {
  int64_t version = 0;
  std::string event;
  std::string why;
};

struct OtaFile {
  std::string name;
  std::string url;
  std::string hash;
};

struct OtaMsg {
  int64_t version = 0;
  std::string event;
  std::string platform;
  std::string latest_version;
  std::string fingerprint;
  std::string download_url;    // omitted when empty
  std::string sha256;          // omitted when empty
  bool force_update = false;   // omitted when empty
  std::vector<OtaFile> files;  // omitted when empty
};

struct ViaMsg {
  int64_t version = 0;
  std::string event;
  std::string kind;
  int64_t seq = 0;
  std::string a_pub;
  std::string b_pub;
  std::string c_pub;
  std::string a_ip;  // omitted when empty
  std::string b_ip;  // omitted when empty
};

struct FixMsg {
  int64_t version = 0;
  std::string event;
  std::string kind;
  bool stop = false;  // omitted when empty
};

struct CapQMsg {
  int64_t version = 0;
  std::string event;
  std::string kind;
  std::string peer;  // omitted when empty
};

struct Up {
  int64_t version = 0;
  std::string event;
  std::string kind;                    // "boot", "facts" or "resync"; never empty when sent
  std::string op;                      // omitted when empty
  std::string public_key;              // omitted when empty
  std::string sn;                      // omitted when empty
  std::string nat_type;                // omitted when empty
  std::string local_ip;                // omitted when empty
  std::vector<std::string> lan_cidrs;  // omitted when empty
  std::string stun_mapped_endpoint;    // omitted when empty
  std::string turn_relayed_endpoint;   // omitted when empty
  std::string fingerprint;             // omitted when empty
  std::map<std::string, std::string> stun_mapped_peers;  // omitted when empty
};

// One capability slot of the member's environment report.
struct CapItem {
  std::string id;
  int have = 0;
  int sticky = 0;  // omitted when empty
};

struct CapEdge {
  std::string public_key;
  int64_t rtt_ms = 0;
  int64_t hs_age_s = 0;
  bool busy = false;  // omitted when empty
  std::string mode;   // omitted when empty
  std::string hs_ep;  // omitted when empty
};

struct CapMsg {
  int64_t version = 0;
  std::string event;
  int64_t cpu_pct = 0;
  int64_t mem_pct = 0;
  int64_t fwd = 0;
  std::string arch;            // omitted when empty
  int64_t mem_mb = 0;          // omitted when empty
  std::string uplink;          // omitted when empty
  int64_t public_ip = 0;       // omitted when empty
  int64_t bw_mbps = 0;         // omitted when empty
  std::vector<CapItem> caps;   // omitted when empty
  std::vector<CapEdge> edges;  // omitted when empty
  bool is_q = false;           // omitted when empty
};

struct LostMsg {
  int64_t version = 0;
  std::string event;
  std::string kind;
  std::string peer;
  int64_t hs_age_s = 0;  // omitted when empty
  bool echo_ok = false;  // omitted when empty
  bool bidir = false;    // omitted when empty
  std::string mode;      // omitted when empty
};

// Client-side input of a "facts" report; not sent as such.
struct UpCoord {
  std::string SN;
  std::string PublicKey;
  std::string NATType;
  std::string LocalIP;
  std::vector<std::string> LanCIDRs;
  std::string StunMapped;
  std::string TurnRelayed;
  std::map<std::string, std::string> StunMappedPeers;
};

// ---- codecs ----

// Compact JSON text of a record, keys in the order declared above.
std::string Encode(const Envelope& m);
std::string Encode(const Hello& m);
std::string Encode(const Grant& m);
std::string Encode(const Peer& m);
std::string Encode(const PeerPatch& m);
std::string Encode(const Snap& m);
std::string Encode(const Diff& m);
std::string Encode(const DerpMsg& m);
std::string Encode(const QosMsg& m);
std::string Encode(const Kick& m);
std::string Encode(const OtaMsg& m);
std::string Encode(const ViaMsg& m);
std::string Encode(const FixMsg& m);
std::string Encode(const CapQMsg& m);
std::string Encode(const Up& m);
std::string Encode(const CapMsg& m);
std::string Encode(const LostMsg& m);

// Decodes one JSON object into the record T (any record above except UpCoord). The input must be
// one JSON object; nesting deeper than 64 levels is refused before any value is built.
template <class T>
Result<T> Decode(std::string_view text);

// ---- facts and capability reports ----

// 32-bit FNV-1a of the bytes as exactly 8 lower-case hex digits.
std::string fnv32hex(std::string_view text);

// Fingerprint of the reachability facts; the LAN list is sorted first so its order never matters.
std::string UpFingerprint(std::string_view nat, std::string_view local_ip,
                          const std::vector<std::string>& lan_cidrs, std::string_view stun_mapped,
                          std::string_view turn_relayed);

// A "facts" report built from the coordinates (trimmed; an empty NAT type is "unknown").
Up BuildFacts(const UpCoord& c);

// Items worth reporting: new or changed items, plus every absent non-sticky item (other than
// "tun" and "turn"), which is re-reported each time.
std::vector<CapItem> CapsReport(const std::map<std::string, CapItem>& previous,
                                const std::vector<CapItem>& current);

}  // namespace vorna::signal
