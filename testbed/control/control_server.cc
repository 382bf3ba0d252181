#include "testbed/control/control_server.h"

#include <openssl/rand.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "pkg/base/build_config.h"
#include "pkg/base/clock.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "testbed/control/lab_stream.h"
#include "testbed/control/signal_auth.h"

namespace vorna::testbed {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr size_t kMaxReceivedLines = 100000;
constexpr size_t kMaxRecordedMessage = 64 * 1024;
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kControlBodyLimit = 1 << 20;
constexpr auto kHttpIdle = std::chrono::seconds(30);
constexpr auto kWsHandshakeTimeout = std::chrono::seconds(10);

Result<tcp::endpoint> ParseListen(const std::string& text) {
  std::string_view s = str::TrimSpace(text);
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Failf("lab control: 无效监听地址 {}", text);
  std::string host(s.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  std::optional<uint64_t> port = str::ParseUint(s.substr(colon + 1));
  beast::error_code ec;
  net::ip::address addr = net::ip::make_address(host, ec);
  if (!port || *port > 65535 || ec) return Failf("lab control: 无效监听地址 {}", text);
  return tcp::endpoint(addr, static_cast<uint16_t>(*port));
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() + 0 &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  for (const std::string& part : str::Split(q, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k = PercentDecode(part.substr(0, eq));
    std::string v = eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1));
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// A file or identifier name that stays inside its directory.
bool SafeName(std::string_view s) {
  if (s.empty() || s.size() > 128 || s.front() == '.') return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

std::string Ipv4Text(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

struct Subnet {
  uint32_t base = 0;
  int prefix = 0;
  uint32_t first_host() const { return base + 2; }
  uint32_t last_host() const {
    return base + static_cast<uint32_t>((uint64_t{1} << (32 - prefix)) - 2);
  }
  std::string cidr() const { return fmt::format("{}/{}", Ipv4Text(base), prefix); }
};

Result<Subnet> ParseSubnet(const std::string& text) {
  std::vector<std::string> parts = str::Split(str::TrimSpace(text), "/");
  beast::error_code ec;
  if (parts.size() == 2) {
    auto addr = net::ip::make_address_v4(parts[0], ec);
    std::optional<int64_t> prefix = str::ParseInt(parts[1]);
    if (!ec && prefix && *prefix >= 8 && *prefix <= 30) {
      uint32_t mask = ~uint32_t{0} << (32 - *prefix);
      return Subnet{addr.to_uint() & mask, static_cast<int>(*prefix)};
    }
  }
  return Failf("lab control: 无效子网 {}", text);
}

bool IsRelayLevel(std::string_view level) { return level.starts_with("LEVEL_4_DERP"); }

std::string HostPort(const std::string& host, std::string_view port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The port part of "host:port" (empty when there is none).
std::string_view PortOf(std::string_view ep) {
  size_t colon = ep.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view p = ep.substr(colon + 1);
  return str::ParseUint(p) ? p : std::string_view{};
}

ojson Envelope(int code, std::string_view message, ojson data) {
  ojson out;
  out["code"] = code;
  out["message"] = message;
  out["data"] = std::move(data);
  return out;
}

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  std::string content_type = "application/json";
  std::string file;  // when set, the body is this file
};

Reply JsonReply(http::status status, const ojson& j) {
  return Reply{status, j.dump(), "application/json", {}};
}

}  // namespace

class WsSession;
class HttpConn;

// One known device: its address stays while the server runs, its session only while connected.
struct Member {
  std::string pub, sn, ip;
  std::string remote;  // TCP peer "host:port"
  std::string local_ip, stun_mapped;
  std::string level;
  std::string endpoint_override;
  std::shared_ptr<WsSession> session;
  int64_t last_seq = 0;  // sequence number of the last snap/diff sent to this member
};

class ControlServer::Impl {
 public:
  explicit Impl(ControlServerOptions o)
      : opts(std::move(o)), auth(opts.tokens, opts.signature_window_s) {
    clock_offset = opts.clock_offset_s;
  }
  ~Impl() {
    StopAll();
    if (!owned_temp.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(owned_temp, ec);
    }
  }

  Status Init();
  void StopAll();
  int64_t Now() const { return UnixSeconds(RealClock().Now()) + clock_offset.load(); }

  void Record(std::string line) {
    logLine("[LAB] {}", line);
    {
      std::lock_guard l(mu);
      received.push_back(std::move(line));
      if (received.size() > kMaxReceivedLines) received.pop_front();
    }
    cv.notify_all();
  }
  void Notify() {
    { std::lock_guard l(mu); }
    cv.notify_all();
  }

  // Runs `fn` on the io thread and waits for it (inline when already there). Returns false when
  // the io thread is gone, in which case `fn` may never run: it must own what it touches.
  template <class Fn>
  bool RunOnIo(Fn&& fn) {
    if (io_thread_id == std::this_thread::get_id()) {
      fn();
      return true;
    }
    if (!io_running) return false;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    net::post(io, [done, fn = std::forward<Fn>(fn)]() mutable {
      fn();
      done->set_value();
    });
    while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (!io_running) return false;
    }
    return true;
  }

  void Accept(tcp::acceptor& acc, bool control);
  Reply HandleMain(const http::request<http::string_body>& req);
  Reply HandleControl(const http::request<http::string_body>& req);

  struct Handshake {
    int status = 101;
    std::string body;
    std::string pub, sn, ip;
  };
  Handshake DecideHandshake(const http::request<http::string_body>& req);
  Handshake DecideHandshakeLocked(const http::request<http::string_body>& req,
                                  std::vector<std::string>& lines);
  std::string RefusalBody(std::string_view message) const {
    ojson j;
    j["unix"] = Now();
    j["message"] = message;
    return j.dump();
  }

  // Signalling, on the io thread.
  void OnJoin(const std::shared_ptr<WsSession>& s);
  void OnLeave(const std::shared_ptr<WsSession>& s, int code, bool by_server);
  void OnMessage(const std::shared_ptr<WsSession>& s, const std::string& text);
  Status DoSetLevel(const std::string& pub, const std::string& level, const std::string& ep);
  // Callers hold mu.
  ojson PeerJSON(const Member& m) const;
  std::string EndpointOf(const Member& m) const;
  void SendSnapLocked(Member& m);
  void BroadcastDiffLocked(const std::string& except, const ojson& add, const ojson& update,
                           const ojson& del);
  std::string AddressForLocked(const std::string& pub);
  std::shared_ptr<WsSession> SessionOf(const std::string& pub);

  ControlServerOptions opts;
  // Declared before io: handlers still queued when io goes away may own TLS streams.
  std::optional<net::ssl::context> tls_ctx;
  net::io_context io{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor main_acc{io};
  tcp::acceptor ctl_acc{io};
  std::thread thread;
  std::thread::id io_thread_id;
  uint16_t port = 0, cport = 0;
  std::string base_url, update_dir, feedback_dir;
  std::string owned_temp;  // removed with the server
  Subnet subnet;
  std::atomic<int64_t> clock_offset{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> io_running{false};
  std::vector<std::weak_ptr<HttpConn>> http_conns;  // io thread only

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu.
  std::deque<std::string> received;
  std::optional<std::pair<int, std::string>> refuse_next;
  SignalAuth auth;
  std::vector<std::string> issued;
  std::map<std::string, Member> members;
  std::vector<std::string> order;  // member keys in order of first join
  std::map<std::string, uint32_t> addr_by_pub;
  uint32_t next_host = 0;
  int64_t seq = 0;
  int64_t session_counter = 0;
  std::mutex fb_mu;  // serialises feedback files
};

// ---------------------------------------------------------------------------------------------
// WebSocket member session. All methods run on the io thread.

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(ControlServer::Impl* srv, LabStream stream, std::string pub, std::string remote)
      : srv_(srv),
        ws_(std::move(stream)),
        ping_timer_(srv->io),
        pub_(std::move(pub)),
        remote_(std::move(remote)) {}

  const std::string& pub() const { return pub_; }
  const std::string& remote() const { return remote_; }
  bool live() const { return accepted_ && !done_ && !closing_; }

  void Accept(http::request<http::string_body> req) {
    bool wants_proto = false;
    for (const std::string& p : str::Split(req[http::field::sec_websocket_protocol], ",")) {
      if (str::TrimSpace(p) == "vorna-sig1") wants_proto = true;
    }
    ws_.set_option(websocket::stream_base::timeout{kWsHandshakeTimeout,
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([wants_proto](websocket::response_type& res) {
      res.set(http::field::server, "vorna-lab-control");
      if (wants_proto) res.set(http::field::sec_websocket_protocol, "vorna-sig1");
    }));
    ws_.read_message_max(srv_->opts.max_message_bytes);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) {
        srv_->Record(fmt::format("ping pub={} payload={}", pub_, std::string_view(payload)));
      } else if (kind == websocket::frame_type::pong) {
        srv_->Record(fmt::format("pong pub={}", pub_));
      }
    });
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->done_ = true;
        return;
      }
      self->accepted_ = true;
      self->srv_->OnJoin(self);
      self->Read();
      self->ArmPing();
    });
  }

  void Send(std::string text) {
    if (!live() || ws_.next_layer().silent()) return;
    outq_.push_back({Out::kText, std::move(text), 0});
    Pump();
  }

  void Kick(const std::string& why) {
    if (!live()) return;
    ws_.next_layer().set_silent(false);
    ojson j;
    j["version"] = 1;
    j["event"] = "kick";
    j["why"] = why;
    outq_.push_back({Out::kText, j.dump(), 0});
    outq_.push_back({Out::kClose, {}, websocket::close_code::normal});
    closing_ = true;
    srv_->Record(fmt::format("kick pub={} why={}", pub_, why));
    Pump();
  }

  void SetSilent(bool silent) { ws_.next_layer().set_silent(silent); }

  void Abort() {
    done_ = true;
    ping_timer_.cancel();
    beast_close_socket(ws_.next_layer());
  }

 private:
  struct Out {
    enum Kind { kText, kPing, kClose } kind;
    std::string data;
    uint16_t code;
  };

  void Pump() {
    if (writing_ || outq_.empty() || done_) return;
    writing_ = true;
    Out& o = outq_.front();
    auto cb = [self = shared_from_this()](beast::error_code ec, size_t = 0) {
      self->writing_ = false;
      if (!self->outq_.empty()) self->outq_.pop_front();
      if (ec) {
        self->Abort();
        return;
      }
      self->Pump();
    };
    switch (o.kind) {
      case Out::kText:
        ws_.text(true);
        ws_.async_write(net::buffer(o.data), cb);
        break;
      case Out::kPing:
        ws_.async_ping(websocket::ping_data(o.data.substr(0, 125)),
                       [cb](beast::error_code ec) mutable { cb(ec); });
        break;
      case Out::kClose:
        by_server_ = true;
        ws_.async_close(websocket::close_reason(o.code),
                        [cb](beast::error_code ec) mutable { cb(ec); });
        break;
    }
  }

  void Read() {
    ws_.async_read(buf_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      int code = 1006;
      if (ec == websocket::error::closed) {
        code = ws_.reason().code == websocket::close_code::none ? 1005 : ws_.reason().code;
      }
      bool by_server = by_server_;
      Abort();
      srv_->OnLeave(shared_from_this(), code, by_server);
      return;
    }
    std::string text = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    srv_->OnMessage(shared_from_this(), text);
    Read();
  }

  void ArmPing() {
    // The same clamp the clients apply, so a ping comes within the period they expect.
    int ka = srv_->opts.keepalive_s <= 0 ? 25 : std::clamp(srv_->opts.keepalive_s, 5, 120);
    ping_timer_.expires_after(std::chrono::seconds(ka));
    ping_timer_.async_wait([w = weak_from_this()](beast::error_code ec) {
      auto self = w.lock();
      if (ec || !self || !self->live()) return;
      if (!self->ws_.next_layer().silent()) {
        self->outq_.push_back({Out::kPing, {}, 0});
        self->Pump();
      }
      self->ArmPing();
    });
  }

  ControlServer::Impl* srv_;
  websocket::stream<LabStream> ws_;
  net::steady_timer ping_timer_;
  beast::flat_buffer buf_;
  std::deque<Out> outq_;
  std::string pub_, remote_;
  bool writing_ = false, closing_ = false, done_ = false, accepted_ = false, by_server_ = false;
};

