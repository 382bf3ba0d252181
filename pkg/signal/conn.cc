// The blocking bridge: callers' threads send and read through the connection's io thread.
#include "pkg/signal/conn.h"

#include <condition_variable>

#include "pkg/signal/conn_impl.h"

namespace vorna::signal {

using namespace detail;

namespace {

// Each bounds how long RunWrite waits for one operation on the io thread: a text message, a ping,
// and the close handshake.
constexpr auto kWriteDeadline = std::chrono::seconds(10);
constexpr auto kControlDeadline = std::chrono::seconds(5);
constexpr auto kCloseDeadline = std::chrono::seconds(2);

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

const DialOpts& Conn::opts() const { return impl_->opts; }
Duration Conn::ReadIdle() const { return impl_->ReadIdleNow(); }
void Conn::SetSecondForTest(Duration unit) { impl_->unit_ns.store(unit.count()); }
void Conn::SetClockForTest(Clock* clock) {
  // A null clock falls back to the real clock, and the touch afterwards records the last sign of
  // life on the new clock, so Stale never compares readings from two different clocks.
  impl_->clock.store(clock != nullptr ? clock : &RealClock());
  touch();
}
void Conn::touch() { impl_->Touch(); }

// A last_mono of 0 means no touch has happened yet. Example: last touch at 100 s, now 130 s, d =
// 20 s gives 30 > 20, so the connection is stale.
bool Conn::Stale(Duration d) const {
  if (!impl_->open.load() || d <= Duration::zero()) return true;
  int64_t last = impl_->last_mono.load();
  if (last == 0) return true;
  return impl_->clock.load()->Mono() - MonoTime(MonoTime::duration(last)) > d;
}

// The write lock serialises writers with closeWith, so a close cannot slip between the open check
// and the write.
Status Conn::writeText(std::string text) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->open.load()) return Failf("signal: 未连接");
  // The shared payload is captured by the completion handler, so the buffer stays alive until
  // async_write finishes, even if RunWrite has already returned.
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
  // Version and event are always overwritten and op is cleared, whatever the caller set, before
  // kind is checked.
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
  // Control frame payloads are limited to 125 bytes by the WebSocket protocol, so longer text is
  // cut to its first 125 bytes.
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
  // exchange makes closing happen at most once: a second caller sees false and returns, and later
  // sends fail with "未连接".
  if (!impl_->open.exchange(false)) return;
  Impl* im = impl_.get();
  im->RunWrite(kCloseDeadline, [im, code](auto done) {
    websocket::close_reason reason;  // an empty payload stands for 1005
    if (code != 1005) reason = websocket::close_reason(static_cast<uint16_t>(code));
    // Cancelling the read timer and closing the socket inside the completion ends any read still
    // pending in Loop.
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

// Hands one read result from the io thread to Loop's thread. It is shared so a read left pending
// after Loop stops still writes into a live slot.
struct ReadSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  error_code ec;
  std::string data;
};

// A message that fails to decode, or has no handler set, is dropped silently.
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
  // The keepalive starts from the default until a hello message replaces it.
  im->ka.store(KeepaliveSec);
  net::post(im->ioc, [im] {
    // Beast answers pings with pongs itself (ordered with our writes); here every control frame
    // counts as a sign of life and pushes the read deadline out.
    im->ws->control_callback([im](websocket::frame_type kind, beast::string_view) {
      // Close frames are not counted as a sign of life.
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
      // read_pending is only read and written on the io thread, so it needs no lock.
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
      // A stop request before the read completes returns false here, and the loop ends with
      // "context canceled" while the read stays pending.
      if (!slot->cv.wait(lock, stop, [&] { return slot->done; })) break;
      if (slot->ec) {
        // read_timed_out separates a passed read deadline from any other read error.
        if (im->read_timed_out.load()) return Failf("signal: 读取超时: i/o timeout");
        return Failf("signal: 读取失败: {}", ErrText(slot->ec));
      }
      text = std::move(slot->data);
    }

    auto env = Decode<Envelope>(text);
    // Text without a decodable envelope is skipped, and unknown events fall through to the next
    // read.
    if (!env) continue;
    const std::string& ev = env->event;
    if (ev == "hello") {
      auto m = Decode<Hello>(text);
      if (!m) continue;
      im->ka.store(ClampKeepalive(m->keepalive_s));
      // The read deadline is re-armed on the io thread so the clamped keepalive from the hello
      // takes effect.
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
      // A kick always ends the loop, even when the message fails to decode; the error is then
      // "signal: kick " with nothing after it.
      return Failf("signal: kick {}", why);
    }
  }
  // This line is reached only after a stop request.
  return Failf("context canceled");
}

bool KickStale(Conn* conn, int64_t keepalive_s) {
  if (conn == nullptr) return false;
  int64_t ka = ClampKeepalive(keepalive_s);
  // The limit is 6 × the clamped keepalive. Example: if ClampKeepalive leaves 10 unchanged, 60 s
  // without a sign of life closes the connection with 1001.
  if (conn->Stale(std::chrono::seconds(6 * ka))) {
    conn->CloseResume();
    return true;
  }
  return false;
}

}  // namespace vorna::signal
