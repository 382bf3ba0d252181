/*
 * Runs a lab relay: plain and TLS TCP listeners each hand connections to a Session, whose read
 * coroutine cuts length-prefixed frames from a buffer and passes them to Impl::OnFrame, and whose
 * write coroutine sends queued frames in batches. A connection's first frame must name its key id;
 * later send-packet frames are forwarded to the destination's session, preferring the same
 * listener kind. An HTTP control listener lets tests list clients, read the noted lines and
 * counters, and revoke, drop or stall a client. Sessions, the client map and counters are touched
 * only on one io thread; the public methods reach it through RunOnIo, while noted lines sit under
 * a mutex with a condition variable that WaitFor sleeps on.
 */
#include "testbed/derp/derp_server.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "pkg/base/net.h"
#include "pkg/base/strings.h"
#include "pkg/derp/frames.h"

namespace vorna::testbed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using error_code = boost::system::error_code;

namespace {

// A receiver that does not keep up loses frames beyond this many, as a real relay would.
constexpr size_t kMaxQueuedFrames = 4096;
// Each read takes as many frames as the socket has ready; the buffer always fits a whole frame.
constexpr size_t kReadBufferBytes = 256 * 1024;
// After compaction ReadLoop has kReadBufferBytes minus a partial frame free, so any legal frame
// fits without growing the buffer.
static_assert(kReadBufferBytes >= derp::kFrameHeaderLen + derp::MaxPayloadSize);
// Scheduler turns a writer yields to readers still adding frames before it writes.
constexpr int kGatherTurns = 16;
// A write buffer grown beyond this by a burst is given back once it has drained.
constexpr size_t kKeepWriteBufferBytes = 4 * 1024 * 1024;
// Lines kept for Received(); older ones are forgotten first.
constexpr size_t kMaxLines = 10000;
// Per-datagram events (forwards, drops, keepalives) are noted at most this often per stream.
constexpr auto kNoteEvery = std::chrono::seconds(1);
// Streams remembered per connection for that; beyond it the memory starts over.
constexpr size_t kMaxNotedStreams = 1024;

using Clock = std::chrono::steady_clock;

// An empty host binds all IPv4 interfaces; port 0 is allowed and Init reads back the ephemeral
// port the system picked.
Result<tcp::endpoint> ParseListen(const std::string& s) {
  auto hp = net::SplitHostPort(s);
  if (!hp) return Fail(hp.error());
  auto port = str::ParseUint(hp->second);
  if (!port || *port > 65535) return Failf("lab derp: bad port in {}", s);
  error_code ec;
  auto addr = asio::ip::make_address(hp->first.empty() ? "0.0.0.0" : hp->first, ec);
  if (ec) return Failf("lab derp: bad address {}: {}", s, ec.message());
  return tcp::endpoint(addr, static_cast<uint16_t>(*port));
}

// Key ids are Base64 text; anything else is shown with '?' so a log line stays one line.
std::string KeyText(const derp::KeyID& id) {
  // Bytes below 0x21 or above 0x7e, space included, become '?'.
  std::string out(derp::KeyIDText(id));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return out;
}

// "?" when the peer address cannot be read, e.g. the socket is already disconnected.
std::string EndpointText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  return net::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

}  // namespace

class Session;

class DerpServer::Impl {
 public:
  explicit Impl(DerpServerOptions o) : opts(std::move(o)) {}

  Status Init();
  void StopAll();
  void Note(std::string line);

  // io thread only.
  awaitable<void> AcceptLoop(tcp::acceptor& acc, bool tls);
  awaitable<void> ControlAccept();
  awaitable<void> ControlConn(std::shared_ptr<tcp::socket> sock);
  http::response<http::string_body> HandleControl(const http::request<http::string_body>& req);
  bool OnFrame(const std::shared_ptr<Session>& s, derp::FrameType type,
               std::span<const uint8_t> payload);
  void Gone(const std::shared_ptr<Session>& s);
  std::shared_ptr<Session> Find(const std::string& key);
  Status RevokeOnIo(const std::string& key, const std::string& text);
  Status DropOnIo(const std::string& key);
  Status StallOnIo(const std::string& key, bool stall);

