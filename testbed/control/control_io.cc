// The lab control server's sockets: accepting, HTTP connections, WebSocket member sessions.
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "testbed/control/control_internal.h"
#include "testbed/control/lab_stream.h"

namespace vorna::testbed {

namespace websocket = beast::websocket;

// ---------------------------------------------------------------------------------------------
// WebSocket member session. All methods run on the io thread.

class WsSession : public MemberLink, public std::enable_shared_from_this<WsSession> {
 public:
  // Takes over a stream that has already been read as an HTTP upgrade request. The ping timer is
  // bound to the server's io context, so its callbacks run on the same thread as every socket
  // operation here.
  WsSession(ControlServer::Impl* srv, LabStream stream, std::string pub, std::string remote)
      : srv_(srv),
        ws_(std::move(stream)),
        ping_timer_(srv->io),
        pub_(std::move(pub)),
        remote_(std::move(remote)) {}

  const std::string& pub() const override { return pub_; }
  const std::string& remote() const override { return remote_; }
  // A session counts as live only after a successful handshake and before a requested close or an
  // abort. Send, Kick and the ping timer all test this, so nothing is queued before the handshake
  // completes or after teardown begins.
  bool live() const override { return accepted_ && !done_ && !closing_; }

  void Accept(http::request<http::string_body> req) {
    bool wants_proto = false;
    // Each comma-separated value of Sec-WebSocket-Protocol is trimmed and compared. The response
    // echoes "vorna-sig1" only when the client offered it, because a WebSocket client accepts back
    // only a subprotocol it asked for.
    for (const std::string& p : str::Split(req[http::field::sec_websocket_protocol], ",")) {
      if (str::TrimSpace(p) == "vorna-sig1") wants_proto = true;
    }
    // Only the handshake has a deadline. The idle timeout is disabled (none()) and Beast's own
    // keep-alive pings are off (false), because ArmPing sends the pings and runs its own idle
    // check.
    ws_.set_option(websocket::stream_base::timeout{kWsHandshakeTimeout,
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([wants_proto](websocket::response_type& res) {
      res.set(http::field::server, "vorna-lab-control");
      if (wants_proto) res.set(http::field::sec_websocket_protocol, "vorna-sig1");
    }));
    // A message over max_message_bytes ends the read with an error other than closed, so OnRead
    // reports it as code 1006.
    ws_.read_message_max(srv_->opts.max_message_bytes);
    // With auto-fragmenting off, each queued text message goes out as one frame.
    ws_.auto_fragment(false);
    // Every ping, pong or close frame from the peer refreshes heard_, which the idle check in
    // ArmPing reads. Only pings and pongs are recorded; a close frame updates heard_ silently.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      heard_ = std::chrono::steady_clock::now();
      if (kind == websocket::frame_type::ping) {
        srv_->Record(fmt::format("ping pub={} payload={}", pub_, std::string_view(payload)));
      } else if (kind == websocket::frame_type::pong) {
        srv_->Record(fmt::format("pong pub={}", pub_));
      }
    });
    // accepted_ is set before OnJoin because OnJoin calls Send, which drops everything while
    // live() is false. On failure only done_ is set, and the session is freed once this callback
    // drops the last reference, so the server never sees it.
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

  // Text is dropped rather than queued while the session is not live or the stream is silent.
  // Otherwise it joins the queue, and Pump writes one entry at a time, since a WebSocket stream
  // allows only one outstanding write.
  void Send(std::string text) override {
    if (!live() || ws_.next_layer().silent()) return;
    outq_.push_back({Out::kText, std::move(text), 0});
    Pump();
  }

  // Silence is lifted first so that the kick notice and the close frame actually reach the member.
  // Both wait behind any writes already queued. Setting closing_ makes live() false, so any later
  // Send or second Kick does nothing.
  void Kick(const std::string& why) override {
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

  // Only toggles the stream's flag. Entries already queued are still written, and the ping timer
  // keeps running.
  void SetSilent(bool silent) override { ws_.next_layer().set_silent(silent); }

  // done_ stops Pump from starting new writes. Closing the socket makes any pending read or write
  // complete with an error. Abort may run more than once for a session: from a write error, from
  // OnRead and from StopAll.
  void Abort() override {
    done_ = true;
    ping_timer_.cancel();
    beast_close_socket(ws_.next_layer());
  }

 private:
  // An entry in the write queue. data is the text body or ping payload, and code is used only by
  // kClose.
  struct Out {
    enum Kind { kText, kPing, kClose } kind;
    std::string data;
    uint16_t code;
  };

  // The front entry stays in the queue until its write completes, so the buffer handed to
  // async_write remains valid. The completion pops it and calls Pump again. A write error aborts
  // the session, and the read that is still pending then fails and reports the leave through
  // OnRead.
  void Pump() {
    if (writing_ || outq_.empty() || done_) return;
    writing_ = true;
    Out& o = outq_.front();
    // The defaulted size_t lets the same completion serve ping and close, whose handlers get only
    // an error code.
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
        // Control frame payloads are limited to 125 bytes by WebSocket. Pings queued by ArmPing
        // are empty, so the cut applies only if data is ever set.
        ws_.async_ping(websocket::ping_data(o.data.substr(0, 125)),
                       [cb](beast::error_code ec) mutable { cb(ec); });
        break;
      case Out::kClose:
        // This tells OnRead, once the read ends, that the server started the close, and OnLeave
        // then records "by=server".
        by_server_ = true;
        ws_.async_close(websocket::close_reason(o.code),
                        [cb](beast::error_code ec) mutable { cb(ec); });
        break;
    }
  }

