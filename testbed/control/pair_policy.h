// The lab control server's pair policy: which path one member (the viewer) is given toward another
// (the peer), decided from what both reported. Pure functions; the server calls them under its
// lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorna::testbed {

// What the server knows of one member's network.
struct PairFacts {
  std::string nat_type;     // "full_cone", "restricted_cone", ... or "unknown"
  std::string local_ip;     // the host's own IPv4 address
  std::string stun_mapped;  // "host:port" of the WireGuard port as a STUN server saw it
  std::vector<std::string> lan_cidrs;
  std::string ipv6;  // a global IPv6 address the member was seen at ("" = none)
};

struct PairChoice {
  std::string level;
  std::string endpoint;  // empty for relay levels
};

// The level and endpoint of `peer` as `viewer` gets it:
//   behind the same public address and the peer's address inside one of the viewer's LANs
//     -> LEVEL_1_LAN_DIRECT to the peer's LAN address;
//   both seen with IPv6 -> LEVEL_2_IPV6_DIRECT to the peer's IPv6 address (no endpoint when
//     only the viewer's port is known);
//   a NAT pair through which a hole can be punched -> LEVEL_3_STUN_PUNCHING to the peer's mapping;
//   otherwise `relay_level`. The WireGuard port is the one of the STUN mapping (the lab's routers
//   keep the source port unless they randomise it, and then no direct level is chosen).
PairChoice ChoosePairPath(const PairFacts& viewer, const PairFacts& peer,
                          std::string_view relay_level);

// Whether UDP hole punching between two NAT types works when both sides send to the other's
// STUN mapping: every cone pair does; a symmetric NAT (a new port per destination) only meets a
// NAT that lets in a new port of an address it has sent to.
bool Punchable(std::string_view a, std::string_view b);

// The IPv6 address of a "host:port" or "[v6]:port" text that is a global unicast address, or "".
std::string GlobalIPv6Of(std::string_view endpoint);

}  // namespace vorna::testbed
