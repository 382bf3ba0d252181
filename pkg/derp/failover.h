// FailoverClient: one resilient TCP relay line over a list of relay nodes.
//
// It connects to the best node by priority, watches the connection, moves to the next node when it
// drops, tries to return to the primary node every 10th supervision tick, and keeps every
// registered peer across all of this. Every move dials the new node while the working connection
// carries on; a failback that finds no better node keeps the connection it has. It owns exactly one
// DERPClient at a time and moves that client from node to node (DERPClient::RedialTCP), so the
// local proxy sockets, and with them the endpoints WireGuard was given, survive every switch. Only
// ReplaceNodes with a different node list builds a new failover client (and new proxies).
//
// Tasks: one supervisor per failover client (started by the first Start), ticking every 3 s on the
// injected clock until Stop. While connected it paces failback; while disconnected it waits a
// back-off (1 s doubling to 15 s after each full round of failures; 15 s after an
// address-not-available error) and tries the nodes after the last active one, wrapping around.
//
// Locks, in this order: `connectMu_` (serialises connection attempts: Start, the supervisor,
// failback and ReplaceNodes' first attempt), then `mu_` (short reads and writes of the fields
// below, never held across a dial), then the DERPClient's own lock. The switch callback runs on
// the attempting thread with `connectMu_` held but not `mu_`, so it must not call Start or
// ReplaceNodes of the same client; the punch callback runs on one of the DERPClient's tasks. Stop
// waits for the threads that run callbacks, so no callback may block on a lock that a caller of
// Stop or ReplaceNodes holds (hand such work to another task), and no callback may drop the last
// reference to the client.
//
// Threads: every public method may be called from any thread. A dial has its own 8 s time-out, so
// Start, ReplaceNodes and Stop (which waits for the supervisor, possibly in the middle of one dial)
// can block for that long. Stop is final; the destructor stops.
#pragma once

#include <chrono>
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
#include "pkg/derp/catalog.h"
#include "pkg/derp/client.h"

namespace vorna::derp {

inline constexpr std::chrono::seconds kSuperviseTick{3};
inline constexpr int64_t kFailbackEveryTicks = 10;
inline constexpr std::chrono::seconds kMinDisconnectBackoff{1};
inline constexpr std::chrono::seconds kMaxDisconnectBackoff{15};
inline constexpr std::chrono::seconds kAddrNotAvailBackoff{15};

// Reasons of a connection attempt.
inline constexpr std::string_view kReasonStart = "start";
inline constexpr std::string_view kReasonDisconnect = "disconnect";
inline constexpr std::string_view kReasonFailback = "failback";
inline constexpr std::string_view kReasonRebind = "rebind";  // the host's uplink changed

struct SwitchEvent {
  std::string FromAddr;  // empty for the first connection
  std::string ToAddr;
  std::string Reason;
  SysTime At{};
};

struct registeredPeer {
  std::string PubKey;  // key id: first 32 characters of the public key
  std::string StunEndpoint;
  int WgListenPort = 0;
  int LocalPort = 0;  // the proxy port last handed out
};

class FailoverClient : public std::enable_shared_from_this<FailoverClient> {
  struct Token {
    explicit Token() = default;
  };
  friend std::shared_ptr<FailoverClient> NewFailoverClient(std::vector<NodeEndpoint> nodes,
                                                           std::string client_pub_key,
                                                           Clock& clock);

 public:
  using SwitchCallback = std::function<void(const SwitchEvent&)>;
  using PunchCallback = DERPClient::PunchCallback;

  // What ReplaceNodes gives back: the client to keep (the same one, a new one, or none when the
  // new list is empty) and the error of the new client's first connection, if any. A new client
  // whose first connection failed keeps retrying in the background and must still be kept.
  struct Replaced {
    std::shared_ptr<FailoverClient> Client;
    std::optional<Error> Err;
  };

  // Use NewFailoverClient.
  FailoverClient(Token, std::vector<NodeEndpoint> sorted_nodes, std::string client_pub_key,
                 Clock& clock);
  ~FailoverClient();
  FailoverClient(const FailoverClient&) = delete;
  FailoverClient& operator=(const FailoverClient&) = delete;

  // One connection attempt from the first node on the caller's thread, then the supervisor runs
  // (once per client). Called again on a running client it moves the connection to the first
  // reachable node in priority order. Returns the attempt's error (the last node's error,
  // "derp failover: stopped").
  Status Start();

