#include "pkg/httpd/server.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/thread_name.h"

namespace vorna::httpd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// Splits "host:port", "[v6]:port" and ":port"; nullopt when the text is not of that shape.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  if (s.starts_with("[")) {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Handler threads: one per request, reaped as they finish and joined at stop.
class WorkerSet {
 public:
  using Starter = std::function<std::thread(std::function<void()>)>;

  // False when `limit` handlers are running already or no thread could be started; `fn` has not
  // run then.
  bool Spawn(std::function<void()> fn, size_t limit, const Starter& start) {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    if (threads_.size() >= std::max<size_t>(limit, 1)) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> body = [fn = std::move(fn), done] {
      SetThreadName("vorna-http-req");
      fn();
      done->store(true);
    };
    try {
      std::thread t = start ? start(std::move(body)) : std::thread(std::move(body));
      threads_.push_back({std::move(t), done});
    } catch (const std::exception& e) {
      logWarn("Web 请求线程无法启动: {}", e.what());
      return false;
    }
    return true;
  }

  void JoinAll() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Worker> threads_;
};

class Session;

}  // namespace

struct Server::Core {
  Core(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {}

  Handler handler;
  ServerOptions opts;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::thread io_thread;
  WorkerSet workers;

  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::string address;  // guarded by mu
  bool listening = false;
  bool started = false;
  bool stopped = false;
  bool ended = false;  // guarded by mu
  Status end_status;   // guarded by mu
  std::atomic<size_t> open_count{0};
  std::atomic<size_t> body_bytes_in_flight{0};

  // Takes `n` bytes of the body budget; false when they do not fit.
  bool Reserve(size_t n) {
    size_t cur = body_bytes_in_flight.load();
    do {
      if (n > opts.body_budget_bytes || cur > opts.body_budget_bytes - n) return false;
    } while (!body_bytes_in_flight.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void Release(size_t n) {
    if (n > 0) body_bytes_in_flight.fetch_sub(n);
  }

  // I/O thread only.
  bool stopping = false;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Session>> sessions;
  std::map<std::string, size_t> per_source;  // open connections by remote IP

  void Forget(uint64_t id);

  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void MakeRoom();
  void End(Status st) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      end_status = std::move(st);
    }
    cv.notify_all();
  }
};

namespace {

using Core = Server::Core;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core* core, uint64_t id, tcp::socket socket)
      : core_(core), id_(id), stream_(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = FormatEndpoint(ep);
      source_ = remote_.substr(0, remote_.rfind(':'));
    }
  }

  const std::string& source() const { return source_; }

  void Start() { ReadHeader(); }

  // Waiting for the first byte of a request (or inside its header): the state that may be
  // evicted when the server is full.
  bool waiting() const { return waiting_; }
  SteadyTime waiting_since() const { return waiting_since_; }

  void Close() {
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  void ReadHeader() {
    if (closed_ || core_->stopping) return Finish();
    waiting_ = true;
    waiting_since_ = std::chrono::steady_clock::now();
    parser_.emplace();
    parser_->header_limit(uint32_t(std::min<size_t>(core_->opts.max_header_bytes, UINT32_MAX)));
    // The body's limit is decided once the header is in (OnHeader), after admission.
    parser_->body_limit(boost::none);
    Unreserve();
    stream_.expires_after(served_ == 0 ? core_->opts.header_timeout : core_->opts.idle_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    waiting_ = false;
    body_read_ = false;
    if (ec) return OnReadError(ec);
    size_t limit = core_->opts.max_body_bytes;
    if (core_->opts.admit) {
      Admission adm;
      try {
        adm = core_->opts.admit(MakeRequest(parser_->get()));
      } catch (const std::exception& e) {
        logErr("Web 请求准入异常: {}", e.what());
        return Fail(500, "internal server error");
      }
      if (adm.reply) {
        head_ = false;
        version_ = parser_->get().version();
        return Write(std::move(*adm.reply), false);
      }
      limit = std::min(limit, adm.max_body_bytes);
    }
    auto len = parser_->content_length();
    if (len && *len > limit) return Fail(413, "request body too large");
    parser_->body_limit(limit);
    // What this body may occupy: its declared length, or the whole limit when it is chunked.
    size_t want = len ? size_t(*len) : (parser_->chunked() ? limit : 0);
    if (want > 0) {
      if (!core_->Reserve(want)) return Fail(503, "server busy");
      reserved_ = want;
    }
    read_deadline_ = std::chrono::steady_clock::now() + core_->opts.read_timeout;
    body_start_ = std::chrono::steady_clock::now();
    body_got_ = 0;
    auto& hdr = parser_->get();
    if (str::EqualFold(std::string_view(hdr[http::field::expect]), "100-continue")) {
      continue_.emplace(http::status::continue_, hdr.version());
      stream_.expires_after(core_->opts.write_timeout);
      http::async_write(stream_, *continue_,
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Finish();
                          self->body_start_ = std::chrono::steady_clock::now();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  // Reads the body piece by piece. Besides the whole-request deadline, the body must keep up
  // with the floor rate once the grace is over: a trickle cannot hold a slot or the budget.
  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    auto floor = body_start_ + core_->opts.body_rate_grace;
    if (size_t rate = core_->opts.min_body_bytes_per_second; rate > 0) {
      floor += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(double(body_got_) / double(rate)));
    } else {
      floor = read_deadline_;
    }
    stream_.expires_at(std::min(floor, read_deadline_));
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return self->OnReadError(ec);
                            self->body_got_ += n;
                            self->ReadBody();
                          });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) return Fail(431, "request header too large");
    if (ec == http::error::body_limit) return Fail(413, "request body too large");
    if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message &&
        ec != http::error::need_more && ec != http::error::need_buffer) {
      return Fail(400, "bad request");
    }
    Finish();
  }

  // The request as handlers see it, from a parsed header (and the body read so far).
  template <class Message>
  Request MakeRequest(Message& msg) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    if (!target.starts_with("/")) {
      // Absolute form ("http://host/path"): only the path and query matter here.
      if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? "/" : target.substr(slash);
      }
    }
    std::string_view raw_path = target;
    if (auto q = target.find('?'); q != std::string_view::npos) {
      raw_path = target.substr(0, q);
      req.raw_query = std::string(target.substr(q + 1));
    }
    // A path that does not decode stays empty; Dispatch refuses it.
    req.path = PathUnescape(raw_path).value_or("");
    req.query = ParseQuery(req.raw_query);
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.remote_addr = remote_;
    return req;
  }

  void Dispatch() {
    if (closed_ || core_->stopping) return Finish();
    body_read_ = true;
    auto msg = parser_->release();
    Request req = MakeRequest(msg);
    if (req.path.empty()) return Fail(400, "bad request");
    req.body = std::move(msg.body());
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;

    Core* core = core_;
    // The worker owns the body's share of the budget now and gives it back once the request
    // is gone.
    size_t reserved = std::exchange(reserved_, 0);
    // The posted reply takes the worker's reference, so the session is released on the I/O thread.
    bool started = core->workers.Spawn(
        [core, reserved, self = shared_from_this(), req = std::move(req)]() mutable {
          Response resp;
          try {
            core->handler(req, resp);
          } catch (const std::exception& e) {
            logErr("Web 请求处理异常 {} {}: {}", req.method, req.path, e.what());
            resp = Response{};
            WriteText(resp, 500, "internal server error");
          }
          req = Request{};
          core->Release(reserved);
          asio::post(core->ioc, [self = std::move(self), resp = std::move(resp)]() mutable {
            self->Write(std::move(resp), self->keep_alive_);
          });
        },
        core->opts.max_handlers, core->opts.start_thread);
    if (!started) {
      core->Release(reserved);
      Fail(503, "server busy");
    }
  }

  void Unreserve() { core_->Release(std::exchange(reserved_, 0)); }

  void Fail(int status, std::string_view text) {
    Unreserve();
    Response resp;
    WriteText(resp, status, text);
    head_ = false;
    Write(std::move(resp), false);
  }

  void Write(Response resp, bool keep_alive) {
    if (closed_) return Finish();
    res_.emplace();
    res_->version(version_ == 10 ? 10 : 11);
    int status = resp.status < 100 || resp.status > 999 ? 500 : resp.status;
    res_->result(unsigned(status));
    for (auto& [k, v] : resp.headers) {
      if (str::EqualFold(k, "Content-Length") || str::EqualFold(k, "Transfer-Encoding") ||
          str::EqualFold(k, "Connection") || k.empty()) {
        continue;
      }
      res_->insert(k, v);
    }
    // Every reply, error pages included: no type sniffing, no referrer leaving the admin page,
    // and no framing by another site (clickjacking). A handler may set its own values.
    static constexpr std::pair<std::string_view, std::string_view> kAlways[] = {
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"}};
    for (const auto& [name, value] : kAlways) {
      if (res_->find(name) == res_->end()) res_->set(name, value);
    }
    bool no_body = status < 200 || status == 204 || status == 304;
    if (no_body) resp.body.clear();
    if (!no_body && !resp.body.empty() && res_->find(http::field::content_type) == res_->end()) {
      res_->set(http::field::content_type, kTextContentType);
    }
    keep_alive_ = keep_alive && !core_->stopping;
    res_->keep_alive(keep_alive_);
    if (head_) {
      if (!no_body) res_->content_length(resp.body.size());
    } else {
      res_->body() = std::move(resp.body);
      res_->prepare_payload();
    }
    stream_.expires_after(core_->opts.write_timeout);
    http::async_write(stream_, *res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->res_.reset();
      if (ec) return self->Finish();
      ++self->served_;
      if (!self->keep_alive_) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!self->body_read_) return self->Drain();
        return self->Finish();
      }
      self->ReadHeader();
    });
  }

  // A request refused before its body was read: the client may still be sending it. Closing now
  // would reset the connection and could destroy the reply before the client read it, so the
  // rest is read and dropped for a short while (bounded in time and bytes) before closing.
  void Drain() {
    if (closed_ || core_->stopping) return Finish();
    drain_left_ = 1024 * 1024;
    drain_buf_ = std::make_unique<char[]>(kDrainChunk);
    stream_.expires_after(std::chrono::seconds(2));
    DrainSome();
  }
  void DrainSome() {
    stream_.async_read_some(asio::buffer(drain_buf_.get(), kDrainChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || n >= self->drain_left_) return self->Finish();
                              self->drain_left_ -= n;
                              self->DrainSome();
                            });
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    Unreserve();
    Close();
    core_->Forget(id_);
  }

  Core* core_;
  uint64_t id_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> res_;
  std::string remote_;
  std::string source_;
  size_t reserved_ = 0;  // bytes of the body budget this request holds
  SteadyTime read_deadline_{};
  SteadyTime body_start_{};
  size_t body_got_ = 0;
  bool body_read_ = true;  // false from a header until its body has been read whole
  static constexpr size_t kDrainChunk = 16 * 1024;
  size_t drain_left_ = 0;
  std::unique_ptr<char[]> drain_buf_;
  bool waiting_ = false;
  SteadyTime waiting_since_{};
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  uint64_t served_ = 0;
  bool closed_ = false;
  bool finished_ = false;
};

}  // namespace

