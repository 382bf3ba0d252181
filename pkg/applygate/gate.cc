/*
 * Filters each wanted peer list against the records last applied, kept in applied_ under mu_.
 * Filter records new peers outright. It holds back a changed busy peer by re-emitting its old
 * record unless the change is forced. It forgets keys missing from the wanted list. It then orders
 * the output with sortAddThenDrop against a snapshot of applied_ taken before the pass. The
 * handshake helpers turn handshake times into the dead set that Filter takes.
 */
#include "pkg/applygate/gate.h"

#include <algorithm>

#include "pkg/sdwan/levels.h"

namespace vorna::applygate {

bool sameWG(const signal::Peer& a, const signal::Peer& b) {
  return a.selected_endpoint == b.selected_endpoint && a.selection_level == b.selection_level &&
         a.via_pub == b.via_pub && a.allowed_ips == b.allowed_ips;
}

void sortAddThenDrop(std::vector<signal::Peer>& peers,
                     const std::map<std::string, signal::Peer>& previous) {
  // Example: a key that had 2 allowed IPs and now has 3 grows by +1; a key new to `previous` with
  // 1 IP also gets +1; a key going from 3 to 1 gets -2 and sorts last.
  auto growth = [&previous](const signal::Peer& p) -> int64_t {
    int64_t before = 0;
    if (auto it = previous.find(p.public_key); it != previous.end()) {
      before = static_cast<int64_t>(it->second.allowed_ips.size());
    }
    return static_cast<int64_t>(p.allowed_ips.size()) - before;
  };
  // Being stable, peers with equal growth keep their wanted order; a held peer carries its old
  // record, so its growth is 0.
  std::stable_sort(
      peers.begin(), peers.end(),
      [&growth](const signal::Peer& a, const signal::Peer& b) { return growth(a) > growth(b); });
}

std::vector<signal::Peer> Gate::Filter(const std::vector<signal::Peer>& wanted, const KeySet& busy,
                                       const KeySet& dead) {
  std::lock_guard lock(mu_);
  // Snapshot taken before the loop overwrites entries, so growth is measured against what was
  // applied before this call.
  const std::map<std::string, signal::Peer> previous = applied_;
  std::vector<signal::Peer> out;
  out.reserve(wanted.size());
  KeySet seen;
  for (const signal::Peer& p : wanted) {
    // A peer with an empty key is neither emitted nor recorded, and so it is not kept in applied_.
    if (p.public_key.empty()) continue;
    // A key repeated in `wanted` finds the record its earlier entry just stored and is handled as
    // an update of it, so both entries are emitted.
    seen.insert(p.public_key);
    auto it = applied_.find(p.public_key);
    if (it == applied_.end()) {
      // A peer not applied before is never held, busy or not.
      applied_.emplace(p.public_key, p);
      out.push_back(p);
      continue;
    }
    // A relay or via-member level is where a failing path is moved to, so holding it back would
    // keep the peer on the path that just failed.
    const bool forced = dead.contains(p.public_key) ||
                        sdwan::IsRelayPlaceholder(p.selection_level) ||
                        p.selection_level == sdwan::kLevelViaMember;
    // When held, applied_ keeps the old record, so the change is offered again on the next Filter;
    // an unchanged busy peer falls through and passes.
    if (!sameWG(it->second, p) && !forced && busy.contains(p.public_key)) {
      out.push_back(it->second);
      continue;
    }
    it->second = p;
    out.push_back(p);
  }
  // Dropped keys count as new if they come back, so they go out at once.
  std::erase_if(applied_, [&seen](const auto& kv) { return !seen.contains(kv.first); });
  sortAddThenDrop(out, previous);
  return out;
}

void Gate::Reset() {
  std::lock_guard lock(mu_);
  applied_.clear();
}

std::map<std::string, signal::Peer> Gate::Applied() const {
  std::lock_guard lock(mu_);
  return applied_;
}

bool HandshakeDead(int64_t last_hs_unix, int64_t now_unix) {
  // With HsAliveSec at 180 and last_hs_unix 1000, now 1180 gives a gap of exactly 180 and counts
  // as alive, while now 1181 counts as dead; any time below 1 counts as dead whatever now is.
  return last_hs_unix < 1 || now_unix - last_hs_unix > HsAliveSec;
}

bool HandshakeDead(int64_t last_hs_unix, Clock& clock) {
  return HandshakeDead(last_hs_unix, UnixSeconds(clock.Now()));
}

KeySet DeadFromHS(const std::map<std::string, int64_t>& handshakes, int64_t now_unix) {
  KeySet dead;
  // Only keys present in the map can be dead; a peer with no entry is never put in the set.
  for (const auto& [key, t] : handshakes) {
    if (HandshakeDead(t, now_unix)) dead.insert(key);
  }
  return dead;
}

KeySet DeadFromHS(const std::map<std::string, int64_t>& handshakes, Clock& clock) {
  return DeadFromHS(handshakes, UnixSeconds(clock.Now()));
}

}  // namespace vorna::applygate
