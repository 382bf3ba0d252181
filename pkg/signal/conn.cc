#include "pkg/signal/conn.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/base/base64.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto_engine.h"

namespace vorna::signal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(8);
constexpr auto kWriteDeadline = std::chrono::seconds(10);
constexpr auto kControlDeadline = std::chrono::seconds(5);
constexpr auto kCloseDeadline = std::chrono::seconds(2);
constexpr std::string_view kSignalPath = "/api/v1/signal";

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct ParsedURL {
  std::string scheme, userinfo, host, port;
};

// A deliberately small URL reader: scheme "://" [userinfo "@"] host [":" port] [path/query].
std::optional<ParsedURL> ParseURL(std::string_view s) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ParsedURL u;
  for (size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(s[i], i == 0)) return std::nullopt;
  }
  u.scheme = str::ToLower(s.substr(0, sep));
  std::string_view rest = s.substr(sep + 3);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  for (char c : auth) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view hostport = auth;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      u.port = std::string(after.substr(1));
    }
  } else {
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      u.host = std::string(hostport.substr(0, colon));
      u.port = std::string(hostport.substr(colon + 1));
    } else {
      u.host = std::string(hostport);
    }
    if (u.host.find(':') != std::string::npos) return std::nullopt;
  }
  for (char c : u.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (u.port.size() > 5 || (!u.port.empty() && std::stoi(u.port) > 65535)) return std::nullopt;
  return u;
}

std::string Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool IsIPLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One stream type for both "ws" and "wss", so the WebSocket code exists once.
class SigStream {
 public:
  using executor_type = net::any_io_executor;
  using TlsStream = net::ssl::stream<beast::tcp_stream>;

  explicit SigStream(std::unique_ptr<beast::tcp_stream> plain) : plain_(std::move(plain)) {}
  explicit SigStream(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}
  SigStream(SigStream&&) = default;
  SigStream& operator=(SigStream&&) = default;

  executor_type get_executor() { return tcp().get_executor(); }
  beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  TlsStream* tls() { return tls_.get(); }
  void CloseSocket() {
    error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().socket().close(ec);
  }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<TlsStream> tls_;
};

// Customisation points Beast finds by argument-dependent lookup.
[[maybe_unused]] void beast_close_socket(SigStream& s) { s.CloseSocket(); }

template <class Handler>
void async_teardown(beast::role_type role, SigStream& s, Handler&& handler) {
  using boost::beast::async_teardown;
  if (s.tls() != nullptr) {
    async_teardown(role, *s.tls(), std::forward<Handler>(handler));
  } else {
    async_teardown(role, s.tcp(), std::forward<Handler>(handler));
  }
}

[[maybe_unused]] void teardown(beast::role_type role, SigStream& s, error_code& ec) {
  using boost::beast::teardown;
  if (s.tls() != nullptr) {
    teardown(role, *s.tls(), ec);
  } else {
    teardown(role, s.tcp(), ec);
  }
}

using WS = websocket::stream<SigStream>;

std::string ErrText(const error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// URLs and proxies

std::string WSURL::HostPort() const { return port.empty() ? host : host + ":" + port; }
std::string WSURL::DialHost() const { return Unbracket(host); }
std::string WSURL::DialPort() const {
  if (!port.empty()) return port;
  return scheme == "wss" ? "443" : "80";
}
std::string WSURL::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += HostPort();
  out += std::string(kSignalPath) + "?proto=sig1";
  return out;
}

Result<WSURL> ParseWSURL(std::string_view server_url) {
  auto p = ParseURL(str::TrimSpace(server_url));
  if (!p || p->host.empty() || p->host == "[]") return Failf("signal: 无效 server_url");
  WSURL u;
  if (p->scheme == "ws" || p->scheme == "http") {
    u.scheme = "ws";
  } else if (p->scheme == "wss" || p->scheme == "https") {
    u.scheme = "wss";
  } else {
    return Failf("signal: 不支持的 scheme {}", p->scheme);
  }
  u.userinfo = p->userinfo;
  u.host = p->host;
  u.port = p->port;
  return u;
}