// ---------------------------------------------------------------------------------------------
// One accepted TCP connection speaking HTTP until it upgrades to WebSocket or closes.

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(ControlServer::Impl* srv, LabStream stream, bool control, std::string remote)
      : srv_(srv), stream_(std::move(stream)), control_(control), remote_(std::move(remote)) {}

  void Start() {
    if (stream_.tls() != nullptr) {
      stream_.tcp().expires_after(kHttpIdle);
      stream_.tls()->async_handshake(net::ssl::stream_base::server,
                                     [self = shared_from_this()](beast::error_code ec) {
                                       if (ec) return self->Close();
                                       self->Read();
                                     });
      return;
    }
    Read();
  }

  void Close() {
    if (moved_) return;
    beast_close_socket(stream_);
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(control_ ? kControlBodyLimit : srv_->opts.max_body_bytes);
    stream_.tcp().expires_after(kHttpIdle);
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        Reply r = JsonReply(http::status::payload_too_large, Envelope(413, "请求过大", nullptr));
        return Write(std::move(r), 11, true);
      }
      return Close();
    }
    http::request<http::string_body> req = parser_->release();
    if (!control_ && websocket::is_upgrade(req)) return Upgrade(std::move(req));
    Reply r = control_ ? srv_->HandleControl(req) : srv_->HandleMain(req);
    Write(std::move(r), req.version(), !req.keep_alive());
  }

  void Upgrade(http::request<http::string_body> req) {
    ControlServer::Impl::Handshake h = srv_->DecideHandshake(req);
    if (h.status != 101) {
      Reply r{static_cast<http::status>(h.status), std::move(h.body), "application/json", {}};
      return Write(std::move(r), req.version(), true);
    }
    stream_.tcp().expires_never();
    moved_ = true;
    auto s = std::make_shared<WsSession>(srv_, std::move(stream_), h.pub, remote_);
    s->Accept(std::move(req));
  }

  void Write(Reply r, unsigned version, bool close) {
    stream_.tcp().expires_after(kHttpIdle);
    auto done = [self = shared_from_this(), close](beast::error_code ec, size_t) {
      if (ec || close) {
        if (!ec && self->stream_.tls() == nullptr) {
          beast::error_code ignored;
          self->stream_.tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        return self->Close();
      }
      self->Read();
    };
    if (!r.file.empty()) {
      auto res = std::make_shared<http::response<http::file_body>>();
      beast::error_code ec;
      res->body().open(r.file.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        res->version(version);
        res->result(http::status::ok);
        res->set(http::field::content_type, "application/octet-stream");
        res->keep_alive(!close);
        res->prepare_payload();
        http::async_write(stream_, *res,
                          [res, done](beast::error_code ec, size_t n) mutable { done(ec, n); });
        return;
      }
      r = JsonReply(http::status::not_found, Envelope(404, "文件不存在", nullptr));
    }
    auto res = std::make_shared<http::response<http::string_body>>(r.status, version);
    res->set(http::field::server, "vorna-lab-control");
    res->set(http::field::content_type, r.content_type);
    res->body() = std::move(r.body);
    res->keep_alive(!close);
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [res, done](beast::error_code ec, size_t n) mutable { done(ec, n); });
  }

  ControlServer::Impl* srv_;
  LabStream stream_;
  bool control_;
  std::string remote_;
  bool moved_ = false;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// ---------------------------------------------------------------------------------------------