  // Runs `f` on the io thread and returns its result. Not for use on the io thread.
  template <class F>
  auto RunOnIo(F f) -> decltype(f()) {
    using R = decltype(f());
    // The task lives on this stack and the posted handler holds it by reference; that is sound
    // only because fut.get below blocks until the handler has run.
    std::packaged_task<R()> task(std::move(f));
    auto fut = task.get_future();
    {
      std::lock_guard lk(run_mu);
      // R must be constructible from a failure, so every lambda passed here returns Status or
      // Result.
      if (stopped) return R(Fail(Error("lab derp: stopped")));
      // Posting under run_mu puts this task ahead of the shutdown handler StopAll posts under the
      // same lock, so it still runs before io.run returns.
      asio::post(io, [&task] { task(); });
    }
    return fut.get();
  }

  DerpServerOptions opts;
  asio::io_context io;
  std::optional<asio::ssl::context> tls_ctx;
  // A port left 0 below means that listener was not configured, and Init spawns no loop for it.
  tcp::acceptor plain_acc{io}, tls_acc{io}, ctl_acc{io};
  uint16_t plain_port = 0, tls_port = 0, ctl_port = 0;
  std::thread thread;
  std::mutex run_mu;     // orders RunOnIo's posts before the io thread ends
  bool stopped = false;  // guarded by run_mu

  mutable std::mutex lines_mu;
  mutable std::condition_variable lines_cv;
  std::deque<std::string> lines;  // guarded by lines_mu

  // io thread only.
  DerpServerStats stats;

  // io thread only.
  // One connection per key id and listener kind: a member may hold a plain relay connection and a
  // guaranteed-line connection to the same server at once.
  using ClientKey = std::pair<bool, derp::KeyID>;  // (TLS, key id)
  // Keyed by (TLS, key id) so a plain and a TLS connection of one key coexist; `sessions` also
  // holds unidentified connections so StopAll can close them.
  std::map<ClientKey, std::shared_ptr<Session>> clients;
  std::set<std::shared_ptr<Session>> sessions;
  std::set<std::shared_ptr<tcp::socket>> control_socks;
  // Set by the shutdown handler; accept loops check it first because closing an acceptor makes the
  // pending accept fail, which they would otherwise retry.
  bool closing = false;
};

