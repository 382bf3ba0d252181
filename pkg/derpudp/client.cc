#include "pkg/derpudp/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/udp_batch.h"
#include "pkg/metrics/metrics.h"
#include "pkg/netbind/conn.h"
#include "pkg/signal/conn.h"

namespace vorna::derpudp {

net::SocketControl SocketControl;

namespace {

// A proxy's WireGuard address in one word, so that the data path reads and learns it without a
// lock: the IPv4 address and port as the socket API holds them (network order), and two flags.
constexpr uint64_t kWGKnown = uint64_t{1} << 63;
// Set once WireGuard's listen port is known: from then on only that address is WireGuard, and
// other local processes cannot take over the return path with a datagram.
constexpr uint64_t kWGPinned = uint64_t{1} << 62;

uint64_t packWG(const sockaddr_in& sin, bool pinned) {
  return kWGKnown | (pinned ? kWGPinned : 0) | uint64_t{sin.sin_addr.s_addr} << 16 |
         uint64_t{sin.sin_port};
}

sockaddr_in unpackWG(uint64_t w) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = static_cast<uint32_t>(w >> 16);
  sin.sin_port = static_cast<uint16_t>(w);
  return sin;
}

sockaddr_in toSockaddr(const net::UDPAddr& a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(a.port);
  std::memcpy(&sin.sin_addr, a.ip.As4().data(), 4);
  return sin;
}

bool sameSockaddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void nameThread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

}  // namespace

struct Client::proxyPeer {
  std::string id;  // the key id it is registered under
  std::string pub;
  SocketPtr local;
  int fd = -1;  // local's descriptor, closed only after the data path has stopped
  int port = 0;
  std::array<uint8_t, HeaderLen> header{};  // a DATA header naming the peer
  std::atomic<uint64_t> wg{0};              // packWG, or 0 while unknown
};

namespace {

uint64_t pinnedLoopbackPort(int port) {
  return packWG(toSockaddr(net::UDPAddr{net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port)}),
                true);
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

// The data path's batches and its view of the proxies and the uplink; only the loop thread
// touches it.
struct Client::DataPath {
  // Datagrams per recvmmsg/sendmmsg. A batch in each direction, with buffers of kReadBufLen.
  static constexpr unsigned kBatch = 32;
  // How long a full uplink send buffer may hold the loop before the rest of a batch is dropped.
  static constexpr int kUplinkWaits = 10;
  static constexpr int kUplinkWaitMs = 10;

  struct Direction {
    std::array<std::array<uint8_t, kReadBufLen>, kBatch> bufs;
    std::array<sockaddr_in, kBatch> from;
    std::array<iovec, kBatch> rxIov;
    std::array<mmsghdr, kBatch> rx;
    std::array<iovec, 2 * kBatch> txIov;
    std::array<mmsghdr, kBatch> tx;
    std::array<sockaddr_in, kBatch> to;
    std::array<proxyPeer*, kBatch> proxy;

    Direction() {
      for (unsigned i = 0; i < kBatch; ++i) {
        rxIov[i] = iovec{bufs[i].data(), bufs[i].size()};
        rx[i] = mmsghdr{};
        rx[i].msg_hdr.msg_iov = &rxIov[i];
        rx[i].msg_hdr.msg_iovlen = 1;
        rx[i].msg_hdr.msg_name = &from[i];
        tx[i] = mmsghdr{};
        tx[i].msg_hdr.msg_iov = &txIov[2 * i];
        tx[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      }
    }
    // Reads up to `n` datagrams into the slots from `first` on; the count, or -1 with errno.
    int read(int fd, unsigned first, unsigned n) {
      for (unsigned i = first; i < first + n; ++i) rx[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      int got;
      do {
        got = ::recvmmsg(fd, &rx[first], n, MSG_DONTWAIT, nullptr);
      } while (got < 0 && errno == EINTR);
      return got;
    }
  };

  explicit DataPath(Client& c) : c(c), server(toSockaddr(c.server_)) {}

  // A datagram longer than its buffer is dropped and counted, never sent on cut.
  static bool truncated(const mmsghdr& m) {
    if ((m.msg_hdr.msg_flags & MSG_TRUNC) == 0) return false;
    metrics::Inc(metrics::Counter::kRelayTruncated);
    return true;
  }

  // Takes what the client's methods changed: new proxies into the set and the index, and the
  // uplink as it is now (a dropped one is closed here, the only place that closes it).
  void sync() {
    syncProxies();
    SocketPtr now;
    {
      std::lock_guard lock(c.mu_);
      now = c.uplink_;
    }
    if (now == uplink) return;
    flushUplink();
    if (uplink) {
      (void)::epoll_ctl(c.epollFD_, EPOLL_CTL_DEL, uplinkFD, nullptr);
      uplink->Close();
    }
    uplink = std::move(now);
    uplinkFD = uplink ? uplink->fd() : -1;
    uplinkGSO = {};  // another socket, maybe another route
    if (uplinkFD >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &uplinkTag;
      (void)::epoll_ctl(c.epollFD_, EPOLL_CTL_ADD, uplinkFD, &ev);
    }
  }

  void syncProxies() {
    std::vector<std::shared_ptr<proxyPeer>> added;
    {
      std::lock_guard lock(c.mu_);
      added.swap(c.newProxies_);
      c.proxiesWaiting_.store(false, std::memory_order_relaxed);
    }
    for (auto& p : added) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = p.get();
      (void)::epoll_ctl(c.epollFD_, EPOLL_CTL_ADD, p->fd, &ev);
      index.emplace(p->id, p);
    }
  }