Status ControlServer::Impl::Init() {
  auto sn = ParseSubnet(opts.subnet);
  if (!sn) return Fail(sn.error());
  subnet = *sn;
  next_host = subnet.first_host();
  if (opts.tls_cert_file.empty() != opts.tls_key_file.empty()) {
    return Failf("lab control: TLS 需要同时给出证书和私钥");
  }
  auto main_ep = ParseListen(opts.listen);
  if (!main_ep) return Fail(main_ep.error());
  std::optional<tcp::endpoint> ctl_ep;
  if (!opts.control_listen.empty()) {
    auto e = ParseListen(opts.control_listen);
    if (!e) return Fail(e.error());
    ctl_ep = *e;
  }

  update_dir = opts.update_dir;
  feedback_dir = opts.feedback_dir;
  if (update_dir.empty() || feedback_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorna-lab-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return Failf("lab control: 无法创建临时目录");
    owned_temp = tmpl;
    if (update_dir.empty()) update_dir = tmpl + "/update";
    if (feedback_dir.empty()) feedback_dir = tmpl + "/feedback";
  }
  std::error_code fec;
  std::filesystem::create_directories(update_dir, fec);
  if (fec) return Failf("lab control: 创建 {} 失败: {}", update_dir, fec.message());
  std::filesystem::create_directories(feedback_dir, fec);
  if (fec) return Failf("lab control: 创建 {} 失败: {}", feedback_dir, fec.message());

  try {
    if (!opts.tls_cert_file.empty()) {
      tls_ctx.emplace(net::ssl::context::tls_server);
      tls_ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                           net::ssl::context::no_sslv3);
      tls_ctx->use_certificate_chain_file(opts.tls_cert_file);
      tls_ctx->use_private_key_file(opts.tls_key_file, net::ssl::context::pem);
    }
    auto open = [](tcp::acceptor& acc, const tcp::endpoint& ep) {
      acc.open(ep.protocol());
      acc.set_option(net::socket_base::reuse_address(true));
      acc.bind(ep);
      acc.listen(net::socket_base::max_listen_connections);
    };
    open(main_acc, *main_ep);
    port = main_acc.local_endpoint().port();
    if (ctl_ep) {
      open(ctl_acc, *ctl_ep);
      cport = ctl_acc.local_endpoint().port();
    }
  } catch (const std::exception& e) {
    return Failf("lab control: 启动失败: {}", e.what());
  }

  std::string host =
      main_ep->address().is_unspecified() ? "127.0.0.1" : main_ep->address().to_string();
  base_url =
      fmt::format("{}://{}", tls_ctx ? "https" : "http", HostPort(host, std::to_string(port)));

  work.emplace(io.get_executor());
  Accept(main_acc, false);
  if (ctl_ep) Accept(ctl_acc, true);
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  io_running = true;
  thread = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    io.run();
    io_running = false;
  });
  io_thread_id = id.get();
  return Ok();
}