  // Registers a peer with the active relay client and returns its local proxy port. Works while
  // the relay is down, once a first connection existed; the peer is registered again on every
  // later client. Errors: "derp failover: no active connection", the relay client's error.
  Result<int> RegisterPeer(std::string_view peer_public_key, std::string_view stun_endpoint,
                           int wg_listen_port);

  void SetOnSwitch(SwitchCallback cb);
  void SetOnPunchMapped(PunchCallback cb);  // also handed to the active relay client
  void SetStunServer(std::string address);  // also handed to the active relay client
  std::string ActiveAddr() const;
  std::shared_ptr<DERPClient> Active() const;
  std::string PunchMappedEndpoint() const;  // the active client's, or empty

  // Final: stops the supervisor and the relay client (its connection and all proxies close).
  void Stop();

  // For a changed uplink (address or route): one attempt from the active node on, on the
  // caller's thread (up to 8 s per node), that dials afresh even while connected; the working
  // connection stays until a node answers. Returns the attempt's error.
  Status Rebind();

  // For a changed catalogue. The same hosts, ports and TLS flags in the same priority order keep
  // this client (priorities and regions are not compared); anything else stops it and builds a
  // new one with the same key, callbacks, STUN server and peers, and hands it the relay client:
  // the new client's first attempt (synchronous) moves that relay client to the new nodes like a
  // failover, so the proxy ports stay and the old connection carries traffic until a new node
  // answers. When no new node answers, the old connection is closed and the new client keeps
  // trying in the background. Errors: "derp failover: empty nodes".
  Replaced ReplaceNodes(std::vector<NodeEndpoint> nodes);

  // Status and diagnostics.
  const std::vector<NodeEndpoint>& Nodes() const { return nodes_; }
  int ActiveIndex() const;  // -1 before the first connection
  int64_t SwitchCount() const;
  SwitchEvent LastSwitch() const;
  std::string LastError() const;
  std::vector<registeredPeer> Peers() const;

 private:
  Status tryConnectFrom(int start, std::string_view reason);
  // Records a successful connection; false when the client was stopped meanwhile.
  bool recordSwitchLocked(const std::shared_ptr<DERPClient>& c, int idx, const std::string& addr,
                          const std::string& from, std::string_view reason, SwitchEvent* ev,
                          SwitchCallback* cb);
  void supervise(std::stop_token stop);
  void reregisterPeers();
  // Stop, except that the relay client is handed to the caller instead of being stopped.
  std::shared_ptr<DERPClient> stopKeepingClient();
  std::shared_ptr<DERPClient> stopAll(bool keep_client);
  bool isStopped() const;

  const std::vector<NodeEndpoint> nodes_;
  const std::string clientPubKey_;
  Clock& clock_;

  std::mutex connectMu_;

  mutable std::mutex mu_;
  std::shared_ptr<DERPClient> active_;  // guarded by mu_
  // A relay client handed over by ReplaceNodes, until a first attempt moves it (then active_).
  std::shared_ptr<DERPClient> carried_;          // guarded by mu_
  int activeIdx_ = -1;                           // guarded by mu_
  std::string activeAddr_;                       // guarded by mu_
  std::stop_source stopSrc_;                     // stopCh
  bool stopped_ = false;                         // guarded by mu_
  int64_t tickCount_ = 0;                        // guarded by mu_
  int64_t switchCount_ = 0;                      // guarded by mu_
  SwitchEvent lastSwitch_;                       // guarded by mu_
  std::string lastError_;                        // guarded by mu_
  SwitchCallback onSwitch_;                      // guarded by mu_
  PunchCallback onPunchMapped_;                  // guarded by mu_
  std::map<std::string, registeredPeer> peers_;  // guarded by mu_
  std::string stunServer_;                       // guarded by mu_
  Duration disconnectBackoff_{0};                // guarded by mu_
  std::thread supervisor_;                       // guarded by mu_
};

// None when `nodes` or `client_pub_key` is empty. The nodes are sorted stably by Priority,
// ascending. Nothing connects until Start.
std::shared_ptr<FailoverClient> NewFailoverClient(std::vector<NodeEndpoint> nodes,
                                                  std::string client_pub_key,
                                                  Clock& clock = RealClock());

// Whether a dial error means that no usable local address exists (typically while the uplink
// changes); such errors make the next wait the longest.
bool stringsContainsAddrNotAvail(std::string_view text);
// First 8 characters, for log lines.
std::string truncateKey(std::string_view key);

}  // namespace vorna::derp
