#include "pkg/derp/client.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/sdwan/stun_codec.h"

namespace vorna::derp {

net::SocketControl SocketControl;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kStunResolveRetry = std::chrono::seconds(30);

struct ConnIO final : Reader, Writer {
  explicit ConnIO(netbind::Conn& conn) : c(conn) {}
  Result<size_t> Read(std::span<uint8_t> b) override { return c.Read(b); }
  Status Write(std::span<const uint8_t> d) override { return c.Write(d); }
  netbind::Conn& c;
};

Error Stopped() { return Error("derp client: stopped"); }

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

std::string AsText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Texts a relay sends go to the log escaped and within a budget shared by every relay client:
// a relay must not be able to forge log lines or flood the log.
log::LineBudget& RelayTextBudget() {
  static log::LineBudget budget(20, std::chrono::minutes(1));
  return budget;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool DERPClient::SendQueue::TryPush(derpOut&& e) {
  {
    std::lock_guard lk(mu_);
    if (q_.size() >= derpSendQCap) return false;
    q_.push_back(std::move(e));
  }
  cv_.notify_one();
  return true;
}

std::optional<DERPClient::derpOut> DERPClient::SendQueue::Pop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  if (!cv_.wait(lk, stop, [this] { return !q_.empty(); })) return std::nullopt;
  derpOut e = std::move(q_.front());
  q_.pop_front();
  return e;
}

// ---------------------------------------------------------------------------------------------

DERPClient::DERPClient(std::string server_addr, bool tls_enabled, std::string client_pub_key,
                       std::string stun_server, PunchCallback on_punch_mapped)
    : clientPubKey_(std::move(client_pub_key)),
      serverAddr_(std::move(server_addr)),
      tlsEnabled_(tls_enabled),
      stunServer_(std::move(stun_server)),
      onPunchMapped_(std::move(on_punch_mapped)) {}

DERPClient::~DERPClient() { Stop(); }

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
  if (!keepAliveStarted_.exchange(true)) spawn([this] { keepAliveLoop(stop_.get_token()); });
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
  bool startSender = false;
  std::shared_ptr<netbind::Conn> old;
  {
    std::lock_guard lk(mu_);
    if (stopped()) {
      conn->Close();
      return Fail(Stopped());
    }
    // One live connection per client, also when Start is called again. The sender picks the new
    // connection up with its next frame.
    old = std::exchange(tcpConn_, conn);
    serverAddr_ = addr;
    tlsEnabled_ = tls;
    startSender = !std::exchange(senderStarted_, true);
  }
  if (old) {
    // A frame being written to the old connection finishes first: no half frame on either.
    std::lock_guard w(writeMu_);
    old->Close();
  }
  if (startSender) spawn([this] { senderLoop(stop_.get_token()); });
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
    c = std::exchange(tcpConn_, nullptr);
  }
  if (c) c->Close();
}

void DERPClient::senderLoop(std::stop_token stop) {
  while (auto e = sendQ_.Pop(stop)) {
    std::shared_ptr<netbind::Conn> c;
    {
      std::lock_guard lk(mu_);
      c = tcpConn_;
    }
    if (!c) continue;
    std::lock_guard w(writeMu_);
    c->SetWriteDeadline(SteadyClock::now() + kFrameWriteTimeout);
    ConnIO io(*c);
    Status st = Ok();
    if (e->typ == FrameKeepAlive) {
      st = WriteFrame(io, FrameKeepAlive, e->payload);
    } else if (e->typ == FrameSendPacket) {
      st = WriteSendPacket(io, e->peerPub, e->pkt);
    } else if (!e->payload.empty()) {
      st = WriteFrame(io, e->typ, e->payload);
    }
    c->SetWriteDeadline(std::nullopt);
    // A cut-off write leaves half a frame on the stream: the connection is unusable.
    if (!st) c->Close();
  }
}

void DERPClient::keepAliveLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  static constexpr std::array<uint8_t, 4> kPing = {'P', 'I', 'N', 'G'};
  const auto tick = std::min<std::chrono::milliseconds>(kLivenessCheck, keepAliveInterval_);
  auto nextPing = SteadyClock::now() + keepAliveInterval_;
  for (;;) {
    {
      std::unique_lock lk(m);
      cv.wait_for(lk, stop, tick, [] { return false; });
    }
    if (stop.stop_requested()) return;
    checkLiveness();
    if (SteadyClock::now() < nextPing) continue;
    nextPing = SteadyClock::now() + keepAliveInterval_;
    sendQ_.TryPush(derpOut{.typ = FrameKeepAlive, .payload = {kPing.begin(), kPing.end()}});
  }
}

void DERPClient::checkLiveness() {
  std::shared_ptr<netbind::Conn> c;
  std::string addr;
  {
    std::lock_guard lk(mu_);
    c = tcpConn_;
    addr = serverAddr_;
  }
  if (!c) return;
  const int fd = netbind::tcpConnOf(*c);
  if (fd < 0) return;
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return;
  // Waiting for an acknowledgement (data or a kernel probe outstanding) and none came for
  // kDeadPeerTimeout: the node is gone, whenever our last send happened to be.
  const bool waiting = ti.tcpi_unacked > 0 || ti.tcpi_probes > 0 || ti.tcpi_backoff > 0;
  if (!waiting || ti.tcpi_last_ack_recv < static_cast<uint32_t>(kDeadPeerTimeout.count())) return;
  logLine("[DERP-CLIENT] 中继 {} 已 {} 毫秒无应答，断开", addr, ti.tcpi_last_ack_recv);
  c->Close();  // the read loop ends and the owner moves on as for a reset
}