  // The proxy for a key id the relay names: the one registered under it, else the first (in key
  // order) whose key begins with it.
  proxyPeer* find(std::string_view key_id) {
    if (last != nullptr && last->id == key_id) return last;
    proxyPeer* p = lookup(key_id);
    // A peer registered a moment ago is already the caller's to use: take it in now rather than
    // drop its first datagrams.
    if (p == nullptr && c.proxiesWaiting_.load(std::memory_order_acquire)) {
      syncProxies();
      p = lookup(key_id);
    }
    if (p != nullptr) last = p;
    return p;
  }

  proxyPeer* lookup(std::string_view key_id) const {
    // The ids beginning with `key_id` start at its lower bound, the id equal to it first.
    auto it = index.lower_bound(key_id);
    if (it == index.end()) return nullptr;
    if (it->first != key_id) {
      // An empty id would be a prefix of every key: it names nobody.
      if (key_id.empty() || !it->first.starts_with(key_id)) return nullptr;
    }
    return it->second.get();
  }

  // WireGuard -> relay: one batch from the proxy, wrapped (the proxy's header in front of each
  // datagram, no copy) into the uplink batch.
  void fromWireGuard(proxyPeer& p) {
    if (upUsed == kBatch) flushUplink();
    const int got = up.read(p.fd, upUsed, kBatch - upUsed);
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED &&
          errno != EHOSTUNREACH && errno != ENETUNREACH) {
        // A proxy that cannot be read would wake the loop forever.
        (void)::epoll_ctl(c.epollFD_, EPOLL_CTL_DEL, p.fd, nullptr);
      }
      return;
    }
    const unsigned end = upUsed + static_cast<unsigned>(got);
    for (unsigned i = upUsed; i < end; ++i) {
      if (truncated(up.rx[i])) continue;
      const sockaddr_in& src = up.from[i];
      if ((ntohl(src.sin_addr.s_addr) >> 24) != 127) continue;
      const uint64_t seen = packWG(src, false);
      uint64_t wg = p.wg.load(std::memory_order_relaxed);
      for (;;) {
        if ((wg & kWGPinned) != 0 || (wg | kWGPinned) == (seen | kWGPinned)) break;
        if (p.wg.compare_exchange_weak(wg, seen, std::memory_order_relaxed)) {
          wg = seen;
          break;
        }
      }
      if ((wg & ~kWGPinned) != seen) continue;  // pinned to another address
      const unsigned k = upOut++;
      up.txIov[2 * k] = iovec{p.header.data(), p.header.size()};
      up.txIov[2 * k + 1] = iovec{up.bufs[i].data(), up.rx[i].msg_len};
      up.tx[k].msg_hdr.msg_iovlen = 2;
      up.tx[k].msg_hdr.msg_name = &server;
    }
    upUsed = end;
  }

  // Sends the uplink batch in as few calls as the kernel takes; a full send buffer is waited for
  // briefly, a failed send drops the rest of the batch and may move the uplink.
  void flushUplink() {
    const unsigned n = std::exchange(upOut, 0);
    upUsed = 0;
    if (n == 0 || uplinkFD < 0) return;
    unsigned sent = 0;
    int waits = 0;
    while (sent < n) {
      const int r = net::SendUDPBatch(uplinkFD, &up.tx[sent], n - sent, MSG_NOSIGNAL, uplinkGSO);
      if (r > 0) {
        sent += static_cast<unsigned>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits++ < kUplinkWaits) {
        pollfd pfd{.fd = uplinkFD, .events = POLLOUT, .revents = 0};
        (void)::poll(&pfd, 1, kUplinkWaitMs);
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        c.sendFailed(uplink, Errorf("write udp {}: {}", c.server_.String(), fs::ErrnoText(errno)));
      }
      return;
    }
  }

