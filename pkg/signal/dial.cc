// The dial: resolve or take a connected socket, proxy CONNECT, TLS, and the signed WebSocket
// upgrade, all within one handshake time-out.
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "pkg/base/base64.h"
#include "pkg/base/strings.h"
#include "pkg/base/thread_name.h"
#include "pkg/crypto/crypto_engine.h"
#include "pkg/signal/conn.h"
#include "pkg/signal/conn_impl.h"
#include "pkg/signal/url.h"

namespace vorna::signal {

using namespace detail;
namespace http = beast::http;

namespace {

// One deadline covers the whole dial: the NetDialContext watchdog, the resolve guard, and the
// tcp_stream expiry that bounds connect, proxy, TLS and the WebSocket upgrade.
constexpr auto kHandshakeTimeout = std::chrono::seconds(8);

// Dial builds this on its own thread, and DialCo reads it on the io thread through a pointer. Dial
// blocks on the future until DialCo ends, so the pointer stays valid.
struct DialPlan {
  WSURL url;
  std::optional<ParsedURL> proxy;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, DialCo adopts this socket and does not resolve or connect. It points at the proxy
  // when one is configured, otherwise at the server.
  std::optional<int> fd;  // connected by NetDialContext
  std::chrono::steady_clock::time_point deadline;
};

// DialCo and the co_spawn completion handler write this; Dial reads it only after fut.wait()
// returns.
struct DialOutcome {
  error_code ec;
  std::string stage;  // where it failed, for the error text
  bool got_response = false;
  websocket::response_type res;
};

// Each co_await then yields a tuple with the error_code first instead of throwing, so every stage
// can record its own stage name.
auto Tok() { return net::as_tuple(net::use_awaitable); }

// Runs on im->ioc and works through the stages in order: socket (adopt fd, or resolve and
// connect), optional proxy CONNECT, optional TLS, then the WebSocket upgrade. A failure sets
// out->ec and out->stage and returns without touching im->ws. Success moves the stream into
// im->ws.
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
  // cur_tcp lets Dial's abort hook close the socket. It is re-pointed each time the stream moves
  // into a new layer, because the old object is left moved-from.
  im->cur_tcp = tcp_stream.get();
  // Every later layer sits on this stream, so this single expiry bounds connect, proxy, TLS and
  // handshake I/O alike.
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
    // The resolver has no expiry of its own, so this timer cancels it at the same deadline. The
    // guard is cancelled after the resolve, and its handler then sees an error and does nothing.
    net::steady_timer guard(im->ioc);
    guard.expires_at(plan->deadline);
    guard.async_wait([&resolver](error_code ec) {
      if (!ec) resolver.cancel();
    });
    auto [rec, results] = co_await resolver.async_resolve(conn_host, conn_port, Tok());
    guard.cancel();
    im->cur_resolver = nullptr;
    // An abort can set dial_aborted after the resolve has already succeeded. The flag stops the
    // dial from going on to connect in that case.
    if (rec || im->dial_aborted.load()) {
      out->ec = rec ? rec : net::error::operation_aborted;
      out->stage = "resolve";
      co_return;
    }
    // Beast's range connect tries each resolved endpoint in turn until one connects.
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
    // The CONNECT target and Host are the server's host:port, not the proxy's.
    http::request<http::empty_body> req(http::verb::connect, target, 11);
    req.set(http::field::host, target);
    if (!plan->proxy->userinfo.empty()) {
      // Userinfo is percent-decoded before base64, so "user:p%40ss" is sent as the encoding of
      // "user:p@ss".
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
    // Bytes read past the header stay in scratch, which is checked once the stream is wrapped.
    auto [rec, rn] = co_await http::async_read_header(*tcp_stream, scratch, parser, Tok());
    if (rec) {
      out->ec = rec;
      out->stage = "proxy";
      co_return;
    }
    // Only 200 opens the tunnel; a 407, for example, fails with stage "proxy CONNECT 407".
    if (parser.get().result_int() != 200) {
      out->ec = http::error::bad_status;
      out->stage = fmt::format("proxy CONNECT {}", parser.get().result_int());
      co_return;
    }
  }

