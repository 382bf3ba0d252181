#include "pkg/derpudp/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/netbind/conn.h"
#include "pkg/signal/conn.h"

namespace vorna::derpudp {

net::SocketControl SocketControl;

struct Client::proxyPeer {
  std::string pub;
  SocketPtr local;
  int port = 0;
  std::mutex mu;
  std::optional<net::UDPAddr> wg;  // guarded by mu
  // Set once WireGuard's listen port is known: from then on only that address is WireGuard, and
  // other local processes cannot take over the return path with a datagram.
  bool pinned = false;  // guarded by mu
};

namespace {

net::UDPAddr loopbackPort(int port) {
  return net::UDPAddr{net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port)};
}

Duration nextRedial(Duration d) { return std::min<Duration>(2 * d, kRedialMax); }

// The source address the kernel would pick toward `to` (a connected UDP socket sends nothing);
// none for overlay addresses, which never carry the uplink.
std::optional<net::IP> kernelSource(const net::UDPAddr& to) {
  if (!to.ip.Is4()) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(to.port);
  std::memcpy(&sin.sin_addr, to.ip.As4().data(), 4);
  std::optional<net::IP> out;
  socklen_t len = sizeof sin;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    net::IP ip = net::IP::V4(b[0], b[1], b[2], b[3]);
    if (!netbind::isMeshVirtualIP(ip)) out = ip;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<RelayHostPort> PickUDPNode(const std::vector<signal::DerpNode>& nodes) {
  for (const auto& n : nodes) {
    if (str::EqualFold(str::TrimSpace(n.transport), "udp") && !n.hostname.empty() && n.port > 0) {
      return RelayHostPort{n.hostname, n.port};
    }
  }
  return std::nullopt;
}

std::optional<RelayHostPort> pickRelay(const std::vector<signal::DerpNode>& nodes,
                                       const std::vector<signal::StunServer>& stun) {
  if (auto r = PickUDPNode(nodes)) return r;
  for (const auto& s : stun) {
    if (!str::TrimSpace(s.host).empty() && s.port > 0) return RelayHostPort{s.host, s.port};
  }
  return std::nullopt;
}

std::string itoaPort(int64_t port) { return std::to_string(port); }

std::string relayAddress(const RelayHostPort& r) {
  return net::JoinHostPort(r.host, itoaPort(r.port));
}

Client::Client(net::UDPAddr server, std::string relay_hp, std::string self_id, const Token& token,
               Env env)
    : relayHP_(std::move(relay_hp)),
      selfID_(std::move(self_id)),
      token_(token),
      env_(std::move(env)),
      server_(server) {}

Client::~Client() { Close(); }

Clock& Client::clock() const { return env_.clock != nullptr ? *env_.clock : RealClock(); }

Result<std::shared_ptr<Client>> Client::Dial(std::string_view relay_addr,
                                             std::string_view own_public_key,
                                             std::span<const uint8_t> token, Env env) {
  if (token.size() != TokenLen) return Failf("derpudp: 令牌长度");
  auto server = net::ResolveUDP4(relay_addr);
  if (!server) return Fail(server.error());
  if (!env.open_uplink) {
    env.open_uplink = [](const net::UDPAddr& relay) {
      return netbind::dialUplink(relay, SocketControl);
    };
  }
  Token tok{};
  std::copy(token.begin(), token.end(), tok.begin());
  std::shared_ptr<Client> c(
      new Client(*server, std::string(relay_addr), KeyID(own_public_key), tok, std::move(env)));
  auto up = c->env_.open_uplink(*server);
  if (up) {
    netbind::applyUDPOpts(*up);
    {
      std::lock_guard lock(c->mu_);
      c->uplink_ = std::make_shared<net::UDPSocket>(std::move(*up));
    }
    (void)c->sendAuth();
    logLine("[DERP-UDP] 本机代理已拨 {}", c->relayHP_);
  } else {
    logLine("[DERP-UDP] 首拨失败，将后台重试: {}", up.error());
  }
  c->start();
  return c;
}

void Client::start() {
  auto stop = stop_.get_token();
  supervisor_ = std::jthread([this, stop] { superviseUplink(stop); });
  authLoop_ = std::jthread([this, stop] {
    while (clock().SleepFor(authEvery, stop)) {
      checkRoute();
      (void)sendAuth();
    }
  });
}

net::UDPAddr Client::Server() const {
  std::lock_guard lock(mu_);
  return server_;
}

std::optional<net::UDPAddr> Client::UplinkAddr() const {
  std::lock_guard lock(mu_);
  if (!uplink_) return std::nullopt;
  return uplink_->LocalAddr();
}

Status Client::sendAuth() {
  SocketPtr up;
  net::UDPAddr to;
  {
    std::lock_guard lock(mu_);
    up = uplink_;
    to = server_;
  }
  if (!up) return Failf("derpudp: 上行未拨");
  auto pkt = EncodeAUTH(selfID_, token_);
  Status st = up->WriteTo(pkt, to);
  if (!st) sendFailed(up, st.error());
  return st;
}

void Client::sendFailed(const SocketPtr& up, const Error& err) {
  // A socket left on the wildcard address gets its source from the kernel per datagram: opening
  // it again changes nothing, and the AUTH tick notices when a route appears.
  if (up->LocalAddr().ip.IsUnspecified()) return;
  // At most a line every few seconds even when every re-opened uplink fails again at once.
  static log::LineBudget budget(5, std::chrono::minutes(1));
  if (dropUplink(up, false) && budget.Take()) logLine("[DERP-UDP] 上行发送失败，重拨: {}", err);
}

bool Client::dropUplink(const SocketPtr& up, bool at_once) {
  {
    std::lock_guard lock(mu_);
    if (!up || uplink_ != up) return false;
    uplink_.reset();
    redialAtOnce_ = at_once;
  }
  up->Close();  // ends readUntilDead; the supervisor opens a new uplink
  return true;
}

std::optional<net::IP> Client::routeSource(const SocketPtr& up, const net::UDPAddr& server) {
  if (env_.route_src) return env_.route_src(server);
  // The kernel's answer for a connected socket costs no program run; only when it disagrees
  // with the bound address is the full source selection of the dial asked.
  const net::IP bound = up->LocalAddr().ip;
  if (auto quick = kernelSource(server); quick && *quick == bound) return quick;
  return netbind::underlayTCPAddr(netbind::RealHost(), server.ip.String(),
                                  netbind::UnderlayCopy::kUDPRelay);
}

void Client::checkRoute() {
  SocketPtr up;
  net::UDPAddr server;
  {
    std::lock_guard lock(mu_);
    up = uplink_;
    server = server_;
  }
  if (!up) return;
  const net::IP bound = up->LocalAddr().ip;
  auto want = routeSource(up, server);
  if (!want || *want == bound) return;
  if (dropUplink(up, true)) {
    logLine("[DERP-UDP] 本机出口地址已变 {} -> {}，重拨上行", bound.String(), want->String());
  }
}

void Client::Rebind() {
  SocketPtr up;
  {
    std::lock_guard lock(mu_);
    up = uplink_;
  }
  if (up) (void)dropUplink(up, true);
}

void Client::superviseUplink(std::stop_token stop) {
  Duration backoff = kRedialFirst;
  while (!stop.stop_requested()) {
    SocketPtr up;
    net::UDPAddr server;
    {
      std::lock_guard lock(mu_);
      up = uplink_;
      server = server_;
    }
    if (!up) {
      auto opened = env_.open_uplink(server);
      if (!opened) {
        if (!clock().SleepFor(signal::Jitter(backoff, clock().Now()), stop)) return;
        backoff = nextRedial(backoff);
        continue;
      }
      netbind::applyUDPOpts(*opened);
      up = std::make_shared<net::UDPSocket>(std::move(*opened));
      {
        std::lock_guard lock(mu_);
        // Close() takes the uplink under mu_ after asking to stop, so checking here is enough to
        // never leave an uplink behind a closed client.
        if (stop.stop_requested()) {
          up->Close();
          return;
        }
        uplink_ = up;
      }
      (void)sendAuth();
      logLine("[DERP-UDP] 本机代理已拨 {}", relayHP_);
      backoff = kRedialFirst;
    }
    readUntilDead(*up, server);
    {
      std::lock_guard lock(mu_);
      if (uplink_ == up) uplink_.reset();
    }
    up->Close();
    if (stop.stop_requested()) return;
    bool atOnce = false;
    {
      std::lock_guard lock(mu_);
      atOnce = std::exchange(redialAtOnce_, false);
    }
    // The host's address moved: the new one is there now, waiting would only lose traffic.
    if (atOnce) continue;
    if (!clock().SleepFor(signal::Jitter(backoff, clock().Now()), stop)) return;
    backoff = nextRedial(backoff);
  }
}

std::shared_ptr<Client::proxyPeer> Client::findProxy(const std::string& key_id) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(key_id); it != peers_.end()) return it->second;
  // An empty id would be a prefix of every key: it names nobody.
  if (key_id.empty()) return nullptr;
  for (const auto& [id, p] : peers_) {
    if (p->pub.starts_with(key_id)) return p;
  }
  return nullptr;
}

