// The diagnostic snapshot sent as runtime.json inside a feedback bundle: what the client knew
// about itself, its overlay, its relays and every peer at the moment of the report, plus the
// redacted WireGuard dump.
//
// The client copies its fields under its lock into a SnapInput, runs the external command and
// reads the interface counters after releasing it, and hands everything to BuildSnap; BuildSnap and
// the encoders are pure and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::diagdump {

// One member of the signalling table as the snapshot shows it.
struct Peer {
  std::string public_key;
  std::string assigned_ip;
  std::string selection_level;
  std::string selected_endpoint;
  std::vector<std::string> allowed_ips;
  bool is_online = false;
  std::string wg_endpoint;  // the endpoint the redacted dump shows for this key
  int64_t hs_age_s = 0;     // seconds since the last handshake; 0 = none or unknown
  uint64_t rx = 0, tx = 0;  // byte counters of the interface peer
};

struct Snap {
  std::string platform = "linux";
  std::string version;
  std::string sn;
  std::string pub_key;
  bool connected = false;
  bool sig_connected = false;
  std::string assigned_ip;
  std::string subnet_cidr;
  std::string traffic_mode;
  std::string local_ip;
  std::string nat_type;
  std::string stun_mapped;
  std::string turn_relayed;  // this client has no TURN path; kept for the format
  std::string derp_active;
  std::string center_endpoint;
  std::vector<std::string> center_allowed_ips;
  std::string wg_dump;
  std::vector<Peer> peers;
  std::vector<std::string> notes;
};

// The note of a node that holds an overlay address and a live signalling session but lists no
// peer: the usual sign that the server's member list never arrived.
inline constexpr std::string_view kNoteJoinedNoPeers = "已入网但名单空";

// Live figures of a peer's WireGuard interface entry.
struct PeerInput {
  std::string public_key;
  std::string assigned_ip;
  std::string selection_level;
  std::string selected_endpoint;
  std::vector<std::string> allowed_ips;
  bool is_online = false;
  // From the interface; leave at their defaults when the peer is not configured there.
  std::chrono::system_clock::time_point last_handshake{};  // epoch = never
  uint64_t rx = 0, tx = 0;
};

// Everything the client gathers for one snapshot.
struct SnapInput {
  std::string version;
  std::string sn;
  std::string pub_key;
  bool connected = false;
  bool sig_connected = false;
  std::string assigned_ip;
  std::string subnet_cidr;
  std::string traffic_mode;
  std::string local_ip;
  std::string nat_type;
  std::string stun_mapped;
  std::string derp_active;
  std::string center_endpoint;
  std::vector<std::string> center_allowed_ips;
  // Output of `wg show vorna0 dump` (not yet redacted), and the command's error text when it
  // failed ("" when it succeeded).
  std::string wg_dump_output;
  std::string wg_dump_error;
  std::vector<PeerInput> peers;  // in the signalling table's order
  std::chrono::system_clock::time_point now;
};

// Redacts the dump (keeping the command's error text after its output when it failed), finds
// each peer's endpoint in it, turns handshake times into ages and adds the notes.
Snap BuildSnap(const SnapInput& in);

// runtime.json: the snapshot with two-blank indentation, empty optional fields left out; texts
// that are not valid UTF-8 get U+FFFD in place of the bad bytes. Should encoding fail anyway, the
// text is kMarshalFailed.
std::string EncodeSnap(const Snap& snap);
inline constexpr std::string_view kMarshalFailed = R"({"notes":["marshal failed"]})";

// The endpoint that a WireGuard dump (`wg show <if> dump` lines or `key=value` lines) shows for
// the peer with this public key; "" when none.
std::string PeerEPFromDump(std::string_view dump, std::string_view public_key);

}  // namespace vorna::diagdump
