// The UDP relay client: WireGuard datagrams for peers on the UDP relay level travel wrapped in
// DATA datagrams over one uplink UDP socket to the relay; WireGuard sees each relayed peer as a
// local UDP socket on 127.0.0.1 (a proxy). The client proves its membership with a 16-byte token
// in an AUTH datagram every 5 s, since UDP keeps no connection state at the relay.
//
// Ownership and threads. A Client is built by Dial/DialGrant and shared through a shared_ptr;
// it runs three threads of its own, however many peers it relays for:
//   - the data path ("udprelay-loop"): one epoll loop over the uplink and every proxy. It reads
//     each ready socket in batches (recvmmsg) into fixed buffers, wraps what WireGuard sends into
//     DATA and hands a batch to the uplink in one sendmmsg, and unwraps what the relay sends into
//     one sendmmsg per run of datagrams for the same proxy. Nothing is allocated per datagram.
//   - the uplink supervisor ("udprelay-dial"), which (re)opens the uplink with back-off and
//     otherwise sleeps until the uplink is dropped;
//   - the AUTH loop ("udprelay-auth"), one AUTH every 5 s on the injected clock.
// Every public method may be called from any thread (the client calls nothing back, so no caller
// lock is ever taken from its threads). Close() stops the threads, closes every socket and joins;
// it is idempotent and final: a closed client is never restarted, a new one is dialled. The
// destructor closes.
//
// The uplink follows the host: a failed send on an uplink bound to an address opens it again
// (after the back-off), and at every AUTH tick a route source toward the relay that is not the
// bound address opens it again at once. Rebind() does the same on request. A failed read drops
// the uplink too, and it is opened again after the back-off.
//
// Only datagrams whose source is the relay's address are taken from the uplink, and only
// loopback sources from a proxy: nobody else can speak to WireGuard in a peer's name.
//
// Locks: `mu_` guards the uplink, the proxy map and the proxies waiting for the loop; the data
// path takes it only when woken (a new proxy, a new or dropped uplink, stop), never per datagram.
// It keeps its own index of the proxies and its own reference to the uplink, and it alone closes
// a dropped uplink. A proxy's WireGuard address is one atomic word, written by a registration and
// by the loop. No lock is held while sending.
//
// The module's socket-control hook `SocketControl` is used for the uplink; it is empty at start
// and left empty by the run loop.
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
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/net.h"
#include "pkg/derpudp/codec.h"
#include "pkg/netbind/underlay.h"
#include "pkg/signal/messages.h"