// One client connection, plain or TLS; its read and write coroutines share pending_, closed_ and
// stalled_, all on the io thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The peer address is taken from the raw socket before it is moved into a stream.
  Session(DerpServer::Impl* srv, tcp::socket s, asio::ssl::context* tls)
      : addr(EndpointText(s)), srv_(srv), wake_(srv->io), stall_timer_(srv->io) {
    if (tls != nullptr) {
      tls_.emplace(std::move(s), *tls);
    } else {
      plain_.emplace(std::move(s));
    }
  }

  // Both coroutines hold a shared_ptr, keeping the session alive until both end; shared_from_this
  // requires the session to be owned by a shared_ptr already.
  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(srv_->io, self->ReadLoop(), asio::detached);
    asio::co_spawn(srv_->io, self->WriteLoop(), asio::detached);
  }

  // Queues one frame whose payload is `first` then `second`; false when it is dropped (closed, or
  // the receiver is too far behind). Frames queued while a write is under way go out together in
  // the next one.
  bool Send(derp::FrameType type, std::span<const uint8_t> first,
            std::span<const uint8_t> second = {}) {
    const size_t n = first.size() + second.size();
    // Refused frames leave pending_ untouched; callers count or ignore the false.
    if (closed_ || queued_frames_ >= kMaxQueuedFrames || n > derp::MaxPayloadSize) return false;
    const size_t at = pending_.size();
    pending_.resize(at + derp::kFrameHeaderLen + n);
    uint8_t* p = pending_.data() + at;
    p[0] = type;
    // Bytes 1 to 4 carry the payload length big-endian: n = 300 gives 00 00 01 2C.
    p[1] = static_cast<uint8_t>(n >> 24);
    p[2] = static_cast<uint8_t>(n >> 16);
    p[3] = static_cast<uint8_t>(n >> 8);
    p[4] = static_cast<uint8_t>(n);
    if (!first.empty()) std::memcpy(p + derp::kFrameHeaderLen, first.data(), first.size());
    if (!second.empty()) {
      std::memcpy(p + derp::kFrameHeaderLen + first.size(), second.data(), second.size());
    }
    ++queued_frames_;
    // Only a writer parked on wake_ needs waking; cancel makes its wait end with an error that
    // WriteLoop ignores.
    if (writer_idle_) {
      writer_idle_ = false;
      wake_.cancel();
    }
    return true;
  }

  // While stalled ReadLoop neither reads nor handles frames; clearing cancels stall_timer_ so the
  // parked loop re-checks, but the shrunken receive buffer stays.
  void SetStalled(bool s) {
    stalled_ = s;
    if (!s) stall_timer_.cancel();
    // A small receive window makes a stalled reader felt by the sender quickly.
    if (s) {
      error_code ec;
      lowest().set_option(asio::socket_base::receive_buffer_size(4096), ec);
    }
  }

  // Idempotent; closing the TCP socket aborts pending reads and writes, and cancelling both timers
  // wakes any parked loop to see closed_. The client map entry is removed later by Gone from
  // ReadLoop.
  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
    wake_.cancel();
    stall_timer_.cancel();
  }

  bool is_tls() const { return tls_.has_value(); }

  // Whether a datagram event of this connection towards `to` is to be noted now: the first of a
  // stream, then at most once per kNoteEvery, so a busy stream costs no line per datagram.
  bool ShouldNote(bool drop, const derp::KeyID& to) {
    auto& noted = drop ? noted_drops_ : noted_forwards_;
    const auto now = read_time_;
    auto [it, fresh] = noted.try_emplace(to, now);
    if (fresh) {
      // Past kMaxNotedStreams the map is cleared and restarted with only this stream.
      if (noted.size() > kMaxNotedStreams) {
        noted.clear();
        noted.emplace(to, now);
      }
      return true;
    }
    if (now - it->second < kNoteEvery) return false;
    it->second = now;
    return true;
  }
  bool ShouldNoteKeepAlive() {
    // The first keepalive of a connection is always noted.
    if (keepalive_noted_ && read_time_ - last_keepalive_note_ < kNoteEvery) return false;
    keepalive_noted_ = true;
    last_keepalive_note_ = read_time_;
    return true;
  }

  derp::KeyID key{};
  std::string key_text;
  bool identified = false;
  const std::string addr;

 private:
  // The TCP socket beneath any TLS stream, for socket options, shutdown and close.
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *plain_; }

  awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) {
    if (tls_) {
      co_return co_await tls_->async_read_some(b, asio::redirect_error(use_awaitable, ec));
    }
    co_return co_await plain_->async_read_some(b, asio::redirect_error(use_awaitable, ec));
  }

  awaitable<void> ReadLoop() {
    auto self = shared_from_this();
    error_code ec;
    if (tls_) {
      co_await tls_->async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(use_awaitable, ec));
      // A failed handshake leaves ok false, so the loop is skipped and the session goes straight
      // to Gone and Close.
      if (ec) srv_->Note(fmt::format("bad addr={} err=tls handshake: {}", addr, ec.message()));
    }
    // Frames are taken from [begin, end) of the buffer; a partial frame waits there for the rest.
    std::vector<uint8_t> buf(kReadBufferBytes);
    size_t begin = 0, end = 0;
    bool ok = !ec;
    while (ok && !closed_) {
      while (stalled_ && !closed_) {
        // A never-expiring wait that only SetStalled(false) or Close ends by cancelling; the loop
        // then re-checks both flags.
        stall_timer_.expires_at(asio::steady_timer::time_point::max());
        error_code wait_ec;
        co_await stall_timer_.async_wait(asio::redirect_error(use_awaitable, wait_ec));
      }
      if (closed_) break;
      // Whole frames already here, in order, until a stall asks to stop taking them.
      while (!stalled_ && !closed_ && end - begin >= derp::kFrameHeaderLen) {
        const auto h = derp::DecodeHeader(std::span<const uint8_t, derp::kFrameHeaderLen>(
            buf.data() + begin, derp::kFrameHeaderLen));
        // A frame over the limit could never fit the buffer, so the connection is closed.
        if (h.length > derp::MaxPayloadSize) {
          srv_->Note(fmt::format("bad addr={} err={}", addr, derp::ErrFrameTooLarge().text()));
          ok = false;
          break;
        }
        // An incomplete frame stays in [begin, end) until the next read completes it.
        if (end - begin < derp::kFrameHeaderLen + h.length) break;
        const std::span<const uint8_t> payload(buf.data() + begin + derp::kFrameHeaderLen,
                                               h.length);
        begin += derp::kFrameHeaderLen + h.length;
        if (!srv_->OnFrame(self, h.type, payload)) {
          ok = false;
          break;
        }
      }
      if (!ok || closed_) break;
      // Stalled mid-buffer: go back to waiting and leave the remaining frames unhandled, without
      // reading more.
      if (stalled_) continue;
      if (begin == end) {
        begin = end = 0;
      } else if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      const size_t n = co_await ReadSome(asio::buffer(buf.data() + end, buf.size() - end), ec);
      if (ec) break;
      end += n;
      read_time_ = Clock::now();
      ++srv_->stats.reads;
    }
    // Gone removes the session from the server maps before Close shuts the socket.
    srv_->Gone(self);
    Close();
  }

  awaitable<void> WriteLoop() {
    auto self = shared_from_this();
    std::vector<uint8_t> writing;
    while (!closed_) {
      if (pending_.empty()) {
        // Tells Send that the writer is parked and must be woken through wake_.
        writer_idle_ = true;
        wake_.expires_at(asio::steady_timer::time_point::max());
        error_code ec;
        co_await wake_.async_wait(asio::redirect_error(use_awaitable, ec));
        writer_idle_ = false;
        continue;
      }
      // Readers whose data is already here (a TLS stream hands over one record per read) get
      // their turns first while they keep adding frames, so those go out in this write too.
      for (int turn = 0; turn < kGatherTurns && !closed_; ++turn) {
        const size_t queued = queued_frames_;
        co_await asio::post(srv_->io, use_awaitable);
        if (queued_frames_ == queued) break;
      }
      if (closed_) break;
      // Everything queued so far goes out in one write; new frames gather behind it meanwhile.
      std::swap(writing, pending_);
      const size_t frames = queued_frames_;
      queued_frames_ = 0;
      error_code ec;
      if (tls_) {
        co_await asio::async_write(*tls_, asio::buffer(writing),
                                   asio::redirect_error(use_awaitable, ec));
      } else {
        co_await asio::async_write(*plain_, asio::buffer(writing),
                                   asio::redirect_error(use_awaitable, ec));
      }
      if (ec) {
        Close();
        break;
      }
      ++srv_->stats.writes;
      srv_->stats.frames_written += frames;
      // A buffer grown past kKeepWriteBufferBytes is freed instead of cleared, so one burst does
      // not pin its memory.
      if (writing.capacity() > kKeepWriteBufferBytes) {
        std::vector<uint8_t>().swap(writing);
      } else {
        writing.clear();
      }
    }
  }

  DerpServer::Impl* srv_;
  std::optional<tcp::socket> plain_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::vector<uint8_t> pending_;  // whole frames, waiting for the next write
  size_t queued_frames_ = 0;      // frames in pending_
  bool writer_idle_ = false;      // WriteLoop waits on wake_
  asio::steady_timer wake_;
  asio::steady_timer stall_timer_;
  bool stalled_ = false;
  bool closed_ = false;
  Clock::time_point read_time_ = Clock::now();  // when the frames being handled arrived
  std::map<derp::KeyID, Clock::time_point> noted_forwards_, noted_drops_;
  Clock::time_point last_keepalive_note_{};
  bool keepalive_noted_ = false;
};