void DERPClient::readLoop(std::shared_ptr<netbind::Conn> conn, const std::string& addr) {
  ConnIO io(*conn);
  while (!stopped()) {
    auto f = ReadFrame(io);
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
      case FrameRecvPacket:
        handleRecvPacket(f->Payload);
        break;
      case FrameSignalRevoke:
        if (RelayTextBudget().Take()) {
          logLine("[DERP-CLIENT] 收到注销信令: {}", str::LogSafe(AsText(f->Payload)));
        }
        break;
      default:
        break;
    }
  }
  conn->Close();
  {
    std::lock_guard lk(mu_);
    if (tcpConn_ == conn) tcpConn_.reset();
  }
  logLine("[DERP-CLIENT] TCP 读循环结束 addr={}", addr);
}

void DERPClient::handleRecvPacket(const std::vector<uint8_t>& payload) {
  if (payload.size() < kKeyIDLen) return;
  KeyID src;
  std::memcpy(src.data(), payload.data(), kKeyIDLen);
  const auto datagram = std::span(payload).subspan(kKeyIDLen);
  std::shared_ptr<ProxyPeer> p;
  std::optional<net::UDPAddr> to;
  {
    std::lock_guard lk(mu_);
    if (auto it = peers_.find(src); it != peers_.end()) {
      p = it->second;
      std::lock_guard pl(p->mu);
      to = p->LastSeenWGAddr ? p->LastSeenWGAddr : lastWGAddr_;
    } else if (lastWGAddr_ && !peers_.empty()) {
      // WireGuard matches the datagram by its keys, not by the socket it came from.
      p = peers_.begin()->second;
      to = lastWGAddr_;
    }
  }
  if (!p || !to) return;
  (void)p->LocalUDPConn.WriteTo(datagram, *to);
}

void DERPClient::proxyLoop(std::shared_ptr<ProxyPeer> p) {
  std::array<uint8_t, kRecvBufSize> buf;
  for (;;) {
    auto pk = p->LocalUDPConn.ReadFrom(buf, std::nullopt);
    if (!pk) return;  // closed by Stop
    const auto data = std::span<const uint8_t>(buf.data(), pk->n);
    if (!pk->from.ip.IsLoopback()) {
      handleStunDatagram(data, pk->from);
      continue;
    }
    {
      std::lock_guard lk(mu_);
      std::lock_guard pl(p->mu);
      if (p->PinnedWGAddr && pk->from != *p->PinnedWGAddr) continue;
      p->LastSeenWGAddr = pk->from;
      lastWGAddr_ = pk->from;
    }
    if (stopped()) continue;
    sendQ_.TryPush(derpOut{.typ = FrameSendPacket,
                           .peerPub = p->PubKey,
                           .pkt = std::vector<uint8_t>(data.begin(), data.end())});
  }
}

void DERPClient::handleStunDatagram(std::span<const uint8_t> data, const net::UDPAddr& from) {
  static constexpr size_t kStunHeaderLen = 20;
  std::string server;
  std::optional<net::UDPAddr> resolved;
  bool lookup = false;
  {
    std::lock_guard lk(mu_);
    server = stunServer_;
    if (server.empty()) return;
    // A failed lookup is retried only after a while, so stray datagrams cause no lookup storms.
    const bool fresh = server == stunResolvedFor_ &&
                       (stunResolved_ || SteadyClock::now() - stunResolvedAt_ < kStunResolveRetry);
    if (fresh) {
      resolved = stunResolved_;
    } else {
      lookup = true;
    }
  }
  if (lookup) {
    auto a = net::ResolveUDP4(server);
    if (a) resolved = *a;
    std::lock_guard lk(mu_);
    if (stunServer_ == server) {
      stunResolvedFor_ = server;
      stunResolved_ = resolved;
      stunResolvedAt_ = SteadyClock::now();
    }
  }
  if (!resolved || *resolved != from) return;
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
  // Caller holds mu_.
  auto updateExisting = [&](ProxyPeer& p) {
    std::lock_guard pl(p.mu);
    if (stunEp) p.StunEndpoint = stunEp;
    if (wg) {
      if (!p.LastSeenWGAddr || p.LastSeenWGAddr->port != wg->port) p.LastSeenWGAddr = wg;
      p.PinnedWGAddr = wg;
      lastWGAddr_ = wg;
    }
    return p.LocalUDPPort;
  };
  {
    std::lock_guard lk(mu_);
    if (auto it = peers_.find(id); it != peers_.end()) return updateExisting(*it->second);
  }

  auto sock = netbind::listenDERPUDP();
  if (!sock) return Fail(sock.error());
  const int port = sock->LocalAddr().port;
  auto p = std::make_shared<ProxyPeer>(std::string(peer_public_key.substr(0, kKeyIDLen)),
                                       std::move(*sock), port);
  p->StunEndpoint = stunEp;
  p->LastSeenWGAddr = wg;
  p->PinnedWGAddr = wg;
  {
    std::lock_guard lk(mu_);
    if (stopped()) {
      p->LocalUDPConn.Close();
      return Fail(Stopped());
    }
    // Another caller registered the same key id meanwhile: one proxy per key id.
    if (auto it = peers_.find(id); it != peers_.end()) {
      p->LocalUDPConn.Close();
      return updateExisting(*it->second);
    }
    peers_[id] = p;
    if (!lastWGAddr_ && wg) lastWGAddr_ = wg;
  }
  spawn([this, p] { proxyLoop(p); });
  return p->LocalUDPPort;
}

bool DERPClient::IsConnected() const {
  std::lock_guard lk(mu_);
  return tcpConn_ != nullptr;
}

int DERPClient::peerCount() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(peers_.size());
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
    tcpConn_.reset();
    for (auto& [id, p] : peers_) p->LocalUDPConn.Close();
  }
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasksClosed_ = true;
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
}

}  // namespace vorna::derp