Result<std::string> toWSURL(std::string_view server_url) {
  auto u = ParseWSURL(server_url);
  if (!u) return Fail(u.error());
  return u->String();
}

namespace {

bool NoProxyMatches(const std::string& host_in, const std::string& port, std::string_view list) {
  std::string host = str::ToLower(host_in);
  error_code ec;
  net::ip::address hip = net::ip::make_address(host, ec);
  bool host_is_ip = !ec;
  for (const std::string& raw : str::Split(list, ",")) {
    std::string e = str::ToLower(str::TrimSpace(raw));
    if (e.empty()) continue;
    if (e == "*") return true;
    // CIDR entries (IPv4).
    if (size_t slash = e.find('/'); slash != std::string::npos && host_is_ip && hip.is_v4()) {
      error_code nec;
      auto net4 = net::ip::make_network_v4(e, nec);
      if (!nec && (hip.to_v4().to_uint() & net4.netmask().to_uint()) ==
                      (net4.network().to_uint() & net4.netmask().to_uint())) {
        return true;
      }
      continue;
    }
    error_code iec;
    net::ip::address eip = net::ip::make_address(Unbracket(e), iec);
    if (!iec) {
      if (host_is_ip && eip == hip) return true;
      continue;
    }
    std::string ehost = e;
    std::string eport;
    if (size_t colon = e.rfind(':');
        colon != std::string::npos && e.find(']') == std::string::npos) {
      ehost = e.substr(0, colon);
      eport = e.substr(colon + 1);
    }
    if (!eport.empty() && eport != port) continue;
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    bool match_host = false;
    if (!ehost.starts_with(".")) {
      match_host = true;
      ehost = "." + ehost;
    }
    if (host.ends_with(ehost) || (match_host && host == ehost.substr(1))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ProxyFromEnvironment(
    const WSURL& u, const std::function<const char*(const char*)>& getenv) {
  auto any = [&](const char* a, const char* b) -> std::string {
    for (const char* k : {a, b}) {
      const char* v = getenv(k);
      if (v != nullptr && *v != '\0') return v;
    }
    return "";
  };
  std::string proxy =
      u.scheme == "wss" ? any("HTTPS_PROXY", "https_proxy") : any("HTTP_PROXY", "http_proxy");
  proxy = std::string(str::TrimSpace(proxy));
  if (proxy.empty()) return std::nullopt;
  std::string host = str::ToLower(u.DialHost());
  if (host == "localhost") return std::nullopt;
  error_code ec;
  net::ip::address ip = net::ip::make_address(host, ec);
  if (!ec && ip.is_loopback()) return std::nullopt;
  if (NoProxyMatches(host, u.DialPort(), any("NO_PROXY", "no_proxy"))) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// ---------------------------------------------------------------------------------------------
// The connection

struct Conn::Impl {
  explicit Impl(DialOpts o) : opts(std::move(o)), guard(net::make_work_guard(ioc)) {
    thread = std::thread([this] { ioc.run(); });
  }
  ~Impl() {
    net::post(ioc, [this] {
      read_timer.cancel();
      write_timer.cancel();
      if (ws) ws->next_layer().CloseSocket();
    });
    guard.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
    ws.reset();
  }

  // io thread only.
  void CloseSocketIo() {
    if (ws) ws->next_layer().CloseSocket();
  }
  Duration ReadIdleNow() const { return 3 * ka.load() * Duration(unit_ns.load()); }
  void ArmReadDeadline() {
    read_timer.expires_after(ReadIdleNow());
    read_timer.async_wait([this](error_code ec) {
      if (ec) return;
      read_timed_out = true;
      CloseSocketIo();
    });
  }
  void Touch() { last_unix.store(UnixSeconds(clock.load()->Now())); }

  // Runs one write-type operation on the io thread and waits for it; the caller holds `mu`. A
  // write that outlives `deadline` closes the socket, which fails the write.
  template <class Start>
  error_code RunWrite(Duration deadline, Start start) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    net::post(ioc, [this, done, deadline, start = std::move(start)]() mutable {
      write_timer.expires_after(deadline);
      write_timer.async_wait([this](error_code ec) {
        if (!ec) CloseSocketIo();
      });
      start([this, done](error_code ec) {
        write_timer.cancel();
        done->set_value(ec);
      });
    });
    return fut.get();
  }

  DialOpts opts;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::thread thread;
  std::unique_ptr<net::ssl::context> ssl_ctx;
  std::unique_ptr<WS> ws;  // io thread only once dialed
  net::steady_timer read_timer{ioc};
  net::steady_timer write_timer{ioc};
  beast::flat_buffer rbuf;

  // Dial-time state, io thread only.
  beast::tcp_stream* cur_tcp = nullptr;
  tcp::resolver* cur_resolver = nullptr;
  std::atomic<bool> dial_aborted{false};

  std::mutex mu;  // serialises writes; guards the transition of `open` to false
  std::atomic<bool> open{false};
  std::atomic<int64_t> last_unix{0};
  std::atomic<int64_t> ka{KeepaliveSec};
  std::atomic<int64_t> unit_ns{1'000'000'000};
  std::atomic<Clock*> clock{&RealClock()};
  std::atomic<bool> read_timed_out{false};
  bool read_pending = false;  // io thread only
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

const DialOpts& Conn::opts() const { return impl_->opts; }
Duration Conn::ReadIdle() const { return impl_->ReadIdleNow(); }
void Conn::SetSecondForTest(Duration unit) { impl_->unit_ns.store(unit.count()); }
void Conn::SetClockForTest(Clock* clock) {
  impl_->clock.store(clock != nullptr ? clock : &RealClock());
  touch();
}
void Conn::touch() { impl_->Touch(); }

bool Conn::Stale(Duration d) const {
  if (!impl_->open.load() || d <= Duration::zero()) return true;
  int64_t last = impl_->last_unix.load();
  if (last == 0) return true;
  return impl_->clock.load()->Now() - FromUnixSeconds(last) > d;
}

Status Conn::writeText(std::string text) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->open.load()) return Failf("signal: 未连接");
  auto payload = std::make_shared<std::string>(std::move(text));
  Impl* im = impl_.get();
  error_code ec = im->RunWrite(kWriteDeadline, [im, payload](auto done) {
    im->ws->text(true);
    im->ws->async_write(net::buffer(*payload),
                        [payload, done](error_code ec, size_t) { done(ec); });
  });
  if (ec) return Failf("signal: 写入失败: {}", ErrText(ec));
  return Ok();
}

Status Conn::SendUp(Up u) {
  u.version = Version;
  u.event = "up";
  u.op.clear();
  if (u.kind.empty()) return Failf("signal: up 缺 kind");
  return writeText(Encode(u));
}

Status Conn::SendResync() { return SendUp(Up{.kind = "resync"}); }

Status Conn::SendCap(CapMsg m) {
  m.version = Version;
  m.event = "cap";
  return writeText(Encode(m));
}

Status Conn::SendLost(LostMsg m) {
  m.version = Version;
  m.event = "lost";
  if (m.kind.empty()) m.kind = "l0";
  // A peer whose handshake is not even a second old has not gone silent.
  if (m.hs_age_s < 1) return Ok();
  return writeText(Encode(m));
}

Status Conn::PingLoad(std::string_view text) {
  std::string payload(text.empty() ? std::string_view("k") : text.substr(0, 125));
  std::lock_guard lock(impl_->mu);
  if (!impl_->open.load()) return Failf("signal: 未连接");
  Impl* im = impl_.get();
  error_code ec = im->RunWrite(kControlDeadline, [im, payload](auto done) {
    im->ws->async_ping(websocket::ping_data(payload.c_str()), [done](error_code ec) { done(ec); });
  });
  if (ec) return Failf("signal: ping 失败: {}", ErrText(ec));
  return Ok();
}

void Conn::closeWith(int code) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->open.exchange(false)) return;
  Impl* im = impl_.get();
  im->RunWrite(kCloseDeadline, [im, code](auto done) {
    websocket::close_reason reason;  // an empty payload stands for 1005
    if (code != 1005) reason = websocket::close_reason(static_cast<uint16_t>(code));
    im->ws->async_close(reason, [im, done](error_code ec) {
      im->read_timer.cancel();
      im->CloseSocketIo();
      done(ec);
    });
  });
}

void Conn::Close() { closeWith(1000); }
void Conn::CloseResume() { closeWith(1001); }

namespace {

struct ReadSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  error_code ec;
  std::string data;
};

template <class T>
void Deliver(std::string_view text, const std::function<void(const T&)>& fn) {
  auto m = Decode<T>(text);
  if (m && fn) fn(*m);
}

}  // namespace

Status Conn::Loop(std::stop_token stop, const Handlers& h) {
  Impl* im = impl_.get();
  {
    std::lock_guard lock(im->mu);
    if (!im->open.load()) return Failf("signal: 未连接");
  }
  im->ka.store(KeepaliveSec);
  net::post(im->ioc, [im] {
    // Beast answers pings with pongs itself (ordered with our writes); here every control frame
    // counts as a sign of life and pushes the read deadline out.
    im->ws->control_callback([im](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) return;
      im->Touch();
      im->ArmReadDeadline();
    });
    im->ArmReadDeadline();
  });

