// DERPClient: one connection to one TCP relay node, made to look like a set of ordinary UDP peers
// on the loopback address.
//
// Every relayed peer gets a local UDP socket (a proxy) on a free port; WireGuard uses
// "127.0.0.1:<port>" as that peer's endpoint. Datagrams WireGuard sends to a proxy leave as
// send-packet frames addressed to the peer's key id; received-packet frames are handed back to
// WireGuard from the proxy of their source. Proxies belong to the client, not to a connection:
// RedialTCP moves the client to another node and every proxy port stays as it was, so WireGuard's
// endpoints never change because of a failover. A move dials and greets the new node while the
// working connection keeps carrying traffic, and swaps only then. The client never retries by
// itself; its owner (the failover client) decides what a failed dial or a dropped connection means.
//
// A node that vanishes without a reset is noticed within about kDeadPeerTimeout: an idle
// connection is probed by the kernel (a relay need not answer our keepalive frames) and
// TCP_USER_TIMEOUT ends it once the probes have gone unanswered that long; once frames are
// queued, the client itself looks at the socket every second until all is acknowledged, and
// closes the connection when data or a probe has waited kDeadPeerTimeout. The read loop then ends
// as for a reset.
//
// Data path and threads (a fixed number per client, however many peers it relays for):
// - "derp-loop" (from the first Start or RegisterPeer): one epoll loop over every proxy socket and
//   a wake-up eventfd. It takes datagrams from WireGuard in batches (recvmmsg) into fixed buffers
//   and queues them as frames, queues the 15 s keepalive, and looks at the connection's
//   acknowledgements (above). An idle client wakes for its keepalive and a look after it.
//   A look that finds a steady stream (a handful of datagrams, not a full batch) is followed by
//   a pause, as long as a couple of dozen datagrams take at the rate just seen and at most half a
//   millisecond, so that the next look and write carry more: fewer wake-ups and relay writes per
//   datagram. Sparse traffic is never held and bursts are taken at once.
// - "derp-write" (from the first connection): takes every queued frame at once and sends them as
//   one write (one SSL_write under TLS) of a contiguous buffer, under a 250 ms write deadline; a
//   cut-off write closes the connection. The queue holds 64 frames; a full queue drops datagrams
//   and keepalives rather than stall WireGuard.
// - "derp-read", one per connection (ends when its connection closes): reads many frames per
//   read through a buffered reader and hands each datagram, without copying it again, to WireGuard
//   from its proxy (sendmmsg for runs of datagrams to the same proxy).
// - short tasks for the punch-mapping callback and for a STUN server's name lookup.
// Nothing on the datagram path allocates or takes the client-wide lock: the reader looks peers up
// in an immutable table that RegisterPeer replaces, and the WireGuard addresses are atomics that
// are written under the proxy's lock only when they change.
//
// Locks: `mu_` guards the connection, the proxy table, the STUN settings; `writeMu_` is held for
// one batch write (so a replaced connection is closed between writes, never inside one); `qMu_`
// guards the send queue; each proxy's own lock guards its address fields and is taken innermost.
// Callbacks run outside all locks.
//
// Threads: every public method may be called from any thread. Stop() closes everything, waits for
// the client's tasks (except the calling one, when a callback calls it) and is final; the
// destructor stops. A stopped client is never restarted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/net.h"
#include "pkg/derp/frames.h"
#include "pkg/netbind/conn.h"

namespace vorna::derp {

// The module's socket-control hook, empty at start; the run loop installs the underlay binding
// wrapper into it once, before any client exists. The relay connection and the proxies are made
// without it: the binding leaves TCP sockets and wildcard listeners alone anyway.
extern net::SocketControl SocketControl;

inline constexpr size_t derpSendQCap = 64;
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr std::chrono::milliseconds kFrameWriteTimeout{250};
// WireGuard's largest datagram at the highest MTU accepted.
inline constexpr size_t kRecvBufSize = net::kMaxWGDatagram;
// A node that stops answering (no reset) is given up after this long without an acknowledgement;
// an idle connection is probed by the kernel after kProbeIdle, every kProbeInterval.
inline constexpr std::chrono::milliseconds kDeadPeerTimeout{8000};
inline constexpr std::chrono::seconds kProbeIdle{4};
inline constexpr std::chrono::seconds kProbeInterval{2};
// How often the connection's acknowledgements are looked at while something is outstanding.
inline constexpr std::chrono::milliseconds kLivenessCheck{1000};

// One relayed peer: its proxy socket and where WireGuard talks to it from.
struct ProxyPeer {
  ProxyPeer(std::string pub_key, net::UDPSocket conn, int port)
      : PubKey(std::move(pub_key)),
        ID(PeerKeyID(PubKey)),
        LocalUDPConn(std::move(conn)),
        LocalUDPPort(port) {}