void Server::Core::DoAccept() {
  acceptor.async_accept(
      [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Core::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (stopping || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Running out of descriptors or memory passes; anything else means the listener is gone.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
        ec.value() == ENFILE) {
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](beast::error_code wec) {
        if (!wec && !stopping) DoAccept();
      });
      return;
    }
    End(Failf("accept tcp {}: {}", address, ec.message()));
    return;
  }
  auto s = std::make_shared<Session>(this, next_id + 1, std::move(socket));
  size_t& from_source = per_source[s->source()];
  if (from_source >= std::max<size_t>(opts.max_connections_per_source, 1)) {
    s->Close();
  } else {
    if (sessions.size() >= opts.max_connections) MakeRoom();
    if (sessions.size() >= opts.max_connections) {
      s->Close();
    } else {
      ++next_id;
      ++from_source;
      sessions.emplace(next_id, s);
      open_count.fetch_add(1);
      s->Start();
    }
  }
  if (auto it = per_source.find(s->source()); it != per_source.end() && it->second == 0) {
    per_source.erase(it);
  }
  DoAccept();
}

void Server::Core::Forget(uint64_t id) {
  auto it = sessions.find(id);
  if (it == sessions.end()) return;
  if (auto src = per_source.find(it->second->source()); src != per_source.end()) {
    if (--src->second == 0) per_source.erase(src);
  }
  sessions.erase(it);
  open_count.fetch_sub(1);
}