  while (!stop.stop_requested()) {
    auto slot = std::make_shared<ReadSlot>();
    net::post(im->ioc, [im, slot] {
      // Beast allows one read at a time: a read left behind by a stopped loop is still pending.
      if (im->read_pending) {
        std::lock_guard lock(slot->mu);
        slot->done = true;
        slot->ec = net::error::already_started;
        slot->cv.notify_all();
        return;
      }
      im->read_pending = true;
      im->rbuf.clear();
      im->ws->async_read(im->rbuf, [im, slot](error_code ec, size_t) {
        im->read_pending = false;
        std::string data;
        if (!ec) {
          data = beast::buffers_to_string(im->rbuf.data());
          im->Touch();
          im->ArmReadDeadline();
        }
        std::lock_guard lock(slot->mu);
        slot->done = true;
        slot->ec = ec;
        slot->data = std::move(data);
        slot->cv.notify_all();
      });
    });
    std::string text;
    {
      std::unique_lock lock(slot->mu);
      if (!slot->cv.wait(lock, stop, [&] { return slot->done; })) break;
      if (slot->ec) {
        if (im->read_timed_out.load()) return Failf("signal: 读取超时: i/o timeout");
        return Failf("signal: 读取失败: {}", ErrText(slot->ec));
      }
      text = std::move(slot->data);
    }

    auto env = Decode<Envelope>(text);
    if (!env) continue;
    const std::string& ev = env->event;
    if (ev == "hello") {
      auto m = Decode<Hello>(text);
      if (!m) continue;
      im->ka.store(ClampKeepalive(m->keepalive_s));
      net::post(im->ioc, [im] { im->ArmReadDeadline(); });
      if (h.OnHello) h.OnHello(*m);
    } else if (ev == "grant") {
      Deliver<Grant>(text, h.OnGrant);
    } else if (ev == "snap") {
      Deliver<Snap>(text, h.OnSnap);
    } else if (ev == "diff") {
      auto m = Decode<Diff>(text);
      if (!m || !h.OnDiff) continue;
      if (Status st = h.OnDiff(*m); !st) {
        // The server answers a resync with a fresh snapshot; a failed send shows up as a read
        // error soon after, so it needs no handling here.
        (void)SendResync();
      }
    } else if (ev == "derp") {
      Deliver<DerpMsg>(text, h.OnDerp);
    } else if (ev == "qos") {
      Deliver<QosMsg>(text, h.OnQos);
    } else if (ev == "ota") {
      Deliver<OtaMsg>(text, h.OnOta);
    } else if (ev == "via") {
      Deliver<ViaMsg>(text, h.OnVia);
    } else if (ev == "fix") {
      Deliver<FixMsg>(text, h.OnFix);
    } else if (ev == "capq") {
      Deliver<CapQMsg>(text, h.OnCapQ);
    } else if (ev == "kick") {
      auto m = Decode<Kick>(text);
      std::string why;
      if (m) {
        why = m->why;
        if (h.OnKick) h.OnKick(*m);
      }
      return Failf("signal: kick {}", why);
    }
  }
  return Failf("context canceled");
}

