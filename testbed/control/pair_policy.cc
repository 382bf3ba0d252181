/*
 * Picks the connection level one member should use toward another from NAT types, STUN mappings,
 * LAN ranges and IPv6 reports. Endpoint text is split by HostOf and PortText, which handle
 * "v4:port", "[v6]:port" and a bare IPv6 address. SameLAN, Cone and Punchable test the facts, and
 * ChoosePairPath tries LAN, then IPv6, then hole punching, and otherwise falls back to the relay
 * level it is given. No state is kept between calls.
 */
#include "testbed/control/pair_policy.h"

#include <boost/asio/ip/address.hpp>
#include <optional>

#include "pkg/base/strings.h"

namespace vorna::testbed {

namespace {

namespace ip = boost::asio::ip;

std::string_view HostOf(std::string_view ep) {
  ep = str::TrimSpace(ep);
  // An unclosed bracket yields an empty host, which later checks treat as unknown.
  if (ep.starts_with('[')) {
    size_t end = ep.find(']');
    return end == std::string_view::npos ? std::string_view{} : ep.substr(1, end - 1);
  }
  size_t colon = ep.rfind(':');
  // Text with more than one colon and no brackets is a bare IPv6 address with no port, and it is
  // returned whole.
  if (colon == std::string_view::npos || ep.find(':') != colon) return ep;
  return ep.substr(0, colon);
}

std::string_view PortText(std::string_view ep) {
  ep = str::TrimSpace(ep);
  size_t colon = ep.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (!ep.starts_with('[') && ep.find(':') != colon) return {};  // a bare IPv6 address
  std::string_view p = ep.substr(colon + 1);
  auto n = str::ParseUint(p);
  // Port 0 and values above 65535 count as no port.
  return n && *n > 0 && *n <= 65535 ? p : std::string_view{};
}

std::optional<ip::address_v4> V4(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address_v4(std::string(str::TrimSpace(text)), ec);
  if (ec) return std::nullopt;
  return a;
}

bool InCIDR(const ip::address_v4& a, std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto base = V4(cidr.substr(0, slash));
  auto prefix = str::ParseUint(cidr.substr(slash + 1));
  if (!base || !prefix || *prefix > 32) return false;
  // A zero prefix is a special case because shifting a 32-bit value by 32 is undefined; /0 then
  // matches every address.
  const uint32_t mask = *prefix == 0 ? 0 : ~uint32_t{0} << (32 - *prefix);
  return (a.to_uint() & mask) == (base->to_uint() & mask);
}

bool SameLAN(const PairFacts& viewer, const PairFacts& peer) {
  const std::string_view pub_v = HostOf(viewer.stun_mapped), pub_p = HostOf(peer.stun_mapped);
  // Both members must sit behind the same public host, and an empty host never matches.
  if (pub_v.empty() || pub_v != pub_p) return false;
  auto local = V4(peer.local_ip);
  if (!local) return false;
  // Only the viewer's LAN ranges are tested against the peer's local address.
  for (const std::string& c : viewer.lan_cidrs) {
    if (InCIDR(*local, c)) return true;
  }
  return false;
}

bool Cone(std::string_view t) {
  return t == "full_cone" || t == "restricted_cone" || t == "port_restricted_cone";
}

}  // namespace

bool Punchable(std::string_view a, std::string_view b) {
  if (Cone(a) && Cone(b)) return true;
  auto open_to_new_ports = [](std::string_view t) {
    return t == "full_cone" || t == "restricted_cone";
  };
  // A symmetric NAT pairs only with a full or address-restricted cone. With a port-restricted cone
  // or another symmetric NAT, punching fails.
  return (a == "symmetric" && open_to_new_ports(b)) || (b == "symmetric" && open_to_new_ports(a));
}

std::string GlobalIPv6Of(std::string_view endpoint) {
  std::string host(HostOf(endpoint));
  // A zone suffix marks a scoped address, so nothing is returned for it.
  if (size_t pct = host.find('%'); pct != std::string::npos) return "";  // scoped: link-local
  boost::system::error_code ec;
  auto a = ip::make_address_v6(host, ec);
  if (ec || a.is_v4_mapped() || a.is_loopback() || a.is_unspecified() || a.is_link_local() ||
      a.is_multicast()) {
    return "";
  }
  return a.to_string();
}

PairChoice ChoosePairPath(const PairFacts& viewer, const PairFacts& peer,
                          std::string_view relay_level) {
  const std::string_view port = PortText(peer.stun_mapped);
  if (!port.empty() && SameLAN(viewer, peer)) {
    return {"LEVEL_1_LAN_DIRECT", std::string(peer.local_ip) + ":" + std::string(port)};
  }
  // Over IPv6 one known port is enough: the side that does not know the other's port gets no
  // endpoint and answers the other's handshake where it came from (a member with no IPv4 has no
  // STUN mapping, and so no port the server could learn).
  if (!viewer.ipv6.empty() && !peer.ipv6.empty() &&
      (!port.empty() || !PortText(viewer.stun_mapped).empty())) {
    return {"LEVEL_2_IPV6_DIRECT",
            port.empty() ? std::string() : "[" + peer.ipv6 + "]:" + std::string(port)};
  }
  // Punching needs both a port and a host in the peer's mapping.
  if (!port.empty() && !HostOf(peer.stun_mapped).empty() &&
      Punchable(viewer.nat_type, peer.nat_type)) {
    return {"LEVEL_3_STUN_PUNCHING", std::string(str::TrimSpace(peer.stun_mapped))};
  }
  return {std::string(relay_level), ""};
}

}  // namespace vorna::testbed
