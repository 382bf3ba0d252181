// Plain value types of WireGuard control: keys, endpoints, allowed-IP prefixes, the device as read
// back, and a configuration change. No I/O here; both back-ends (kernel netlink, wireguard-go UAPI)
// speak in these types, so the daemon never knows which one runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::wg {

// A Curve25519 key as 32 raw bytes.
struct Key {
  std::array<uint8_t, 32> bytes{};

  std::string ToBase64() const;
  std::string ToHex() const;
  bool IsZero() const;
  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;
};

// Base64 text of exactly 32 bytes (the text is taken as given: blanks make it invalid).
Result<Key> ParseKey(std::string_view base64_text);
// 64 hexadecimal digits (the UAPI form).
Result<Key> ParseHexKey(std::string_view hex);

// An IP address: 4 bytes for IPv4, 16 for IPv6 (IPv4-mapped IPv6 stays 16 bytes).
struct IPAddr {
  int family = 0;  // 4 or 6; 0 = absent
  std::array<uint8_t, 16> bytes{};

  size_t size() const { return family == 4 ? 4 : (family == 6 ? 16 : 0); }
  bool IsV4() const { return family == 4; }
  std::string ToString() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};
// Families are written 4 and 6 here (not AF_*) so that these types stay free of socket headers.
std::optional<IPAddr> ParseIP(std::string_view text);

// host:port of a UDP endpoint. Always numeric here: names are resolved before they get this far.
struct Endpoint {
  IPAddr ip;
  uint16_t port = 0;

  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  std::string ToString() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
// Numeric "a.b.c.d:port" or "[v6]:port" (no name lookup).
std::optional<Endpoint> ParseEndpoint(std::string_view text);

// An allowed-IP network, host bits cleared on parse.
struct Prefix {
  IPAddr ip;
  uint8_t bits = 0;

  std::string ToString() const;  // "10.9.0.0/24"
  friend bool operator==(const Prefix&, const Prefix&) = default;
};
// "10.9.0.7/24" -> 10.9.0.0/24. A prefix length is required.
std::optional<Prefix> ParsePrefix(std::string_view text);
// Clears the host bits.
Prefix Masked(IPAddr ip, int bits);

struct Peer {
  Key public_key;
  std::optional<Key> preshared_key;  // never shown; kept so that a reader can tell it is set
  std::optional<Endpoint> endpoint;
  int64_t last_handshake_sec = 0;  // 0: never
  int64_t last_handshake_nsec = 0;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  int persistent_keepalive = 0;  // seconds, 0 = off
  std::vector<Prefix> allowed_ips;
};

struct Device {
  std::string name;
  std::optional<Key> private_key;
  std::optional<Key> public_key;
  uint16_t listen_port = 0;
  uint32_t fwmark = 0;
  std::vector<Peer> peers;
};

struct PeerConfig {
  Key public_key;
  bool remove = false;
  std::optional<Endpoint> endpoint;
  bool replace_allowed_ips = false;
  std::vector<Prefix> allowed_ips;
  std::optional<int> persistent_keepalive;  // seconds; absent = leave as it is
};

struct Config {
  std::optional<Key> private_key;
  std::optional<uint16_t> listen_port;
  bool replace_peers = false;
  std::vector<PeerConfig> peers;
};

}  // namespace vorna::wg
