#include "pkg/derp/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/udp_batch.h"
#include "pkg/metrics/metrics.h"
#include "pkg/sdwan/stun_codec.h"

namespace vorna::derp {

net::SocketControl SocketControl;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kStunResolveRetry = std::chrono::seconds(30);
// Datagrams taken from a proxy socket per readiness, and handed to WireGuard per sendmmsg.
constexpr size_t kIOBatch = 64;
constexpr int kMaxEvents = 32;
// A look at the proxies that finds from kCoalesceMin up to (not including) kCoalesceMax datagrams
// waits before the next one for as long as kCoalesceTarget datagrams take to come at the rate
// just seen, at most kCoalesceWait. A fast stream thus waits less, and the next look still finds
// under a batch; a proxy's receive buffer (netbind::proxySockBuf) holds far more than a wait
// brings.
constexpr size_t kCoalesceMin = 4;
constexpr size_t kCoalesceMax = 32;
constexpr size_t kCoalesceTarget = 24;
constexpr auto kCoalesceWait = std::chrono::microseconds(500);

struct ConnIO final : Reader, Writer {
  explicit ConnIO(netbind::Conn& conn) : c(conn) {}
  Result<size_t> Read(std::span<uint8_t> b) override { return c.Read(b); }
  Status Write(std::span<const uint8_t> d) override { return c.Write(d); }
  netbind::Conn& c;
};

Error Stopped() { return Error("derp client: stopped"); }

void NameThread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

// WireGuard's addresses are IPv4 (the proxies are "udp4" sockets); packed into one word they can
// be read and written without a lock. 0 means none.
constexpr uint64_t kPackedValid = uint64_t{1} << 48;

uint64_t Pack(const sockaddr_in& sa) {
  return kPackedValid | (uint64_t{ntohl(sa.sin_addr.s_addr)} << 16) | ntohs(sa.sin_port);
}

uint64_t Pack(const net::UDPAddr& a) {
  if (!a.ip.Is4()) return 0;
  const auto b = a.ip.As4();
  const uint32_t ip =
      (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return kPackedValid | (uint64_t{ip} << 16) | a.port;
}

sockaddr_in UnpackSockaddr(uint64_t v) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(static_cast<uint32_t>(v >> 16));
  sa.sin_port = htons(static_cast<uint16_t>(v));
  return sa;
}

net::UDPAddr ToUDPAddr(const sockaddr_in& sa) {
  return net::UDPAddr{net::IP::From4(reinterpret_cast<const uint8_t*>(&sa.sin_addr)),
                      ntohs(sa.sin_port)};
}

bool IsLoopback(const sockaddr_in& sa) { return (ntohl(sa.sin_addr.s_addr) >> 24) == 127; }

// An IPv4 UDP address, else any UDP address given as a literal.
std::optional<net::UDPAddr> ResolveEndpoint(std::string_view text) {
  if (auto a = net::ResolveUDP4(text)) return *a;
  auto hp = net::SplitHostPort(text);
  if (!hp) return std::nullopt;
  auto ip = net::ParseIP(hp->first);
  auto port = str::ParseUint(hp->second);
  if (!ip || !port || *port > 65535) return std::nullopt;
  return net::UDPAddr{*ip, static_cast<uint16_t>(*port)};
}

// Whether `server` names its host by address, so that resolving it asks nobody.
bool IsLiteralEndpoint(std::string_view server) {
  auto hp = net::SplitHostPort(server);
  return hp && net::ParseIP(hp->first).has_value();
}

std::string AsText(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Texts a relay sends go to the log escaped and within a budget shared by every relay client:
// a relay must not be able to forge log lines or flood the log.
log::LineBudget& RelayTextBudget() {
  static log::LineBudget budget(20, std::chrono::minutes(1));
  return budget;
}

void PutFrameHeader(uint8_t* b, FrameType type, size_t len) {
  b[0] = type;
  b[1] = static_cast<uint8_t>(len >> 24);
  b[2] = static_cast<uint8_t>(len >> 16);
  b[3] = static_cast<uint8_t>(len >> 8);
  b[4] = static_cast<uint8_t>(len);
}

// Datagrams for WireGuard, gathered while they leave through the same proxy socket.
class DeliveryBatch {
 public:
  // Queues `data` (which must stay valid until Flush) for `to` from socket `fd`.
  void Add(int fd, std::span<const uint8_t> data, uint64_t to) {
    if (n_ > 0 && (fd != fd_ || n_ == kIOBatch)) Flush();
    fd_ = fd;
    addr_[n_] = UnpackSockaddr(to);
    iov_[n_] = {const_cast<uint8_t*>(data.data()), data.size()};
    msgs_[n_] = {};
    msgs_[n_].msg_hdr.msg_name = &addr_[n_];
    msgs_[n_].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msgs_[n_].msg_hdr.msg_iov = &iov_[n_];
    msgs_[n_].msg_hdr.msg_iovlen = 1;
    ++n_;
  }
  void Flush() {
    size_t off = 0;
    // A datagram the kernel refuses (say, an ICMP error pending on the socket) is skipped; the
    // rest still go. Each round moves past at least one datagram.
    while (off < n_) {
      const int sent = net::SendUDPBatch(fd_, msgs_.data() + off, static_cast<unsigned>(n_ - off),
                                         MSG_DONTWAIT, gso_);
      if (sent < 0 && errno == EINTR) continue;
      off += sent > 0 ? static_cast<size_t>(sent) : 1;
    }
    n_ = 0;
  }

 private:
  int fd_ = -1;
  size_t n_ = 0;
  // Every proxy socket talks to WireGuard over loopback: what one can do, all can.
  net::UDPBatchState gso_;
  std::array<mmsghdr, kIOBatch> msgs_{};
  std::array<iovec, kIOBatch> iov_{};
  std::array<sockaddr_in, kIOBatch> addr_{};
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct DERPClient::LoopBuffers {
  LoopBuffers() : data(std::make_unique_for_overwrite<uint8_t[]>(kIOBatch * kRecvBufSize)) {
    for (size_t i = 0; i < kIOBatch; ++i) {
      iov[i] = {data.get() + i * kRecvBufSize, kRecvBufSize};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  void Reset() {
    for (size_t i = 0; i < kIOBatch; ++i) {
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs[i].msg_hdr.msg_flags = 0;
      msgs[i].msg_len = 0;
    }
  }
  std::unique_ptr<uint8_t[]> data;
  std::array<mmsghdr, kIOBatch> msgs{};
  std::array<iovec, kIOBatch> iov{};
  std::array<sockaddr_in, kIOBatch> from{};
  std::array<bool, kIOBatch> forward{};
};

// A queued frame: the header, the destination and WireGuard's largest datagram.
constexpr size_t kBatchFrameCap = kFrameHeaderLen + kKeyIDLen + kRecvBufSize;

DERPClient::FrameBatch::FrameBatch()
    : buf(std::make_unique_for_overwrite<uint8_t[]>(derpSendQCap * kBatchFrameCap)) {}

bool DERPClient::FrameBatch::Append(FrameType type, const KeyID* dest,
                                    std::span<const uint8_t> data) {
  const size_t idLen = dest != nullptr ? kKeyIDLen : 0;
  const size_t len = idLen + data.size();
  if (frames >= derpSendQCap || kFrameHeaderLen + len > kBatchFrameCap) return false;
  uint8_t* p = buf.get() + used;
  PutFrameHeader(p, type, len);
  if (dest != nullptr) std::memcpy(p + kFrameHeaderLen, dest->data(), kKeyIDLen);
  if (!data.empty()) std::memcpy(p + kFrameHeaderLen + idLen, data.data(), data.size());
  used += kFrameHeaderLen + len;
  ++frames;
  return true;
}

// ---------------------------------------------------------------------------------------------

DERPClient::DERPClient(std::string server_addr, bool tls_enabled, std::string client_pub_key,
                       std::string stun_server, PunchCallback on_punch_mapped)
    : clientPubKey_(std::move(client_pub_key)),
      serverAddr_(std::move(server_addr)),
      tlsEnabled_(tls_enabled),
      peers_(std::make_shared<const PeerTable>()),
      stunServer_(std::move(stun_server)),
      onPunchMapped_(std::move(on_punch_mapped)) {
  peerSnap_.store(peers_);
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  evfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ >= 0 && evfd_ >= 0) {
    epoll_event ev{.events = EPOLLIN, .data = {.ptr = nullptr}};
    (void)::epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev);
  }
}

DERPClient::~DERPClient() {
  Stop();
  if (epfd_ >= 0) ::close(epfd_);
  if (evfd_ >= 0) ::close(evfd_);
}

std::shared_ptr<DERPClient> NewDERPClient(std::string server_addr, bool tls_enabled,
                                          std::string client_pub_key, std::string stun_server,
                                          DERPClient::PunchCallback on_punch_mapped) {
  return std::make_shared<DERPClient>(std::move(server_addr), tls_enabled,
                                      std::move(client_pub_key), std::move(stun_server),
                                      std::move(on_punch_mapped));
}

bool DERPClient::spawn(std::function<void()> fn) {
  std::lock_guard lk(tasksMu_);
  if (tasksClosed_) return false;
  // Finished tasks (read loops of old connections, callbacks) are reaped here.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  return true;
}

void DERPClient::ensureLoop() {
  if (loopStarted_.exchange(true)) return;
  spawn([this] { loopMain(); });
}

void DERPClient::wakeLoop() {
  const uint64_t one = 1;
  if (evfd_ >= 0) (void)!::write(evfd_, &one, sizeof one);
}

void DERPClient::setConnLocked(std::shared_ptr<netbind::Conn> c) {
  tcpConn_ = std::move(c);
  connGen_.fetch_add(1, std::memory_order_release);
}

Status DERPClient::Start() {
  if (stopped()) return Fail(Stopped());
  std::string addr;
  bool tls = false;
  {
    std::lock_guard lk(mu_);
    addr = serverAddr_;
    tls = tlsEnabled_;
  }
  // Stop ends a dial in progress, so a stop never waits for a silent node.
  auto c = netbind::dialDERP(addr, tls, netbind::RealHost(), stop_.get_token());
  if (!c) return Fail(Wrapf(c.error(), "derp client dial failed: {}", c.error()));
  std::shared_ptr<netbind::Conn> conn = std::move(*c);
  watchLiveness(*conn);
  if (auto st = attachConn(conn, addr, tls); !st) return st;
  spawn([this, conn, addr] { readLoop(conn, addr); });
  keepAliveOn_.store(true);
  ensureLoop();
  wakeLoop();
  return Ok();
}

void DERPClient::watchLiveness(netbind::Conn& conn) {
  const int fd = netbind::tcpConnOf(conn);
  if (fd < 0) return;
  const int one = 1;
  const int userTimeout = static_cast<int>(kDeadPeerTimeout.count());
  const int idle = static_cast<int>(kProbeIdle.count());
  const int intvl = static_cast<int>(kProbeInterval.count());
  const int cnt = static_cast<int>(kDeadPeerTimeout / kProbeInterval) + 1;
  // Unacknowledged data (datagrams, our keepalive frames) gives up after kDeadPeerTimeout; on an
  // idle connection the kernel's own probes do the asking, since a relay need not answer our
  // keepalive frames. Either way a silent node ends the read loop like a reset would.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

Status DERPClient::attachConn(std::shared_ptr<netbind::Conn> conn, const std::string& addr,
                              bool tls) {
  ConnIO io(*conn);
  const KeyID id = PeerKeyID(clientPubKey_);
  if (auto st = WriteFrame(io, FrameClientInfo, id); !st) {
    conn->Close();
    return st;
  }
  metrics::Inc(metrics::Counter::kRelayWrites);
  metrics::Inc(metrics::Counter::kRelayFrames);
  bool startWriter = false;
  std::shared_ptr<netbind::Conn> old;
  {
    std::lock_guard lk(mu_);
    if (stopped()) {
      conn->Close();
      return Fail(Stopped());
    }
    // One live connection per client, also when Start is called again. The writer picks the new
    // connection up with its next batch.
    old = std::exchange(tcpConn_, conn);
    connGen_.fetch_add(1, std::memory_order_release);
    serverAddr_ = addr;
    tlsEnabled_ = tls;
    startWriter = !std::exchange(writerStarted_, true);
  }
  if (old) {
    // A batch being written to the old connection finishes first: no half frame on either.
    std::lock_guard w(writeMu_);
    old->Close();
  }
  if (startWriter) spawn([this] { writerMain(); });
  connChanged_.store(true);
  wakeLoop();
  return Ok();
}

Status DERPClient::RedialTCP(std::string_view address, bool use_tls) {
  if (stopped()) return Fail(Stopped());
  std::string addr;
  bool tls = use_tls;
  {
    std::lock_guard lk(mu_);
    addr = address.empty() ? serverAddr_ : std::string(address);
    if (address.empty()) tls = tlsEnabled_;
  }
  // The working connection keeps carrying traffic until the new node has taken our greeting;
  // only then is it swapped in and the old one closed.
  auto c = netbind::dialDERP(addr, tls, netbind::RealHost(), stop_.get_token());
  if (!c) return Fail(Wrapf(c.error(), "derp client redial failed: {}", c.error()));
  std::shared_ptr<netbind::Conn> conn = std::move(*c);
  watchLiveness(*conn);
  if (auto st = attachConn(conn, addr, tls); !st) return st;
  spawn([this, conn, addr] { readLoop(conn, addr); });
  logLine("[DERP-CLIENT] TCP 已重连（保留 {} 个本地 UDP 代理） addr={}", peerCount(), addr);
  return Ok();
}

void DERPClient::Disconnect() {
  std::shared_ptr<netbind::Conn> c;
  {
    std::lock_guard lk(mu_);
    c = tcpConn_;
    setConnLocked(nullptr);
  }
  if (c) c->Close();
}

// ---------------------------------------------------------------------------------------------
// The loop: proxies in, keepalives, liveness.

void DERPClient::loopMain() {
  NameThread("derp-loop");
  LoopBuffers bufs;
  std::array<epoll_event, kMaxEvents> evs;
  std::optional<SteadyClock::time_point> nextPing, nextCheck;
  static constexpr std::array<uint8_t, 4> kPing = {'P', 'I', 'N', 'G'};
  // Anything queued for the relay is soon worth a look at its acknowledgements.
  auto armCheck = [&](SteadyClock::time_point now) {
    if (!nextCheck || *nextCheck > now + kLivenessCheck) nextCheck = now + kLivenessCheck;
  };
  // When the previous look ended: what the next look finds came in since then.
  auto lookedAt = SteadyClock::now();
  while (!stopped()) {
    int timeout = -1;
    auto now = SteadyClock::now();
    for (const auto& t : {nextPing, nextCheck}) {
      if (!t) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*t - now).count();
      const int ms = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    const int n = ::epoll_wait(epfd_, evs.data(), kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) return;  // the descriptor is ours and valid: cannot happen
    if (stopped()) return;
    size_t forwarded = 0;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.ptr == nullptr) {
        uint64_t v = 0;
        (void)!::read(evfd_, &v, sizeof v);
        continue;
      }
      forwarded += drainProxy(*static_cast<ProxyPeer*>(evs[i].data.ptr), bufs);
    }
    // A steady stream is looked at a little later, so that its next look and write carry more
    // datagrams: on a busy host the wake-ups and the relay writes cost more than the bytes.
    // Sparse traffic (a few datagrams per look) is never held, and a burst is taken at once.
    now = SteadyClock::now();
    if (forwarded >= kCoalesceMin && forwarded < kCoalesceMax) {
      const auto wait = std::min<SteadyClock::duration>(
          kCoalesceWait, (now - lookedAt) * kCoalesceTarget / forwarded);
      const timespec ts{0, std::chrono::nanoseconds(wait).count()};
      (void)::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
      now = SteadyClock::now();
    }
    lookedAt = now;
    if (keepAliveOn_.load() && !nextPing) nextPing = now + keepAliveInterval_;
    if (connChanged_.exchange(false)) armCheck(now);
    if (forwarded > 0) armCheck(now);
    if (nextPing && now >= *nextPing) {
      nextPing = now + keepAliveInterval_;
      bool added = false;
      {
        std::lock_guard lk(qMu_);
        added = pending_.Append(FrameKeepAlive, nullptr, kPing);
      }
      if (added) qCv_.notify_one();
      armCheck(now);
    }
    if (nextCheck && now >= *nextCheck) {
      const Liveness l = checkLiveness();
      if (l.waiting) {
        nextCheck = now + kLivenessCheck;
      } else {
        // Disconnected, or quiet and fully acknowledged: the next frame queued (the keepalive at
        // the latest) or the next connection arms the look again. Meanwhile a node that vanishes
        // from an idle connection is found by the kernel: its probes go unanswered, and
        // TCP_USER_TIMEOUT ends the connection kDeadPeerTimeout after the last answer.
        nextCheck.reset();
      }
    }
  }
}

size_t DERPClient::drainProxy(ProxyPeer& p, LoopBuffers& b) {
  const int fd = p.LocalUDPConn.fd();
  if (fd < 0) return 0;
  b.Reset();
  int n = -1;
  do {
    n = ::recvmmsg(fd, b.msgs.data(), kIOBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;  // nothing (spurious wake-up) or a pending ICMP error, now cleared
  // First the rare work outside every lock: STUN answers, a new WireGuard address.
  size_t count = 0;
  for (int i = 0; i < n; ++i) {
    const sockaddr_in& from = b.from[i];
    const size_t len = std::min<size_t>(b.msgs[i].msg_len, kRecvBufSize);
    const std::span<const uint8_t> data(b.data.get() + i * kRecvBufSize, len);
    b.forward[i] = false;
    if ((b.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      // Sent on short it would only fail WireGuard's check on the other side.
      metrics::Inc(metrics::Counter::kRelayTruncated);
      continue;
    }
    if (b.msgs[i].msg_hdr.msg_namelen < sizeof(sockaddr_in) || from.sin_family != AF_INET) {
      continue;
    }
    if (!IsLoopback(from)) {
      handleStunDatagram(data, ToUDPAddr(from));
      continue;
    }
    const uint64_t src = Pack(from);
    const uint64_t pinned = p.pinnedPacked.load(std::memory_order_acquire);
    if (pinned != 0 && src != pinned) continue;
    if (p.lastSeenPacked.load(std::memory_order_relaxed) != src) {
      std::lock_guard pl(p.mu);
      p.LastSeenWGAddr = ToUDPAddr(from);
      p.lastSeenPacked.store(src, std::memory_order_release);
    }
    if (lastWGAddr_.load(std::memory_order_relaxed) != src) {
      lastWGAddr_.store(src, std::memory_order_release);
    }
    b.forward[i] = true;
    ++count;
  }
  if (count == 0 || stopped()) return 0;
  {
    std::lock_guard lk(qMu_);
    for (int i = 0; i < n; ++i) {
      if (!b.forward[i]) continue;
      const size_t len = std::min<size_t>(b.msgs[i].msg_len, kRecvBufSize);
      // A full queue drops the datagram: WireGuard's path never waits for the relay.
      (void)pending_.Append(FrameSendPacket, &p.ID,
                            std::span<const uint8_t>(b.data.get() + i * kRecvBufSize, len));
    }
  }
  qCv_.notify_one();
  return count;
}

// ---------------------------------------------------------------------------------------------

void DERPClient::writerMain() {
  NameThread("derp-write");
  FrameBatch out;
  std::shared_ptr<netbind::Conn> conn;
  uint64_t gen = ~uint64_t{0};
  const std::stop_token stop = stop_.get_token();
  for (;;) {
    {
      std::unique_lock lk(qMu_);
      if (!qCv_.wait(lk, stop, [this] { return pending_.frames > 0; })) return;
      std::swap(out.buf, pending_.buf);
      std::swap(out.used, pending_.used);
      std::swap(out.frames, pending_.frames);
    }
    if (connGen_.load(std::memory_order_acquire) != gen) {
      std::lock_guard lk(mu_);
      conn = tcpConn_;
      gen = connGen_.load(std::memory_order_relaxed);
    }
    if (conn) {
      std::lock_guard w(writeMu_);
      conn->SetWriteDeadline(SteadyClock::now() + kFrameWriteTimeout);
      const Status st = conn->Write(out.Bytes());
      conn->SetWriteDeadline(std::nullopt);
      if (st) {
        metrics::Inc(metrics::Counter::kRelayWrites);
        metrics::Inc(metrics::Counter::kRelayFrames, out.frames);
      } else {
        // A cut-off write leaves part of a frame on the stream: the connection is unusable.
        conn->Close();
      }
    }
    // With no connection the frames are dropped, as a full queue would drop them.
    out.Clear();
  }
}

DERPClient::Liveness DERPClient::checkLiveness() {
  std::shared_ptr<netbind::Conn> c;
  std::string addr;
  {
    std::lock_guard lk(mu_);
    c = tcpConn_;
    addr = serverAddr_;
  }
  if (!c) return {};
  const int fd = netbind::tcpConnOf(*c);
  if (fd < 0) return {};
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return {};
  // Waiting for an acknowledgement (data or a kernel probe outstanding) and none came for
  // kDeadPeerTimeout: the node is gone, whenever our last send happened to be.
  const bool waiting = ti.tcpi_unacked > 0 || ti.tcpi_probes > 0 || ti.tcpi_backoff > 0;
  const Liveness l{.connected = true, .waiting = waiting};
  if (!waiting || std::chrono::milliseconds(ti.tcpi_last_ack_recv) < kDeadPeerTimeout) return l;
  logLine("[DERP-CLIENT] 中继 {} 已 {} 毫秒无应答，断开", addr, ti.tcpi_last_ack_recv);
  c->Close();  // the read loop ends and the owner moves on as for a reset
  return {};
}

// ---------------------------------------------------------------------------------------------
// The reader: frames in, datagrams out to WireGuard.

void DERPClient::readLoop(std::shared_ptr<netbind::Conn> conn, const std::string& addr) {
  NameThread("derp-read");
  ConnIO io(*conn);
  FrameReader frames(io);
  DeliveryBatch out;
  std::shared_ptr<const PeerTable> table;
  uint64_t tableGen = ~uint64_t{0};
  while (!stopped()) {
    // Payload views die with the reader's next refill: what is gathered leaves before it.
    if (!frames.Buffered()) out.Flush();
    auto f = frames.Next();
    if (!f) {
      logLine("[DERP-CLIENT] TCP 连接断开: {}", f.error());
      break;
    }
    switch (f->Type) {
      case FrameServerInfo:
        if (RelayTextBudget().Take()) {
          logLine("[DERP-CLIENT] 握手成功, Server: {}", str::LogSafe(AsText(f->Payload)));
        }
        break;
      case FrameRecvPacket: {
        if (f->Payload.size() < kKeyIDLen) break;
        if (const uint64_t g = tableGen_.load(std::memory_order_acquire); g != tableGen) {
          table = peerSnap_.load();
          tableGen = g;
        }
        KeyID src;
        std::memcpy(src.data(), f->Payload.data(), kKeyIDLen);
        const ProxyPeer* p = nullptr;
        uint64_t to = 0;
        if (auto it = table->find(src); it != table->end()) {
          p = it->second.get();
          to = p->lastSeenPacked.load(std::memory_order_acquire);
          if (to == 0) to = lastWGAddr_.load(std::memory_order_acquire);
        } else if (!table->empty()) {
          // WireGuard matches the datagram by its keys, not by the socket it came from.
          p = table->begin()->second.get();
          to = lastWGAddr_.load(std::memory_order_acquire);
        }
        if (p == nullptr || to == 0) break;
        const int fd = p->LocalUDPConn.fd();
        if (fd >= 0) out.Add(fd, f->Payload.subspan(kKeyIDLen), to);
        break;
      }
      case FrameSignalRevoke:
        if (RelayTextBudget().Take()) {
          logLine("[DERP-CLIENT] 收到注销信令: {}", str::LogSafe(AsText(f->Payload)));
        }
        break;
      default:
        break;
    }
  }
  out.Flush();
  conn->Close();
  {
    std::lock_guard lk(mu_);
    if (tcpConn_ == conn) setConnLocked(nullptr);
  }
  logLine("[DERP-CLIENT] TCP 读循环结束 addr={}", addr);
}

// ---------------------------------------------------------------------------------------------

void DERPClient::handleStunDatagram(std::span<const uint8_t> data, const net::UDPAddr& from) {
  std::string server;
  std::optional<net::UDPAddr> resolved;
  {
    std::lock_guard lk(mu_);
    server = stunServer_;
    if (server.empty()) return;
    // A failed lookup is retried only after a while, so stray datagrams cause no lookup storms.
    const bool fresh = server == stunResolvedFor_ &&
                       (stunResolved_ || SteadyClock::now() - stunResolvedAt_ < kStunResolveRetry);
    if (fresh) resolved = stunResolved_;
    if (fresh) server.clear();  // nothing to look up
  }
  if (server.empty()) {
    acceptStunResponse(data, from, resolved);
    return;
  }
  auto lookup = [this, server] {
    std::optional<net::UDPAddr> r;
    if (auto a = net::ResolveUDP4(server)) r = *a;
    std::lock_guard lk(mu_);
    if (stunServer_ == server) {
      stunResolvedFor_ = server;
      stunResolved_ = r;
      stunResolvedAt_ = SteadyClock::now();
    }
    return r;
  };
  if (IsLiteralEndpoint(server)) {
    resolved = lookup();
    acceptStunResponse(data, from, resolved);
    return;
  }
  // A name lookup may take seconds: it must not hold up every proxy's datagrams. The answer
  // that asked for it is kept and looked at once the lookup is done; others arriving meanwhile
  // are dropped.
  if (stunLookupBusy_.exchange(true)) return;
  std::vector<uint8_t> copy(data.begin(), data.end());
  if (!spawn([this, lookup, copy = std::move(copy), from] {
        const auto r = lookup();
        stunLookupBusy_.store(false);
        acceptStunResponse(copy, from, r);
      })) {
    stunLookupBusy_.store(false);
  }
}

void DERPClient::acceptStunResponse(std::span<const uint8_t> data, const net::UDPAddr& from,
                                    const std::optional<net::UDPAddr>& server) {
  static constexpr size_t kStunHeaderLen = 20;
  if (!server || *server != from) return;
  if (data.size() < kStunHeaderLen) return;
  auto m = sdwan::stun::Decode(data);
  if (!m) return;
  const auto* attr = m->Find(sdwan::stun::attrXorMappedAddress);
  if (attr == nullptr) return;
  auto a = sdwan::stun::DecodeXorAddress(attr->value, m->tx);
  if (!a) return;
  const std::string mapped = fmt::format("{}:{}", a->ip.String(), a->port);
  PunchCallback cb;
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    changed = punchMapped_ != mapped;
    punchMapped_ = mapped;
    if (changed) cb = onPunchMapped_;
  }
  logLine("[DERP-CLIENT] 打洞 socket STUN 映射已刷新: {}", mapped);
  if (changed && cb) spawn([cb = std::move(cb), mapped] { cb(mapped); });
}

Result<int> DERPClient::RegisterPeer(std::string_view peer_public_key,
                                     std::string_view stun_endpoint, int wg_listen_port) {
  if (stopped()) return Fail(Stopped());
  const KeyID id = PeerKeyID(peer_public_key);
  std::optional<net::UDPAddr> stunEp;
  if (!stun_endpoint.empty()) stunEp = ResolveEndpoint(stun_endpoint);
  std::optional<net::UDPAddr> wg;
  if (wg_listen_port > 0 && wg_listen_port <= 65535) {
    wg = net::UDPAddr{net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(wg_listen_port)};
  }
  auto updateExisting = [&](ProxyPeer& p) {
    std::lock_guard pl(p.mu);
    if (stunEp) p.StunEndpoint = stunEp;
    if (wg) {
      if (!p.LastSeenWGAddr || p.LastSeenWGAddr->port != wg->port) {
        p.LastSeenWGAddr = wg;
        p.lastSeenPacked.store(Pack(*wg), std::memory_order_release);
      }
      p.PinnedWGAddr = wg;
      p.pinnedPacked.store(Pack(*wg), std::memory_order_release);
      lastWGAddr_.store(Pack(*wg), std::memory_order_release);
    }
    return p.LocalUDPPort;
  };
  {
    std::lock_guard lk(mu_);
    if (auto it = peers_->find(id); it != peers_->end()) return updateExisting(*it->second);
  }

  auto sock = netbind::listenDERPUDP();
  if (!sock) return Fail(sock.error());
  const int port = sock->LocalAddr().port;
  auto p = std::make_shared<ProxyPeer>(std::string(peer_public_key.substr(0, kKeyIDLen)),
                                       std::move(*sock), port);
  p->StunEndpoint = stunEp;
  p->LastSeenWGAddr = wg;
  p->PinnedWGAddr = wg;
  if (wg) {
    p->lastSeenPacked.store(Pack(*wg));
    p->pinnedPacked.store(Pack(*wg));
  }
  {
    std::lock_guard lk(mu_);
    if (stopped()) {
      p->LocalUDPConn.Close();
      return Fail(Stopped());
    }
    // Another caller registered the same key id meanwhile: one proxy per key id.
    if (auto it = peers_->find(id); it != peers_->end()) {
      p->LocalUDPConn.Close();
      return updateExisting(*it->second);
    }
    auto next = std::make_shared<PeerTable>(*peers_);
    (*next)[id] = p;
    peers_ = std::move(next);
    peerSnap_.store(peers_);
    tableGen_.fetch_add(1, std::memory_order_release);
    if (wg) {
      uint64_t none = 0;
      (void)lastWGAddr_.compare_exchange_strong(none, Pack(*wg));
    }
    // Registered while holding mu_: Stop closes proxies only after taking it.
    epoll_event ev{.events = EPOLLIN, .data = {.ptr = p.get()}};
    (void)::epoll_ctl(epfd_, EPOLL_CTL_ADD, p->LocalUDPConn.fd(), &ev);
  }
  ensureLoop();
  return p->LocalUDPPort;
}

bool DERPClient::IsConnected() const {
  std::lock_guard lk(mu_);
  return tcpConn_ != nullptr;
}

int DERPClient::peerCount() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(peers_->size());
}

void DERPClient::SetStunServer(std::string address) {
  std::lock_guard lk(mu_);
  stunServer_ = std::move(address);
}

void DERPClient::SetOnPunchMapped(PunchCallback cb) {
  std::lock_guard lk(mu_);
  onPunchMapped_ = std::move(cb);
}

std::string DERPClient::PunchMappedEndpoint() const {
  std::lock_guard lk(mu_);
  return punchMapped_;
}

std::string DERPClient::ServerAddr() const {
  std::lock_guard lk(mu_);
  return serverAddr_;
}

bool DERPClient::TLSEnabled() const {
  std::lock_guard lk(mu_);
  return tlsEnabled_;
}

std::optional<net::UDPAddr> DERPClient::LocalConnAddrForTest() const {
  std::lock_guard lk(mu_);
  if (!tcpConn_) return std::nullopt;
  return tcpConn_->LocalAddr();
}

void DERPClient::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_.request_stop();
    if (tcpConn_) tcpConn_->Close();
    setConnLocked(nullptr);
  }
  wakeLoop();
  std::vector<Task> tasks;
  bool first = false;
  {
    std::lock_guard lk(tasksMu_);
    first = !std::exchange(tasksClosed_, true);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    // A callback task that stops its own client cannot wait for itself.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else if (t.thread.joinable()) {
      t.thread.join();
    }
  }
  // The loop and the readers use the proxies' descriptors directly: only once they are gone may
  // the descriptors be released. A later Stop finds the task list closed and leaves this to the
  // first one.
  if (!first) return;
  std::lock_guard lk(mu_);
  for (auto& [id, p] : *peers_) p->LocalUDPConn.Close();
}

}  // namespace vorna::derp
