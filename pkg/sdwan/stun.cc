/*
 * Learns the public address and port a NAT gives a local UDP port by running STUN Binding
 * exchanges, then labels the NAT's behaviour. BindListenMappingPair opens one socket and uses it
 * for every step. DiscoverMappedFromUDPConnWait first gets the mapping through stunExchange, which
 * sends a request and reads answers until parseBindingResponse accepts one. ClassifyNATFromConn
 * then runs the CHANGE-REQUEST filtering tests, and only after them the mapping test toward the
 * alternate server that pickAltIPDest chooses. Servers are compared by host through stunHostKey,
 * and the global SocketControl is handed to the socket when it is opened.
 */
#include "pkg/sdwan/stun.h"

#include <array>
#include <nlohmann/json.hpp>

#include "pkg/base/exec.h"
#include "pkg/base/strings.h"
#include "pkg/sdwan/levels.h"
#include "pkg/sdwan/stun_codec.h"

namespace vorna::sdwan {

// Handed to UDPSocket::Listen in BindListenMappingPair; it must be installed before that call to
// affect the STUN socket.
net::SocketControl SocketControl;

namespace {

// Tag attached by ErrSTUNTimeout; IsSTUNTimeout looks for it with Find instead of comparing the
// error text.
struct STUNTimeoutDetail {};

// Used by stunExchange when the caller passes a wait of zero or less.
constexpr Duration kDefaultWait = std::chrono::seconds(3);
constexpr size_t kRecvBuf = 1500;

std::string_view Trim(std::string_view s) { return str::TrimSpace(s); }

}  // namespace

// Keys come out in insertion order because ordered_json is used; other_endpoint is left out
// entirely when empty instead of being written as "".
std::string ToJSON(const STUNProbeResult& r) {
  nlohmann::ordered_json j;
  j["mapped_ip"] = r.MappedIP;
  j["mapped_port"] = r.MappedPort;
  j["nat_type"] = r.NATType;
  if (!r.OtherEndpoint.empty()) j["other_endpoint"] = r.OtherEndpoint;
  return j.dump();
}

Error ErrSTUNTimeout() { return Error("stun: binding request timeout").With(STUNTimeoutDetail{}); }

bool IsSTUNTimeout(const Error& e) { return e.Find<STUNTimeoutDetail>() != nullptr; }

// Every call enumerates the interfaces again and compares each of their addresses with the given
// IP.
StunHost RealStunHost() {
  return StunHost{.has_local_ipv4 = [](const net::IP& ip) {
    for (const net::Interface& itf : net::Interfaces()) {
      for (const net::InterfaceAddr& a : itf.addrs) {
        if (a.ip == ip) return true;
      }
    }
    return false;
  }};
}

bool hostHasLocalIPv4(std::string_view ip_text) {
  auto ip = net::ParseIP(ip_text);
  // Text that does not parse, and IPv6 addresses, count as not local without touching the
  // interfaces.
  if (!ip || !ip->Is4()) return false;
  return RealStunHost().has_local_ipv4(*ip);
}

// The mapping is read only from XOR-MAPPED-ADDRESS, never from MAPPED-ADDRESS, and NATType stays
// empty for the caller to fill in.
std::optional<STUNProbeResult> parseBindingResponse(std::span<const uint8_t> datagram,
                                                    const stun::TxID& tx) {
  auto msg = stun::Decode(datagram);
  // The transaction id check drops late answers to an earlier exchange on the same socket, because
  // each exchange uses a fresh id.
  if (!msg || msg->tx != tx || msg->type != stun::kBindingSuccess) return std::nullopt;
  const stun::Attribute* xa = msg->Find(stun::attrXorMappedAddress);
  if (xa == nullptr) return std::nullopt;
  auto mapped = stun::DecodeXorAddress(xa->value, tx);
  if (!mapped) return std::nullopt;
  STUNProbeResult r;
  r.MappedIP = mapped->ip.String();
  r.MappedPort = mapped->port;
  if (const stun::Attribute* oa = msg->Find(stun::attrOtherAddress);
      oa != nullptr && oa->value.size() >= 8) {
    auto other = stun::DecodeAddress(oa->value);
    // OTHER-ADDRESS is kept only when it is IPv4 with a non-zero port and a specified address;
    // otherwise OtherEndpoint stays "" and pickAltIPDest falls back to the grant's alternate.
    if (other && other->family == 1 && other->port != 0 && !other->ip.IsUnspecified()) {
      r.OtherEndpoint = fmt::format("{}:{}", other->ip.String(), other->port);
    }
  }
  return r;
}

Result<std::pair<STUNProbeResult, net::UDPAddr>> stunExchange(net::UDPSocket* sock,
                                                              std::string_view server,
                                                              Duration wait, bool change_ip,
                                                              bool change_port, bool any_source) {
  // A missing or closed socket is reported as a timeout, so callers see the same error kind as
  // when no answer arrives.
  if (sock == nullptr || !sock->valid()) return Fail(ErrSTUNTimeout());
  auto dst = net::ResolveUDP4(server);
  if (!dst) return Fail(dst.error());

  const stun::TxID tx = stun::NewTxID();
  uint8_t flags = 0;
  if (change_ip) flags |= stun::kChangeIP;
  if (change_port) flags |= stun::kChangePort;
  // With both flags false the request carries no CHANGE-REQUEST attribute.
  const std::vector<uint8_t> req = stun::EncodeBindingRequest(tx, flags);
  if (auto st = sock->WriteTo(req, *dst); !st) return Fail(st.error());

  // Example: a wait of 0 becomes 3 s, so the deadline lands 3 s after the request is sent.
  if (wait <= Duration::zero()) wait = kDefaultWait;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
  std::array<uint8_t, kRecvBuf> buf;
  while (std::chrono::steady_clock::now() < deadline) {
    auto pkt = sock->ReadFrom(buf, deadline);
    // A read error ends the exchange at once; only unusable datagrams lead to another read.
    if (!pkt) return Fail(pkt.error());
    // Answers to CHANGE-REQUEST come from the server's other address, so the filtering tests pass
    // any_source=true; plain exchanges accept only the resolved server address.
    if (!any_source && !(pkt->from == *dst)) continue;
    auto r = parseBindingResponse(std::span<const uint8_t>(buf.data(), pkt->n), tx);
    if (!r) continue;
    return std::make_pair(std::move(*r), pkt->from);
  }
  return Fail(ErrSTUNTimeout());
}

Result<STUNProbeResult> DiscoverMappedFromUDPConnWait(net::UDPSocket& sock, std::string_view server,
                                                      Duration wait) {
  auto r = stunExchange(&sock, server, wait, false, false, false);
  if (!r) {
    const Error base = ErrSTUNTimeout();
    // The base timeout error is wrapped together with the cause text, so IsSTUNTimeout still
    // matches whatever made the exchange fail.
    return Fail(Error::Wrapped(fmt::format("{}: {}", base, r.error()), base));
  }
  return r->first;
}

std::string ClassifyNATFromConn(net::UDPSocket& sock, std::string_view primary,
                                std::string_view alternate, const STUNProbeResult* first,
                                Duration wait, const StunHost& host) {
  // Without a usable first mapping nothing can be compared, so the answer is "unknown".
  if (first == nullptr || first->MappedIP.empty() || first->MappedPort <= 0) {
    return std::string(kNATUnknown);
  }
  // No NAT at all: the mapping is our own public address and port.
  if (isPublicIPv4(first->MappedIP) && sock.LocalAddr().port == first->MappedPort) {
    auto ip = net::ParseIP(first->MappedIP);
    // An empty has_local_ipv4 function is skipped. A mapped address that is also on a local
    // interface means there is no NAT, and the remaining tests are not run.
    if (ip && host.has_local_ipv4 && host.has_local_ipv4(*ip)) return std::string(kNATFullCone);
  }

  const std::string alt = pickAltIPDest(primary, alternate, first->OtherEndpoint);
  if (alt.empty()) return std::string(kNATUnknown);

  // Filtering tests first. Every datagram we send opens the NAT toward its destination, and the
  // answers to CHANGE-REQUEST come from the server's alternate address; once the mapping test has
  // talked to that address, an address- or port-restricted NAT would let those answers in and look
  // like a full cone. (The mapping test then goes preferably to OTHER-ADDRESS, which has sent
  // nothing unasked; see pickAltIPDest.)
  std::string filtering;
  // A failed exchange counts as "no answer got through". If the server ignores CHANGE-REQUEST,
  // both tests fail and the result falls through to port-restricted.
  if (stunExchange(&sock, primary, wait, true, false, true)) {
    filtering = kNATFullCone;
  } else if (stunExchange(&sock, primary, wait, false, true, true)) {
    filtering = kNATRestrictedCone;
  } else {
    filtering = kNATPortRestrictedCone;
  }

  // Any failure of the mapping test returns "unknown" even though the filtering result is already
  // known.
  auto second = stunExchange(&sock, alt, wait, false, false, false);
  if (!second) return std::string(kNATUnknown);
  // A different mapped IP or port toward another server host means the mapping depends on the
  // destination, and this outweighs the filtering result.
  if (second->first.MappedIP != first->MappedIP || second->first.MappedPort != first->MappedPort) {
    return std::string(kNATSymmetric);
  }
  return filtering;
}

ListenMapping BindListenMappingPair(std::string_view primary, std::string_view alternate,
                                    std::string_view /*host_public*/, Duration wait,
                                    const StunHost& host) {
  // Error paths return these defaults: "unknown", no mapping and port 0.
  ListenMapping out{
      .nat_type = std::string(kNATUnknown), .mapped = {}, .local_port = 0, .error = std::nullopt};
  if (Trim(primary).empty()) {
    out.error = Error("stun: 未下发 stun_servers");
    return out;
  }
  // Port 0 lets the system pick a free port on all IPv4 addresses.
  auto sock = net::UDPSocket::Listen("0.0.0.0:0", SocketControl);
  if (!sock) {
    out.error = Wrapf(sock.error(), "stun: 听口分配失败: {}", sock.error());
    return out;
  }
  // Read before Close so the port can be reported after the socket is gone.
  out.local_port = sock->LocalAddr().port;

  auto res = DiscoverMappedFromUDPConnWait(*sock, primary, wait);
  if (res && !res->MappedIP.empty()) {
    // Classification waits at least StunClassifyWait even when the caller's wait for discovery is
    // shorter.
    std::string nat = ClassifyNATFromConn(*sock, primary, alternate, &*res,
                                          std::max<Duration>(wait, StunClassifyWait), host);
    res->NATType = nat.empty() ? std::string(kNATUnknown) : nat;
  }
  sock->Close();
  // WireGuard takes this port next: no process started meanwhile may still hold the socket.
  AwaitSpawnsInFlight();

  // A discovery error is returned together with local_port, which is already set.
  if (!res) {
    out.error = res.error();
    return out;
  }
  if (!res->MappedIP.empty() && res->MappedPort > 0) {
    out.nat_type = res->NATType;
    // JoinHostPort brackets an IPv6 host, giving the "[v6]:port" form.
    out.mapped = net::JoinHostPort(res->MappedIP, std::to_string(res->MappedPort));
    return out;
  }
  out.error = Error("stun: 无映射");
  return out;
}

std::string stunHostKey(std::string_view address) {
  // The host part of an endpoint, or the trimmed input when no host part is found; blank input
  // yields "" and matches nothing.
  std::string host = endpointHost(address);
  if (host.empty()) host = std::string(Trim(address));
  if (host.empty()) return "";
  if (auto ip = net::ParseIP(host)) return ip->String();
  // A name is resolved on the caller's thread and mapped to its first IPv4 address, so a name and
  // its address literal produce the same key.
  if (auto ips = net::LookupIPv4(host); ips) {
    for (const net::IP& ip : *ips) {
      if (ip.Is4()) return ip.String();
    }
  }
  // An unresolvable name falls back to its lowercase form, so names differing only in case still
  // match.
  return str::ToLower(host);
}

bool SameStunHost(std::string_view a, std::string_view b) {
  const std::string ka = stunHostKey(a);
  const std::string kb = stunHostKey(b);
  // Two blank or unusable addresses are never the same host.
  return !ka.empty() && !kb.empty() && ka == kb;
}

// Example: {" ", "a:3478", "a:3479", "b:3478"} gives {"a:3478", "b:3478"}, since "a:3479" is on
// the primary's host. An all-blank list gives {"", ""}.
std::pair<std::string, std::string> PickStunPair(const std::vector<std::string>& servers) {
  std::string primary;
  size_t i = 0;
  for (; i < servers.size(); ++i) {
    if (!Trim(servers[i]).empty()) {
      primary = std::string(Trim(servers[i]));
      break;
    }
  }
  if (primary.empty()) return {};
  for (size_t j = i + 1; j < servers.size(); ++j) {
    const std::string_view s = Trim(servers[j]);
    if (!s.empty() && !SameStunHost(s, primary)) return {primary, std::string(s)};
  }
  return {primary, ""};
}

std::string pickAltIPDest(std::string_view primary, std::string_view grant_alternate,
                          std::string_view other_address) {
  // OTHER-ADDRESS first: a NAT that has just dropped an unasked answer from the server's alternate
  // address at the primary port (the change-IP test) keeps that flow in its table and maps a new
  // request toward the same endpoint to another port, which would read as "symmetric".
  for (std::string_view c : {other_address, grant_alternate}) {
    c = Trim(c);
    // A candidate on the primary's host is skipped because it could not reveal a
    // destination-dependent mapping.
    if (!c.empty() && !SameStunHost(c, primary)) return std::string(c);
  }
  return "";
}

bool MappingMatchesListen(std::string_view mapped, int listen_port) {
  if (listen_port < 1 || listen_port > 65535) return false;
  const std::string_view m = Trim(mapped);
  if (m.empty()) return false;
  auto hp = net::SplitHostPort(m);
  if (!hp) return false;
  auto port = str::ParseInt(hp->second);
  return port && *port == listen_port;
}

}  // namespace vorna::sdwan