void Server::Core::MakeRoom() {
  auto victim = sessions.end();
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (!it->second->waiting()) continue;
    if (victim == sessions.end() || it->second->waiting_since() < victim->second->waiting_since()) {
      victim = it;
    }
  }
  if (victim == sessions.end()) return;
  auto victim_session = victim->second;
  victim_session->Close();
  Forget(victim->first);
}

Server::Server(Handler handler, ServerOptions opts)
    : core_(std::make_shared<Core>(std::move(handler), opts)) {}

Server::~Server() { Stop(); }

Status Server::Listen(std::string_view address) {
  Core& c = *core_;
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    beast::error_code ignored;
    c.acceptor.close(ignored);
    return Failf("listen tcp {}: {}: {}", address, op, ec.message());
  };
  auto hp = SplitHostPort(address);
  if (!hp) return Failf("listen tcp {}: address {}: missing port in address", address, address);
  auto port = str::ParseUint(hp->second);
  if (!port || *port > 65535) {
    return Failf("listen tcp {}: address {}: invalid port", address, hp->second);
  }
  std::vector<tcp::endpoint> candidates;
  if (hp->first.empty()) {
    candidates.emplace_back(tcp::v6(), uint16_t(*port));
    candidates.emplace_back(tcp::v4(), uint16_t(*port));
  } else {
    beast::error_code ec;
    auto ip = asio::ip::make_address(hp->first, ec);
    if (!ec) {
      candidates.emplace_back(ip, uint16_t(*port));
    } else {
      tcp::resolver resolver(c.ioc);
      auto results = resolver.resolve(hp->first, hp->second, ec);
      if (ec || results.empty()) return fail(fmt::format("lookup {}", hp->first), ec);
      candidates.push_back(results.begin()->endpoint());
    }
  }
  beast::error_code ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    c.acceptor.open(ep.protocol(), ec);
    // A host without IPv6 still serves every IPv4 address for an empty host.
    if (ec && i + 1 < candidates.size() && ec == asio::error::address_family_not_supported) {
      continue;
    }
    if (ec) return fail("socket", ec);
    if (ep.protocol() == tcp::v6() && hp->first.empty()) {
      c.acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    c.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    c.acceptor.bind(ep, ec);
    if (ec) return fail("bind", ec);
    c.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    break;
  }
  auto local = c.acceptor.local_endpoint(ec);
  std::lock_guard lock(c.mu);
  c.address = ec ? std::string(address) : FormatEndpoint(local);
  if (!ec && local.address().is_v6() && local.address().is_unspecified()) {
    c.address = fmt::format("[::]:{}", local.port());
  }
  c.listening = true;
  return Ok();
}

