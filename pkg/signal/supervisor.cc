// Back-off and the supervisor that dials, reads and dials again.
#include <algorithm>

#include "pkg/base/log.h"
#include "pkg/signal/conn.h"

namespace vorna::signal {

Duration Jitter(Duration d, SysTime now) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // p is the current nanosecond count folded into 0..40 and shifted to -20..20, so the delay moves
  // by up to 20 percent. For example, ns % 41 == 5 gives p = -15, and a delay of 1000 ticks
  // becomes 850.
  int64_t p = ((ns % 41) + 41) % 41 - 20;
  return d + Duration(d.count() * p / 100);
}

Duration Jitter(Duration d) { return Jitter(d, RealClock().Now()); }

Duration NextBackoff(Duration d) {
  // Doubling stops at ReconnectMax, and a value already at or above it is returned as it is.
  if (d >= ReconnectMax) return d;
  return std::min<Duration>(2 * d, ReconnectMax);
}

bool sleepCtx(std::stop_token stop, Duration d, Clock& clock) { return clock.SleepFor(d, stop); }

void RunWithBackoff(std::stop_token stop, const DialOpts& opts, const Handlers& h,
                    const std::function<void(std::shared_ptr<Conn>)>& onDial, Clock& clock) {
  // skew_retry allows a single immediate redial after a 401 whose hint reads as a clock-skew
  // message; a later failure or a finished session clears it again.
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
      // A 401 other than that single skew retry, or any error HandshakeFatal accepts, is reported
      // and ends the supervisor for good.
      if (code == 401 || HandshakeFatal(&err)) {
        dial_err(err, DialErrFatal);
        return;
      }
      dial_err(err, DialErrRetry);
      // A 429 waits RateLimitHang and leaves the backoff where it was.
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
    // On stop the connection gets Close; in every other case it gets CloseResume before any
    // redial.
    if (stop.stop_requested()) {
      c->Close();
      return;
    }
    c->CloseResume();
    // A session that ends with an error whose text contains "kick" stops the redialing.
    if (!st && st.error().text().find("kick") != std::string::npos) return;
    sleepCtx(stop, Jitter(ReconnectMin, clock.Now()), clock);
    skew_retry = false;
    // After a session that was up, the next failed dial waits about 4 seconds and doubles from
    // there.
    backoff = std::chrono::seconds(4);
  }
}

}  // namespace vorna::signal