// ---------------------------------------------------------------------------------------------

void DerpServer::Impl::Note(std::string line) {
  // echo also prints each line to stdout; Note runs on the io thread and its lines are read from
  // other threads under lines_mu.
  if (opts.echo) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }
  {
    std::lock_guard lk(lines_mu);
    lines.push_back(std::move(line));
    // Past kMaxLines the oldest line goes; the notify wakes any WaitFor to re-check its predicate.
    if (lines.size() > kMaxLines) lines.pop_front();
  }
  lines_cv.notify_all();
}

Status DerpServer::Impl::Init() {
  // A TLS listener needs both a certificate and a key file.
  if (!opts.tls_listen.empty() && (opts.tls_cert_file.empty() || opts.tls_key_file.empty())) {
    return Failf("lab derp: TLS 需要同时给出证书和私钥");
  }
  try {
    // Returns the port actually bound, which differs from the requested one when it was 0; asio
    // errors thrown here become a failed Status below.
    auto open = [](tcp::acceptor& acc, const tcp::endpoint& ep) {
      acc.open(ep.protocol());
      acc.set_option(asio::socket_base::reuse_address(true));
      acc.bind(ep);
      acc.listen(asio::socket_base::max_listen_connections);
      return acc.local_endpoint().port();
    };
    if (!opts.tls_listen.empty()) {
      tls_ctx.emplace(asio::ssl::context::tls_server);
      tls_ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3);
      tls_ctx->use_certificate_chain_file(opts.tls_cert_file);
      tls_ctx->use_private_key_file(opts.tls_key_file, asio::ssl::context::pem);
      auto ep = ParseListen(opts.tls_listen);
      if (!ep) return Fail(ep.error());
      tls_port = open(tls_acc, *ep);
    }
    if (!opts.listen.empty()) {
      auto ep = ParseListen(opts.listen);
      if (!ep) return Fail(ep.error());
      plain_port = open(plain_acc, *ep);
    }
    if (!opts.control_listen.empty()) {
      auto ep = ParseListen(opts.control_listen);
      if (!ep) return Fail(ep.error());
      ctl_port = open(ctl_acc, *ep);
    }
  } catch (const std::exception& e) {
    return Failf("lab derp: 启动失败: {}", e.what());
  }
  // Loops are spawned before the io thread starts, so they are queued when io.run begins.
  if (plain_port != 0) asio::co_spawn(io, AcceptLoop(plain_acc, false), asio::detached);
  if (tls_port != 0) asio::co_spawn(io, AcceptLoop(tls_acc, true), asio::detached);
  if (ctl_port != 0) asio::co_spawn(io, ControlAccept(), asio::detached);
  thread = std::thread([this] { io.run(); });
  return Ok();
}