void Client::readUntilDead(net::UDPSocket& uplink, const net::UDPAddr& server) {
  std::array<uint8_t, kReadBufLen> buf;
  for (;;) {
    auto pkt = uplink.ReadFrom(buf, std::nullopt);
    if (!pkt) return;
    // Only the relay speaks for the peers: anyone else could otherwise feed datagrams to
    // WireGuard in a peer's name.
    if (pkt->from != server) continue;
    auto d = Decode(std::span<const uint8_t>(buf.data(), pkt->n));
    if (!d || d->type != TypeDATA || d->payload.empty()) continue;
    auto p = findProxy(d->key_id);
    if (!p || !p->local) continue;
    std::optional<net::UDPAddr> wg;
    {
      std::lock_guard lock(p->mu);
      wg = p->wg;
    }
    if (!wg) continue;
    (void)p->local->WriteTo(d->payload, *wg);
  }
}

void Client::localLoop(std::shared_ptr<proxyPeer> p, std::string key_id) {
  std::array<uint8_t, kReadBufLen> buf;
  for (;;) {
    auto pkt = p->local->ReadFrom(buf, std::nullopt);
    if (!pkt) return;
    if (!pkt->from.ip.IsLoopback()) continue;
    {
      std::lock_guard lock(p->mu);
      if (p->pinned && p->wg && pkt->from != *p->wg) continue;
      p->wg = pkt->from;
    }
    SocketPtr up;
    net::UDPAddr to;
    {
      std::lock_guard lock(mu_);
      up = uplink_;
      to = server_;
    }
    if (!up) continue;
    auto data = EncodeDATA(key_id, std::span<const uint8_t>(buf.data(), pkt->n));
    if (Status st = up->WriteTo(data, to); !st) sendFailed(up, st.error());
  }
}

