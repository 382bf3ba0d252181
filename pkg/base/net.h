// Small networking vocabulary shared by the modules that open their own sockets: IP addresses and
// CIDRs, host:port splitting with the usual rules ("[v6]:port"), IPv4 name resolution, the host's
// interface list, a socket-control hook type, and a UDP socket with deadlines.
//
// Sockets here are blocking from the caller's point of view and time-bounded: every read takes a
// deadline. Close() may be called from any thread and wakes a reader blocked in ReadFrom.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::net {

// An IPv4 or IPv6 address. IPv4 is held in its IPv4-mapped form, so that an IPv4 text and its
// mapped IPv6 text are the same address and both count as IPv4.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP From4(const uint8_t* b);
  static IP From16(const uint8_t* b);

  bool valid() const { return valid_; }
  bool Is4() const;
  std::array<uint8_t, 4> As4() const;  // meaningful only when Is4()
  const std::array<uint8_t, 16>& As16() const { return b_; }
  // Dotted quad for IPv4 (also for mapped forms), RFC 5952 text for IPv6; "" when invalid.
  std::string String() const;

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsMulticast() const;
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};
  bool valid_ = false;
};

// Parses a bare IPv4 or IPv6 literal (no brackets, no zone); nullopt otherwise.
std::optional<IP> ParseIP(std::string_view s);

struct IPNet {
  IP ip;           // the network address (host bits cleared)
  int bits = 0;    // prefix length
  bool v4 = true;  // the length counts from 32 (IPv4) or 128 (IPv6)
  bool Contains(const IP& ip) const;
  int MaxBits() const { return v4 ? 32 : 128; }
  std::string String() const;  // "10.9.0.0/24"
};

// "10.9.0.7/24" -> address 10.9.0.7 and network 10.9.0.0/24.
std::optional<std::pair<IP, IPNet>> ParseCIDR(std::string_view s);

// Splits "host:port", "[v6]:port" or "[v6%zone]:port". The port may be empty ("1.2.3.4:").
// Errors read "address <s>: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s);
// Joins with a colon, bracketing a host that contains one.
std::string JoinHostPort(std::string_view host, std::string_view port);

struct UDPAddr {
  IP ip;
  uint16_t port = 0;
  std::string String() const;  // JoinHostPort of ip and port
  friend bool operator==(const UDPAddr&, const UDPAddr&) = default;
};

// Resolves a host (IP literal or name) to its IPv4 addresses with the system resolver. A literal
// is returned as is (also an IPv6 one, so callers can tell "not IPv4"). A name without IPv4
// addresses gives an empty list. Errors: "lookup <host>: no such host" and the like.
Result<std::vector<IP>> LookupIPv4(std::string_view host);
// "host:port" -> an IPv4 UDP/TCP address; the port may be a number only.
Result<UDPAddr> ResolveUDP4(std::string_view address);

struct InterfaceAddr {
  IP ip;
  int prefix = 0;
};
struct Interface {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  bool broadcast = false;
  std::vector<InterfaceAddr> addrs;
};
// The host's interfaces in system (index) order with their IPv4 and IPv6 addresses.
std::vector<Interface> Interfaces();

// Detail attached to errors caused by a passed deadline; see IsTimeout.
struct TimeoutDetail {};
bool IsTimeout(const Error& e);

// Called while a socket is being created, after socket() and before bind/connect, with the network
// ("udp4", "tcp4") and the address it is about to use. An error aborts the creation.
using SocketControl =
    std::function<Status(std::string_view network, std::string_view address, int fd)>;

using Deadline = std::chrono::steady_clock::time_point;

// A UDP socket over IPv4. Move-only; the destructor closes it.
class UDPSocket {
 public:
  UDPSocket();  // defined beside State, so users need not see it
  ~UDPSocket();
  UDPSocket(UDPSocket&& o) noexcept;
  UDPSocket& operator=(UDPSocket&& o) noexcept;
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // Binds "udp4" on `address` ("0.0.0.0:0" for any free port); `control` runs before the bind.
  // Errors: "listen udp4 <address>: <reason>".
  static Result<UDPSocket> Listen(std::string_view address, const SocketControl& control = {});

  bool valid() const;
  // The descriptor, for socket options; -1 after Close.
  int fd() const;
  UDPAddr LocalAddr() const;

  struct Packet {
    size_t n = 0;
    UDPAddr from;
  };
  // Waits for one datagram until `deadline` (nullopt: no limit). A passed deadline is an error
  // "read udp <local>: i/o timeout" with TimeoutDetail; after Close, "use of closed network
  // connection". Datagrams longer than `buf` are truncated.
  Result<Packet> ReadFrom(std::span<uint8_t> buf, std::optional<Deadline> deadline);
  Status WriteTo(std::span<const uint8_t> data, const UDPAddr& to);

  Status SetReadBuffer(int bytes);
  Status SetWriteBuffer(int bytes);

  // Wakes any reader or writer and closes the socket, releasing its port. Idempotent; safe from
  // any thread while others read or write: the descriptor is released only once no call is using
  // it, so it is never reused under a reader's feet.
  void Close();

 private:
  struct State;
  explicit UDPSocket(int fd);
  // Marks the descriptor in use; -1 when closed. Every Acquire is paired with a Release.
  int Acquire() const;
  void Release() const;
  std::unique_ptr<State> s_;
};

// The largest tunnel MTU accepted anywhere: a jumbo-frame underlay (9000) less WireGuard's overhead
// over IPv6 (80). A larger MTU cannot carry a full packet on any Ethernet path, and the relays'
// datagram buffers are sized for it.
inline constexpr int kMaxTunnelMTU = 8920;
// What WireGuard adds to an inner packet in its UDP payload: the data header (16) and the tag (16).
inline constexpr size_t kWGDataOverhead = 32;
// The largest WireGuard datagram a tunnel of kMaxTunnelMTU sends.
inline constexpr size_t kMaxWGDatagram = size_t(kMaxTunnelMTU) + kWGDataOverhead;
// What a full tunnel packet needs on the uplink beyond its own size on the worst path: WireGuard
// over IPv6 (40 + 8 + 32) inside the UDP relay's header (38).
inline constexpr int kTunnelHeadroom = 80 + 38;
// The smallest tunnel MTU fitted to an uplink (IPv4's minimum).
inline constexpr int kMinTunnelMTU = 576;
// The tunnel MTU for an uplink of `uplink_mtu` (0: unknown): the wanted one, lowered so that a
// full tunnel packet fits the uplink unfragmented. Routers that drop "fragmentation needed" leave
// a larger tunnel packet no way through; the MSS clamp on the tunnel then keeps TCP inside it.
inline int FitTunnelMTU(int mtu, int uplink_mtu) {
  if (uplink_mtu <= 0) return mtu;
  int fit = uplink_mtu - kTunnelHeadroom;
  if (fit < kMinTunnelMTU) fit = kMinTunnelMTU;
  return mtu < fit ? mtu : fit;
}

}  // namespace vorna::net