awaitable<void> DerpServer::Impl::AcceptLoop(tcp::acceptor& acc, bool tls) {
  for (;;) {
    error_code ec;
    tcp::socket s = co_await acc.async_accept(asio::redirect_error(use_awaitable, ec));
    if (closing) co_return;
    if (ec) {
      // Out of descriptors or similar: try again shortly rather than spinning.
      asio::steady_timer t(io, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    error_code nec;
    // Frames then go out without Nagle delay; a failure to set it is ignored.
    s.set_option(tcp::no_delay(true), nec);
    auto sess = std::make_shared<Session>(this, std::move(s), tls ? &*tls_ctx : nullptr);
    sessions.insert(sess);
    sess->Start();
  }
}

awaitable<void> DerpServer::Impl::ControlAccept() {
  for (;;) {
    error_code ec;
    tcp::socket s = co_await ctl_acc.async_accept(asio::redirect_error(use_awaitable, ec));
    if (closing) co_return;
    if (ec) {
      asio::steady_timer t(io, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // Kept in control_socks so the shutdown handler can close connections still waiting for a
    // request.
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    control_socks.insert(sock);
    asio::co_spawn(io, ControlConn(sock), asio::detached);
  }
}

awaitable<void> DerpServer::Impl::ControlConn(std::shared_ptr<tcp::socket> sock) {
  // The buffer outlives each request because a read may already hold the start of the next
  // keep-alive request.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    error_code ec;
    co_await http::async_read(*sock, buf, req, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    auto res = HandleControl(req);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(*sock, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !req.keep_alive()) break;
  }
  error_code ec;
  sock->shutdown(tcp::socket::shutdown_both, ec);
  sock->close(ec);
  control_socks.erase(sock);
}

// Runs on the io thread, so it calls the *OnIo methods directly; RunOnIo there would wait on a
// task queued behind itself.
http::response<http::string_body> DerpServer::Impl::HandleControl(
    const http::request<http::string_body>& req) {
  using json = nlohmann::ordered_json;
  auto reply = [&](http::status st, const json& body) {
    http::response<http::string_body> res(st, req.version());
    res.set(http::field::server, "vorna-lab-derp");
    res.set(http::field::content_type, "application/json");
    res.body() = body.dump();
    return res;
  };
  auto fail = [&](http::status st, const std::string& text) {
    return reply(st, json{{"ok", false}, {"error", text}});
  };
  const std::string target(req.target());
  if (req.method() == http::verb::get && target == "/clients") {
    json list = json::array();
    for (const auto& [k, s] : clients) {
      list.push_back({{"key", s->key_text}, {"addr", s->addr}, {"tls", s->is_tls()}});
    }
    return reply(http::status::ok, json{{"ok", true}, {"clients", list}});
  }
  if (req.method() == http::verb::get && target == "/received") {
    // lines is locked even on the io thread because Received reads it from other threads.
    std::lock_guard lk(lines_mu);
    return reply(http::status::ok, json{{"ok", true}, {"lines", lines}});
  }
  if (req.method() == http::verb::get && target == "/stats") {
    return reply(http::status::ok, json{{"ok", true},
                                        {"forwarded", stats.forwarded},
                                        {"dropped", stats.dropped},
                                        {"reads", stats.reads},
                                        {"writes", stats.writes},
                                        {"frames_written", stats.frames_written}});
  }
  if (req.method() != http::verb::post) return fail(http::status::not_found, "no such endpoint");
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object and so
  // gets 400.
  json body = json::parse(req.body(), nullptr, false);
  if (!body.is_object() || !body.contains("key") || !body["key"].is_string()) {
    return fail(http::status::bad_request, "body must be an object with a text \"key\"");
  }
  const std::string key = body["key"].get<std::string>();
  Status st = Ok();
  if (target == "/revoke") {
    // text defaults to empty and stall to true; failures of an action are reported as 404 with its
    // error text.
    st = RevokeOnIo(key, body.value("text", std::string()));
  } else if (target == "/drop") {
    st = DropOnIo(key);
  } else if (target == "/stall") {
    st = StallOnIo(key, body.value("stall", true));
  } else {
    return fail(http::status::not_found, "no such endpoint");
  }
  if (!st) return fail(http::status::not_found, st.error().text());
  return reply(http::status::ok, json{{"ok", true}});
}

// Returns false to have ReadLoop close the connection; any other frame, including unknown types,
// keeps it open.
bool DerpServer::Impl::OnFrame(const std::shared_ptr<Session>& s, derp::FrameType type,
                               std::span<const uint8_t> payload) {
  if (!s->identified) {
    if (type != derp::FrameClientInfo || payload.size() != derp::kKeyIDLen) {
      Note(
          fmt::format("bad addr={} err=first frame must be client info with a 32-byte key id, "
                      "got type {} with {} bytes",
                      s->addr, type, payload.size()));
      return false;
    }
    std::memcpy(s->key.data(), payload.data(), derp::kKeyIDLen);
    s->key_text = KeyText(s->key);
    s->identified = true;
    const ClientKey ck{s->is_tls(), s->key};
    // A newer connection of the same key and kind replaces the older one, which is closed; the old
    // session's later Gone leaves the map alone because its entry no longer points to it.
    if (auto it = clients.find(ck); it != clients.end() && it->second != s) {
      auto old = it->second;
      clients.erase(it);
      old->Close();
    }
    clients[ck] = s;
    Note(fmt::format("client key={} addr={} tls={}", s->key_text, s->addr, s->is_tls() ? 1 : 0));
    const std::string_view info = opts.server_info;
    // The server info reply is the first frame the client receives.
    s->Send(derp::FrameServerInfo, {reinterpret_cast<const uint8_t*>(info.data()), info.size()});
    return true;
  }
  switch (type) {
    case derp::FrameSendPacket: {
      // A send-packet too short to hold a key id is ignored and the connection stays open.
      if (payload.size() < derp::kKeyIDLen) return true;
      derp::KeyID dst;
      std::memcpy(dst.data(), payload.data(), derp::kKeyIDLen);
      const auto dgram = payload.subspan(derp::kKeyIDLen);
      // The destination's connection of the same kind, else its other one.
      auto it = clients.find({s->is_tls(), dst});
      if (it == clients.end()) it = clients.find({!s->is_tls(), dst});
      if (it == clients.end()) {
        ++stats.dropped;
        if (s->ShouldNote(true, dst)) {
          Note(fmt::format("drop from={} to={} bytes={}", s->key_text, KeyText(dst), dgram.size()));
        }
        return true;
      }
      // The recv frame's payload is the sender's key id then the datagram, written from two spans
      // with no intermediate copy; a refused Send counts as dropped but is not noted.
      if (!it->second->Send(derp::FrameRecvPacket, s->key, dgram)) {
        ++stats.dropped;
        return true;
      }
      ++stats.forwarded;
      if (s->ShouldNote(false, dst)) {
        Note(
            fmt::format("forward from={} to={} bytes={}", s->key_text, KeyText(dst), dgram.size()));
      }
      return true;
    }
    case derp::FrameKeepAlive:
      if (s->ShouldNoteKeepAlive()) Note(fmt::format("keepalive key={}", s->key_text));
      return true;
    default:
      return true;
  }
}

void DerpServer::Impl::Gone(const std::shared_ptr<Session>& s) {
  sessions.erase(s);
  // An unidentified session was never in clients and gets no line.
  if (!s->identified) return;
  if (auto it = clients.find({s->is_tls(), s->key}); it != clients.end() && it->second == s) {
    clients.erase(it);
  }
  Note(fmt::format("gone key={} addr={}", s->key_text, s->addr));
}

std::shared_ptr<Session> DerpServer::Impl::Find(const std::string& key) {
  // Looks the text key up as a key id; the plain connection is preferred over the TLS one.
  const derp::KeyID id = derp::PeerKeyID(key);
  for (bool tls : {false, true}) {
    if (auto it = clients.find({tls, id}); it != clients.end()) return it->second;
  }
  return nullptr;
}

Status DerpServer::Impl::RevokeOnIo(const std::string& key, const std::string& text) {
  auto s = Find(key);
  if (!s) return Failf("lab derp: no client {}", key);
  // The Send result is not checked, so revoking a client whose queue is full still returns Ok.
  if (text.size() > derp::MaxPayloadSize) return Fail(derp::ErrFrameTooLarge());
  s->Send(derp::FrameSignalRevoke, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  Note(fmt::format("revoke key={}", s->key_text));
  return Ok();
}

Status DerpServer::Impl::DropOnIo(const std::string& key) {
  // Every connection of that key id, plain and TLS.
  bool any = false;
  // Erasing before Close lets the next Find reach the other kind; the loop ends once neither plain
  // nor TLS entry is left.
  while (auto s = Find(key)) {
    any = true;
    Note(fmt::format("dropped key={} tls={}", s->key_text, s->is_tls() ? 1 : 0));
    clients.erase({s->is_tls(), s->key});
    s->Close();
  }
  if (!any) return Failf("lab derp: no client {}", key);
  return Ok();
}

Status DerpServer::Impl::StallOnIo(const std::string& key, bool stall) {
  auto s = Find(key);
  if (!s) return Failf("lab derp: no client {}", key);
  // Affects only the connection Find returns, the plain one when both exist.
  s->SetStalled(stall);
  Note(fmt::format("stall key={} {}", s->key_text, stall ? "on" : "off"));
  return Ok();
}

void DerpServer::Impl::StopAll() {
  {
    std::lock_guard lk(run_mu);
    // A second Stop returns here without joining again.
    if (stopped) return;
    stopped = true;
    // Posted under run_mu, so no RunOnIo can be posted after it.
    asio::post(io, [this] {
      closing = true;
      error_code ec;
      plain_acc.close(ec);
      tls_acc.close(ec);
      ctl_acc.close(ec);
      // Closing every socket and acceptor ends the coroutines, so io.run runs out of work and the
      // join below returns.
      for (auto& s : std::set(sessions)) s->Close();
      for (auto& c : control_socks) {
        c->shutdown(tcp::socket::shutdown_both, ec);
        c->close(ec);
      }
    });
  }
  if (thread.joinable()) thread.join();
}

// ---------------------------------------------------------------------------------------------

DerpServer::DerpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Safe after an explicit Stop, since StopAll returns early the second time.
DerpServer::~DerpServer() { Stop(); }

Result<std::unique_ptr<DerpServer>> DerpServer::Start(DerpServerOptions opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  // On failure the Impl is destroyed before any io thread was started.
  if (auto st = impl->Init(); !st) return Fail(st.error());
  return std::unique_ptr<DerpServer>(new DerpServer(std::move(impl)));
}

void DerpServer::Stop() { impl_->StopAll(); }
// 0 when the matching listener was not configured.
uint16_t DerpServer::port() const { return impl_->plain_port; }
uint16_t DerpServer::tls_port() const { return impl_->tls_port; }
uint16_t DerpServer::control_port() const { return impl_->ctl_port; }

Status DerpServer::Revoke(const std::string& key, const std::string& text) {
  // Capturing by reference is fine because RunOnIo blocks until the lambda has run.
  return impl_->RunOnIo([&]() -> Status { return impl_->RevokeOnIo(key, text); });
}

Status DerpServer::Drop(const std::string& key) {
  return impl_->RunOnIo([&]() -> Status { return impl_->DropOnIo(key); });
}

Status DerpServer::Stall(const std::string& key, bool stall) {
  return impl_->RunOnIo([&]() -> Status { return impl_->StallOnIo(key, stall); });
}

std::vector<std::string> DerpServer::Clients() const {
  // Read on the io thread since clients is unguarded; after Stop the failure turns into an empty
  // list.
  auto r = impl_->RunOnIo([&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& [k, s] : impl_->clients) out.push_back(s->key_text);
    return out;
  });
  return r ? *r : std::vector<std::string>{};
}

DerpServerStats DerpServer::Stats() const {
  // stats is copied on the io thread; after Stop the caller gets zeroed counters.
  auto r = impl_->RunOnIo([&]() -> Result<DerpServerStats> { return impl_->stats; });
  return r ? *r : DerpServerStats{};
}

std::vector<std::string> DerpServer::Received() const {
  std::lock_guard lk(impl_->lines_mu);
  return {impl_->lines.begin(), impl_->lines.end()};
}

bool DerpServer::WaitFor(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // pred runs without lines_mu held, so predicates may call Received or the RunOnIo methods.
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lk(impl_->lines_mu);
    // Sleeps until a new line or at most 20 ms, so predicates on anything besides lines are still
    // polled; e.g. a 100 ms timeout gives about five checks with no lines.
    impl_->lines_cv.wait_for(lk, std::min<std::chrono::steady_clock::duration>(
                                     deadline - now, std::chrono::milliseconds(20)));
  }
}

bool DerpServer::WaitForLine(const std::string& fragment, std::chrono::milliseconds timeout) const {
  // Matches a fragment anywhere in any kept line, including lines noted before the call.
  return WaitFor(
      [&] {
        for (const auto& l : Received()) {
          if (l.find(fragment) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

}  // namespace vorna::testbed
