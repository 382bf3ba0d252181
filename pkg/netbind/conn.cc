/*
 * Wraps a non-blocking TCP socket, optionally carrying an OpenSSL TLS session, in blocking Read
 * and Write calls with per-direction deadlines. The dial functions resolve the host on a detached
 * worker, connect and optionally handshake against one deadline and a stop token, then wrap the
 * State through ConnAccess. Close only shuts the socket down to wake waiters. The descriptor is
 * closed in State's destructor, and Use guards count callers so ReleaseFd hands the descriptor out
 * only when it is idle. The file ends with helpers that tune relay TCP sockets and open the UDP
 * sockets used for relaying.
 */
#include "pkg/netbind/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkg/base/strings.h"
#include "pkg/base/thread_name.h"

namespace vorna::netbind {

struct Conn::State {
  std::mutex mu;  // guards fd, closed, active
  // -1 when there is no socket or after ReleaseFd has handed it out.
  int fd = -1;
  bool closed = false;
  // Number of live Use guards. ReleaseFd refuses while any is alive.
  int active = 0;
  // Set only during TLSHandshake, before the Conn exists. Null means plain TCP.
  SSL* ssl = nullptr;
  SSL_CTX* ctx = nullptr;
  std::mutex ssl_mu;  // one SSL call at a time; never held while waiting for the socket
  std::atomic<int64_t> read_deadline{0};  // steady-clock ns; 0 = none
  std::atomic<int64_t> write_deadline{0};

  // The SSL is freed before the context it was made from. The socket is closed last.
  ~State() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// nullopt maps to 0, meaning no deadline. The max with 1 keeps a deadline at the clock's epoch
// from reading as none.
int64_t ToNs(std::optional<net::Deadline> d) {
  if (!d) return 0;
  return std::max<int64_t>(1, d->time_since_epoch().count());
}

Error Closed() { return Error("use of closed network connection"); }

// Drains OpenSSL's per-thread error queue into one "; "-joined text.
std::string SSLErrorText() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// OpenSSL's read buffer on a TLS connection with read-ahead: several full records.
constexpr size_t kTLSReadBuffer = 64 * 1024;

// How long a dial's wait may go without looking at its stop request.
constexpr int kStopPollMs = 50;

// Waits until fd is ready for `events` or the deadline passes (or, with a stop token, the stop is
// requested). Returns false on time-out or stop.
bool WaitFd(int fd, short events, int64_t deadline_ns, const std::stop_token* stop = nullptr) {
  // The time left is recomputed each round, so EINTR or a stop-poll wake never stretches the
  // deadline.
  for (;;) {
    if (stop != nullptr && stop->stop_requested()) return false;
    int timeout_ms = -1;
    if (deadline_ns != 0) {
      const int64_t left = deadline_ns - Clock::now().time_since_epoch().count();
      if (left <= 0) return false;
      // Rounding up by 1 ms keeps poll from waking just short of the deadline and spinning. The
      // cap keeps the value within int.
      timeout_ms = static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, 1 << 30));
    }
    // A stoppable wait is cut into 50 ms slices so a stop request is seen between them.
    if (stop != nullptr && stop->stop_possible() &&
        (timeout_ms < 0 || timeout_ms > kStopPollMs)) {
      timeout_ms = kStopPollMs;
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    // A return of 0, whether a slice ending or a time-out, loops, and the stop and deadline checks
    // above decide.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the I/O call report the error
  }
}

// Any family other than IPv4 or IPv6 gives an empty address.
net::UDPAddr AddrOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    return {net::IP::From4(reinterpret_cast<const uint8_t*>(&s->sin_addr)), ntohs(s->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    return {net::IP::From16(reinterpret_cast<const uint8_t*>(&s->sin6_addr)), ntohs(s->sin6_port)};
  }
  return {};
}

// Fills ss for the chosen family with the port in network order. It returns the length that bind
// and connect need.
socklen_t ToSockaddr(const net::IP& ip, uint16_t port, bool v6, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (!v6) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.As4().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  std::memcpy(&s->sin6_addr, ip.As16().data(), 16);
  return sizeof(sockaddr_in6);
}

}  // namespace

struct ConnAccess {
  // The only way the dial functions here reach Conn's private constructor.
  static std::unique_ptr<Conn> Make(std::unique_ptr<Conn::State> s) {
    return std::unique_ptr<Conn>(new Conn(std::move(s)));
  }
  static Conn::State& S(Conn& c) { return *c.s_; }
};

