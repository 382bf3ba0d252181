// Relay and signalling sockets on the underlay: TCP (optionally TLS) connections with deadlines,
// the TCP relay's local proxy socket, and the UDP relay's uplink socket.
//
// A Conn is used by one reader and one writer at a time, from different threads if they like;
// Close() may come from any thread and wakes both. The owner destroys it only after every Read and
// Write has returned (Close first, then join the threads that use it). Deadlines are absolute
// (steady clock) and apply to every later Read/Write until changed, like the deadlines of a Go
// net.Conn.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/net.h"
#include "pkg/netbind/underlay.h"

namespace vorna::netbind {

inline constexpr int derpTCPBuf = 262144;    // TCP relay socket buffers, 256 KiB
inline constexpr int udpSockBuf = 1048576;   // UDP relay uplink buffers, 1 MiB
inline constexpr int proxySockBuf = 524288;  // TCP relay proxies' receive buffers, 512 KiB
inline constexpr std::chrono::seconds kDERPDialTimeout{8};
inline constexpr std::chrono::seconds kSignalDialTimeout{20};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to buf.size() bytes; 0 means the peer closed the stream. A passed read deadline is an
  // error with net::TimeoutDetail; after Close, "use of closed network connection".
  Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all of `data` or fails (write deadline, peer reset, Close).
  Status Write(std::span<const uint8_t> data);

  void SetReadDeadline(std::optional<net::Deadline> d);
  void SetWriteDeadline(std::optional<net::Deadline> d);

  // Idempotent; wakes blocked readers and writers. The descriptor is released once no call uses it.
  void Close();

  bool IsTLS() const;
  net::UDPAddr LocalAddr() const;
  net::UDPAddr RemoteAddr() const;
  // Hands a plain TCP connection's descriptor (connected, in non-blocking mode) to another owner,
  // for example an asio socket; the Conn is closed afterwards. -1 for TLS connections, which cannot
  // be handed over, and while a Read or Write is running.
  int ReleaseFd();

  struct State;  // opaque: descriptor, TLS session, deadlines

 private:
  friend struct ConnAccess;
  explicit Conn(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;

  friend int tcpConnOf(Conn& c);
};

// The TCP descriptor under a connection (also under TLS); -1 when closed.
int tcpConnOf(Conn& c);
// TCP_NODELAY on, send and receive buffers 256 KiB. Errors are ignored.
void tuneDERPConn(Conn& c);

// The signalling connection's dialler: "tcp*" networks only, IPv4 targets leave from the
// underlay source address; 20 s time-out. A stop request ends the name lookup and the connect
// at once (the signalling dial stops it at its handshake time-out).
Result<std::unique_ptr<Conn>> DialTCP4Underlay(std::stop_token stop, std::string_view network,
                                               std::string_view address,
                                               const Host& host = RealHost());

// The TCP relay connection: IPv4 only, underlay source, 8 s for TCP and TLS together; with TLS the
// relay's certificate is verified against the system's trusted roots and the node's host name.
// A stop request ends the lookup, the connect and the TLS handshake at once.
Result<std::unique_ptr<Conn>> dialDERP(std::string_view address, bool use_tls,
                                       const Host& host = RealHost(), std::stop_token stop = {});

// The TCP relay client's local proxy socket: "udp4" on any free port, receive buffer
// proxySockBuf (as far as the system allows; errors are ignored).
Result<net::UDPSocket> listenDERPUDP();

// The UDP relay uplink: bound to the underlay source toward the relay (port 0), created with the
// UDP relay module's hook, buffers set by applyUDPOpts.
Result<net::UDPSocket> dialUplink(const net::UDPAddr& relay, const net::SocketControl& hook,
                                  const Host& host = RealHost());
// Send and receive buffers 1 MiB. Errors are ignored.
void applyUDPOpts(net::UDPSocket& s);

}  // namespace vorna::netbind