void ControlServer::Impl::Accept(tcp::acceptor& acc, bool control) {
  acc.async_accept([this, &acc, control](beast::error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || stopped) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly rather than spinning.
      auto t = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(100));
      t->async_wait([this, t, &acc, control](beast::error_code) { Accept(acc, control); });
      return;
    }
    beast::error_code rec;
    tcp::endpoint peer = sock.remote_endpoint(rec);
    std::string remote =
        rec ? "" : HostPort(peer.address().to_string(), std::to_string(peer.port()));
    LabStream stream =
        (!control && tls_ctx) ? LabStream(std::move(sock), *tls_ctx) : LabStream(std::move(sock));
    auto c = std::make_shared<HttpConn>(this, std::move(stream), control, remote);
    std::erase_if(http_conns, [](const auto& w) { return w.expired(); });
    http_conns.push_back(c);
    c->Start();
    Accept(acc, control);
  });
}

void ControlServer::Impl::StopAll() {
  if (stopped.exchange(true) || !thread.joinable()) return;
  RunOnIo([this] {
    beast::error_code ec;
    main_acc.close(ec);
    ctl_acc.close(ec);
    std::vector<std::shared_ptr<WsSession>> sessions;
    {
      std::lock_guard l(mu);
      for (auto& [k, m] : members) {
        if (m.session) sessions.push_back(m.session);
      }
    }
    for (auto& s : sessions) s->Abort();
    for (auto& w : http_conns) {
      if (auto c = w.lock()) c->Close();
    }
  });
  work.reset();
  io.stop();
  if (thread.joinable()) thread.join();
  std::lock_guard l(mu);
  for (auto& [k, m] : members) m.session.reset();
}

// ---------------------------------------------------------------------------------------------
// Signalling.

ControlServer::Impl::Handshake ControlServer::Impl::DecideHandshake(
    const http::request<http::string_body>& req) {
  std::vector<std::string> lines;
  Handshake h;
  { h = DecideHandshakeLocked(req, lines); }
  for (std::string& line : lines) Record(std::move(line));
  return h;
}

ControlServer::Impl::Handshake ControlServer::Impl::DecideHandshakeLocked(
    const http::request<http::string_body>& req, std::vector<std::string>& lines) {
  Handshake h;
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  auto refuse = [&](int status, std::string message) {
    h.status = status;
    h.body = RefusalBody(message);
    lines.push_back(fmt::format("refuse status={} message={}", status, message));
    return h;
  };
  if (path != "/api/v1/signal") return refuse(404, "not found");
  if (refuse_next) {
    h.status = std::clamp(refuse_next->first, 200, 599);
    h.body = refuse_next->second;
    std::string message = h.body;
    try {
      json j = json::parse(h.body);
      if (j.is_object() && j.contains("message") && j["message"].is_string()) {
        message = j["message"].get<std::string>();
      }
    } catch (const std::exception&) {
    }
    lines.push_back(fmt::format("refuse status={} message={}", h.status, message));
    refuse_next.reset();
    return h;
  }
  SignalAuthRequest ar{std::string(req[http::field::authorization]),
                       std::string(req["X-Vorna-Timestamp"]), std::string(req["X-Vorna-Nonce"]),
                       std::string(req["X-Vorna-Signature"])};
  SignalAuthDecision d = auth.Check(ar, Now());
  if (d.status != 200) {
    return refuse(d.status, d.message);
  }
  h.pub = std::string(str::TrimSpace(req["X-Vorna-Device"]));
  h.sn = std::string(str::TrimSpace(req["X-Vorna-SN"]));
  if (h.pub.empty() || h.pub.size() > 256) {
    return refuse(400, "missing X-Vorna-Device");
  }
  lines.push_back(fmt::format(
      "handshake pub={} target={} protocol={} firmware={} node_type={} gateway={}", h.pub,
      std::string_view(req.target()), std::string_view(req[http::field::sec_websocket_protocol]),
      std::string_view(req["X-Vorna-Firmware"]), std::string_view(req["X-Vorna-Node-Type"]),
      std::string_view(req["X-Vorna-Gateway"])));
  h.ip = AddressForLocked(h.pub);
  if (h.ip.empty()) {
    return refuse(503, "subnet exhausted");
  }
  Member& m = members[h.pub];
  if (m.pub.empty()) {
    m.pub = h.pub;
    m.level = opts.default_level;
    order.push_back(h.pub);
  }
  m.sn = h.sn;
  m.ip = h.ip;
  return h;
}