bool KickStale(Conn* conn, int64_t keepalive_s) {
  if (conn == nullptr) return false;
  int64_t ka = ClampKeepalive(keepalive_s);
  if (conn->Stale(std::chrono::seconds(6 * ka))) {
    conn->CloseResume();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Dial

namespace {

struct DialPlan {
  WSURL url;
  std::optional<ParsedURL> proxy;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<int> fd;  // connected by NetDialContext
  std::chrono::steady_clock::time_point deadline;
};

struct DialOutcome {
  error_code ec;
  std::string stage;  // where it failed, for the error text
  bool got_response = false;
  websocket::response_type res;
};

auto Tok() { return net::as_tuple(net::use_awaitable); }

net::awaitable<void> DialCo(Conn::Impl* im, const DialPlan* plan, DialOutcome* out) {
  // The abort hook of Dial may run on this thread after the dial is over: leave it nothing.
  struct ClearOnExit {
    Conn::Impl* im;
    ~ClearOnExit() {
      im->cur_tcp = nullptr;
      im->cur_resolver = nullptr;
    }
  } clear_on_exit{im};
  auto tcp_stream = std::make_unique<beast::tcp_stream>(im->ioc);
  im->cur_tcp = tcp_stream.get();
  tcp_stream->expires_at(plan->deadline);
  const bool via_proxy = plan->proxy.has_value();
  std::string conn_host = via_proxy ? Unbracket(plan->proxy->host) : plan->url.DialHost();
  std::string conn_port =
      via_proxy ? (plan->proxy->port.empty() ? "80" : plan->proxy->port) : plan->url.DialPort();

  if (plan->fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(*plan->fd, reinterpret_cast<sockaddr*>(&ss), &len);
    error_code ec;
    tcp_stream->socket().assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *plan->fd, ec);
    if (ec) {
      ::close(*plan->fd);
      out->ec = ec;
      out->stage = "socket";
      co_return;
    }
  } else {
    tcp::resolver resolver(im->ioc);
    im->cur_resolver = &resolver;
    net::steady_timer guard(im->ioc);
    guard.expires_at(plan->deadline);
    guard.async_wait([&resolver](error_code ec) {
      if (!ec) resolver.cancel();
    });
    auto [rec, results] = co_await resolver.async_resolve(conn_host, conn_port, Tok());
    guard.cancel();
    im->cur_resolver = nullptr;
    if (rec || im->dial_aborted.load()) {
      out->ec = rec ? rec : net::error::operation_aborted;
      out->stage = "resolve";
      co_return;
    }
    auto [cec, ep] = co_await tcp_stream->async_connect(results, Tok());
    if (cec) {
      out->ec = cec;
      out->stage = "dial";
      co_return;
    }
  }

  beast::flat_buffer scratch;
  if (via_proxy) {
    std::string target = JoinHostPort(plan->url.DialHost(), plan->url.DialPort());
    http::request<http::empty_body> req(http::verb::connect, target, 11);
    req.set(http::field::host, target);
    if (!plan->proxy->userinfo.empty()) {
      req.set(http::field::proxy_authorization,
              "Basic " + base64::Encode(PercentDecode(plan->proxy->userinfo)));
    }
    auto [wec, wn] = co_await http::async_write(*tcp_stream, req, Tok());
    if (wec) {
      out->ec = wec;
      out->stage = "proxy";
      co_return;
    }
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body; the tunnel starts right after it
    auto [rec, rn] = co_await http::async_read_header(*tcp_stream, scratch, parser, Tok());
    if (rec) {
      out->ec = rec;
      out->stage = "proxy";
      co_return;
    }
    if (parser.get().result_int() != 200) {
      out->ec = http::error::bad_status;
      out->stage = fmt::format("proxy CONNECT {}", parser.get().result_int());
      co_return;
    }
  }

  std::unique_ptr<WS> ws;
  if (plan->url.scheme == "wss") {
    auto tls = std::make_unique<SigStream::TlsStream>(std::move(*tcp_stream), *im->ssl_ctx);
    im->cur_tcp = &tls->next_layer();
    tcp_stream.reset();
    const std::string host = plan->url.DialHost();
    if (!IsIPLiteral(host)) SSL_set_tlsext_host_name(tls->native_handle(), host.c_str());
    tls->set_verify_callback(net::ssl::host_name_verification(host));
    auto [hec] = co_await tls->async_handshake(net::ssl::stream_base::client, Tok());
    if (hec) {
      out->ec = hec;
      out->stage = "tls";
      co_return;
    }
    ws = std::make_unique<WS>(SigStream(std::move(tls)));
  } else {
    ws = std::make_unique<WS>(SigStream(std::move(tcp_stream)));
  }
  im->cur_tcp = &ws->next_layer().tcp();
  if (scratch.size() > 0) {
    // Bytes after the proxy's answer belong to the server, which must not speak first.
    out->ec = http::error::unexpected_body;
    out->stage = "proxy";
    co_return;
  }

  auto headers = plan->headers;
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws->read_message_max(MaxFrameBytes);
  // Beast marks a failed handshake as 500 even when no answer came; only a response that was
  // read in full replaces this marker field.
  constexpr std::string_view kNoAnswer = "X-Vorna-No-Answer";
  out->res.set(kNoAnswer, "1");
  std::string target = std::string(kSignalPath) + "?proto=sig1";
  auto [hsec] = co_await ws->async_handshake(out->res, plan->url.HostPort(), target, Tok());
  out->got_response = out->res.find(kNoAnswer) == out->res.end();
  if (hsec) {
    out->ec = hsec;
    out->stage = "handshake";
    co_return;
  }
  ws->next_layer().tcp().expires_never();
  im->ws = std::move(ws);
  co_return;
}

Result<std::unique_ptr<net::ssl::context>> MakeTLSContext(const std::optional<TLSSettings>& tls) {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  error_code ec;
  ctx->set_verify_mode(net::ssl::verify_peer, ec);
  if (!tls || tls->SystemRoots) ctx->set_default_verify_paths(ec);
  if (tls) {
    for (const auto& f : tls->CAFiles) {
      ctx->load_verify_file(f, ec);
      if (ec) return Failf("signal: 读取 CA 文件 {} 失败: {}", f, ec.message());
    }
  }
  return ctx;
}

}  // namespace

Result<std::shared_ptr<Conn>> Dial(std::stop_token stop, const DialOpts& opts) {
  auto url = ParseWSURL(opts.ServerURL);
  if (!url) return Fail(url.error());

  auto engine = crypto::NewCryptoEngine(opts.Token);
  int64_t now = opts.NowUnix ? opts.NowUnix() : UnixSeconds(RealClock().Now());
  std::string ts = std::to_string(now);
  auto nonce = crypto::NewNonce();
  if (!nonce) return Fail(MakeHandshakeError({.Err = nonce.error()}));
  std::string sig = engine.ComputeSignature(ts, *nonce, "GET", kSignalPath, "");

  DialPlan plan;
  plan.url = *url;
  plan.headers = {{"Authorization", "Bearer " + opts.Token},
                  {"X-Vorna-Timestamp", ts},
                  {"X-Vorna-Nonce", *nonce},
                  {"X-Vorna-Signature", sig},
                  {"X-Vorna-Device", opts.DevicePub},
                  {"X-Vorna-SN", opts.SN},
                  {"Sec-WebSocket-Protocol", "vorna-sig1"}};
  if (!opts.Firmware.empty()) plan.headers.emplace_back("X-Vorna-Firmware", opts.Firmware);
  if (!opts.NodeType.empty()) plan.headers.emplace_back("X-Vorna-Node-Type", opts.NodeType);
  if (opts.IsGateway) plan.headers.emplace_back("X-Vorna-Gateway", "1");

  std::optional<std::string> proxy =
      opts.Proxy ? opts.Proxy(*url)
                 : ProxyFromEnvironment(*url, [](const char* k) { return ::getenv(k); });
  if (proxy) {
    if (proxy->find("://") == std::string::npos) proxy = "http://" + *proxy;
    auto p = ParseURL(*proxy);
    // The proxy text may hold credentials, so it never appears in an error.
    if (!p || p->host.empty()) return Failf("signal: 代理地址无效");
    if (p->scheme != "http") return Failf("signal: 不支持的代理 scheme {}", p->scheme);
    plan.proxy = *p;
  }

  auto im = std::make_unique<Conn::Impl>(opts);
  if (url->scheme == "wss") {
    auto ctx = MakeTLSContext(opts.TLS);
    if (!ctx) return Fail(ctx.error());
    im->ssl_ctx = std::move(*ctx);
  }
  plan.deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;

  if (opts.NetDialContext) {
    std::string addr = plan.proxy ? JoinHostPort(Unbracket(plan.proxy->host),
                                                 plan.proxy->port.empty() ? "80" : plan.proxy->port)
                                  : JoinHostPort(url->DialHost(), url->DialPort());
    std::stop_source ss;
    std::stop_callback link(stop, [&ss] { ss.request_stop(); });
    auto deadline = plan.deadline;
    std::jthread watchdog([&ss, deadline](std::stop_token wst) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_until(lock, wst, deadline, [] { return false; }) && !wst.stop_requested()) {
        ss.request_stop();
      }
    });
    auto fd = opts.NetDialContext(ss.get_token(), "tcp", addr);
    watchdog.request_stop();
    if (!fd) return Fail(MakeHandshakeError({.Code = 0, .Err = fd.error()}));
    plan.fd = *fd;
  }

  DialOutcome out;
  std::promise<void> finished;
  auto fut = finished.get_future();
  Conn::Impl* raw = im.get();
  net::co_spawn(raw->ioc, DialCo(raw, &plan, &out), [&finished, &out](std::exception_ptr e) {
    if (e && !out.ec) {
      out.ec = net::error::fault;
      out.stage = "internal";
    }
    finished.set_value();
  });
  {
    std::stop_callback abort(stop, [raw] {
      net::post(raw->ioc, [raw] {
        raw->dial_aborted = true;
        if (raw->cur_resolver) raw->cur_resolver->cancel();
        if (raw->cur_tcp) raw->cur_tcp->close();
      });
    });
    fut.wait();
  }
  if (out.ec) {
    HandshakeError he;
    std::string detail = out.stage + ": " + ErrText(out.ec);
    if (raw->dial_aborted.load()) detail = "context canceled";
    he.Err = Error(detail);
    if (out.got_response) {
      he.Code = static_cast<int>(out.res.result_int());
      nlohmann::json j = nlohmann::json::parse(out.res.body(), nullptr, /*allow_exceptions=*/false);
      if (j.is_object()) {
        auto u = j.find("unix");
        auto m = j.find("message");
        bool ok = (u == j.end() || u->is_null() || u->is_number_integer()) &&
                  (m == j.end() || m->is_null() || m->is_string());
        if (ok) {
          int64_t unix_s = (u != j.end() && u->is_number_integer()) ? u->get<int64_t>() : 0;
          std::string msg = (m != j.end() && m->is_string()) ? m->get<std::string>() : "";
          he.Unix = unix_s;
          he.Hint = std::string(str::TrimSpace(msg));
          if (unix_s == 0 && !msg.empty()) he.Unix = ServerUnixFromMessage(msg);
        }
      }
      if (he.Unix > 0 && opts.OnServerUnix) opts.OnServerUnix(he.Unix);
    }
    return Fail(MakeHandshakeError(std::move(he)));
  }
  raw->open.store(true);
  raw->Touch();
  auto conn = std::make_shared<Conn>(std::move(im));
  return conn;
}

