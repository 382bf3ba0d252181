/*
 * Keeps one relay connection alive across a priority-sorted list of relay nodes. Start runs one
 * synchronous attempt through tryConnectFrom and then launches the supervise thread, which checks
 * the active DERPClient each tick, paces failback towards node 0 and, after a back-off, retries
 * from the node after the active one. Each successful attempt is recorded by recordSwitchLocked
 * under mu_, while connectMu_ keeps two attempts from moving the relay client at once. peers_
 * holds every registered peer, and reregisterPeers replays them on the client after its address
 * changes. ReplaceNodes stops this client with stopKeepingClient and passes its relay client to a
 * new one through carried_.
 */
#include "pkg/derp/failover.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/base/log.h"
#include "pkg/metrics/metrics.h"

namespace vorna::derp {
namespace {

using namespace std::chrono_literals;

Error ErrStopped() { return Error("derp failover: stopped"); }

// Compares only Hostname, Port and UseTLS, position by position, so the same nodes in a different
// order count as different and Priority is ignored.
bool nodesEqual(const std::vector<NodeEndpoint>& a, const std::vector<NodeEndpoint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Hostname != b[i].Hostname || a[i].Port != b[i].Port || a[i].UseTLS != b[i].UseTLS) {
      return false;
    }
  }
  return true;
}

// A stable sort keeps nodes with equal Priority in the order they were given, so index 0 is the
// first of the lowest-priority nodes.
std::vector<NodeEndpoint> sortNodes(std::vector<NodeEndpoint> nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const NodeEndpoint& a, const NodeEndpoint& b) {
    return a.Priority < b.Priority;
  });
  return nodes;
}

// Durations the way the log has always shown them: "1s", "15s", "1.5s", "500ms".
std::string durationText(Duration d) {
  // Traced: 500 ms gives "500ms", 15000 gives "15s", and 1500 gives frac "500", trimmed to "5", so
  // "1.5s"; 1250 gives "1.25s".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

}  // namespace

bool stringsContainsAddrNotAvail(std::string_view text) {
  return text.find("cannot assign requested address") != std::string_view::npos ||
         text.find("address already in use") != std::string_view::npos ||
         text.find("EADDRNOTAVAIL") != std::string_view::npos;
}

// substr clamps, so a key shorter than 8 characters is returned whole.
std::string truncateKey(std::string_view key) { return std::string(key.substr(0, 8)); }

std::shared_ptr<FailoverClient> NewFailoverClient(std::vector<NodeEndpoint> nodes,
                                                  std::string client_pub_key, Clock& clock) {
  // Rejecting an empty list here means every client has at least one node, which the modulo
  // arithmetic in tryConnectFrom and supervise needs.
  if (nodes.empty() || client_pub_key.empty()) return nullptr;
  return std::make_shared<FailoverClient>(FailoverClient::Token{}, sortNodes(std::move(nodes)),
                                          std::move(client_pub_key), clock);
}

FailoverClient::FailoverClient(Token, std::vector<NodeEndpoint> sorted_nodes,
                               std::string client_pub_key, Clock& clock)
    : nodes_(std::move(sorted_nodes)), clientPubKey_(std::move(client_pub_key)), clock_(clock) {}

FailoverClient::~FailoverClient() {
  // Stop returns at once if it already ran, so a destructor after an explicit Stop only has to
  // deal with the thread.
  Stop();
  // Stop leaves the supervisor alone when the supervisor itself called it.
  if (supervisor_.joinable()) {
    if (supervisor_.get_id() == std::this_thread::get_id()) {
      // Joining its own thread would throw, which happens when the last reference is dropped on
      // the supervisor.
      supervisor_.detach();
    } else {
      supervisor_.join();
    }
  }
}

bool FailoverClient::isStopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