std::string ControlServer::Impl::AddressForLocked(const std::string& pub) {
  auto it = addr_by_pub.find(pub);
  if (it != addr_by_pub.end()) return Ipv4Text(it->second);
  if (next_host > subnet.last_host()) return {};
  addr_by_pub[pub] = next_host;
  return Ipv4Text(next_host++);
}

std::string ControlServer::Impl::EndpointOf(const Member& m) const {
  if (!m.endpoint_override.empty()) return m.endpoint_override;
  std::string_view port = PortOf(m.stun_mapped);
  if (!port.empty()) {
    return m.local_ip.empty() ? m.stun_mapped : HostPort(m.local_ip, port);
  }
  return m.remote;
}

ojson ControlServer::Impl::PeerJSON(const Member& m) const {
  ojson p;
  p["node_id"] = m.sn.empty() ? "node-" + m.pub.substr(0, 8) : m.sn;
  p["public_key"] = m.pub;
  p["assigned_ip"] = m.ip;
  p["allowed_ips"] = ojson::array({m.ip + "/32"});
  p["selected_endpoint"] = EndpointOf(m);
  p["selection_level"] = m.level;
  p["use_derp_fallback"] = IsRelayLevel(m.level);
  p["use_turn_relay"] = false;
  if (IsRelayLevel(m.level) && !opts.derp_nodes.empty()) {
    p["derp_region_id"] = opts.derp_nodes.front().region_id;
  }
  p["is_online"] = m.session != nullptr;
  return p;
}

void ControlServer::Impl::SendSnapLocked(Member& m) {
  ojson peers = ojson::array();
  for (const std::string& k : order) {
    const Member& o = members.at(k);
    if (k == m.pub || !o.session || !o.session->live()) continue;
    peers.push_back(PeerJSON(o));
  }
  ojson snap;
  snap["version"] = 1;
  snap["event"] = "snap";
  snap["seq"] = seq;
  snap["peers"] = std::move(peers);
  snap["derp_fingerprint"] = "";
  snap["qos_fingerprint"] = "";
  m.last_seq = seq;
  m.session->Send(snap.dump());
}

void ControlServer::Impl::BroadcastDiffLocked(const std::string& except, const ojson& add,
                                              const ojson& update, const ojson& del) {
  ++seq;
  for (const std::string& k : order) {
    Member& o = members.at(k);
    if (k == except || !o.session || !o.session->live()) continue;
    ojson d;
    d["version"] = 1;
    d["event"] = "diff";
    d["seq"] = seq;
    d["base"] = o.last_seq;
    if (!add.empty()) d["add"] = add;
    if (!update.empty()) d["update"] = update;
    if (!del.empty()) d["delete"] = del;
    o.last_seq = seq;
    o.session->Send(d.dump());
  }
}

void ControlServer::Impl::OnJoin(const std::shared_ptr<WsSession>& s) {
  std::shared_ptr<WsSession> old;
  std::string line;
  {
    std::lock_guard l(mu);
    Member& m = members[s->pub()];
    old = m.session;
    m.session = s;
    m.remote = s->remote();
    line = fmt::format("join pub={} ip={} sn={}", m.pub, m.ip, m.sn);

    ojson hello;
    hello["version"] = 1;
    hello["event"] = "hello";
    hello["session_id"] = fmt::format("lab-{}-{}", ++session_counter, RandomHex(4));
    hello["keepalive_s"] = opts.keepalive_s;
    hello["grace_s"] = opts.grace_s;
    hello["server_unix"] = Now();
    hello["will_grant"] = true;
    hello["will_snapshot"] = true;
    s->Send(hello.dump());

    ojson center;
    center["public_key"] = opts.center_pub;
    center["endpoint"] = opts.center_endpoint;
    center["allowed_ips"] = ojson::array({Ipv4Text(subnet.base + 1) + "/32"});
    ojson grant;
    grant["version"] = 1;
    grant["event"] = "grant";
    grant["server_unix"] = Now();
    grant["assigned_ip"] = m.ip;
    grant["subnet_cidr"] = subnet.cidr();
    grant["mtu"] = opts.mtu;
    grant["persistent_keepalive"] = opts.persistent_keepalive;
    grant["center_server"] = std::move(center);
    if (!opts.derp_nodes.empty()) {
      ojson nodes = ojson::array();
      for (const LabDerpNode& n : opts.derp_nodes) {
        ojson j;
        j["region_id"] = n.region_id;
        j["hostname"] = n.hostname;
        j["port"] = n.port;
        j["use_tls"] = n.use_tls;
        j["priority"] = n.priority;
        if (!n.transport.empty()) j["transport"] = n.transport;
        nodes.push_back(std::move(j));
      }
      grant["derp_nodes"] = std::move(nodes);
    }
    if (!opts.stun_servers.empty()) {
      ojson st = ojson::array();
      for (const LabStunServer& v : opts.stun_servers)
        st.push_back({{"host", v.host}, {"port", v.port}});
      grant["stun_servers"] = std::move(st);
    }
    if (!opts.derp_udp_token.empty()) grant["derp_udp_token"] = opts.derp_udp_token;
    ojson qos;
    qos["max_bandwidth_mbps"] = opts.max_bandwidth_mbps;
    qos["max_rx_kbps"] = 0;
    qos["max_tx_kbps"] = 0;
    grant["qos_policy"] = std::move(qos);
    s->Send(grant.dump());

    BroadcastDiffLocked(m.pub, ojson::array({PeerJSON(m)}), {}, {});
    SendSnapLocked(m);
  }
  Record(std::move(line));
  if (old && old != s) old->Kick("dup");
}

