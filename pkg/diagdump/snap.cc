/*
 * Builds the diagnostic snapshot and encodes it as JSON. BuildSnap copies the input and redacts
 * the WireGuard dump. It then derives each peer's endpoint from that redacted text with
 * PeerEPFromDump, so the dump must be set before the peer loop. SnapJSON writes keys in insertion
 * order through ordered_json and leaves out empty texts, empty lists and zero counters. Platform,
 * connected, sig_connected, and each peer's public_key and is_online are always written.
 */
#include "pkg/diagdump/snap.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "pkg/base/strings.h"
#include "pkg/diagdump/redact.h"

namespace vorna::diagdump {
namespace {

using ojson = nlohmann::ordered_json;

bool LooksLikeEndpoint(std::string_view s) {
  s = str::TrimSpace(s);
  // Besides rejecting the two placeholders, requires a colon as in host:port.
  return !s.empty() && s != "(none)" && s != "REDACTED" && s.find(':') != std::string_view::npos;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  // Case-insensitive, so "PUBLIC_KEY=" and "Endpoint=" lines also match.
  return s.size() >= prefix.size() && str::EqualFold(s.substr(0, prefix.size()), prefix);
}

void PutText(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void PutList(ojson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

ojson PeerJSON(const Peer& p) {
  ojson j = ojson::object();
  j["public_key"] = p.public_key;
  PutText(j, "assigned_ip", p.assigned_ip);
  PutText(j, "selection_level", p.selection_level);
  PutText(j, "selected_endpoint", p.selected_endpoint);
  PutList(j, "allowed_ips", p.allowed_ips);
  j["is_online"] = p.is_online;
  PutText(j, "wg_endpoint", p.wg_endpoint);
  // Zero means none or unknown, so the field is left out.
  if (p.hs_age_s != 0) j["hs_age_s"] = p.hs_age_s;
  if (p.rx != 0) j["rx"] = p.rx;
  if (p.tx != 0) j["tx"] = p.tx;
  return j;
}

ojson SnapJSON(const Snap& s) {
  ojson j = ojson::object();
  j["platform"] = s.platform;
  PutText(j, "version", s.version);
  PutText(j, "sn", s.sn);
  PutText(j, "pub_key", s.pub_key);
  j["connected"] = s.connected;
  j["sig_connected"] = s.sig_connected;
  PutText(j, "assigned_ip", s.assigned_ip);
  PutText(j, "subnet_cidr", s.subnet_cidr);
  PutText(j, "traffic_mode", s.traffic_mode);
  PutText(j, "local_ip", s.local_ip);
  PutText(j, "nat_type", s.nat_type);
  PutText(j, "stun_mapped", s.stun_mapped);
  PutText(j, "turn_relayed", s.turn_relayed);
  PutText(j, "derp_active", s.derp_active);
  PutText(j, "center_endpoint", s.center_endpoint);
  PutList(j, "center_allowed_ips", s.center_allowed_ips);
  PutText(j, "wg_dump", s.wg_dump);
  if (!s.peers.empty()) {
    ojson peers = ojson::array();
    for (const Peer& p : s.peers) peers.push_back(PeerJSON(p));
    j["peers"] = std::move(peers);
  }
  PutList(j, "notes", s.notes);
  return j;
}

}  // namespace

Snap BuildSnap(const SnapInput& in) {
  Snap s;
  s.version = in.version;
  s.sn = in.sn;
  s.pub_key = in.pub_key;
  s.connected = in.connected;
  s.sig_connected = in.sig_connected;
  s.assigned_ip = in.assigned_ip;
  s.subnet_cidr = in.subnet_cidr;
  s.traffic_mode = in.traffic_mode;
  s.local_ip = in.local_ip;
  s.nat_type = in.nat_type;
  s.stun_mapped = in.stun_mapped;
  s.derp_active = in.derp_active;
  s.center_endpoint = in.center_endpoint;
  s.center_allowed_ips = in.center_allowed_ips;

  if (in.wg_dump_error.empty()) {
    s.wg_dump = RedactWGDump(in.wg_dump_output);
  } else {
    // A failed command still says why on its output (no device, no permission); keep both, and
    // redact anyway in case the output carried part of a dump.
    std::string out(str::TrimSpace(in.wg_dump_output));
    // The output is trimmed first, so output "No such device\n" with error "exit status 1" gives
    // "No such device\nexit status 1". An empty output leaves just the error.
    s.wg_dump = RedactWGDump(out.empty() ? in.wg_dump_error : out + "\n" + in.wg_dump_error);
  }

  s.peers.reserve(in.peers.size());
  for (const PeerInput& pi : in.peers) {
    Peer p;
    p.public_key = pi.public_key;
    p.assigned_ip = pi.assigned_ip;
    p.selection_level = pi.selection_level;
    p.selected_endpoint = pi.selected_endpoint;
    p.allowed_ips = pi.allowed_ips;
    p.is_online = pi.is_online;
    // Reads the redacted text. Redaction keeps the first field and the endpoint field of peer
    // lines, so both the key match and the endpoint survive.
    p.wg_endpoint = PeerEPFromDump(s.wg_dump, pi.public_key);
    // The epoch marks a peer that never completed a handshake; such a peer keeps age 0.
    if (pi.last_handshake != std::chrono::system_clock::time_point{}) {
      // duration_cast truncates, so 1.5 s gives 1. A handshake in this second or in the future
      // gives 0 or less and leaves the age at 0.
      auto age = std::chrono::duration_cast<std::chrono::seconds>(in.now - pi.last_handshake);
      if (age.count() > 0) p.hs_age_s = age.count();
    }
    p.rx = pi.rx;
    p.tx = pi.tx;
    s.peers.push_back(std::move(p));
  }

  // The note needs all three conditions: an overlay address, a live signalling session and an
  // empty peer list.
  if (!s.assigned_ip.empty() && s.sig_connected && s.peers.empty()) {
    s.notes.emplace_back(kNoteJoinedNoPeers);
  }
  return s;
}

std::string EncodeSnap(const Snap& snap) {
  try {
    // Indents by 2 and does not escape non-ASCII, so such text stays UTF-8. Invalid UTF-8 bytes
    // become U+FFFD instead of throwing. Any other exception yields kMarshalFailed.
    return SnapJSON(snap).dump(2, ' ', false, ojson::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string(kMarshalFailed);
  }
}

std::string PeerEPFromDump(std::string_view dump, std::string_view public_key) {
  std::string_view want = str::TrimSpace(public_key);
  if (want.empty()) return "";
  std::string current;
  for (const std::string& raw : str::Split(dump, "\n")) {
    std::string_view line = str::TrimSpace(raw);
    if (line.empty()) continue;
    if (HasPrefixFold(line, "public_key=")) {
      // 11 is the length of "public_key=". This key stays current until the next public_key= line,
      // and the endpoint= line (prefix length 9) is matched against it.
      current = std::string(str::TrimSpace(line.substr(11)));
      continue;
    }
    if (HasPrefixFold(line, "endpoint=")) {
      if (current == want) return std::string(str::TrimSpace(line.substr(9)));
      continue;
    }
    if (line.find('\t') == std::string_view::npos) continue;
    std::vector<std::string> f = str::Split(line, "\t");
    // Keys are compared exactly after trimming. The interface line's first field is the private
    // key or REDACTED, never a peer key.
    if (f.size() < 2 || str::TrimSpace(f[0]) != want) continue;
    // A full peer line has the endpoint third; a short line may carry it second.
    if (f.size() > 2 && LooksLikeEndpoint(f[2])) return std::string(str::TrimSpace(f[2]));
    if (LooksLikeEndpoint(f[1])) return std::string(str::TrimSpace(f[1]));
  }
  return "";
}

}  // namespace vorna::diagdump
