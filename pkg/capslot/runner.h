// The capability runner: once per report slot it looks at every overlay peer the client has a
// WireGuard session with and derives what the control server wants to know about the links:
// round-trip time (overlay echo probe, or how soon a first handshake came), handshake age, whether
// the link is busy, the path level, and whether a peer that used to answer has gone silent.
//
// A silent peer is queued as a "lost" message; Flush sends it at once and hands it to the
// OnLostWeld callback, which moves the peer one rung down the relay ladder. The other observations
// are kept and only sent when they changed enough (Tick's report) or when the server asks with
// "capq" (ReplyCapq). A slot that lost nobody sends a WebSocket ping carrying this host's load.
//
// Ownership: one Runner per grant application, shared (std::shared_ptr) by the daemon's slot loop
// and any "capq" answer running at the same time. Per-peer state is never pruned; a new grant
// builds a new runner. The runner owns a reference to its prober (the echo agent) but does not
// close it: the daemon closes the agent it opened.
//
// Threads and locks: every method may be called from any thread. `tick_mu_` lets one Tick run at
// a time, so a slot and a "capq" answer never interleave their observations; it is held for the
// whole slot, echo probes included (at most MaxProbe x ProbeTimeout), and nothing else takes it.
// `mu_` guards the state; Tick releases it while probing and around the Probe callback, which
// takes the client lock, so no other method ever waits for a probe. The busy set is published
// under its own leaf lock `busy_mu_` at the end of each slot's observations: BusyMap, which the
// weld calls under the client lock, takes only that. OnLostWeld is called by Flush without
// `mu_`. Callers must not hold the client lock while calling Tick, Flush or ReplyCapq; lock
// order: tick_mu_, client lock, mu_, busy_mu_.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/net.h"
#include "pkg/echo/agent.h"
#include "pkg/hostload/hostload.h"
#include "pkg/sdwan/levels.h"
#include "pkg/signal/conn.h"
#include "pkg/signal/messages.h"

namespace vorna::capslot {

// Default echo freshness window: a peer is probed at most once per window.
inline constexpr std::chrono::seconds Fresh{25};
// Time-out of one echo probe.
inline constexpr std::chrono::seconds ProbeTimeout{2};
// Echo probes per slot, so a slot stays bounded whatever the number of peers.
inline constexpr int MaxProbe = 8;
// Byte growth per slot (received plus sent) above which a link is busy.
inline constexpr uint64_t BusyBytes = 65536;

// One peer as the client sees it at the start of a slot.
struct Edge {
  std::string Pub;       // WireGuard public key
  std::string IP;        // overlay address without prefix
  int64_t HsUnix = 0;    // last handshake, Unix seconds; 0 when none
  uint64_t Rx = 0;       // bytes received from the peer, cumulative
  uint64_t Tx = 0;       // bytes sent to the peer, cumulative
  std::string Mode;      // selection level
  bool Online = false;   // the server says the peer is online
  std::string Endpoint;  // WireGuard endpoint now used ("host:port") or ""
};

// A peer's figures as the WireGuard device reports them.
struct WireFigures {
  int64_t HsUnix = 0;    // last handshake, Unix seconds; 0 = never
  uint64_t Rx = 0;       // bytes received
  uint64_t Tx = 0;       // bytes sent
  std::string Endpoint;  // "host:port" or ""
};

// The edges of a slot from the peer table's list, in table order: peers whose assigned address
// (prefix cut off) is not an overlay address are left out, and `read` is asked for the device
// figures of the others only. Pure apart from `read`; the daemon calls it under its client lock.
std::vector<Edge> CollectEdges(const std::vector<signal::Peer>& peers,
                               const std::function<WireFigures(const std::string& pub)>& read);

// Measures the round-trip time to a peer's overlay address. Tests script it; production uses the
// echo agent (EchoProber). Called from the ticking thread without the runner's state lock.
class Prober {
 public:
  virtual ~Prober() = default;
  // The round-trip time, or nothing when no reply came within `timeout` (or `stop` was requested).
  virtual std::optional<Duration> Probe(std::string_view ip, Duration timeout,
                                        std::stop_token stop) = 0;
};

// The overlay echo agent as a prober. Does not close the agent.
class EchoProber : public Prober {
 public:
  explicit EchoProber(std::shared_ptr<echo::Agent> agent) : agent_(std::move(agent)) {}
  std::optional<Duration> Probe(std::string_view ip, Duration timeout,
                                std::stop_token stop) override;