void ControlServer::Impl::OnLeave(const std::shared_ptr<WsSession>& s, int code, bool by_server) {
  if (by_server) {
    Record(fmt::format("closed pub={} by=server code={}", s->pub(), code));
  } else {
    Record(fmt::format("close pub={} code={}", s->pub(), code));
  }
  {
    std::lock_guard l(mu);
    auto it = members.find(s->pub());
    if (it == members.end() || it->second.session != s) return;  // replaced by a newer session
    it->second.session.reset();
    BroadcastDiffLocked(s->pub(), {}, {}, ojson::array({s->pub()}));
  }
  Notify();
}

void ControlServer::Impl::OnMessage(const std::shared_ptr<WsSession>& s, const std::string& text) {
  Record(fmt::format("msg pub={} {}", s->pub(),
                     std::string_view(text).substr(0, kMaxRecordedMessage)));
  json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("event") || j["event"] != "up") return;
  std::string kind = j.value("kind", json("")).is_string() ? j.value("kind", "") : "";
  Record(fmt::format("up pub={} kind={}", s->pub(), kind));
  std::lock_guard l(mu);
  auto it = members.find(s->pub());
  if (it == members.end() || it->second.session != s) return;
  Member& m = it->second;
  if (kind == "resync") {
    SendSnapLocked(m);
    return;
  }
  auto str_field = [&j](const char* k) {
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  std::string before = EndpointOf(m);
  m.local_ip = str_field("local_ip");
  m.stun_mapped = str_field("stun_mapped_endpoint");
  std::string after = EndpointOf(m);
  if (after != before) {
    ojson patch;
    patch["public_key"] = m.pub;
    patch["selected_endpoint"] = after;
    BroadcastDiffLocked(m.pub, {}, ojson::array({patch}), {});
  }
}

Status ControlServer::Impl::DoSetLevel(const std::string& pub, const std::string& level,
                                       const std::string& ep) {
  std::lock_guard l(mu);
  auto it = members.find(pub);
  if (it == members.end()) return Failf("lab control: 未知成员 {}", pub);
  Member& m = it->second;
  m.level = level;
  m.endpoint_override = ep;
  if (m.session && m.session->live()) {
    ojson patch;
    patch["public_key"] = m.pub;
    patch["selected_endpoint"] = EndpointOf(m);
    patch["selection_level"] = m.level;
    patch["use_derp_fallback"] = IsRelayLevel(m.level);
    BroadcastDiffLocked(m.pub, {}, ojson::array({patch}), {});
  }
  return Ok();
}

std::shared_ptr<WsSession> ControlServer::Impl::SessionOf(const std::string& pub) {
  std::lock_guard l(mu);
  auto it = members.find(pub);
  if (it == members.end() || !it->second.session) return nullptr;
  return it->second.session;
}

// ---------------------------------------------------------------------------------------------
// HTTP endpoints of the main listener.

