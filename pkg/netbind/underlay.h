// Underlay binding: keeps the sockets that hold the overlay up (signalling, TCP relay, UDP relay
// uplink, STUN) on the physical uplink instead of vorna0 or another tunnel.
//
// Source selection prefers the kernel's answer for the real destination ("ip route get"), then its
// answer for a well-known public address, then the first plausible physical IPv4 address; overlay
// addresses (10.9.0.0/16) are refused at every step. Everything degrades to "no preference" (no
// source, index 0): only real socket errors are returned.
//
// The host (the `ip` program and the interface list) is a parameter, so the ladder is tested with
// tables. Functions are stateless and callable from any thread; hooks are set once at start,
// before any socket is created.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/exec.h"
#include "pkg/base/net.h"

namespace vorna::netbind {

// What the binding asks of the host.
struct Host {
  ExecRunner* exec = nullptr;  // runs "ip route get ..."
  std::function<std::vector<net::Interface>()> interfaces;
};
// The real `ip` program and the real interface list.
Host RealHost();

// The copies of the address functions differ only in their interface-name filter and in whether
// link-local addresses are refused.
enum class UnderlayCopy {
  kShared,    // signalling, TCP relay, binding module
  kUDPRelay,  // UDP relay uplink: fewer names skipped, link-local allowed
};

bool isMeshVirtualIP(const net::IP& ip);

std::optional<net::IP> routeGetSrc(const Host& host, std::string_view destination);
std::optional<net::IP> firstUnderlayIPv4(const std::vector<net::Interface>& ifaces,
                                         UnderlayCopy copy = UnderlayCopy::kShared);
// The source address (to be used with port 0) for a connection toward `destination`.
std::optional<net::IP> underlayTCPAddr(const Host& host, std::string_view destination,
                                       UnderlayCopy copy = UnderlayCopy::kShared);

int defaultRouteIfIndex(const Host& host);
int physicalIfIndex(const std::vector<net::Interface>& ifaces);

// A socket-control callback: for concrete (non-wildcard, non-loopback) UDP destinations pins the
// socket's unicast output to the uplink interface with IP_UNICAST_IF.
Status bindOutgoingControl(std::string_view network, std::string_view address, int fd,
                           const Host& host = RealHost());

// A hook that runs `previous` (if any; its error aborts) and then bindOutgoingControl.
net::SocketControl Wrap(net::SocketControl previous, Host host = RealHost());
// Replaces `hook` with Wrap(hook).
void Install(net::SocketControl& hook, Host host = RealHost());

}  // namespace vorna::netbind
