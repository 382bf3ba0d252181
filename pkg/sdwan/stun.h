// STUN discovery of the WireGuard listen port's public mapping, and NAT classification with the
// RFC 5780 tests (CHANGE-REQUEST, OTHER-ADDRESS).
//
// Everything runs on the caller's thread. BindListenMappingPair owns its socket for its lifetime;
// the exchange functions use the socket they are given, one exchange at a time. Datagrams from
// anyone are read: wrong sources, foreign transaction ids and garbage are skipped, never fatal.
//
// The module's socket-control hook `SocketControl` is empty at start; the run loop installs the
// underlay binding wrapper into it once, before any socket is created.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/net.h"
#include "pkg/sdwan/stun_codec.h"

namespace vorna::sdwan {

// The path-selection module's socket-control hook, used for the STUN socket.
extern net::SocketControl SocketControl;

inline constexpr std::string_view kNATFullCone = "full_cone";
inline constexpr std::string_view kNATRestrictedCone = "restricted_cone";
inline constexpr std::string_view kNATPortRestrictedCone = "port_restricted_cone";
inline constexpr std::string_view kNATSymmetric = "symmetric";
inline constexpr std::string_view kNATUnknown = "unknown";

struct STUNProbeResult {
  std::string MappedIP;
  int MappedPort = 0;
  std::string NATType;
  std::string OtherEndpoint;  // the server's OTHER-ADDRESS as host:port, or ""
};
// {"mapped_ip":...,"mapped_port":...,"nat_type":...[,"other_endpoint":...]}
std::string ToJSON(const STUNProbeResult& r);

// "stun: binding request timeout". Every discovery error matches it (IsSTUNTimeout).
Error ErrSTUNTimeout();
bool IsSTUNTimeout(const Error& e);

using Duration = std::chrono::nanoseconds;

// What the classification asks of the host; tests replace it.
struct StunHost {
  // Whether the IPv4 address is assigned to one of the host's interfaces.
  std::function<bool(const net::IP&)> has_local_ipv4;
};
StunHost RealStunHost();

struct ListenMapping {
  std::string nat_type;  // one of the kNAT* texts
  std::string mapped;    // "ip:port" ("[v6]:port"), or "" without a mapping
  int local_port = 0;    // the port the probe socket had; free again on return
  std::optional<Error> error;
};

// Opens a UDP socket on a free port, learns its mapping from `primary` within `wait` (<= 0: 3 s),
// classifies the NAT (each further exchange waits at least 3 s), closes the socket and reports the
// port it had, so that WireGuard can listen on it. `host_public` plays no part in the result.
ListenMapping BindListenMappingPair(std::string_view primary, std::string_view alternate,
                                    std::string_view host_public, Duration wait,
                                    const StunHost& host = RealStunHost());

// One plain exchange; any error is "stun: binding request timeout: <error>".
Result<STUNProbeResult> DiscoverMappedFromUDPConnWait(net::UDPSocket& sock, std::string_view server,
                                                      Duration wait);

// The result carried by a Binding success response to transaction `tx` (XOR-MAPPED-ADDRESS, and
// OTHER-ADDRESS when usable); nullopt for anything else. Pure: safe on any bytes.
std::optional<STUNProbeResult> parseBindingResponse(std::span<const uint8_t> datagram,
                                                    const stun::TxID& tx);

// One Binding exchange with optional CHANGE-REQUEST flags. Unless `any_source`, only answers from
// the server's address count. Returns the result and the responder's address.
Result<std::pair<STUNProbeResult, net::UDPAddr>> stunExchange(net::UDPSocket* sock,
                                                              std::string_view server,
                                                              Duration wait, bool change_ip,
                                                              bool change_port, bool any_source);

std::string ClassifyNATFromConn(net::UDPSocket& sock, std::string_view primary,
                                std::string_view alternate, const STUNProbeResult* first,
                                Duration wait, const StunHost& host = RealStunHost());

// First non-blank entry, and the first later entry on another host.
std::pair<std::string, std::string> PickStunPair(const std::vector<std::string>& servers);
std::string stunHostKey(std::string_view address);
bool SameStunHost(std::string_view a, std::string_view b);
// The mapping test's destination: the first of OTHER-ADDRESS and the grant's alternate that is
// non-empty and not on the primary's host.
std::string pickAltIPDest(std::string_view primary, std::string_view grant_alternate,
                          std::string_view other_address);
bool MappingMatchesListen(std::string_view mapped, int listen_port);
bool hostHasLocalIPv4(std::string_view ip_text);

}  // namespace vorna::sdwan