Status FailoverClient::Start() {
  Status st = tryConnectFrom(0, kReasonStart);
  std::lock_guard lk(mu_);
  if (!st) lastError_ = st.error().text();
  // A second Start only makes a new attempt: the supervisor is created once, and never after Stop.
  if (!stopped_ && !supervisor_.joinable()) {
    supervisor_ = std::thread([this, stop = stopSrc_.get_token()] { supervise(stop); });
  }
  return st;
}

bool FailoverClient::recordSwitchLocked(const std::shared_ptr<DERPClient>& c, int idx,
                                        const std::string& addr, const std::string& from,
                                        std::string_view reason, SwitchEvent* ev,
                                        SwitchCallback* cb) {
  // Caller holds mu_. Returning false lets the caller drop a client that Stop no longer knows
  // about.
  if (stopped_) return false;
  active_ = c;
  // Once a carried client becomes active it is owned through active_ only, so the failure path
  // below will not disconnect it.
  if (carried_ == c) carried_.reset();
  activeIdx_ = idx;
  activeAddr_ = addr;
  lastError_.clear();
  // A success resets the back-off, so the next disconnect starts again from the 1 s minimum.
  disconnectBackoff_ = Duration{0};
  ++switchCount_;
  metrics::NoteRelaySwitch(from, addr);
  lastSwitch_ = SwitchEvent{
      .FromAddr = from, .ToAddr = addr, .Reason = std::string(reason), .At = clock_.Now()};
  *ev = lastSwitch_;
  *cb = onSwitch_;
  return true;
}

Status FailoverClient::tryConnectFrom(int start, std::string_view reason) {
  std::lock_guard cm(connectMu_);
  std::string from;
  std::shared_ptr<DERPClient> existing;
  bool connected = false;
  int current = -1;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return Fail(ErrStopped());
    from = activeAddr_;
    // A client handed over by ReplaceNodes is moved like our own, so its proxies stay.
    existing = active_ ? active_ : carried_;
    connected = existing && existing->IsConnected();
    current = active_ ? activeIdx_ : -1;
  }
  // The supervisor checks the connection before dialling, but it may have recovered since; only
  // disconnect attempts stop here, so rebind and failback still dial.
  if (connected && reason == kReasonDisconnect) return Ok();

  const int n = static_cast<int>(nodes_.size());
  std::optional<Error> last;
  for (int i = 0; i < n; ++i) {
    if (isStopped()) return Fail(ErrStopped());
    // The double modulo keeps the index in range for any start: with n = 3, start 2 tries 2, 0, 1.
    const int idx = ((start + i) % n + n) % n;
    const NodeEndpoint& node = nodes_[idx];
    const std::string addr = node.Addr();
    logLine("[DERP-FAILOVER] 尝试连接 [{}/{}] {} (priority={}) reason={}", idx + 1, n, addr,
            node.Priority, reason);
    SwitchEvent ev;
    SwitchCallback cb;
    Status st = Ok();
    // Failback walks from node 0; reaching the current node means every better node failed.
    if (existing && reason == kReasonFailback && idx == current && existing->IsConnected()) {
      // Every node before ours failed: the working connection simply stays.
      logLine("[DERP-FAILOVER] 保留当前连接 {} reason={}", addr, reason);
      return Ok();
    }
    if (existing) {
      st = existing->RedialTCP(addr, node.UseTLS);
      if (st) {
        {
          std::lock_guard lk(mu_);
          if (!recordSwitchLocked(existing, idx, addr, from, reason, &ev, &cb)) {
            return Fail(ErrStopped());
          }
        }
        logLine("[DERP-FAILOVER] 已重连 TCP {}（保留本地 UDP） reason={}", addr, reason);
        if (cb) cb(ev);
        return Ok();
      }
      logLine("[DERP-FAILOVER] TCP 重连失败 {}: {}", addr, st.error());
    } else {
      std::string stun;
      PunchCallback punch;
      {
        std::lock_guard lk(mu_);
        stun = stunServer_;
        punch = onPunchMapped_;
      }
      // A fresh DERPClient is built only before the first connection, when neither an active nor a
      // carried client exists.
      auto c = NewDERPClient(addr, node.UseTLS, clientPubKey_, stun, punch);
      st = c->Start();
      if (st) {
        bool ok = false;
        {
          std::lock_guard lk(mu_);
          ok = recordSwitchLocked(c, idx, addr, from, reason, &ev, &cb);
          if (ok) {
            // The settings may have changed while the dial ran.
            c->SetStunServer(stunServer_);
            c->SetOnPunchMapped(onPunchMapped_);
          }
        }
        if (!ok) {
          c->Stop();
          return Fail(ErrStopped());
        }
        logLine("[DERP-FAILOVER] 已连接 {} (from={} reason={})", addr, from, reason);
        if (cb) cb(ev);
        return Ok();
      }
      // A failed new client is stopped right away, so a loop over all nodes leaves at most one
      // client alive.
      c->Stop();
      logLine("[DERP-FAILOVER] 连接失败 {}: {}", addr, st.error());
    }
    if (stringsContainsAddrNotAvail(st.error().text())) {
      std::lock_guard lk(mu_);
      // Set per failed node; since a success resets it, it only takes effect when the whole round
      // fails.
      disconnectBackoff_ = kAddrNotAvailBackoff;
    }
    last = st.error();
  }
  // last stays empty only when the loop made no attempt.
  Error e = last ? *last : Error("derp failover: no nodes");
  std::shared_ptr<DERPClient> stale;
  {
    std::lock_guard lk(mu_);
    lastError_ = e.text();
    stale = carried_;
  }
  // A handed-over client that reached none of the new nodes still talks to a node the catalogue
  // no longer names: leave it, and let the supervisor keep trying the new ones.
  if (stale) stale->Disconnect();
  return Fail(std::move(e));
}