  std::unique_ptr<WS> ws;
  if (plan->url.scheme == "wss") {
    auto tls = std::make_unique<SigStream::TlsStream>(std::move(*tcp_stream), *im->ssl_ctx);
    // tcp_stream was moved into tls, so the abort hook must now reach the socket through the TLS
    // layer.
    im->cur_tcp = &tls->next_layer();
    tcp_stream.reset();
    const std::string host = plan->url.DialHost();
    // SNI is sent only for host names, since IP literals are not allowed in SNI. Certificate
    // checking against host below applies in both cases.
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
  // The socket now lives inside ws, which may be moved into im->ws, so cur_tcp follows it there.
  im->cur_tcp = &ws->next_layer().tcp();
  if (scratch.size() > 0) {
    // Bytes after the proxy's answer belong to the server, which must not speak first.
    out->ec = http::error::unexpected_body;
    out->stage = "proxy";
    co_return;
  }

  // The decorator is stored in the stream, which outlives plan (a local of Dial), so the headers
  // are copied into the lambda.
  auto headers = plan->headers;
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws->read_message_max(MaxFrameBytes);
  // Beast marks a failed handshake as 500 even when no answer came; only a response that was
  // read in full replaces this marker field.
  constexpr std::string_view kNoAnswer = "X-Vorna-No-Answer";
  out->res.set(kNoAnswer, "1");
  // The path here is kSignalPath, the same value Dial passed to ComputeSignature.
  std::string target = std::string(kSignalPath) + "?proto=sig1";
  auto [hsec] = co_await ws->async_handshake(out->res, plan->url.HostPort(), target, Tok());
  // This is read even when hsec is set, so a refusal such as a 401 still hands its status and body
  // to Dial.
  out->got_response = out->res.find(kNoAnswer) == out->res.end();
  if (hsec) {
    out->ec = hsec;
    out->stage = "handshake";
    co_return;
  }
  // The handshake deadline must not later close a connection that is now live.
  ws->next_layer().tcp().expires_never();
  im->ws = std::move(ws);
  co_return;
}

// Peer verification is always on. System roots are loaded when no settings are given or
// SystemRoots is true, then each CAFiles entry is loaded, and the first one that fails to load
// ends with an error naming it.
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

// Runs synchronously. It builds the signed headers, picks a proxy, optionally dials through
// NetDialContext, then spawns DialCo on im->ioc and blocks until DialCo completes or is aborted
// through stop.
Result<std::shared_ptr<Conn>> Dial(std::stop_token stop, const DialOpts& opts) {
  auto url = ParseWSURL(opts.ServerURL);
  if (!url) return Fail(url.error());

  auto engine = crypto::NewCryptoEngine(opts.Token);
  // When opts.NowUnix is set, it supplies the signed timestamp instead of the real clock.
  int64_t now = opts.NowUnix ? opts.NowUnix() : UnixSeconds(RealClock().Now());
  std::string ts = std::to_string(now);
  auto nonce = crypto::NewNonce();
  if (!nonce) return Fail(MakeHandshakeError({.Err = nonce.error()}));
  // The timestamp and nonce that are signed go out as headers below, alongside the signature.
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

  // opts.Proxy decides per URL when given; otherwise the environment is read through getenv.
  // nullopt means a direct connection.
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
  // The deadline starts only after the local setup, so it covers just the network stages.
  plan.deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;

  if (opts.NetDialContext) {
    std::string addr = plan.proxy ? JoinHostPort(Unbracket(plan.proxy->host),
                                                 plan.proxy->port.empty() ? "80" : plan.proxy->port)
                                  : JoinHostPort(url->DialHost(), url->DialPort());
    std::stop_source ss;
    // Forwards the caller's stop into ss for as long as this block runs, so the dialler sees
    // either cause through one token.
    std::stop_callback link(stop, [&ss] { ss.request_stop(); });
    auto deadline = plan.deadline;
    // The predicate is never true, so the wait ends only at the deadline or on the watchdog's own
    // stop. Only the deadline case stops the dial. request_stop below wakes the thread, and
    // jthread joins it at scope end.
    std::jthread watchdog([&ss, deadline](std::stop_token wst) {
      SetThreadName("vorna-dialwatch");
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_until(lock, wst, deadline, [] { return false; }) && !wst.stop_requested()) {
        ss.request_stop();
      }
    });
    auto fd = opts.NetDialContext(ss.get_token(), "tcp", addr);
    watchdog.request_stop();
    if (!fd) {
      // The dialler sees one stop for both causes; say which one it was.
      Error err = fd.error();
      if (stop.stop_requested()) {
        err = Error("context canceled");
      } else if (ss.stop_requested()) {
        err = Errorf("dial tcp {}: i/o timeout", addr);
      }
      // Code 0 marks that no HTTP response was involved.
      return Fail(MakeHandshakeError({.Code = 0, .Err = std::move(err)}));
    }
    // The descriptor now belongs to DialCo, which adopts it or closes it.
    plan.fd = *fd;
  }

  DialOutcome out;
  std::promise<void> finished;
  auto fut = finished.get_future();
  Conn::Impl* raw = im.get();
  // An exception escaping DialCo becomes fault/"internal" unless a stage error was already
  // recorded. set_value always runs so the wait below ends.
  net::co_spawn(raw->ioc, DialCo(raw, &plan, &out), [&finished, &out](std::exception_ptr e) {
    if (e && !out.ec) {
      out.ec = net::error::fault;
      out.stage = "internal";
    }
    finished.set_value();
  });
  {
    std::stop_callback abort(stop, [raw] {
      // Cancel and close are posted to the io thread so they never run concurrently with DialCo
      // using those objects.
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
    // For example, "tls: <error text>". An abort replaces it with "context canceled" whatever the
    // stage.
    std::string detail = out.stage + ": " + ErrText(out.ec);
    if (raw->dial_aborted.load()) detail = "context canceled";
    he.Err = Error(detail);
    if (out.got_response) {
      he.Code = static_cast<int>(out.res.result_int());
      nlohmann::json j = nlohmann::json::parse(out.res.body(), nullptr, /*allow_exceptions=*/false);
      if (j.is_object()) {
        auto u = j.find("unix");
        auto m = j.find("message");
        // If either field has the wrong type, both are ignored.
        bool ok = (u == j.end() || u->is_null() || u->is_number_integer()) &&
                  (m == j.end() || m->is_null() || m->is_string());
        if (ok) {
          int64_t unix_s = (u != j.end() && u->is_number_integer()) ? u->get<int64_t>() : 0;
          std::string msg = (m != j.end() && m->is_string()) ? m->get<std::string>() : "";
          he.Unix = unix_s;
          he.Hint = std::string(str::TrimSpace(msg));
          // For example, {"message":"timestamp expired server_unix=1700000000"} with no "unix"
          // gives Unix 1700000000.
          if (unix_s == 0 && !msg.empty()) he.Unix = ServerUnixFromMessage(msg);
        }
      }
      if (he.Unix > 0 && opts.OnServerUnix) opts.OnServerUnix(he.Unix);
    }
    return Fail(MakeHandshakeError(std::move(he)));
  }
  // open is set and the idle clock touched before the Conn takes ownership of im.
  raw->open.store(true);
  raw->Touch();
  auto conn = std::make_shared<Conn>(std::move(im));
  return conn;
}

}  // namespace vorna::signal
