// The path vocabulary: selection levels chosen by the control server for each peer, their display
// texts, the rule that turns a level and a selected endpoint into the endpoint WireGuard is given,
// the relay ladder used when a peer is reported lost, the centre peer's allowed IPs and a few small
// helpers. Everything here is a pure function without state or locking; any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::sdwan {

using SelectionLevel = std::string;

inline constexpr std::string_view kLevelLANDirect = "LEVEL_1_LAN_DIRECT";
inline constexpr std::string_view kLevelIPv6Direct = "LEVEL_2_IPV6_DIRECT";
inline constexpr std::string_view kLevelSTUNPunching = "LEVEL_3_STUN_PUNCHING";
inline constexpr std::string_view kLevelViaMember = "LEVEL_VIA_MEMBER";
inline constexpr std::string_view kLevelTURNRelay = "LEVEL_4_TURN_RELAY";
inline constexpr std::string_view kLevelDERPUDP = "LEVEL_4_DERP_UDP";
inline constexpr std::string_view kLevelDERPPlain = "LEVEL_4_DERP_PLAIN";
inline constexpr std::string_view kLevelDERPFallback = "LEVEL_4_DERP_FALLBACK";

// A handshake younger than this is healthy.
inline constexpr int64_t RekeyAfterSec = 120;
// How long a silent peer is watched before it is reported lost.
inline constexpr int64_t LostObserveSec = 15;
// A handshake older than this counts as dead (apply gate).
inline constexpr int64_t HsAliveSec = 180;
// Per-request wait of the NAT classification.
inline constexpr std::chrono::seconds StunClassifyWait{3};

inline constexpr std::string_view kPlaceholderUDP = "0.0.0.0:34780";
inline constexpr std::string_view kPlaceholderPlain = "0.0.0.0:8443";
inline constexpr std::string_view kPlaceholderTLS = "0.0.0.0:443";
inline constexpr std::string_view kPlaceholderRegion = "default-cn";

struct DERPNodeConfig {
  std::string RegionID;
  std::string Hostname;
  int64_t Port = 0;
};

// A path decision for one peer; a blank SelectionLevel means no decision was made.
struct EndpointPolicy {
  std::string Endpoint;
  std::string SelectionLevel;  // a SelectionLevel
  bool UseDERPFallback = false;
  bool UseTURNRelay = false;
  std::string DERPRegionID;
  std::string TURNServer;
  std::string ViaPub;
  bool Weak = false;
  bool TearSticky = false;
};

struct NeedUplink {
  bool UDP = false;
  bool Plain = false;
  bool TLS = false;
  friend bool operator==(const NeedUplink&, const NeedUplink&) = default;
};

struct LostWatch {
  int64_t HsUnix = 0;  // handshake time seen when the watch began
  int64_t At = 0;      // when the watch began; 0 = no watch
  friend bool operator==(const LostWatch&, const LostWatch&) = default;
};

EndpointPolicy DERPUDPPolicy(const std::optional<DERPNodeConfig>& node);
EndpointPolicy DERPPlainPolicy(const std::optional<DERPNodeConfig>& node);
EndpointPolicy derpPlaceholder(const std::optional<DERPNodeConfig>& node);

// Which relay kinds are available; an absent node selects the placeholder address.
struct AutoAvail {
  bool UDP = false;
  bool Plain = false;
  bool TLS = false;
  std::optional<DERPNodeConfig> UDPNode;
  std::optional<DERPNodeConfig> PlainNode;
  std::optional<DERPNodeConfig> TLSNode;

  // Rungs in order: UDP relay, plain TCP relay, guaranteed TLS line.
  EndpointPolicy FirstAutoRelay() const;
  EndpointPolicy NextAutoRelay(std::string_view current) const;
  // Like NextAutoRelay, but at the end of the ladder stays on an available rung.
  EndpointPolicy StayOrNextAutoRelay(std::string_view current) const;
};

bool IsDirectLevel(std::string_view level);
bool IsDERPTCPLevel(std::string_view level);
bool IsRelayPlaceholder(std::string_view level);
// Relay clients needed by the online peers' levels; with no level at all the UDP relay alone, so it
// is ready while nobody is online.
NeedUplink NeedUplinkFromLevels(const std::vector<std::string>& levels);

std::string LevelLabel(std::string_view level);
std::string LevelShort(std::string_view level);
std::string LevelGroup(std::string_view level);

// "host:port" for a direct level with a usable endpoint ("[v6]:port" for IPv6), else "". Relay
// ports are never taken as a direct peer endpoint.
std::string DirectUDPEndpoint(std::string_view level, std::string_view endpoint);

// Registers the peer with a relay client and returns the local proxy port.
using RegisterFunc = std::function<Result<int>(const std::string& peer_pub)>;

// The endpoint WireGuard is given for a peer ("" = none). Relay levels always get the loopback
// proxy socket of the relay client, whatever the selected endpoint says.
std::string MapPeerWGEndpoint(std::string_view level, std::string_view selected,
                              const std::string& peer_pub, const RegisterFunc& register_tcp,
                              const RegisterFunc& register_udp);

std::vector<std::string> CenterAllowedIPs(const std::vector<std::string>& allowed,
                                          std::string_view subnet_cidr);
std::string overlayGateway32(std::string_view subnet_cidr);

std::string HandshakeAgeText(int64_t last_handshake, int64_t now_unix);
bool isPublicIPv4(std::string_view text);
std::string endpointHost(std::string_view endpoint);

// Decides whether a silent peer is due to be reported lost; returns the new watch as well.
std::pair<bool, LostWatch> LostDue(bool had_reached, bool online, int64_t hs_age_sec,
                                   int64_t hs_unix, LostWatch watch, int64_t now_unix);

}  // namespace vorna::sdwan
