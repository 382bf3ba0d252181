// The host's own network facts around the tunnel: which LAN networks it sits in (for the "up"
// reports), its first IPv4 address, and a warning when a local network overlaps the overlay
// subnet. Read-only; never changes anything.
//
// Every function has a form that takes the interface list, so tests feed a fixed host; the plain
// forms read the live list (getifaddrs). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/wg/types.h"

namespace vorna::daemon {

struct IfaceAddr {
  wg::IPAddr ip;        // IPv4-mapped IPv6 addresses are already turned into 4-byte IPv4
  bool mapped = false;  // the address came as IPv4-mapped IPv6
  int mask_bytes = 0;   // 4 for an IPv4 mask, 16 for an IPv6 one
  int prefix_len = -1;  // -1: the mask is not contiguous
};

struct Iface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<IfaceAddr> addrs;
};

// The host's interfaces in system (index) order with their network addresses.
std::vector<Iface> ListInterfaces();

// 10.9.0.0/16: overlay addresses are never taken as LAN or uplink information.
bool skipOverlayIP(const wg::IPAddr& ip);
// Tunnel, container and virtual-machine interfaces do not describe the host's LAN.
bool isSkippedLANIface(std::string_view name);
bool IsPrivateIPv4(const wg::IPAddr& ip);  // RFC 1918
std::string stripCIDR(std::string_view text);

std::vector<std::string> GetLocalLANCIDRs(const std::vector<Iface>& ifaces);
std::vector<std::string> GetLocalLANCIDRs();

std::string firstIPv4(bool private_only, const std::vector<Iface>& ifaces);
std::string GetLocalIPv4Address(const std::vector<Iface>& ifaces);
std::string GetLocalIPv4Address();

void warnSubnetConflict(const std::string& address, const std::string& subnet_cidr,
                        const std::vector<Iface>& ifaces);
void warnSubnetConflict(const std::string& address, const std::string& subnet_cidr);

// Who holds UDP port `port` in this network namespace, for the log when a port is found in use:
// "udp 0.0.0.0:51820 pid 123 (wireguard-go); udp6 [::]:51820 pid ?" or "nobody". Reads /proc.
std::string UDPPortHolders(int port);

}  // namespace vorna::daemon