void FailoverClient::supervise(std::stop_token stop) {
  const int n = static_cast<int>(nodes_.size());
  for (;;) {
    // SleepFor returning false is taken as the stop token having fired.
    if (!clock_.SleepFor(kSuperviseTick, stop)) return;
    int64_t tick = 0;
    bool connected = false;
    int idx = -1;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      tick = ++tickCount_;
      connected = active_ && active_->IsConnected();
      idx = activeIdx_;
    }
    if (connected) {
      // With a 3 s tick and every 10th tick, failback is tried every 30 s, and only when a node
      // other than node 0 is active.
      if (idx >= 1 && tick % kFailbackEveryTicks == 0) {
        logLine("[DERP-FAILOVER] 尝试回切主节点 {}", nodes_[0].Addr());
        const std::string before = ActiveAddr();
        // A failed failback leaves the client disconnected; the next tick handles that.
        if (tryConnectFrom(0, kReasonFailback) && ActiveAddr() != before) reregisterPeers();
      }
      continue;
    }

    Duration wait;
    {
      std::lock_guard lk(mu_);
      // The clamp turns the initial zero into a 1 s wait.
      wait = std::clamp<Duration>(disconnectBackoff_, kMinDisconnectBackoff, kMaxDisconnectBackoff);
    }
    logLine("[DERP-FAILOVER] 连接断开，{} 后切换", durationText(wait));
    if (!clock_.SleepFor(wait, stop)) return;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      connected = active_ && active_->IsConnected();
      idx = activeIdx_;
    }
    // Checked again after the wait because a Rebind, Start or ReplaceNodes on another thread may
    // have reconnected meanwhile.
    if (connected) continue;
    // Starts after the node that dropped, wrapping: with n = 3 and idx 2 it starts at 0; before
    // any connection it starts at 0.
    const int from = idx < 0 ? 0 : (idx + 1) % n;
    Status st = tryConnectFrom(from, kReasonDisconnect);
    if (st) {
      reregisterPeers();
      continue;
    }
    if (isStopped() || stop.stop_requested()) return;
    logLine("[DERP-FAILOVER] 全部节点不可达: {}", st.error());
    std::lock_guard lk(mu_);
    // Successive failed rounds give waits of 1, 1, 2, 4, 8, then 15 s, since 16 s is capped; after
    // an address-not-available error it stays at 15 s.
    disconnectBackoff_ = disconnectBackoff_ >= kMinDisconnectBackoff
                             ? std::min<Duration>(2 * disconnectBackoff_, kMaxDisconnectBackoff)
                             : Duration(kMinDisconnectBackoff);
  }
}

