#include "pkg/netbind/underlay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/strings.h"
#include "pkg/iproute/iproute.h"

#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 50
#endif

namespace vorna::netbind {
namespace {

// Route queries are local and quick; the bound only guards against a hung program.
constexpr std::chrono::seconds kIPTimeout{5};

// Plain substring match on an already lowered name, so "vethab12" matches "veth" and "tun0"
// matches "tun".
bool ContainsAny(const std::string& lower, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// The UDP relay copy does not skip veth or "br-" bridge names; matching ignores case, so "VORNA0"
// is skipped by both copies.
bool SkipUnderlayName(std::string_view name, UnderlayCopy copy) {
  const std::string n = str::ToLower(name);
  if (copy == UnderlayCopy::kUDPRelay)
    return ContainsAny(n, {"vorna", "wireguard", "docker", "tun"});
  return ContainsAny(n, {"vorna", "wireguard", "docker", "veth", "tun"}) || n.starts_with("br-");
}

bool SkipPhysicalName(std::string_view name) {
  return ContainsAny(str::ToLower(name), {"vorna", "wintun", "wireguard", "tun"});
}

// Gives the raw output, or nothing when no runner is set or the run is not ok (a non-zero exit or
// a program that never started, as the tests model it).
std::optional<std::string> RunIPRouteGet(const Host& host, std::string_view destination) {
  if (host.exec == nullptr) return std::nullopt;
  ExecResult r = host.exec->Run({"ip", "route", "get", std::string(destination)},
                                ExecOptions{.timeout = kIPTimeout});
  if (!r.ok()) return std::nullopt;
  return r.output;
}

}  // namespace

Host RealHost() {
  return Host{.exec = &iproute::FastExec(), .interfaces = [] { return net::Interfaces(); }};
}

// Only the first two octets are checked. A mapped ::ffff:10.9.x.x address passes Is4 and counts;
// other IPv6 addresses never count.
bool isMeshVirtualIP(const net::IP& ip) {
  if (!ip.Is4()) return false;
  const auto b = ip.As4();
  return b[0] == 10 && b[1] == 9;
}

// The first "src" whose value parses decides the result: an unparsable value is skipped, but an
// IPv6 value returns nothing even if an IPv4 "src" follows. A trailing "src" with no value is
// never read because the loop stops one field early.
std::optional<net::IP> routeGetSrc(const Host& host, std::string_view destination) {
  auto out = RunIPRouteGet(host, destination);
  if (!out) return std::nullopt;
  const std::vector<std::string> f = str::Fields(*out);
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] != "src") continue;
    auto ip = net::ParseIP(f[i + 1]);
    if (!ip) continue;
    if (ip->Is4()) return ip;
    return std::nullopt;
  }
  return std::nullopt;
}

// Returns the first acceptable address in interface order, then address order. Link-local
// addresses are refused only for kShared.
std::optional<net::IP> firstUnderlayIPv4(const std::vector<net::Interface>& ifaces,
                                         UnderlayCopy copy) {
  for (const net::Interface& itf : ifaces) {
    if (!itf.up || itf.loopback || SkipUnderlayName(itf.name, copy)) continue;
    for (const net::InterfaceAddr& a : itf.addrs) {
      if (!a.ip.Is4() || a.ip.IsLoopback() || isMeshVirtualIP(a.ip)) continue;
      if (copy == UnderlayCopy::kShared && a.ip.IsLinkLocalUnicast()) continue;
      return a.ip;
    }
  }
  return std::nullopt;
}

std::optional<net::IP> underlayTCPAddr(const Host& host, std::string_view destination,
                                       UnderlayCopy copy) {
  // A missing runner makes both route steps empty, so the result comes from the interface list
  // alone.
  if (auto src = routeGetSrc(host, destination); src && !isMeshVirtualIP(*src)) return src;
  if (auto src = routeGetSrc(host, "1.1.1.1"); src && !isMeshVirtualIP(*src)) return src;
  if (!host.interfaces) return std::nullopt;
  return firstUnderlayIPv4(host.interfaces(), copy);
}

// Looks up the device after "dev" by exact name. The result is 0 when the command fails, there is
// no "dev" value, the name contains "vorna" in any case, or no interface has that name (e.g. "dev
// eth7" when only eth0 exists).
int defaultRouteIfIndex(const Host& host) {
  auto out = RunIPRouteGet(host, "1.1.1.1");
  if (!out) return 0;
  const std::vector<std::string> f = str::Fields(*out);
  std::string dev;
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "dev") {
      dev = f[i + 1];
      break;
    }
  }
  if (dev.empty() || str::ToLower(dev).find("vorna") != std::string::npos) return 0;
  if (!host.interfaces) return 0;
  for (const net::Interface& itf : host.interfaces()) {
    if (itf.name == dev) return itf.index;
  }
  return 0;
}

// The first qualifying interface with the broadcast flag wins at once; otherwise the first
// qualifying one is used. Example: ppp0 (index 3, no broadcast) then eth0 (index 4) gives 4, ppp0
// alone gives 3, and no qualifying interface gives 0.
int physicalIfIndex(const std::vector<net::Interface>& ifaces) {
  int first = 0;
  for (const net::Interface& itf : ifaces) {
    if (!itf.up || itf.loopback || SkipPhysicalName(itf.name)) continue;
    bool qualifies = false;
    for (const net::InterfaceAddr& a : itf.addrs) {
      if (a.ip.Is4() && !a.ip.IsLoopback() && !a.ip.IsLinkLocalUnicast() &&
          !isMeshVirtualIP(a.ip)) {
        qualifies = true;
        break;
      }
    }
    if (!qualifies) continue;
    if (itf.broadcast) return itf.index;
    if (first == 0) first = itf.index;
  }
  return first;
}

Status bindOutgoingControl(std::string_view network, std::string_view address, int fd,
                           const Host& host) {
  if (network.starts_with("tcp")) return Ok();
  // Empty-host, wildcard and loopback destinations stay unpinned; an address that cannot be split
  // falls through and is pinned.
  if (auto hp = net::SplitHostPort(address)) {
    const std::string& h = hp->first;
    if (h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]") return Ok();
    if (auto ip = net::ParseIP(h); ip && (ip->IsLoopback() || ip->IsUnspecified())) return Ok();
  }
  // Only an index below 1 falls back to the physical interface; a final 0 means no preference, so
  // nothing is set.
  int index = defaultRouteIfIndex(host);
  if (index < 1 && host.interfaces) index = physicalIfIndex(host.interfaces());
  if (index <= 0) return Ok();
  // The test reads back htonl(index), so the index is stored in network byte order.
  const uint32_t be = htonl(static_cast<uint32_t>(index));
  if (setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be) != 0) {
    return Failf("setsockopt IP_UNICAST_IF {}: {}", index, std::strerror(errno));
  }
  return Ok();
}

// The previous hook runs first, and its failure is returned unchanged without binding.
net::SocketControl Wrap(net::SocketControl previous, Host host) {
  return [previous = std::move(previous), host = std::move(host)](
             std::string_view network, std::string_view address, int fd) -> Status {
    if (previous) {
      if (auto st = previous(network, address, fd); !st) return st;
    }
    return bindOutgoingControl(network, address, fd, host);
  };
}

// The old callback is moved into the new one before assignment; an empty hook just gets the
// binding alone.
void Install(net::SocketControl& hook, Host host) { hook = Wrap(std::move(hook), std::move(host)); }

}  // namespace vorna::netbind
