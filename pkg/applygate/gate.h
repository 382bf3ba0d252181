// The apply gate: stands between the peer list the control server wants and what is handed to
// WireGuard, so that a path change of a peer that is carrying traffic right now does not tear a
// working path down.
//
// Ownership: one Gate per client, created on the first weld and kept for the client's lifetime.
// Threads: every method may be called from any thread; the gate has its own lock, which callers
// take inside the client lock only (never the other way round). The free functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/signal/messages.h"

namespace vorna::applygate {

// A handshake older than this (seconds) no longer proves the path works.
inline constexpr int64_t HsAliveSec = 180;

using KeySet = std::set<std::string>;

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Returns the peers to apply, in apply order. Peers with an empty public key are dropped. A
  // changed peer whose key is in `busy` is held (its previously applied record is returned in its
  // place) unless its key is in `dead` or its new level is a relay placeholder or via-member level.
  // Keys no longer wanted are forgotten. The result is ordered so that peers gaining allowed IPs
  // come before peers losing them, so a route that moves between peers is never left without one.
  std::vector<signal::Peer> Filter(const std::vector<signal::Peer>& wanted, const KeySet& busy,
                                   const KeySet& dead);
  // Forgets everything let through so far.
  void Reset();
  // The record last let through per key (a copy).
  std::map<std::string, signal::Peer> Applied() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, signal::Peer> applied_;  // guarded by mu_
};

// Whether two records would configure WireGuard the same way: same selected endpoint, level, via
// member and allowed IPs (element by element, order included).
bool sameWG(const signal::Peer& a, const signal::Peer& b);

// Stable sort by growth of the allowed-IP count (record in `peers` minus the record of the same key
// in `previous`, 0 when absent), largest growth first.
void sortAddThenDrop(std::vector<signal::Peer>& peers,
                     const std::map<std::string, signal::Peer>& previous);

// True when the handshake time `last_hs_unix` (Unix seconds, < 1 = never) is not within
// HsAliveSec of `now_unix`.
bool HandshakeDead(int64_t last_hs_unix, int64_t now_unix);
bool HandshakeDead(int64_t last_hs_unix, Clock& clock);

// The keys whose handshake is dead.
KeySet DeadFromHS(const std::map<std::string, int64_t>& handshakes, int64_t now_unix);
KeySet DeadFromHS(const std::map<std::string, int64_t>& handshakes, Clock& clock);

}  // namespace vorna::applygate
