// The client's copy of the member list: built from "snap" and "diff" messages.
//
// The table does no I/O, no logging and no locking: its owner (the client object) guards it with
// its own lock. Records are stored by value, so a caller's copy never aliases the table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/signal/messages.h"

namespace vorna::signal {

class Table {
 public:
  // Sequence number of the last snapshot or diff applied.
  int64_t Seq = 0;
  // Public keys in the order they were first introduced.
  std::vector<std::string> Order;
  std::unordered_map<std::string, Peer> ByPub;

  // Replaces the whole contents. Peers without a public key are dropped.
  void ApplySnap(const Snap& snap);
  // Applies adds, then updates, then deletes, then takes the new sequence number. A diff whose
  // base is not our sequence number changes nothing and returns an error (the caller resyncs).
  Status ApplyDiff(const Diff& diff);
  // Peers in table order, as copies.
  std::vector<Peer> List() const;
  // Sets one peer's selection level; false when the key is unknown.
  bool SetLostLevel(const std::string& public_key, std::string_view level);
};

Table NewTable();

// The peer with the patch's present fields applied; the public key never changes.
Peer ApplyPatch(Peer peer, const PeerPatch& patch);

// Selection levels of the online peers other than `self_pub`, in list order.
std::vector<std::string> OnlineLevels(std::string_view self_pub, const std::vector<Peer>& peers);

}  // namespace vorna::signal
