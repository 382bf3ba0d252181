/*
 * Turns the control server's selection levels into relay endpoint policies, a fallback ladder over
 * the available relays, display texts, and the endpoint WireGuard is given. It also derives the
 * centre peer's allowed IPs, a handshake age text and the lost-peer decision. All functions are
 * stateless. The ladder methods build their policies through RelayPolicy and derpPlaceholder, and
 * MapPeerWGEndpoint combines the direct-endpoint check with caller-supplied relay registration.
 */
#include "pkg/sdwan/levels.h"

#include <fmt/format.h>

#include "pkg/base/net.h"
#include "pkg/base/strings.h"

namespace vorna::sdwan {
namespace {

std::string_view Trim(std::string_view s) { return str::TrimSpace(s); }

EndpointPolicy RelayPolicy(std::string_view level, std::string_view placeholder,
                           const std::optional<DERPNodeConfig>& node) {
  EndpointPolicy p;
  p.SelectionLevel = std::string(level);
  p.UseDERPFallback = true;
  p.Endpoint = std::string(placeholder);
  p.DERPRegionID = std::string(kPlaceholderRegion);
  if (node) {
    if (!node->RegionID.empty()) p.DERPRegionID = node->RegionID;
    if (!node->Hostname.empty() && node->Port > 0) {
      p.Endpoint = fmt::format("{}:{}", node->Hostname, node->Port);
    }
  }
  return p;
}

// The address and the prefix length that stand for exactly one host of its family.
std::string HostRoute(const net::IP& ip) {
  // An IPv6 host written with "/32" would claim a whole /32 of the address space.
  return ip.String() + (ip.Is4() ? "/32" : "/128");
}

}  // namespace

EndpointPolicy DERPUDPPolicy(const std::optional<DERPNodeConfig>& node) {
  return RelayPolicy(kLevelDERPUDP, kPlaceholderUDP, node);
}

EndpointPolicy DERPPlainPolicy(const std::optional<DERPNodeConfig>& node) {
  return RelayPolicy(kLevelDERPPlain, kPlaceholderPlain, node);
}

// Unlike RelayPolicy, the fields of a present node are copied without checks, so an all-empty node
// gives endpoint ":0" and an empty region.
EndpointPolicy derpPlaceholder(const std::optional<DERPNodeConfig>& node) {
  EndpointPolicy p;
  p.SelectionLevel = std::string(kLevelDERPFallback);
  p.UseDERPFallback = true;
  if (node) {
    p.DERPRegionID = node->RegionID;
    p.Endpoint = fmt::format("{}:{}", node->Hostname, node->Port);
  } else {
    p.DERPRegionID = std::string(kPlaceholderRegion);
    p.Endpoint = std::string(kPlaceholderTLS);
  }
  return p;
}

EndpointPolicy AutoAvail::FirstAutoRelay() const {
  if (UDP) return DERPUDPPolicy(UDPNode);
  if (Plain) return DERPPlainPolicy(PlainNode);
  if (TLS) return derpPlaceholder(TLSNode);
  return {};
}

EndpointPolicy AutoAvail::NextAutoRelay(std::string_view current) const {
  // Levels are compared untrimmed here, so a padded level counts as unknown and ends the ladder.
  // Direct, via-member, TURN and empty levels restart at the first rung.
  if (current.empty() || IsDirectLevel(current) || current == kLevelViaMember ||
      current == kLevelTURNRelay) {
    return FirstAutoRelay();
  }
  if (current == kLevelDERPUDP) {
    if (Plain) return DERPPlainPolicy(PlainNode);
    if (TLS) return derpPlaceholder(TLSNode);
    return {};
  }
  // From the plain rung only TLS can come next; TLS itself and unknown levels have no next rung.
  if (current == kLevelDERPPlain && TLS) return derpPlaceholder(TLSNode);
  return {};
}

EndpointPolicy AutoAvail::StayOrNextAutoRelay(std::string_view current) const {
  EndpointPolicy next = NextAutoRelay(current);
  // When the ladder ends, an available TLS line wins over staying put; after that, the current
  // plain or UDP rung is kept if it is still available. Example: with only Plain available and
  // current plain, the result is plain again.
  if (!Trim(next.SelectionLevel).empty()) return next;
  if (TLS) return derpPlaceholder(TLSNode);
  if (current == kLevelDERPPlain && Plain) return DERPPlainPolicy(PlainNode);
  if (current == kLevelDERPUDP && UDP) return DERPUDPPolicy(UDPNode);
  return {};
}

bool IsDirectLevel(std::string_view level) {
  // Exact, case-sensitive match without trimming; callers that accept padded text trim first.
  return level == kLevelLANDirect || level == kLevelIPv6Direct || level == kLevelSTUNPunching;
}

bool IsDERPTCPLevel(std::string_view level) {
  level = Trim(level);
  return level == kLevelDERPPlain || level == kLevelDERPFallback;
}

bool IsRelayPlaceholder(std::string_view level) {
  level = Trim(level);
  return level == kLevelDERPUDP || IsDERPTCPLevel(level);
}

// Blank entries do not count as levels, so a list of only blanks gets the UDP default, while a
// list of direct levels needs no relay.
NeedUplink NeedUplinkFromLevels(const std::vector<std::string>& levels) {
  NeedUplink need;
  bool any = false;
  for (const std::string& raw : levels) {
    const std::string_view l = Trim(raw);
    if (l.empty()) continue;
    any = true;
    if (l == kLevelDERPUDP) need.UDP = true;
    if (l == kLevelDERPPlain) need.Plain = true;
    if (l == kLevelDERPFallback) need.TLS = true;
  }
  if (!any) return NeedUplink{.UDP = true};
  return need;
}

std::string LevelLabel(std::string_view level) {
  level = Trim(level);
  if (level.empty()) return "未知";
  if (level == kLevelLANDirect) return "P2P网络(局域网)";
  if (level == kLevelIPv6Direct) return "P2P网络(IPv6)";
  if (level == kLevelSTUNPunching) return "P2P网络";
  if (level == kLevelViaMember) return "成员借路";
  if (level == kLevelTURNRelay || level == kLevelDERPUDP || level == kLevelDERPPlain) {
    return "沃纳中继";
  }
  if (level == kLevelDERPFallback) return "沃纳保障线路";
  return std::string(level);
}

std::string LevelShort(std::string_view level) {
  level = Trim(level);
  if (IsDirectLevel(level)) return "P2P";
  if (level == kLevelViaMember) return "借路";
  if (level == kLevelTURNRelay || level == kLevelDERPUDP || level == kLevelDERPPlain) {
    return "中继";
  }
  if (level == kLevelDERPFallback) return "保障";
  return "";
}

std::string LevelGroup(std::string_view level) {
  const std::string s = LevelShort(level);
  if (s == "P2P") return "P2P 网络";
  if (s == "中继") return "沃纳中继";
  if (s == "保障") return "沃纳保障";
  if (s == "借路") return "成员借路";
  // Reached only when LevelShort has no short text, that is, for blank levels and for unknown
  // ones, which LevelLabel shows as they are.
  if (Trim(level).empty()) return "尚未建立连接";
  return LevelLabel(level);
}

std::string DirectUDPEndpoint(std::string_view level, std::string_view endpoint) {
  if (!IsDirectLevel(Trim(level))) return "";
  auto hp = net::SplitHostPort(Trim(endpoint));
  if (!hp) return "";
  const auto& [host, port] = *hp;
  if (host.empty() || port.empty()) return "";
  // These ports are taken as relay ports, so a direct level pointing at one gets no endpoint.
  if (port == "443" || port == "8443" || port == "8444") return "";
  return net::JoinHostPort(host, port);
}

std::string MapPeerWGEndpoint(std::string_view level, std::string_view selected,
                              const std::string& peer_pub, const RegisterFunc& register_tcp,
                              const RegisterFunc& register_udp) {
  const std::string_view l = Trim(level);
  if (l == kLevelViaMember) return "";
  // A direct level with an unusable endpoint falls through to the final else and yields "".
  if (std::string direct = DirectUDPEndpoint(l, selected); !direct.empty()) return direct;
  if (l == kLevelTURNRelay) return "";
  const RegisterFunc* reg = nullptr;
  if (l == kLevelDERPUDP) {
    reg = &register_udp;
  } else if (IsDERPTCPLevel(l)) {
    reg = &register_tcp;
  } else {
    return "";
  }
  // An empty function, a failed registration or a port below 1 leaves the peer without an
  // endpoint.
  if (!*reg) return "";
  Result<int> port = (*reg)(peer_pub);
  if (!port || *port < 1) return "";
  return fmt::format("127.0.0.1:{}", *port);
}

std::vector<std::string> CenterAllowedIPs(const std::vector<std::string>& allowed,
                                          std::string_view subnet_cidr) {
  // An unparseable subnet leaves no overlay, so nothing is dropped for lying inside it.
  std::optional<net::IPNet> overlay;
  if (auto c = net::ParseCIDR(Trim(subnet_cidr))) overlay = c->second;
  std::vector<std::string> out;
  for (const std::string& raw : allowed) {
    const std::string_view entry = Trim(raw);
    if (entry.empty()) continue;
    if (auto c = net::ParseCIDR(entry)) {
      const auto& [ip, ipnet] = *c;
      const bool full = ipnet.bits == ipnet.MaxBits();
      if (overlay && overlay->Contains(ip) && !full) continue;
      out.push_back(full ? HostRoute(ip) : ipnet.String());
    } else if (auto ip = net::ParseIP(entry)) {
      out.push_back(HostRoute(*ip));
    }
  }
  // If every entry was blank, unparseable or dropped, the overlay gateway is the only route.
  if (out.empty()) out.push_back(overlayGateway32(subnet_cidr));
  return out;
}

std::string overlayGateway32(std::string_view subnet_cidr) {
  auto c = net::ParseCIDR(Trim(subnet_cidr));
  if (!c || !c->second.v4) return "10.9.0.1/32";
  const auto b = c->second.ip.As4();
  return fmt::format("{}.{}.{}.1/32", b[0], b[1], b[2]);
}

std::string HandshakeAgeText(int64_t last_handshake, int64_t now_unix) {
  if (last_handshake < 1) return "未知";
  int64_t age = now_unix - last_handshake;
  // A handshake time in the future counts as zero seconds old.
  if (age < 0) age = 0;
  if (age < 2) return "刚刚";
  if (age < 60) return fmt::format("{}秒前", age);
  // Hours and minutes are truncated: 3599 seconds gives 59 minutes, and 7 hours and 5 seconds
  // gives 7 hours.
  if (age >= 3600) return fmt::format("{}小时前", age / 3600);
  return fmt::format("{}分钟前", age / 60);
}

bool isPublicIPv4(std::string_view text) {
  auto ip = net::ParseIP(text);
  if (!ip || !ip->Is4()) return false;
  if (ip->IsLoopback() || ip->IsUnspecified() || ip->IsMulticast() || ip->IsPrivate() ||
      ip->IsLinkLocalUnicast()) {
    return false;
  }
  const auto b = ip->As4();
  return !(b[0] == 100 && b[1] >= 64 && b[1] <= 127);
}

std::string endpointHost(std::string_view endpoint) {
  const std::string_view t = Trim(endpoint);
  if (t.empty()) return "";
  auto hp = net::SplitHostPort(t);
  if (!hp) return std::string(t);
  return hp->first;
}

std::pair<bool, LostWatch> LostDue(bool had_reached, bool online, int64_t hs_age_sec,
                                   int64_t hs_unix, LostWatch watch, int64_t now_unix) {
  // A peer that was never reached, is offline or is healthy (handshake at most 120 s old) clears
  // the watch.
  if (!had_reached || !online || hs_age_sec <= RekeyAfterSec) return {false, {}};
  // A handshake that changed since the watch began shows the peer is alive, so the watch is
  // dropped.
  if (watch.HsUnix != 0 && hs_unix != 0 && watch.HsUnix != hs_unix) return {false, {}};
  // A watch younger than 15 s holds the decision and is kept.
  if (watch.At != 0 && now_unix - watch.At < LostObserveSec) return {false, watch};
  // Past 135 s the peer is lost without further watching.
  if (hs_age_sec > RekeyAfterSec + LostObserveSec) return {true, {}};
  if (watch.At == 0) return {false, LostWatch{.HsUnix = hs_unix, .At = now_unix}};
  // An old watch with an unchanged or unknown handshake time is due. The last return is reached
  // only by a watch that began without a handshake time while one is now known; that watch is
  // kept.
  if (hs_unix == 0 || hs_unix == watch.HsUnix) return {true, {}};
  return {false, watch};
}

}  // namespace vorna::sdwan