 private:
  std::shared_ptr<echo::Agent> agent_;
};

// Where the runner's reports go: the signalling connection (ConnReporter), or a recorder in tests.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual Status SendLost(const signal::LostMsg& m) = 0;
  virtual Status SendCap(const signal::CapMsg& m) = 0;
  virtual Status PingLoad(std::string_view text) = 0;
};

class ConnReporter : public Reporter {
 public:
  explicit ConnReporter(std::shared_ptr<signal::Conn> conn) : conn_(std::move(conn)) {}
  Status SendLost(const signal::LostMsg& m) override { return conn_->SendLost(m); }
  Status SendCap(const signal::CapMsg& m) override { return conn_->SendCap(m); }
  Status PingLoad(std::string_view text) override { return conn_->PingLoad(text); }

 private:
  std::shared_ptr<signal::Conn> conn_;
};

// What the runner reads from the host. The defaults are the real clock and /proc.
struct Options {
  Clock* clock = &RealClock();
  // Default: a CPU meter of the runner's own over the real /proc, so the slot's CPU share covers
  // the time since the previous slot whatever else reads the load meanwhile.
  std::function<hostload::Load()> load;
  std::function<int64_t()> mem_mb;  // default hostload::MemMB
  // Peers outside this network are ignored. Tests that run echo agents on loopback narrow it.
  net::IPNet overlay = echo::OverlayNet();
};

class Runner {
 public:
  // The environment items of the capability report; called without the runner's lock.
  using ProbeFunc = std::function<std::vector<signal::CapItem>()>;
  using LostWeldFunc = std::function<void(const signal::LostMsg&)>;

  // All maps empty, uplink "fixed", freshness window Fresh. `agent` may be null (the echo port
  // could not be opened): every probed RTT is then unknown.
  static std::shared_ptr<Runner> New(std::shared_ptr<Prober> agent, Options opts = {});
  static std::shared_ptr<Runner> New(std::shared_ptr<echo::Agent> agent, Options opts = {});

  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The freshness window follows the report slot: whole seconds, clamped like a keepalive
  // (<= 0 -> 25, below 5 -> 5, above 120 -> 120).
  void SetSlot(Duration slot);
  // The freshness window in force (Fresh until SetSlot).
  Duration FreshWindow() const;
  // `uplink` replaces the uplink kind when non-empty; `public_ip` is 1 behind a full-cone NAT.
  void SetLink(std::string_view uplink, int64_t public_ip);
  // Attaches (or replaces) the prober, e.g. when a repair request opened the echo port later.
  void SetAgent(std::shared_ptr<Prober> agent);
  bool HasAgent() const;
  void SetProbe(ProbeFunc probe);
  void SetOnLostWeld(LostWeldFunc on_lost_weld);

  // One slot over the edges, in table order. Returns the slot report, or nothing when neither the
  // load moved by 5 points or more nor any observation or capability changed. Lost peers are
  // queued for Flush. `stop` cuts the echo probes short.
  std::optional<signal::CapMsg> Tick(std::stop_token stop, const std::vector<Edge>& edges);

  // Every stored observation with the last load; `is_q` is left false.
  signal::CapMsg FullCap() const;
  // Takes the queued lost messages.
  std::vector<signal::LostMsg> DrainLost();
  // Keys whose last busy flag is true; nothing when no peer was ever seen. Never waits for a
  // slot's probes: it reads the set the last slot published.
  std::optional<std::set<std::string>> BusyMap() const;
  // The load text of the last slot ("c7m53f0").
  std::string PingText() const;
  LostWeldFunc OnLostWeld() const;