namespace vorna::derpudp {

// The UDP relay module's socket-control hook, used when the uplink is created.
extern net::SocketControl SocketControl;

inline constexpr std::chrono::seconds authEvery{5};
// A datagram from the relay: the 38-byte DATA header and WireGuard's largest datagram at the
// highest MTU accepted.
inline constexpr size_t kReadBufLen = 38 + net::kMaxWGDatagram;
inline constexpr std::chrono::seconds kRedialFirst{2};
inline constexpr std::chrono::seconds kRedialMax{60};

struct RelayHostPort {
  std::string host;
  int64_t port = 0;
};

// The first catalogue node whose trimmed transport is "udp" (any case), with a host and a port.
std::optional<RelayHostPort> PickUDPNode(const std::vector<signal::DerpNode>& nodes);
// PickUDPNode, else the first STUN server with a non-blank host and a port: the relay then shares
// the STUN server's address.
std::optional<RelayHostPort> pickRelay(const std::vector<signal::DerpNode>& nodes,
                                       const std::vector<signal::StunServer>& stun);
std::string itoaPort(int64_t port);
// "host:port", an IPv6 host in brackets.
std::string relayAddress(const RelayHostPort& r);

// What a client takes from its surroundings. Tests replace the clock (AUTH period, re-dial
// back-off) and the uplink opener.
struct Env {
  Clock* clock = nullptr;  // nullptr: the real clock
  // Opens the uplink toward the relay; empty: netbind::dialUplink with the module's hook and the
  // real host.
  std::function<Result<net::UDPSocket>(const net::UDPAddr& relay)> open_uplink;
  // The source address the host would use toward the relay now (none: no answer), asked at every
  // AUTH tick; empty: the kernel's route, as the uplink's own source selection sees it.
  std::function<std::optional<net::IP>(const net::UDPAddr& relay)> route_src;
};

class Client {
 public:
  // `relay_addr` is "host:port" and must resolve to an IPv4 address; `token` must be 16 bytes
  // ("derpudp: 令牌长度"). A relay that cannot be reached yet is no error: the uplink is opened in
  // the background.
  static Result<std::shared_ptr<Client>> Dial(std::string_view relay_addr,
                                              std::string_view own_public_key,
                                              std::span<const uint8_t> token, Env env = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The local proxy port WireGuard must use as the peer's endpoint. Registering again returns the
  // same port and only moves the WireGuard address when `wg_listen_port` > 0. Only a new
  // registration sends an AUTH.
  Result<int> RegisterPeer(std::string_view peer_public_key, int wg_listen_port);

  // Whether the grant would dial this very client: same relay address (ignoring case), own key
  // id and token.
  bool SameAsGrant(std::string_view own_public_key, const signal::Grant& grant) const;

  void Close();

  // Opens the uplink again at once, from the source address the host uses now (for a changed
  // address or default route). Proxies and WireGuard's endpoints stay.
  void Rebind();

  // The relay as dialled ("host:port") and as resolved.
  const std::string& RelayAddr() const { return relayHP_; }
  net::UDPAddr Server() const;
  // The uplink's local address, while there is an uplink.
  std::optional<net::UDPAddr> UplinkAddr() const;
  const std::string& SelfID() const { return selfID_; }

 private:
  struct proxyPeer;
  struct DataPath;
  using SocketPtr = std::shared_ptr<net::UDPSocket>;

  Client(net::UDPAddr server, std::string relay_hp, std::string self_id, const Token& token,
         Env env);
  Status start();
  Status sendAuth();
  void superviseUplink(std::stop_token stop);
  void runLoop();
  // Tells the data path to look at the uplink, the new proxies and the stop request.
  void wake() const;
  // A send on `up` failed: open the uplink again (after the back-off) unless it is wildcard-bound.
  void sendFailed(const SocketPtr& up, const Error& err);
  // Takes `up` out (when it is still the uplink) so that the supervisor opens a new one, at once
  // or after its back-off, and the data path closes it. False when `up` was no longer the uplink.
  bool dropUplink(const SocketPtr& up, bool at_once);
  // At an AUTH tick: a route source that is not the uplink's address moves the uplink.
  void checkRoute();
  std::optional<net::IP> routeSource(const SocketPtr& up, const net::UDPAddr& server);
  Clock& clock() const;

  // Set before the threads start, read-only afterwards.
  const std::string relayHP_;
  const std::string selfID_;
  const Token token_;
  const Env env_;
  const net::UDPAddr server_;
  int epollFD_ = -1;
  int wakeFD_ = -1;  // an eventfd in the loop's set

  mutable std::mutex mu_;
  std::condition_variable_any uplinkDropped_;  // with mu_
  SocketPtr uplink_;                           // guarded by mu_; null while re-dialling
  std::map<std::string, std::shared_ptr<proxyPeer>> peers_;  // guarded by mu_
  std::vector<std::shared_ptr<proxyPeer>> newProxies_;       // guarded by mu_; not yet in the loop
  std::atomic<bool> proxiesWaiting_{false};  // newProxies_ is not empty; read without mu_
  bool closed_ = false;                      // guarded by mu_
  bool redialAtOnce_ = false;                // guarded by mu_

  std::stop_source stop_;
  std::jthread loop_;
  std::jthread supervisor_;
  std::jthread authLoop_;
};

// The client for a grant: its relay (pickRelay), its token (`derp_udp_token`) and the own key.
// "derpudp: grant 缺 UDP 节点/STUN 口或令牌" when one is missing.
Result<std::shared_ptr<Client>> DialGrant(std::string_view own_public_key,
                                          const signal::Grant& grant, Env env = {});

// The weld's register-UDP callback: "derpudp: 未拨号" without a client.
Result<int> RegisterPeer(Client* c, std::string_view peer_public_key, int wg_listen_port);

// Brings the daemon's UDP relay slot in line with the grant (the daemon calls it with its client
// lock held): a client that matches the grant stays; otherwise a new one is dialled and replaces
// the old, which is closed (its proxies go with it, so the weld that follows must register the
// peers again). When the grant yields no client, the slot is left as it was.
enum class SyncResult { kKept, kDialled, kUnavailable };
SyncResult startDerpUDPLocked(std::shared_ptr<Client>& slot, std::string_view own_public_key,
                              const signal::Grant& grant, const Env& env = {});

}  // namespace vorna::derpudp