std::string Server::Address() const {
  std::lock_guard lock(core_->mu);
  return core_->address;
}

void Server::Start() {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (!c.listening || c.started || c.stopped) return;
    c.started = true;
  }
  asio::post(c.ioc, [&c] { c.DoAccept(); });
  c.io_thread = std::thread([&c] {
    SetThreadName("vorna-http");
    auto guard = asio::make_work_guard(c.ioc);
    c.ioc.run();
  });
}

Status Server::Wait(std::stop_token stop) {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, stop, [&] { return c.ended; });
  if (!c.ended) return Ok();
  return c.end_status;
}

void Server::Stop() {
  Core& c = *core_;
  bool started;
  {
    std::lock_guard lock(c.mu);
    if (c.stopped) return;
    c.stopped = true;
    started = c.started;
  }
  if (started) {
    // Close everything on the I/O thread and wait until that ran: from then on no new handler
    // starts, so joining the running ones is final.
    std::promise<void> closed;
    asio::post(c.ioc, [&c, &closed] {
      c.stopping = true;
      beast::error_code ignored;
      c.acceptor.close(ignored);
      c.accept_retry.cancel();
      auto sessions = std::move(c.sessions);
      c.sessions.clear();
      c.per_source.clear();
      for (auto& [id, s] : sessions) s->Close();
      c.open_count.store(0);
      closed.set_value();
    });
    closed.get_future().wait();
    c.workers.JoinAll();
    c.ioc.stop();
    c.io_thread.join();
    // A connection the kernel handed over just before the listener closed may still sit in a
    // completion handler that stop() left unrun, holding its socket open: run what is ready now
    // (every handler sees `stopping` and closes), so no client is left waiting.
    c.ioc.restart();
    c.ioc.poll();
  } else {
    beast::error_code ignored;
    c.acceptor.close(ignored);
  }
  c.End(Ok());
}

size_t Server::OpenConnectionsForTest() const { return core_->open_count.load(); }

std::string normalizeListenAddr(std::string_view address) {
  std::string_view a = str::TrimSpace(address);
  auto hp = SplitHostPort(a);
  if (!hp) return std::string(a);
  if (hp->first == "0.0.0.0" || hp->first == "*") return ":" + hp->second;
  return std::string(a);
}

bool isAddrInUse(const Error& err) {
  return str::ToLower(err.text()).find("address already in use") != std::string::npos;
}

Status listenWeb(Server& server, std::string_view address) {
  std::string norm = normalizeListenAddr(address);
  auto st = server.Listen(norm);
  if (st || norm == address) return st;
  return server.Listen(address);
}

Status listenWebRetry(Server& server, std::string_view address, int attempts, Duration wait,
                      Clock& clock, std::stop_token stop) {
  if (attempts < 1) attempts = 1;
  Status last;
  for (int i = 0; i < attempts; ++i) {
    last = listenWeb(server, address);
    if (last || !isAddrInUse(last.error())) return last;
    if (i + 1 < attempts && !clock.SleepFor(wait, stop)) return last;
  }
  return last;
}

}  // namespace vorna::httpd
