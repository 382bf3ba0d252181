/*
 * Keeps the member table in step with the server. A snapshot replaces the whole table, and each
 * diff is applied only when its base equals the current sequence. ByPub holds one record per
 * public key and Order holds the keys in first-seen order, and List walks Order to return copies.
 * ApplyPatch copies only the fields a patch carries, and OnlineLevels reads levels from a peer
 * list.
 */
#include "pkg/signal/table.h"

#include <unordered_set>

#include "pkg/base/strings.h"

namespace vorna::signal {

Table NewTable() { return Table{}; }

void Table::ApplySnap(const Snap& snap) {
  Seq = snap.seq;
  ByPub.clear();
  Order.clear();
  for (const Peer& p : snap.peers) {
    // Peers with an empty key are dropped; a key listed twice keeps the later record but appears
    // twice in Order.
    if (p.public_key.empty()) continue;
    ByPub[p.public_key] = p;
    Order.push_back(p.public_key);
  }
}

Status Table::ApplyDiff(const Diff& diff) {
  // This check runs before anything is touched, so a mismatched diff leaves both Seq and the
  // contents unchanged.
  if (diff.base != Seq) return Failf("signal: diff.base={} 本地 seq={}", diff.base, Seq);
  for (const Peer& p : diff.add) {
    if (p.public_key.empty()) continue;
    // A known key that is added again has its record replaced in place and keeps its position.
    if (!ByPub.contains(p.public_key)) Order.push_back(p.public_key);
    ByPub[p.public_key] = p;
  }
  // Updates run after adds, so they can patch a peer added by the same diff; updates for unknown
  // keys are ignored.
  for (const PeerPatch& patch : diff.update) {
    auto it = ByPub.find(patch.public_key);
    if (it != ByPub.end()) it->second = ApplyPatch(it->second, patch);
  }
  if (!diff.del.empty()) {
    // Deletes run last, so a key both added and deleted by one diff is gone. Order is rebuilt
    // keeping the relative order of the survivors, and unknown keys are simply not found.
    std::unordered_set<std::string> gone(diff.del.begin(), diff.del.end());
    for (const auto& k : gone) ByPub.erase(k);
    std::vector<std::string> kept;
    kept.reserve(Order.size());
    for (auto& k : Order) {
      if (!gone.contains(k)) kept.push_back(std::move(k));
    }
    Order = std::move(kept);
  }
  // The new sequence is taken as given, with no check that it is larger than base.
  Seq = diff.seq;
  return Ok();
}

std::vector<Peer> Table::List() const {
  std::vector<Peer> out;
  out.reserve(Order.size());
  for (const auto& k : Order) {
    auto it = ByPub.find(k);
    if (it != ByPub.end()) out.push_back(it->second);
  }
  return out;
}

bool Table::SetLostLevel(const std::string& public_key, std::string_view level) {
  auto it = ByPub.find(public_key);
  if (it == ByPub.end()) return false;
  it->second.selection_level = std::string(level);
  return true;
}

Peer ApplyPatch(Peer peer, const PeerPatch& patch) {
  if (patch.node_id) peer.node_id = *patch.node_id;
  if (patch.assigned_ip) peer.assigned_ip = *patch.assigned_ip;
  if (patch.allowed_ips) peer.allowed_ips = *patch.allowed_ips;
  if (patch.selected_endpoint) peer.selected_endpoint = *patch.selected_endpoint;
  if (patch.selection_level) peer.selection_level = *patch.selection_level;
  if (patch.weak) peer.weak = *patch.weak;
  if (patch.use_derp_fallback) peer.use_derp_fallback = *patch.use_derp_fallback;
  if (patch.use_turn_relay) peer.use_turn_relay = *patch.use_turn_relay;
  if (patch.derp_region_id) peer.derp_region_id = *patch.derp_region_id;
  if (patch.turn_server) peer.turn_server = *patch.turn_server;
  if (patch.via_pub) peer.via_pub = *patch.via_pub;
  if (patch.is_online) peer.is_online = *patch.is_online;
  return peer;
}

std::vector<std::string> OnlineLevels(std::string_view self_pub, const std::vector<Peer>& peers) {
  std::string_view self = str::TrimSpace(self_pub);
  std::vector<std::string> out;
  for (const Peer& p : peers) {
    if (!p.is_online) continue;
    if (str::TrimSpace(p.public_key).empty()) continue;
    // self is trimmed but the peer's key is compared untrimmed, so a stored key with surrounding
    // spaces is not recognised as self.
    if (p.public_key == self) continue;
    out.push_back(p.selection_level);
  }
  return out;
}

}  // namespace vorna::signal