  // Relay -> WireGuard: one batch from the uplink, unwrapped in place and sent on from each
  // proxy, one call per run of datagrams for the same proxy.
  void fromRelay() {
    const int got = down.read(uplinkFD, 0, kBatch);
    if (got < 0) {
      // ICMP errors caused by earlier sends surface here; they say nothing about this read.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ||
          errno == EHOSTUNREACH || errno == ENETUNREACH) {
        return;
      }
      (void)c.dropUplink(uplink, false);
      return;
    }
    unsigned n = 0;
    for (int i = 0; i < got; ++i) {
      // Only the relay speaks for the peers: anyone else could otherwise feed datagrams to
      // WireGuard in a peer's name.
      if (!sameSockaddr(down.from[i], server)) continue;
      if (truncated(down.rx[i])) continue;
      auto d = DecodeView(std::span<const uint8_t>(down.bufs[i].data(), down.rx[i].msg_len));
      if (!d || d->type != TypeDATA || d->payload.empty()) continue;
      proxyPeer* p = find(d->key_id);
      if (p == nullptr) continue;
      const uint64_t wg = p->wg.load(std::memory_order_relaxed);
      if (wg == 0) continue;
      down.to[n] = unpackWG(wg);
      down.proxy[n] = p;
      down.txIov[n] = iovec{const_cast<uint8_t*>(d->payload.data()), d->payload.size()};
      down.tx[n].msg_hdr.msg_iov = &down.txIov[n];
      down.tx[n].msg_hdr.msg_iovlen = 1;
      down.tx[n].msg_hdr.msg_name = &down.to[n];
      ++n;
    }
    for (unsigned run = 0; run < n;) {
      unsigned end = run + 1;
      while (end < n && down.proxy[end] == down.proxy[run]) ++end;
      const int fd = down.proxy[run]->fd;
      while (run < end) {
        const int r = net::SendUDPBatch(fd, &down.tx[run], end - run, MSG_NOSIGNAL, proxyGSO);
        if (r > 0) {
          run += static_cast<unsigned>(r);
        } else if (r < 0 && errno == EINTR) {
          continue;
        } else {
          // WireGuard is on this host; what it cannot take now is lost, as on any UDP path. A
          // datagram refused for itself alone is skipped.
          ++run;
        }
      }
    }
  }

  Client& c;
  sockaddr_in server;  // the relay; only read
  std::map<std::string, std::shared_ptr<proxyPeer>, std::less<>> index;
  proxyPeer* last = nullptr;  // the proxy the relay named last
  SocketPtr uplink;
  int uplinkFD = -1;
  // Runs of one size for one address go out segmented where the route allows it: bulk traffic
  // through the relay is exactly that. The proxies all talk to WireGuard over loopback.
  net::UDPBatchState uplinkGSO;
  net::UDPBatchState proxyGSO;
  char uplinkTag = 0;   // its address marks the uplink's events
  Direction up;         // WireGuard -> relay
  unsigned upUsed = 0;  // slots of `up` read into
  unsigned upOut = 0;   // datagrams of `up` ready to send
  Direction down;       // relay -> WireGuard
};

Client::Client(net::UDPAddr server, std::string relay_hp, std::string self_id, const Token& token,
               Env env)
    : relayHP_(std::move(relay_hp)),
      selfID_(std::move(self_id)),
      token_(token),
      env_(std::move(env)),
      server_(server) {}

Client::~Client() {
  Close();
  if (epollFD_ >= 0) ::close(epollFD_);
  if (wakeFD_ >= 0) ::close(wakeFD_);
}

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
  if (Status st = c->start(); !st) return Fail(st.error());
  return c;
}

Status Client::start() {
  epollFD_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFD_ < 0) return Failf("derpudp: epoll: {}", fs::ErrnoText(errno));
  wakeFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFD_ < 0) return Failf("derpudp: eventfd: {}", fs::ErrnoText(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up
  if (::epoll_ctl(epollFD_, EPOLL_CTL_ADD, wakeFD_, &ev) != 0) {
    return Failf("derpudp: epoll: {}", fs::ErrnoText(errno));
  }
  auto stop = stop_.get_token();
  loop_ = std::jthread([this] { runLoop(); });
  supervisor_ = std::jthread([this, stop] { superviseUplink(stop); });
  authLoop_ = std::jthread([this, stop] {
    nameThread("udprelay-auth");
    while (clock().SleepFor(authEvery, stop)) {
      checkRoute();
      (void)sendAuth();
    }
  });
  return Ok();
}

void Client::wake() const {
  const uint64_t one = 1;
  (void)!::write(wakeFD_, &one, sizeof one);
}

void Client::runLoop() {
  nameThread("udprelay-loop");
  auto dp = std::make_unique<DataPath>(*this);
  dp->sync();
  std::array<epoll_event, 64> events;
  while (!stop_.stop_requested()) {
    const int n = ::epoll_wait(epollFD_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logLine("[DERP-UDP] 数据环退出: {}", fs::ErrnoText(errno));
      break;
    }
    // Changes first: a datagram that arrived after a registration or a new uplink must find them.
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count;
        (void)!::read(wakeFD_, &count, sizeof count);
        woken = true;
      }
    }
    if (woken) {
      if (stop_.stop_requested()) break;
      dp->sync();
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == nullptr) continue;
      if (tag == &dp->uplinkTag) {
        if (dp->uplinkFD >= 0) dp->fromRelay();
      } else {
        dp->fromWireGuard(*static_cast<proxyPeer*>(tag));
      }
    }
    dp->flushUplink();
  }
  // Close() closes the proxies and the uplink it finds; a dropped uplink not yet closed is ours.
  if (dp->uplink) dp->uplink->Close();
}