  std::string PubKey;  // the key id: first 32 characters of the peer's public key
  KeyID ID;            // the same, as it goes on the wire
  net::UDPSocket LocalUDPConn;
  int LocalUDPPort = 0;

  std::mutex mu;  // guards the fields below
  std::optional<net::UDPAddr> LastSeenWGAddr;
  // WireGuard's address once its listen port is known: then the only local source accepted, so
  // that no other local process can take over the return path with one datagram.
  std::optional<net::UDPAddr> PinnedWGAddr;
  std::optional<net::UDPAddr> StunEndpoint;
  bool DirectUDPActive = false;
  bool DirectConfirmed = false;
  SysTime LastUDPReceiveTime{};

  // LastSeenWGAddr and PinnedWGAddr as the datagram path reads them, without the lock: a packed
  // IPv4 address and port, 0 for none. Written together with their fields, under `mu`.
  std::atomic<uint64_t> lastSeenPacked{0};
  std::atomic<uint64_t> pinnedPacked{0};
};

class DERPClient {
 public:
  using PunchCallback = std::function<void(const std::string& mapped)>;

  // Not connected yet; Start connects. `stun_server` ("host:port" or empty) and `on_punch_mapped`
  // are the owner's current settings.
  DERPClient(std::string server_addr, bool tls_enabled, std::string client_pub_key,
             std::string stun_server = "", PunchCallback on_punch_mapped = nullptr);
  ~DERPClient();
  DERPClient(const DERPClient&) = delete;
  DERPClient& operator=(const DERPClient&) = delete;

  // Dials ServerAddr, announces the own key id and starts the read and keepalive work. Called
  // again, it replaces the current connection.
  // Errors: "derp client dial failed: <cause>", the announce write's error, "derp client: stopped".
  Status Start();
  // Moves to another node (an empty address redials the current one), keeping every proxy. The
  // new node is dialled and greeted first; only then does it replace the working connection,
  // which carries traffic until that moment. A failed dial leaves the client as it was (connected
  // to the old node, if it still was).
  // Errors: "derp client: stopped", "derp client redial failed: <cause>", the announce error.
  Status RedialTCP(std::string_view address, bool use_tls);
  // Closes the current connection (its read loop ends); proxies stay.
  void Disconnect();

  // Returns the proxy port for the peer (the same port for every key sharing its key id).
  // `stun_endpoint` ("host:port" or empty) is recorded; `wg_listen_port` > 0 tells where WireGuard
  // listens on this host, for datagrams that arrive before WireGuard sent anything.
  Result<int> RegisterPeer(std::string_view peer_public_key, std::string_view stun_endpoint,
                           int wg_listen_port);

  bool IsConnected() const;
  int peerCount() const;

  void SetStunServer(std::string address);
  void SetOnPunchMapped(PunchCallback cb);
  std::string PunchMappedEndpoint() const;

  void Stop();

  std::string ServerAddr() const;
  bool TLSEnabled() const;
  const std::string& ClientPubKey() const { return clientPubKey_; }

  // Local endpoint of the current relay connection (none when disconnected).
  std::optional<net::UDPAddr> LocalConnAddrForTest() const;
  // Must be called before Start.
  void SetKeepAliveIntervalForTest(std::chrono::milliseconds d) { keepAliveInterval_ = d; }

 private:
  using PeerTable = std::map<KeyID, std::shared_ptr<ProxyPeer>>;

  // Frames laid out back to back, as they go on the wire; at most derpSendQCap of them.
  struct FrameBatch {
    FrameBatch();
    bool Append(FrameType type, const KeyID* dest, std::span<const uint8_t> data);
    std::span<const uint8_t> Bytes() const { return {buf.get(), used}; }
    void Clear() { used = frames = 0; }