namespace {

std::optional<ojson> ReadJSONFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

Reply ControlServer::Impl::HandleMain(const http::request<http::string_body>& req) {
  std::string target(req.target());
  Record(fmt::format("http {} {}", std::string_view(req.method_string()), target));
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  auto query = ParseQuery(q == std::string::npos ? "" : std::string_view(target).substr(q + 1));
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  bool post = req.method() == http::verb::post;
  auto not_found = [] {
    return JsonReply(http::status::not_found, Envelope(404, "not found", nullptr));
  };
  auto bad_method = [] {
    return JsonReply(http::status::method_not_allowed,
                     Envelope(405, "method not allowed", nullptr));
  };

  if (path == "/api/v1/update/check") {
    if (!get) return bad_method();
    std::filesystem::path p = std::filesystem::path(update_dir) / "catalog.json";
    std::ifstream in(p, std::ios::binary);
    if (!in) return JsonReply(http::status::not_found, Envelope(404, "没有升级目录", nullptr));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Lets a catalogue written before the port is known point at this server.
    for (size_t pos; (pos = text.find("${BASE}")) != std::string::npos;) {
      text.replace(pos, 7, base_url);
    }
    ojson cat = ojson::parse(text, nullptr, false);
    if (cat.is_discarded()) {
      return JsonReply(http::status::internal_server_error, Envelope(500, "升级目录无效", nullptr));
    }
    return JsonReply(http::status::ok, Envelope(200, "ok", std::move(cat)));
  }
  constexpr std::string_view kDownload = "/api/v1/update/download/";
  if (path.starts_with(kDownload)) {
    if (!get) return bad_method();
    std::string name = PercentDecode(std::string_view(path).substr(kDownload.size()));
    std::filesystem::path p = std::filesystem::path(update_dir) / name;
    std::error_code ec;
    if (!SafeName(name) || !std::filesystem::is_regular_file(p, ec)) return not_found();
    return Reply{http::status::ok, {}, "application/octet-stream", p.string()};
  }
  if (path == "/api/v1/feedback") {
    if (!post) return bad_method();
    ojson body = ojson::parse(req.body(), nullptr, false);
    if (!body.is_object()) {
      return JsonReply(http::status::bad_request, Envelope(400, "请求体不是有效的 JSON", nullptr));
    }
    std::lock_guard l(fb_mu);
    std::error_code ec;
    int64_t n = 1;
    for (const auto& e : std::filesystem::directory_iterator(feedback_dir, ec)) {
      if (e.path().extension() == ".json") ++n;
    }
    ojson rec;
    rec["id"] = fmt::format("fb{}", n);
    rec["public_id"] = RandomHex(8);
    rec["created_at"] = FormatRFC3339Local(RealClock().Now());
    rec["seq"] = n;
    for (auto& [k, v] : body.items()) {
      if (!rec.contains(k)) rec[k] = v;
    }
    if (!rec.contains("admin_reply")) rec["admin_reply"] = "";
    if (!rec.contains("replied_at")) rec["replied_at"] = "";
    std::string id = rec["id"].get<std::string>(), pid = rec["public_id"].get<std::string>();
    std::filesystem::path p = std::filesystem::path(feedback_dir) / (pid + ".json");
    if (auto st = fs::WriteFile(p.string(), rec.dump(2), 0644); !st) {
      return JsonReply(http::status::internal_server_error, Envelope(500, "保存反馈失败", nullptr));
    }
    ojson data;
    data["id"] = id;
    data["public_id"] = pid;
    return JsonReply(http::status::ok, Envelope(200, "ok", std::move(data)));
  }
  if (path == "/api/v1/feedback/mine") {
    if (!get) return bad_method();
    std::string sn = query.contains("sn") ? query["sn"] : "";
    if (str::TrimSpace(sn).empty()) {
      return JsonReply(http::status::bad_request, Envelope(400, "参数不完整", nullptr));
    }
    std::vector<ojson> items;
    std::lock_guard l(fb_mu);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(feedback_dir, ec)) {
      if (e.path().extension() != ".json") continue;
      auto rec = ReadJSONFile(e.path());
      if (!rec || !rec->is_object() || rec->value("sn", ojson("")) != sn) continue;
      rec->erase("logs_b64");
      rec->erase("images_b64");
      items.push_back(std::move(*rec));
    }
    std::sort(items.begin(), items.end(), [](const ojson& a, const ojson& b) {
      return a.value("seq", int64_t{0}) < b.value("seq", int64_t{0});
    });
    ojson data;
    data["items"] = ojson(items);
    return JsonReply(http::status::ok, Envelope(200, "ok", std::move(data)));
  }
  constexpr std::string_view kFeedback = "/api/v1/feedback/";
  if (path.starts_with(kFeedback)) {
    if (!get) return bad_method();
    std::string id = PercentDecode(std::string_view(path).substr(kFeedback.size()));
    if (!SafeName(id))
      return JsonReply(http::status::not_found, Envelope(404, "反馈不存在", nullptr));
    std::lock_guard l(fb_mu);
    auto rec = ReadJSONFile(std::filesystem::path(feedback_dir) / (id + ".json"));
    if (!rec) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(feedback_dir, ec)) {
        auto r = ReadJSONFile(e.path());
        if (r && r->is_object() && r->value("id", ojson("")) == id) {
          rec = std::move(r);
          break;
        }
      }
    }
    if (!rec) return JsonReply(http::status::not_found, Envelope(404, "反馈不存在", nullptr));
    return JsonReply(http::status::ok, Envelope(200, "ok", std::move(*rec)));
  }
  if (path == "/api/v1/space/apply_free") {
    if (!post) return bad_method();
    ojson body = ojson::parse(req.body(), nullptr, false);
    std::string sn;
    if (body.is_object() && body.contains("sn") && body["sn"].is_string()) {
      sn = std::string(str::TrimSpace(body["sn"].get<std::string>()));
    }
    if (sn.empty()) return JsonReply(http::status::ok, Envelope(400, "缺少设备编码", nullptr));
    std::string token = std::string(build::kNetworkTokenPrefix) + RandomHex(16);
    {
      std::lock_guard l(mu);
      auth.AcceptToken(token);
      issued.push_back(token);
    }
    Record(fmt::format("apply_free sn={} token=...{}", sn, token.substr(token.size() - 6)));
    ojson data;
    data["token"] = token;
    data["name"] = "免费空间 " + sn;
    data["max_bandwidth_mbps"] = opts.max_bandwidth_mbps > 0 ? opts.max_bandwidth_mbps : 10;
    return JsonReply(http::status::ok, Envelope(200, "ok", std::move(data)));
  }
  return not_found();
}

// ---------------------------------------------------------------------------------------------
// The control API.