// ---------------------------------------------------------------------------------------------
// Back-off and the supervisor

Duration Jitter(Duration d, SysTime now) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t p = ((ns % 41) + 41) % 41 - 20;
  return d + Duration(d.count() * p / 100);
}

Duration Jitter(Duration d) { return Jitter(d, RealClock().Now()); }

Duration NextBackoff(Duration d) {
  if (d >= ReconnectMax) return d;
  return std::min<Duration>(2 * d, ReconnectMax);
}

bool sleepCtx(std::stop_token stop, Duration d, Clock& clock) { return clock.SleepFor(d, stop); }

void RunWithBackoff(std::stop_token stop, const DialOpts& opts, const Handlers& h,
                    const std::function<void(std::shared_ptr<Conn>)>& onDial, Clock& clock) {
  Duration backoff = ReconnectMin;
  bool skew_retry = false;
  auto dial_err = [&](const Error& e, int kind) {
    if (opts.OnDialErr) opts.OnDialErr(e, kind);
  };
  while (!stop.stop_requested()) {
    if (opts.BeforeDial) {
      if (Status gate = opts.BeforeDial(); !gate) {
        logLine("[SIGNAL] 环境清单未过，暂缓 Upgrade: {}", gate.error());
        dial_err(gate.error(), DialErrEnv);
        sleepCtx(stop, Jitter(backoff, clock.Now()), clock);
        backoff = NextBackoff(backoff);
        continue;
      }
    }
    auto conn = Dial(stop, opts);
    if (!conn) {
      const Error& err = conn.error();
      logLine("[SIGNAL] 握手失败: {}", err);
      int code = HandshakeCode(&err);
      if (code == 401 && !skew_retry && ClockSkewText(HandshakeHint(&err))) {
        skew_retry = true;
        continue;
      }
      if (code == 401 || HandshakeFatal(&err)) {
        dial_err(err, DialErrFatal);
        return;
      }
      dial_err(err, DialErrRetry);
      if (code == 429) {
        sleepCtx(stop, RateLimitHang, clock);
      } else {
        sleepCtx(stop, Jitter(backoff, clock.Now()), clock);
        backoff = NextBackoff(backoff);
      }
      skew_retry = false;
      continue;
    }
    std::shared_ptr<Conn> c = *conn;
    if (onDial) onDial(c);
    Status st = c->Loop(stop, h);
    if (st) {
      logLine("[SIGNAL] 读循环结束");
    } else {
      logLine("[SIGNAL] 读循环结束: {}", st.error());
    }
    if (stop.stop_requested()) {
      c->Close();
      return;
    }
    c->CloseResume();
    if (!st && st.error().text().find("kick") != std::string::npos) return;
    sleepCtx(stop, Jitter(ReconnectMin, clock.Now()), clock);
    skew_retry = false;
    backoff = std::chrono::seconds(4);
  }
}

}  // namespace vorna::signal