    std::unique_ptr<uint8_t[]> buf;  // derpSendQCap frames of up to a full datagram each
    size_t used = 0;
    size_t frames = 0;
  };

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  struct LoopBuffers;  // the loop's receive batch

  struct Liveness {
    bool connected = false;
    bool waiting = false;  // data or a probe waits for an acknowledgement
  };

  // Greets the node on `conn` and makes it the live connection for `addr` (closing the old one).
  Status attachConn(std::shared_ptr<netbind::Conn> conn, const std::string& addr, bool tls);
  // Dead-peer detection on the connection's TCP socket.
  static void watchLiveness(netbind::Conn& conn);
  void ensureLoop();
  void wakeLoop();
  void loopMain();
  // One batch of datagrams from a proxy socket into the send queue; how many were queued.
  size_t drainProxy(ProxyPeer& p, LoopBuffers& b);
  void writerMain();
  // Closes the connection when it has waited kDeadPeerTimeout for an acknowledgement.
  Liveness checkLiveness();
  void readLoop(std::shared_ptr<netbind::Conn> conn, const std::string& addr);
  void handleStunDatagram(std::span<const uint8_t> data, const net::UDPAddr& from);
  void acceptStunResponse(std::span<const uint8_t> data, const net::UDPAddr& from,
                          const std::optional<net::UDPAddr>& server);
  // Runs `fn` as one of the client's tasks; false once Stop has taken the task list.
  bool spawn(std::function<void()> fn);
  bool stopped() const { return stop_.stop_requested(); }
  // Caller holds mu_.
  void setConnLocked(std::shared_ptr<netbind::Conn> c);

  const std::string clientPubKey_;
  std::chrono::milliseconds keepAliveInterval_ = kKeepAliveInterval;

  mutable std::mutex mu_;
  std::string serverAddr_;                  // guarded by mu_
  bool tlsEnabled_;                         // guarded by mu_
  std::shared_ptr<netbind::Conn> tcpConn_;  // guarded by mu_
  // Replaced whole on every registration and published in peerSnap_; the reader keeps the table
  // it loaded until tableGen_ says there is a newer one.
  std::shared_ptr<const PeerTable> peers_;  // guarded by mu_
  std::atomic<std::shared_ptr<const PeerTable>> peerSnap_;
  std::atomic<uint64_t> tableGen_{0};
  std::string stunServer_;       // guarded by mu_
  std::string punchMapped_;      // guarded by mu_
  PunchCallback onPunchMapped_;  // guarded by mu_
  bool writerStarted_ = false;   // guarded by mu_
  // The STUN server's resolved address, cached so that stray datagrams cause no lookups.
  std::string stunResolvedFor_;                           // guarded by mu_
  std::optional<net::UDPAddr> stunResolved_;              // guarded by mu_
  std::chrono::steady_clock::time_point stunResolvedAt_;  // guarded by mu_
  std::atomic<bool> stunLookupBusy_{false};

  // The last WireGuard address seen on any proxy, packed as in ProxyPeer (0: none).
  std::atomic<uint64_t> lastWGAddr_{0};
  // Bumped (under mu_) whenever tcpConn_ changes, so the writer need not look each time.
  std::atomic<uint64_t> connGen_{0};

  std::mutex writeMu_;

  std::mutex qMu_;
  std::condition_variable_any qCv_;
  FrameBatch pending_;  // guarded by qMu_

  int epfd_ = -1;
  int evfd_ = -1;
  std::atomic<bool> loopStarted_{false};
  std::atomic<bool> keepAliveOn_{false};
  std::atomic<bool> connChanged_{false};
  std::stop_source stop_;  // stopCh

  std::mutex tasksMu_;
  std::vector<Task> tasks_;   // guarded by tasksMu_
  bool tasksClosed_ = false;  // guarded by tasksMu_
};

std::shared_ptr<DERPClient> NewDERPClient(std::string server_addr, bool tls_enabled,
                                          std::string client_pub_key, std::string stun_server,
                                          DERPClient::PunchCallback on_punch_mapped);

}  // namespace vorna::derp