  // Only one read is outstanding at a time. OnRead queues the next read, and buf_ holds one whole
  // message.
  void Read() {
    ws_.async_read(buf_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  // Close-code rule: any read error except a clean close gives 1006. After a close frame, the
  // frame's code is used, or 1005 if the frame carried none. For example, a peer closing with 1000
  // gives OnLeave 1000, and a reset socket gives 1006.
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
    // Data messages also count for the idle check. The buffer is emptied so the next message
    // starts clean. OnMessage runs before the next read is queued, so one member's messages are
    // handled in arrival order.
    heard_ = std::chrono::steady_clock::now();
    std::string text = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    srv_->OnMessage(shared_from_this(), text);
    Read();
  }

  void ArmPing() {
    // The same clamp the clients apply, so a ping comes within the period they expect.
    int ka = srv_->opts.keepalive_s <= 0 ? 25 : std::clamp(srv_->opts.keepalive_s, 5, 120);
    // Examples: keepalive_s 0 gives 25 s, 3 gives 5 s, 30 stays 30 s, and 300 gives 120 s.
    ping_timer_.expires_after(std::chrono::seconds(ka));
    // A weak pointer keeps a pending timer from holding the session alive. A cancel from Abort
    // arrives as an error and ends the loop.
    ping_timer_.async_wait([w = weak_from_this()](beast::error_code ec) {
      auto self = w.lock();
      if (ec || !self || !self->live()) return;
      // A session that has sent nothing, not even a ping or pong, for the idle time is dropped
      // as a real server times out a member that went to sleep; the read then ends it.
      const int idle = self->srv_->opts.session_idle_s;
      // The check runs only on timer ticks. With keepalive 25 and session_idle_s 60, a member
      // quiet since time zero is still heard at the 50 s tick and is dropped at the 75 s tick.
      // Closing the socket makes the pending read fail, so OnRead reports 1006. A value of 0 or
      // less disables the check.
      if (idle > 0 &&
          std::chrono::steady_clock::now() - self->heard_ > std::chrono::seconds(idle)) {
        self->srv_->Record(fmt::format("idle pub={}", self->pub_));
        beast_close_socket(self->ws_.next_layer());
        return;
      }
      // No pings go out while the stream is silent. The timer still re-arms, so pings resume once
      // silence is lifted, and the idle check keeps running either way.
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
  // The clock starts at construction, so a member that never sends anything still gets the full
  // idle period.
  std::chrono::steady_clock::time_point heard_ = std::chrono::steady_clock::now();
  beast::flat_buffer buf_;
  std::deque<Out> outq_;
  std::string pub_, remote_;
  bool writing_ = false, closing_ = false, done_ = false, accepted_ = false, by_server_ = false;
};

// ---------------------------------------------------------------------------------------------
// One accepted TCP connection speaking HTTP until it upgrades to WebSocket or closes.

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  // The control flag selects the listener. Control connections use kControlBodyLimit and
  // HandleControl and never upgrade. Main connections use max_body_bytes and may upgrade. The
  // stream already wraps TLS when Accept chose it.
  HttpConn(ControlServer::Impl* srv, LabStream stream, bool control, std::string remote)
      : srv_(srv), stream_(std::move(stream)), control_(control), remote_(std::move(remote)) {}

  // The TLS handshake is bounded by the same kHttpIdle deadline on the TCP layer, and a failed
  // handshake just closes the connection.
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

  // After Upgrade, stream_ has been moved into a WsSession, so moved_ keeps StopAll's Close from
  // touching the moved-from stream.
  void Close() {
    if (moved_) return;
    beast_close_socket(stream_);
  }

 private:
  // A new parser is built for every request because a Beast parser handles only one message. buf_
  // is kept across requests so that bytes already read for the next request are not lost.
  // Resetting the deadline here ends idle keep-alive connections after kHttpIdle.
  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(control_ ? kControlBodyLimit : srv_->opts.max_body_bytes);
    stream_.tcp().expires_after(kHttpIdle);
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  // An oversized header or body gets a 413 JSON reply. It is written as HTTP/1.1 because the
  // request was never fully parsed, and the connection closes afterwards since the rest of that
  // request is unread. Any other error, including the deadline or the peer closing, simply closes.
  void OnRead(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        Reply r = JsonReply(http::status::payload_too_large, Envelope(413, "请求过大", nullptr));
        return Write(std::move(r), 11, true);
      }
      return Close();
    }
    http::request<http::string_body> req = parser_->release();
    // Only the main listener upgrades. On the control listener an upgrade request is handled as
    // plain HTTP.
    if (!control_ && websocket::is_upgrade(req)) return Upgrade(std::move(req));
    Reply r = control_ ? srv_->HandleControl(req) : srv_->HandleMain(req);
    // The request's keep-alive decides whether the connection is closed after the reply; for
    // example, HTTP/1.0 without keep-alive closes.
    Write(std::move(r), req.version(), !req.keep_alive());
  }

  // A refused handshake is answered with DecideHandshake's status and JSON body, and the
  // connection then closes. On 101 the TCP deadline is cleared because the WebSocket layer now
  // owns timeouts. moved_ is set before the stream is moved out.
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

  // The response lives in a shared_ptr captured by the completion, so it outlives the async write.
  // When closing, a plaintext connection first shuts down its send side so the peer sees
  // end-of-stream after the reply; TLS connections skip this. Without an error or a close, the
  // next request is read.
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
    // A file reply streams the file from disk. If the file cannot be opened, the code falls
    // through to a 404 JSON reply instead.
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
  // Restored addresses must be unsigned numbers inside the current subnet. next_host moves past
  // the highest one restored, so new assignments never collide with it; for example, restored
  // first+0 and first+4 give a next_host of first+5. A file that cannot be read or parsed is
  // ignored.
  auto sn = ParseSubnet(opts.subnet);
  if (!sn) return Fail(sn.error());
  subnet = *sn;
  next_host = subnet.first_host();
  if (!opts.state_file.empty()) {
    if (Result<std::string> text = fs::ReadFile(opts.state_file)) {
      json j = json::parse(*text, nullptr, false);
      if (j.is_object() && j.contains("addresses") && j["addresses"].is_object()) {
        for (const auto& [pub, n] : j["addresses"].items()) {
          if (!n.is_number_unsigned()) continue;
          uint32_t host = n.get<uint32_t>();
          if (host < subnet.first_host() || host > subnet.last_host()) continue;
          addr_by_pub[pub] = host;
          next_host = std::max(next_host, host + 1);
        }
      }
      if (j.is_object() && j.contains("facts") && j["facts"].is_object()) {
        for (const auto& [pub, f] : j["facts"].items()) {
          // Facts are restored only for keys that also have an address. Each becomes an offline
          // member at the default level, listed in file order.
          if (!f.is_object() || !addr_by_pub.contains(pub)) continue;
          Member& m = members[pub];
          m.pub = pub;
          m.level = opts.default_level;
          // A non-string value falls back to an empty string instead of throwing.
          m.local_ip = f.value("local_ip", json("")).is_string() ? f.value("local_ip", "") : "";
          m.stun_mapped =
              f.value("stun_mapped", json("")).is_string() ? f.value("stun_mapped", "") : "";
          order.push_back(pub);
        }
      }
    }
  }
  // TLS needs both files or neither; giving only one is an error.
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
  // If either directory is missing, one temporary directory is made with mkdtemp, which replaces
  // the XXXXXX suffix with a unique one. It is remembered in owned_temp, and only the missing
  // directories are placed under it.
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

  // The Asio calls here throw on failure, and the exception becomes a Status. Ports are read back
  // after binding, so listening on port 0 reports the port actually chosen.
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

  // The work guard keeps io.run from returning while idle. Init blocks on the future until the
  // thread has started, which sets io_thread_id before Init returns. Capturing started by
  // reference relies on that wait.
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

// Each completion queues the next accept, and an abort or stop ends the loop. Other accept errors
// retry after 100 ms; the timer is a shared_ptr captured by its own handler so it lives until it
// fires. remote stays empty if the peer is already gone. Expired weak entries are pruned on each
// accept, so http_conns tracks only live connections.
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

// The exchange makes StopAll act only once. Closing is handed to the io thread because sessions
// and connections are only used there. Sessions are copied out under mu and aborted after it is
// released. Member sessions are reset only after the thread joins, which drops the server's last
// references to them.
void ControlServer::Impl::StopAll() {
  if (stopped.exchange(true) || !thread.joinable()) return;
  RunOnIo([this] {
    beast::error_code ec;
    main_acc.close(ec);
    ctl_acc.close(ec);
    std::vector<std::shared_ptr<MemberLink>> sessions;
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

}  // namespace vorna::testbed