Reply ControlServer::Impl::HandleControl(const http::request<http::string_body>& req) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  auto ok = [](ojson extra = ojson::object()) {
    extra["ok"] = true;
    return JsonReply(http::status::ok, extra);
  };
  auto fail = [](http::status st, std::string_view why) {
    ojson j;
    j["ok"] = false;
    j["error"] = why;
    return JsonReply(st, j);
  };
  if (req.method() == http::verb::get) {
    std::lock_guard l(mu);
    if (path == "/members") {
      ojson list = ojson::array();
      for (const std::string& k : order) {
        if (members.at(k).session) list.push_back(k);
      }
      return ok({{"members", list}});
    }
    if (path == "/received")
      return ok({{"lines", ojson(std::vector<std::string>(received.begin(), received.end()))}});
    if (path == "/tokens") return ok({{"tokens", issued}});
    return fail(http::status::not_found, "not found");
  }
  if (req.method() != http::verb::post) return fail(http::status::method_not_allowed, "method");
  json b = json::parse(req.body(), nullptr, false);
  if (!b.is_object()) return fail(http::status::bad_request, "body is not a JSON object");
  auto s = [&b](const char* k) {
    return b.contains(k) && b[k].is_string() ? b[k].get<std::string>() : std::string();
  };
  Status st = Ok();
  if (path == "/push") {
    auto sess = SessionOf(s("pub"));
    if (!sess) return fail(http::status::not_found, "member not connected");
    sess->Send(s("text"));
  } else if (path == "/refuse") {
    if (!b.contains("status") || !b["status"].is_number_integer()) {
      return fail(http::status::bad_request, "status missing");
    }
    std::string body = b.contains("body") ? (b["body"].is_string() ? b["body"].get<std::string>()
                                                                   : b["body"].dump())
                                          : std::string();
    std::lock_guard l(mu);
    refuse_next.emplace(b["status"].get<int>(), std::move(body));
  } else if (path == "/kick") {
    auto sess = SessionOf(s("pub"));
    if (!sess) return fail(http::status::not_found, "member not connected");
    sess->Kick(s("why"));
  } else if (path == "/silent") {
    auto sess = SessionOf(s("pub"));
    if (!sess) return fail(http::status::not_found, "member not connected");
    sess->SetSilent(b.value("silent", false));
  } else if (path == "/level") {
    st = DoSetLevel(s("pub"), s("level"), s("endpoint"));
  } else if (path == "/clock") {
    clock_offset = b.value("offset_s", int64_t{0});
  } else {
    return fail(http::status::not_found, "not found");
  }
  if (!st) return fail(http::status::not_found, st.error().text());
  return ok();
}

// ---------------------------------------------------------------------------------------------

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlServer::~ControlServer() { Stop(); }

Result<std::unique_ptr<ControlServer>> ControlServer::Start(ControlServerOptions opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  if (auto st = impl->Init(); !st) return Fail(st.error());
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

void ControlServer::Stop() { impl_->StopAll(); }
uint16_t ControlServer::port() const { return impl_->port; }
uint16_t ControlServer::control_port() const { return impl_->cport; }
std::string ControlServer::BaseURL() const { return impl_->base_url; }
std::string ControlServer::update_dir() const { return impl_->update_dir; }
std::string ControlServer::feedback_dir() const { return impl_->feedback_dir; }

void ControlServer::RefuseNext(int status, std::string body_json) {
  std::lock_guard l(impl_->mu);
  impl_->refuse_next.emplace(status, std::move(body_json));
}

Status ControlServer::Push(const std::string& member_pub, std::string json_text) {
  auto s = impl_->SessionOf(member_pub);
  if (!s) return Failf("lab control: 成员未连接 {}", member_pub);
  impl_->RunOnIo([s, t = std::move(json_text)]() mutable { s->Send(std::move(t)); });
  return Ok();
}

Status ControlServer::Kick(const std::string& member_pub, const std::string& why) {
  auto s = impl_->SessionOf(member_pub);
  if (!s) return Failf("lab control: 成员未连接 {}", member_pub);
  impl_->RunOnIo([s, why] { s->Kick(why); });
  return Ok();
}

Status ControlServer::SetSilent(const std::string& member_pub, bool silent) {
  auto s = impl_->SessionOf(member_pub);
  if (!s) return Failf("lab control: 成员未连接 {}", member_pub);
  impl_->RunOnIo([s, silent] { s->SetSilent(silent); });
  return Ok();
}

Status ControlServer::SetLevel(const std::string& member_pub, const std::string& level,
                               const std::string& endpoint) {
  auto st = std::make_shared<Status>(Failf("lab control: 服务已停止"));
  Impl* impl = impl_.get();
  impl_->RunOnIo([impl, st, member_pub, level, endpoint] {
    *st = impl->DoSetLevel(member_pub, level, endpoint);
  });
  return *st;
}

void ControlServer::SetClockOffset(int64_t offset_s) { impl_->clock_offset = offset_s; }
int64_t ControlServer::ServerUnix() const { return impl_->Now(); }

std::vector<std::string> ControlServer::Received() const {
  std::lock_guard l(impl_->mu);
  return {impl_->received.begin(), impl_->received.end()};
}

bool ControlServer::WaitFor(const std::function<bool()>& pred,
                            std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock l(impl_->mu);
    impl_->cv.wait_until(l, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
}

std::vector<std::string> ControlServer::Members() const {
  std::lock_guard l(impl_->mu);
  std::vector<std::string> out;
  for (const std::string& k : impl_->order) {
    if (impl_->members.at(k).session) out.push_back(k);
  }
  return out;
}

std::vector<std::string> ControlServer::IssuedTokens() const {
  std::lock_guard l(impl_->mu);
  return impl_->issued;
}

}  // namespace vorna::testbed