net::UDPAddr Client::Server() const { return server_; }

std::optional<net::UDPAddr> Client::UplinkAddr() const {
  std::lock_guard lock(mu_);
  if (!uplink_) return std::nullopt;
  return uplink_->LocalAddr();
}

Status Client::sendAuth() {
  SocketPtr up;
  {
    std::lock_guard lock(mu_);
    up = uplink_;
  }
  if (!up) return Failf("derpudp: 上行未拨");
  auto pkt = EncodeAUTH(selfID_, token_);
  Status st = up->WriteTo(pkt, server_);
  if (!st) sendFailed(up, st.error());
  return st;
}

void Client::sendFailed(const SocketPtr& up, const Error& err) {
  // A socket left on the wildcard address gets its source from the kernel per datagram: opening
  // it again changes nothing, and the AUTH tick notices when a route appears.
  if (!up || up->LocalAddr().ip.IsUnspecified()) return;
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
  uplinkDropped_.notify_all();  // the supervisor opens a new uplink
  wake();                       // the data path lets go of this one and closes it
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
  {
    std::lock_guard lock(mu_);
    up = uplink_;
  }
  if (!up) return;
  const net::IP bound = up->LocalAddr().ip;
  auto want = routeSource(up, server_);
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
  nameThread("udprelay-dial");
  Duration backoff = kRedialFirst;
  while (!stop.stop_requested()) {
    SocketPtr up;
    {
      std::lock_guard lock(mu_);
      up = uplink_;
    }
    if (!up) {
      auto opened = env_.open_uplink(server_);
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
      wake();
      (void)sendAuth();
      logLine("[DERP-UDP] 本机代理已拨 {}", relayHP_);
      backoff = kRedialFirst;
    }
    // The data path reads the uplink; here we wait until it is dropped (a failed read or send, a
    // moved route, Rebind) or the client closes.
    bool atOnce = false;
    {
      std::unique_lock lock(mu_);
      if (!uplinkDropped_.wait(lock, stop, [&] { return uplink_ != up; })) return;
      atOnce = std::exchange(redialAtOnce_, false);
    }
    // The host's address moved: the new one is there now, waiting would only lose traffic.
    if (atOnce) continue;
    if (!clock().SleepFor(signal::Jitter(backoff, clock().Now()), stop)) return;
    backoff = nextRedial(backoff);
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
      if (wg_listen_port > 0) p.wg.store(pinnedLoopbackPort(wg_listen_port));
      return p.port;
    }
    auto sock = net::UDPSocket::Listen("127.0.0.1:0");
    if (!sock) return Fail(sock.error());
    auto p = std::make_shared<proxyPeer>();
    p->id = id;
    p->pub = std::string(peer_public_key);
    p->local = std::make_shared<net::UDPSocket>(std::move(*sock));
    p->fd = p->local->fd();
    p->port = p->local->LocalAddr().port;
    putDATAHeader(p->header, id);
    if (wg_listen_port > 0) p->wg.store(pinnedLoopbackPort(wg_listen_port));
    port = p->port;
    peers_[id] = p;
    newProxies_.push_back(std::move(p));
    proxiesWaiting_.store(true, std::memory_order_release);
  }
  wake();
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
  SocketPtr up;
  stop_.request_stop();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    peers.swap(peers_);
    newProxies_.clear();
    up = std::move(uplink_);
  }
  // The data path uses the proxies' descriptors until it has stopped: close them after.
  if (wakeFD_ >= 0) wake();
  if (loop_.joinable()) loop_.join();
  if (supervisor_.joinable()) supervisor_.join();
  if (authLoop_.joinable()) authLoop_.join();
  for (auto& [id, p] : peers) p->local->Close();
  if (up) up->Close();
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