void FailoverClient::reregisterPeers() {
  // Peers are copied under mu_ so the registrations, which talk to the relay client, run without
  // holding it.
  std::vector<registeredPeer> ps;
  std::shared_ptr<DERPClient> a;
  {
    std::lock_guard lk(mu_);
    a = active_;
    for (const auto& [id, p] : peers_) ps.push_back(p);
  }
  if (!a) return;
  for (const auto& p : ps) {
    auto r = a->RegisterPeer(p.PubKey, p.StunEndpoint, p.WgListenPort);
    if (!r) {
      logLine("[DERP-FAILOVER] 切备后重注册 peer {}... 失败: {}", truncateKey(p.PubKey), r.error());
      continue;
    }
    std::lock_guard lk(mu_);
    // The port is written back only if the peer is still in the map when the registration returns.
    if (auto it = peers_.find(p.PubKey); it != peers_.end()) it->second.LocalPort = *r;
  }
}

Result<int> FailoverClient::RegisterPeer(std::string_view peer_public_key,
                                         std::string_view stun_endpoint, int wg_listen_port) {
  std::shared_ptr<DERPClient> a;
  std::string stun;
  {
    std::lock_guard lk(mu_);
    a = active_;
    stun = stunServer_;
  }
  if (!a) return Fail(Error("derp failover: no active connection"));
  if (!stun.empty()) a->SetStunServer(stun);
  // Peers are stored and registered under the first kKeyIDLen characters of the key, so two keys
  // sharing that prefix replace each other.
  std::string id(peer_public_key.substr(0, kKeyIDLen));
  auto r = a->RegisterPeer(id, stun_endpoint, wg_listen_port);
  // A failed registration is not remembered and so is not replayed after a switch.
  if (!r) return r;
  std::lock_guard lk(mu_);
  peers_[id] = registeredPeer{.PubKey = id,
                              .StunEndpoint = std::string(stun_endpoint),
                              .WgListenPort = wg_listen_port,
                              .LocalPort = *r};
  return r;
}

void FailoverClient::SetOnSwitch(SwitchCallback cb) {
  std::lock_guard lk(mu_);
  onSwitch_ = std::move(cb);
}

void FailoverClient::SetOnPunchMapped(PunchCallback cb) {
  std::lock_guard lk(mu_);
  onPunchMapped_ = cb;
  if (active_) active_->SetOnPunchMapped(std::move(cb));
}

void FailoverClient::SetStunServer(std::string address) {
  std::lock_guard lk(mu_);
  stunServer_ = address;
  if (active_) active_->SetStunServer(std::move(address));
}

std::string FailoverClient::ActiveAddr() const {
  std::lock_guard lk(mu_);
  return activeAddr_;
}

std::shared_ptr<DERPClient> FailoverClient::Active() const {
  std::lock_guard lk(mu_);
  return active_;
}

std::string FailoverClient::PunchMappedEndpoint() const {
  std::lock_guard lk(mu_);
  return active_ ? active_->PunchMappedEndpoint() : std::string();
}

int FailoverClient::ActiveIndex() const {
  std::lock_guard lk(mu_);
  return activeIdx_;
}

int64_t FailoverClient::SwitchCount() const {
  std::lock_guard lk(mu_);
  return switchCount_;
}

SwitchEvent FailoverClient::LastSwitch() const {
  std::lock_guard lk(mu_);
  return lastSwitch_;
}

