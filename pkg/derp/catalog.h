// The relay catalogue as the control server hands it out (the grant's `derp_nodes`), split into
// the TCP relay nodes the failover clients use, the UDP relay nodes, and the entries we refuse.
//
// Everything here is a pure function over values; any thread may call it. TCPFromSignal is the
// one exception in that it also writes one warning per refused entry to the process log.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/sdwan/levels.h"
#include "pkg/signal/messages.h"

namespace vorna::derp {

// One TCP relay node.
struct NodeEndpoint {
  std::string RegionID;
  std::string Hostname;
  int Port = 0;
  bool UseTLS = false;
  int64_t Priority = 0;  // lower comes first

  // "host:port"
  std::string Addr() const;
  friend bool operator==(const NodeEndpoint&, const NodeEndpoint&) = default;
};

struct Catalog {
  std::vector<NodeEndpoint> TCP;
  std::vector<signal::DerpNode> UDP;  // unchanged, for the UDP relay
  std::vector<std::string> Rejected;  // one text per refused entry, in catalogue order
};

// Entries keep their catalogue order within each list. Refused: a blank hostname, a port outside
// 1...65535, a transport other than "", "tcp" or "udp" (trimmed, any case).
Catalog SplitCatalog(const std::vector<signal::DerpNode>& nodes);

// The TCP nodes of the catalogue; each refused entry is logged as "DERP 节点拒收: <text>".
std::vector<NodeEndpoint> TCPFromSignal(const std::vector<signal::DerpNode>& nodes);

// Nodes without TLS (plain relay) and with TLS (guaranteed line), each in the given order.
std::pair<std::vector<NodeEndpoint>, std::vector<NodeEndpoint>> SplitByTLS(
    const std::vector<NodeEndpoint>& tcp);

// Which relay kinds the catalogue offers, for the lost-peer ladder; no node references.
sdwan::AutoAvail Rungs(const Catalog& c);

}  // namespace vorna::derp