namespace {

Error Canceled(std::string_view what) {
  return Errorf("{}: operation was canceled", what);
}

// getaddrinfo cannot be interrupted, so it runs on a worker of its own: a stop or the deadline
// ends the wait, and an answer that comes later is dropped with the worker's shared state.
Result<std::vector<net::IP>> LookupIPv4Until(std::string_view host, std::stop_token stop,
                                             int64_t deadline_ns) {
  // A literal address needs no worker thread.
  if (auto ip = net::ParseIP(host)) return std::vector<net::IP>{*ip};
  struct Pending {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<std::vector<net::IP>>> answer;
  };
  // Shared by the waiter and the detached worker, so whichever finishes last frees it. A late
  // answer is harmlessly stored and dropped.
  auto p = std::make_shared<Pending>();
  try {
    // The worker gets its own copy of the host, since the view may not outlive this call.
    std::thread([p, h = std::string(host)] {
      SetThreadName("vorna-resolve");
      auto r = net::LookupIPv4(h);
      std::lock_guard lk(p->mu);
      p->answer = std::move(r);
      p->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Thread creation failure is reported as a lookup error rather than thrown.
    return Failf("lookup {}: {}", host, e.what());
  }
  const auto until = Clock::time_point(Clock::duration(deadline_ns));
  std::unique_lock lk(p->mu);
  // The stop_token overload of wait_until returns the predicate, so false means a stop or a
  // time-out.
  if (p->cv.wait_until(lk, stop, until, [&] { return p->answer.has_value(); })) {
    return std::move(*p->answer);
  }
  // A stop gives "operation was canceled". Anything else is a time-out marked with TimeoutDetail.
  if (stop.stop_requested()) return Fail(Canceled(fmt::format("lookup {}", host)));
  return Fail(Errorf("lookup {}: i/o timeout", host).With(net::TimeoutDetail{}));
}

// Connects a non-blocking TCP socket to ip:port, optionally from `src` (port 0), by `deadline`;
// a stop request ends the wait.
Result<std::unique_ptr<Conn::State>> DialTCP(const net::IP& ip, uint16_t port,
                                             std::optional<net::IP> src, int64_t deadline_ns,
                                             std::string_view label, std::stop_token stop) {
  const bool v6 = !ip.Is4();
  const std::string target = net::JoinHostPort(ip.String(), std::to_string(port));
  auto fail = [&](std::string_view what, int err) {
    return Fail(Errorf("dial {} {}: {}: {}", label, target, what, std::strerror(err)));
  };
  auto st = std::make_unique<Conn::State>();
  // Non-blocking from the start, so connect returns EINPROGRESS and no later call can block.
  // Close-on-exec keeps it out of child processes.
  st->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (st->fd < 0) return fail("socket", errno);
  // The source is bound only when it has the target's family. Port 0 leaves the choice of port to
  // the kernel.
  if (src && src->Is4() == !v6) {
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(*src, 0, v6, ss);
    // Each early return destroys st, whose destructor closes the socket.
    if (::bind(st->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  }
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(ip, port, v6, ss);
  if (::connect(st->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // After EINTR the connect continues in the background, so it is waited on like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return fail("connect", errno);
    if (!WaitFd(st->fd, POLLOUT, deadline_ns, &stop)) {
      if (stop.stop_requested()) return Fail(Canceled(fmt::format("dial {} {}", label, target)));
      return Fail(Errorf("dial {} {}: i/o timeout", label, target).With(net::TimeoutDetail{}));
    }
    int err = 0;
    socklen_t elen = sizeof err;
    // For a non-blocking connect, SO_ERROR holds the final result once the socket turns writable.
    getsockopt(st->fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return fail("connect", err);
  }
  return st;
}

Status TLSHandshake(Conn::State& st, const std::string& server_name, int64_t deadline_ns,
                    std::stop_token stop) {
  st.ctx = SSL_CTX_new(TLS_client_method());
  if (st.ctx == nullptr) return Failf("tls: {}", SSLErrorText());
  SSL_CTX_set_min_proto_version(st.ctx, TLS1_2_VERSION);
  // The system roots; SSL_CERT_FILE / SSL_CERT_DIR point elsewhere where a lab needs it.
  SSL_CTX_set_default_verify_paths(st.ctx);
  // With no callback, a certificate that fails verification ends the handshake.
  SSL_CTX_set_verify(st.ctx, SSL_VERIFY_PEER, nullptr);
  // A peer that closes without close_notify is then reported as a plain end of stream, not an
  // error.
  SSL_CTX_set_options(st.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A record's header and body in one read, with whatever arrived behind them: under load many
  // records per system call instead of two calls per record. Reads always ask OpenSSL before
  // waiting on the socket, so nothing it holds is left waiting.
  SSL_CTX_set_read_ahead(st.ctx, 1);
  SSL_CTX_set_default_read_buffer_len(st.ctx, kTLSReadBuffer);
  st.ssl = SSL_new(st.ctx);
  if (st.ssl == nullptr) return Failf("tls: {}", SSLErrorText());
  // The session runs over the non-blocking socket, so OpenSSL returns WANT_READ or WANT_WRITE
  // instead of waiting.
  SSL_set_fd(st.ssl, st.fd);
  // An IP literal is checked against the certificate's addresses and sent without SNI. A name is
  // sent as SNI and checked as a host name.
  if (net::ParseIP(server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(st.ssl), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(st.ssl, server_name.c_str());
    SSL_set1_host(st.ssl, server_name.c_str());
  }
  for (;;) {
    // Cleared so that the error text reports only this call's errors.
    ERR_clear_error();
    const int rc = SSL_connect(st.ssl);
    if (rc == 1) return Ok();
    const int err = SSL_get_error(st.ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(st.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_ns, &stop)) {
        if (stop.stop_requested()) return Fail(Canceled("tls: handshake"));
        return Fail(Error("tls: handshake i/o timeout").With(net::TimeoutDetail{}));
      }
      continue;
    }
    // A verification failure surfaces as a generic handshake error, so its reason is read out here
    // for the message.
    const long verify = SSL_get_verify_result(st.ssl);
    if (verify != X509_V_OK) {
      return Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    }
    // A syscall error with an empty queue is either a socket error in errno or the peer closing
    // mid-handshake.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return Failf("tls: handshake: {}", errno != 0 ? std::strerror(errno) : "EOF");
    }
    return Failf("tls: handshake: {}", SSLErrorText());
  }
}

}  // namespace

Conn::Conn(std::unique_ptr<State> s) : s_(std::move(s)) {}

Conn::~Conn() = default;

// Read under the lock, but the caller uses the descriptor after it is released.
int tcpConnOf(Conn& c) {
  std::lock_guard lk(c.s_->mu);
  return c.s_->closed ? -1 : c.s_->fd;
}

bool Conn::IsTLS() const { return s_->ssl != nullptr; }

// The deadlines are atomics, so another thread may move them while a call waits. The new value
// applies at the next wait.
void Conn::SetReadDeadline(std::optional<net::Deadline> d) { s_->read_deadline = ToNs(d); }
void Conn::SetWriteDeadline(std::optional<net::Deadline> d) { s_->write_deadline = ToNs(d); }

namespace {

// Marks the descriptor in use for the lifetime of the guard; fd < 0 when the Conn is closed.
struct Use {
  Conn::State& s;
  int fd = -1;
  // A closed or handed-out Conn leaves fd at -1, and the destructor then leaves `active`
  // untouched.
  explicit Use(Conn::State& st) : s(st) {
    std::lock_guard lk(s.mu);
    if (s.closed || s.fd < 0) return;
    ++s.active;
    fd = s.fd;
  }
  ~Use() {
    if (fd < 0) return;
    std::lock_guard lk(s.mu);
    --s.active;
  }
  bool closed() {
    std::lock_guard lk(s.mu);
    return s.closed;
  }
};

}  // namespace

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  State& s = *s_;
  Use use(s);
  if (use.fd < 0) return Fail(Closed());
  // An empty buffer returns 0 without touching the socket or the TLS session.
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (use.closed()) return Fail(Closed());
    short want = POLLIN;
    if (s.ssl != nullptr) {
      // The lock lives only in this block and is released before WaitFd, so a writer can use the
      // session while a reader waits.
      std::unique_lock lk(s.ssl_mu);
      ERR_clear_error();
      size_t got = 0;
      const int rc = SSL_read_ex(s.ssl, buf.data(), buf.size(), &got);
      if (rc == 1) return got;
      const int err = SSL_get_error(s.ssl, rc);
      // The peer's close_notify, or an unexpected EOF under the option set at handshake, reads as
      // 0, meaning end of stream.
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      // OpenSSL can need to send while reading, for example a key update, so the wait turns to
      // writability.
      if (err == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        // Once Close has shut the socket down, the errors it causes are reported as a closed
        // connection.
        if (use.closed()) return Fail(Closed());
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          if (errno == 0) return size_t{0};
          return Failf("read tcp {}: {}", RemoteAddr().String(), std::strerror(errno));
        }
        return Failf("read tls {}: {}", RemoteAddr().String(), SSLErrorText());
      }
    } else {
      const ssize_t n = ::recv(use.fd, buf.data(), buf.size(), 0);
      if (n >= 0) {
        // Close's shutdown makes recv return 0. That is told apart from the peer's end of stream
        // by the closed flag.
        if (n == 0 && use.closed()) return Fail(Closed());
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (use.closed()) return Fail(Closed());
        return Failf("read tcp {}: {}", RemoteAddr().String(), std::strerror(errno));
      }
    }
    // There is no stop token here. Only the deadline or Close's shutdown, which makes poll return,
    // ends the wait.
    if (!WaitFd(use.fd, want, s.read_deadline.load())) {
      return Fail(
          Errorf("read tcp {}: i/o timeout", RemoteAddr().String()).With(net::TimeoutDetail{}));
    }
  }
}

// Returns Ok only after every byte has been taken. On an error, bytes already written stay sent,
// and the count is not reported.
Status Conn::Write(std::span<const uint8_t> data) {
  State& s = *s_;
  Use use(s);
  if (use.fd < 0) return Fail(Closed());
  size_t off = 0;
  while (off < data.size()) {
    if (use.closed()) return Fail(Closed());
    short want = POLLOUT;
    if (s.ssl != nullptr) {
      std::unique_lock lk(s.ssl_mu);
      ERR_clear_error();
      size_t put = 0;
      const int rc = SSL_write_ex(s.ssl, data.data() + off, data.size() - off, &put);
      // A write may take only part of the span. The offset moves forward and the loop continues
      // with the rest.
      if (rc == 1) {
        off += put;
        continue;
      }
      const int err = SSL_get_error(s.ssl, rc);
      // The session may need to read before it can write, so the wait turns to readability.
      if (err == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        if (use.closed()) return Fail(Closed());
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          return Failf("write tcp {}: {}", RemoteAddr().String(), std::strerror(errno));
        }
        return Failf("write tls {}: {}", RemoteAddr().String(), SSLErrorText());
      }
    } else {
      // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE that would stop the
      // process.
      const ssize_t n = ::send(use.fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (use.closed()) return Fail(Closed());
        return Failf("write tcp {}: {}", RemoteAddr().String(), std::strerror(errno));
      }
    }
    if (!WaitFd(use.fd, want, s.write_deadline.load())) {
      return Fail(
          Errorf("write tcp {}: i/o timeout", RemoteAddr().String()).With(net::TimeoutDetail{}));
    }
  }
  return Ok();
}

void Conn::Close() {
  std::lock_guard lk(s_->mu);
  // Repeated calls do nothing.
  if (s_->closed) return;
  s_->closed = true;
  // Wakes pollers; the descriptor itself is closed by the destructor, after every user is gone.
  if (s_->fd >= 0) ::shutdown(s_->fd, SHUT_RDWR);
}

int Conn::ReleaseFd() {
  std::lock_guard lk(s_->mu);
  // Refused for TLS connections, closed or handed-out ones, and while any Read or Write is
  // running. Each of these returns -1.
  if (s_->ssl != nullptr || s_->closed || s_->fd < 0 || s_->active > 0) return -1;
  // Marking the Conn closed makes later calls fail. Setting fd to -1 keeps the destructor from
  // closing the descriptor now owned by the caller.
  s_->closed = true;
  return std::exchange(s_->fd, -1);
}

net::UDPAddr Conn::LocalAddr() const {
  Use use(*s_);
  if (use.fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Any failure, like a closed Conn, gives an empty address.
  if (getsockname(use.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return AddrOf(ss);
}

net::UDPAddr Conn::RemoteAddr() const {
  Use use(*s_);
  if (use.fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(use.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return AddrOf(ss);
}

void tuneDERPConn(Conn& c) {
  const int fd = tcpConnOf(c);
  if (fd < 0) return;
  const int one = 1;
  const int buf = derpTCPBuf;
  // Turns off Nagle's delay and sets both buffers to derpTCPBuf. setsockopt results are not
  // checked.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
}

Result<std::unique_ptr<Conn>> DialTCP4Underlay(std::stop_token stop, std::string_view network,
                                               std::string_view address, const Host& host) {
  // One deadline covers both the lookup and the connect.
  const int64_t deadline = (Clock::now() + kSignalDialTimeout).time_since_epoch().count();
  if (!network.starts_with("tcp")) return Failf("dial {}: unknown network {}", network, network);
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  const auto& [h, port_text] = *hp;
  auto port = str::ParseUint(port_text);
  // Ports above 65535 are rejected before the cast to uint16_t.
  if (!port || *port > 65535) return Failf("dial {} {}: unknown port", network, address);
  net::IP ip;
  if (auto lit = net::ParseIP(h)) {
    ip = *lit;
  } else {
    auto ips = LookupIPv4Until(h, stop, deadline);
    if (!ips) return Fail(ips.error());
    if (ips->empty()) return Failf("lookup {}: no A record", h);
    // Only the first resolved address is tried.
    ip = ips->front();
  }
  std::optional<net::IP> src;
  // A source address is looked up only for IPv4 targets. Otherwise the kernel picks the source.
  if (ip.Is4()) src = underlayTCPAddr(host, ip.String());
  auto st = DialTCP(ip, static_cast<uint16_t>(*port), src, deadline,
                    ip.Is4() ? "tcp4" : std::string(network), stop);
  if (!st) return Fail(st.error());
  return ConnAccess::Make(std::move(*st));
}

Result<std::unique_ptr<Conn>> dialDERP(std::string_view address, bool use_tls, const Host& host,
                                       std::stop_token stop) {
  // One deadline covers the lookup, the connect and the TLS handshake.
  const int64_t deadline = (Clock::now() + kDERPDialTimeout).time_since_epoch().count();
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(Wrapf(hp.error(), "derp dial addr: {}", hp.error()));
  const auto& [h, port_text] = *hp;
  auto ips = LookupIPv4Until(h, stop, deadline);
  if (!ips) return Fail(Wrapf(ips.error(), "derp resolve {}: {}", h, ips.error()));
  if (ips->empty()) return Failf("derp resolve {}: no A record", h);
  // Only an IPv4 first answer is accepted.
  if (!ips->front().Is4()) return Failf("derp resolve {}: not IPv4", h);
  auto port = str::ParseUint(port_text);
  if (!port || *port > 65535) return Failf("dial tcp4 {}: unknown port", address);
  const net::IP ip = ips->front();
  auto st = DialTCP(ip, static_cast<uint16_t>(*port), underlayTCPAddr(host, ip.String()), deadline,
                    "tcp4", stop);
  if (!st) return Fail(st.error());
  if (use_tls) {
    // The host part as written, name or literal, is what the certificate is checked against.
    if (auto hs = TLSHandshake(**st, h, deadline, stop); !hs) return Fail(hs.error());
  }
  auto conn = ConnAccess::Make(std::move(*st));
  tuneDERPConn(*conn);
  return conn;
}

Result<net::UDPSocket> listenDERPUDP() {
  // Any port on every IPv4 address. A failure to enlarge the read buffer is ignored.
  auto s = net::UDPSocket::Listen("0.0.0.0:0");
  // What WireGuard sends while the relay client is busy or batching waits here, not dropped.
  if (s) (void)s->SetReadBuffer(proxySockBuf);
  return s;
}

Result<net::UDPSocket> dialUplink(const net::UDPAddr& relay, const net::SocketControl& hook,
                                  const Host& host) {
  // Without an underlay source address for the relay, the socket binds to any address and port.
  std::string bind = "0.0.0.0:0";
  if (auto src = underlayTCPAddr(host, relay.ip.String(), UnderlayCopy::kUDPRelay)) {
    bind = net::JoinHostPort(src->String(), "0");
  }
  auto s = net::UDPSocket::Listen(bind, hook);
  if (!s) return Fail(s.error());
  applyUDPOpts(*s);
  return s;
}

// Failures to set either buffer size are discarded.
void applyUDPOpts(net::UDPSocket& s) {
  (void)s.SetReadBuffer(udpSockBuf);
  (void)s.SetWriteBuffer(udpSockBuf);
}

}  // namespace vorna::netbind