std::string FailoverClient::LastError() const {
  std::lock_guard lk(mu_);
  return lastError_;
}

std::vector<registeredPeer> FailoverClient::Peers() const {
  std::lock_guard lk(mu_);
  std::vector<registeredPeer> out;
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

void FailoverClient::Stop() { (void)stopAll(false); }

std::shared_ptr<DERPClient> FailoverClient::stopKeepingClient() { return stopAll(true); }

std::shared_ptr<DERPClient> FailoverClient::stopAll(bool keep_client) {
  std::shared_ptr<DERPClient> a;
  std::thread sup;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return nullptr;
    stopped_ = true;
    stopSrc_.request_stop();
    // A client that ReplaceNodes handed over but that never connected is still owned here and is
    // stopped or returned like the active one.
    a = active_ ? std::move(active_) : std::move(carried_);
    active_.reset();
    carried_.reset();
    // The supervisor cannot wait for itself (a callback on its thread stopped the client); the
    // destructor deals with it then.
    if (supervisor_.joinable() && supervisor_.get_id() != std::this_thread::get_id()) {
      sup = std::move(supervisor_);
    }
  }
  if (!keep_client) {
    // Stopping the relay client first also ends a dial the supervisor may be waiting in.
    if (a) a->Stop();
    if (sup.joinable()) sup.join();
    return nullptr;
  }
  // The supervisor is joined before the client is returned, so it cannot start moving the client
  // after the handover.
  if (sup.joinable()) sup.join();
  // An attempt from another thread (a repair's Start) finishes with the client before it moves.
  { std::lock_guard cm(connectMu_); }
  return a;
}

Status FailoverClient::Rebind() {
  int idx = 0;
  {
    std::lock_guard lk(mu_);
    // An activeIdx_ of -1 before any connection becomes 0.
    idx = std::max(activeIdx_, 0);
  }
  const std::string before = ActiveAddr();
  Status st = tryConnectFrom(idx, kReasonRebind);
  if (st && ActiveAddr() != before) reregisterPeers();
  return st;
}

FailoverClient::Replaced FailoverClient::ReplaceNodes(std::vector<NodeEndpoint> nodes) {
  std::vector<NodeEndpoint> sorted = sortNodes(std::move(nodes));
  std::map<std::string, registeredPeer> peers;
  SwitchCallback onSwitch;
  PunchCallback onPunch;
  std::string stun;
  {
    std::lock_guard lk(mu_);
    // A stopped client is always rebuilt, even for an equal list, since Stop is final.
    if (!stopped_ && nodesEqual(nodes_, sorted)) return Replaced{shared_from_this(), std::nullopt};
    peers = peers_;
    onSwitch = onSwitch_;
    onPunch = onPunchMapped_;
    stun = stunServer_;
  }
  // The relay client, with its proxies and its working connection, moves to the new failover
  // client: it keeps carrying traffic until a new node answers, and WireGuard's endpoints stay.
  std::shared_ptr<DERPClient> carried = stopKeepingClient();
  auto nc = NewFailoverClient(std::move(sorted), clientPubKey_, clock_);
  if (!nc) {
    if (carried) carried->Stop();
    return Replaced{nullptr, Error("derp failover: empty nodes")};
  }
  nc->SetOnSwitch(std::move(onSwitch));
  nc->SetOnPunchMapped(std::move(onPunch));
  nc->SetStunServer(std::move(stun));
  {
    std::lock_guard lk(nc->mu_);
    nc->peers_ = std::move(peers);
    // Set before nc->Start so its first attempt moves the carried client instead of building a new
    // one.
    nc->carried_ = std::move(carried);
  }
  // The new client is returned even on error because its supervisor keeps retrying.
  if (Status st = nc->Start(); !st) return Replaced{nc, st.error()};
  // Runs after a successful Start so the copied peers receive new proxy ports on the client.
  nc->reregisterPeers();
  return Replaced{nc, std::nullopt};
}

}  // namespace vorna::derp