 private:
  Runner(std::shared_ptr<Prober> agent, Options opts);
  int64_t handshakeRTTLocked(const Edge& e, int64_t now_unix);
  void publishBusyLocked();

  const Options opts_;
  std::function<hostload::Load()> load_;
  std::function<int64_t()> mem_mb_;

  std::mutex tick_mu_;  // one Tick at a time
  mutable std::mutex busy_mu_;
  std::optional<std::set<std::string>> busy_;  // guarded by busy_mu_

  mutable std::mutex mu_;
  // Every field below is guarded by mu_; the maps are keyed by public key except last_caps_.
  Duration fresh_{0};
  std::shared_ptr<Prober> agent_;
  std::optional<signal::CapMsg> last_;
  int64_t last_cpu_ = 0, last_mem_ = 0, last_fwd_ = 0;
  std::map<std::string, MonoTime> last_echo_;  // elapsed time, immune to wall-clock steps
  std::map<std::string, uint64_t> last_rx_, last_tx_;
  std::map<std::string, bool> last_busy_;
  std::map<std::string, int64_t> last_hs_;
  std::map<std::string, int64_t> hs_miss_;
  std::map<std::string, signal::CapEdge> last_sent_;
  std::map<std::string, bool> last_reached_;
  std::map<std::string, bool> lost_sent_;
  std::map<std::string, sdwan::LostWatch> lost_watch_;
  LostWeldFunc on_lost_weld_;
  std::vector<signal::LostMsg> pending_lost_;
  ProbeFunc probe_;
  std::map<std::string, signal::CapItem> last_caps_;
  std::string uplink_ = "fixed";
  int64_t pub_ip_ = 0;
};

// Sends what one slot produced: every queued lost message (each then handed to OnLostWeld), or,
// when none was queued, one ping with the load text. The slot report itself is not sent; the
// server asks for observations with "capq". Nothing happens without a reporter; an absent runner
// pings "c0m0f0". Send errors are ignored: the next slot reports again.
void Flush(Reporter* conn, Runner* runner, const std::optional<signal::CapMsg>& report);
void Flush(const std::shared_ptr<signal::Conn>& conn, Runner* runner,
           const std::optional<signal::CapMsg>& report);

// Answers "capq": ticks once (lost messages it queues wait for the next Flush), then sends the full
// report with `is_q` set. Blocks for up to a slot's probes, so the daemon runs it on its own thread
// rather than on the signalling receive loop. Returns the send's status; nothing is sent without a
// reporter or runner.
Status ReplyCapq(Reporter* conn, Runner* runner, const std::vector<Edge>& edges,
                 std::stop_token stop = {});
Status ReplyCapq(const std::shared_ptr<signal::Conn>& conn, Runner* runner,
                 const std::vector<Edge>& edges, std::stop_token stop = {});

// "c" cpu "m" mem "f" (1 when fwd is non-zero, else 0), decimals without padding.
std::string PingPayload(int64_t cpu, int64_t mem, int64_t fwd);
// Seconds since the handshake, at least 0; 0 when there was none.
int64_t hsAgeS(int64_t hs_unix, int64_t now_unix);
// True when the new observation differs enough from the old one to be reported: no old entry
// (empty key), busy flipped, RTT became known or unknown or moved by 5 ms or more, the handshake
// age crossed into or out of 1..180 s, or the mode changed. The endpoint is not compared.
bool edgeDelta(const signal::CapEdge& old_edge, const signal::CapEdge& new_edge);
// Sets the "fwd" item from the host's forwarding flag, appending it (not sticky) when missing.
void MergeFwd(std::vector<signal::CapItem>& items, int64_t fwd);

}  // namespace vorna::capslot