Result<int> Client::RegisterPeer(std::string_view peer_public_key, int wg_listen_port) {
  std::string id = KeyID(peer_public_key);
  int port = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Failf("derpudp: 已关闭");
    if (auto it = peers_.find(id); it != peers_.end() && it->second->local) {
      auto& p = *it->second;
      if (wg_listen_port > 0) {
        std::lock_guard plock(p.mu);
        p.wg = loopbackPort(wg_listen_port);
        p.pinned = true;
      }
      return p.port;
    }
    auto sock = net::UDPSocket::Listen("127.0.0.1:0");
    if (!sock) return Fail(sock.error());
    auto p = std::make_shared<proxyPeer>();
    p->pub = std::string(peer_public_key);
    p->local = std::make_shared<net::UDPSocket>(std::move(*sock));
    p->port = p->local->LocalAddr().port;
    if (wg_listen_port > 0) {
      p->wg = loopbackPort(wg_listen_port);
      p->pinned = true;
    }
    port = p->port;
    peers_[id] = p;
    proxyThreads_.emplace_back([this, p, id] { localLoop(p, id); });
  }
  (void)sendAuth();
  return port;
}

bool Client::SameAsGrant(std::string_view own_public_key, const signal::Grant& grant) const {
  if (relayHP_.empty()) return false;
  auto relay = pickRelay(grant.derp_nodes, grant.stun_servers);
  auto tok = ParseTokenHex(grant.derp_udp_token);
  if (!relay || !tok || str::TrimSpace(own_public_key).empty()) return false;
  if (KeyID(own_public_key) != selfID_) return false;
  if (*tok != token_) return false;
  return str::EqualFold(relayAddress(*relay), relayHP_);
}

void Client::Close() {
  std::map<std::string, std::shared_ptr<proxyPeer>> peers;
  std::vector<std::jthread> threads;
  SocketPtr up;
  stop_.request_stop();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    peers.swap(peers_);
    threads.swap(proxyThreads_);
    up = std::move(uplink_);
  }
  for (auto& [id, p] : peers) p->local->Close();
  if (up) up->Close();
  for (auto& t : threads) t.join();
  if (supervisor_.joinable()) supervisor_.join();
  if (authLoop_.joinable()) authLoop_.join();
}

Result<std::shared_ptr<Client>> DialGrant(std::string_view own_public_key,
                                          const signal::Grant& grant, Env env) {
  auto relay = pickRelay(grant.derp_nodes, grant.stun_servers);
  auto tok = ParseTokenHex(grant.derp_udp_token);
  if (!relay || !tok || str::TrimSpace(own_public_key).empty()) {
    return Failf("derpudp: grant 缺 UDP 节点/STUN 口或令牌");
  }
  return Client::Dial(relayAddress(*relay), own_public_key, *tok, std::move(env));
}

Result<int> RegisterPeer(Client* c, std::string_view peer_public_key, int wg_listen_port) {
  if (c == nullptr) return Failf("derpudp: 未拨号");
  return c->RegisterPeer(peer_public_key, wg_listen_port);
}

SyncResult startDerpUDPLocked(std::shared_ptr<Client>& slot, std::string_view own_public_key,
                              const signal::Grant& grant, const Env& env) {
  if (slot && slot->SameAsGrant(own_public_key, grant)) return SyncResult::kKept;
  auto c = DialGrant(own_public_key, grant, env);
  if (!c) return SyncResult::kUnavailable;
  if (slot) slot->Close();
  slot = std::move(*c);
  logInfo("沃纳 UDP 中继已拨号");
  return SyncResult::kDialled;
}

}  // namespace vorna::derpudp
