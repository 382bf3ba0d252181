// The signalling WebSocket: signed handshake, receive loop, keepalive and re-dial with back-off.
//
// A Conn owns one WebSocket and one io_context thread on which every socket operation, the read
// deadline timer and the ping/pong callbacks run. Send*, PingLoad and the close functions may be
// called from any thread: they post to the io thread and wait for completion, serialised by the
// connection's write lock (a leaf lock). Loop runs on the caller's (supervisor's) thread and calls
// the handlers there; a handler that blocks stalls reading. Pings from the server are answered by
// the WebSocket layer itself, ordered with our own writes; every ping or pong received counts as a
// sign of life and pushes the read deadline out.
//
// Conns are shared (std::shared_ptr): the supervisor that runs Loop and the client object that
// sends reports both hold one. Destroying the last reference closes the socket and joins the io
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/signal/handshake.h"
#include "pkg/signal/keepalive.h"
#include "pkg/signal/messages.h"

namespace vorna::signal {

// TLS client settings for "wss". Certificates are always verified, with the host name checked.
struct TLSSettings {
  std::vector<std::string> CAFiles;  // extra trusted roots (PEM files)
  bool SystemRoots = true;           // trust the system's roots as well
};

// Makes the TCP connection for a dial ("tcp", "host:port"); returns a connected socket fd that the
// caller then owns. It must give up when `stop` is requested.
using NetDialFunc = std::function<Result<int>(std::stop_token stop, const std::string& network,
                                              const std::string& address)>;

// A parsed signalling URL.
struct WSURL {
  std::string scheme;            // "ws" or "wss"
  std::string userinfo;          // kept as given, without the "@"
  std::string host;              // as written; IPv6 literals keep their brackets
  std::string port;              // empty when the URL has none
  std::string String() const;    // scheme://[userinfo@]host[:port]/api/v1/signal?proto=sig1
  std::string HostPort() const;  // host[:port], for the Host header
  std::string DialHost() const;  // host without IPv6 brackets
  std::string DialPort() const;  // port, or 80/443 by scheme
};

struct DialOpts {
  std::string ServerURL;
  std::string Token;  // bearer credential and signing key; never logged
  std::string DevicePub;
  std::string SN;
  std::string Firmware;
  std::string NodeType;
  bool IsGateway = false;
  std::function<int64_t()> NowUnix;           // default: the system clock
  std::optional<TLSSettings> TLS;             // default: system roots, verification on
  std::function<void(int64_t)> OnServerUnix;  // told the server clock a refusal revealed
  NetDialFunc NetDialContext;                 // default: resolve and connect
  std::function<Status()> BeforeDial;         // gate before every dial attempt
  std::function<void(const Error&, int kind)> OnDialErr;
  // Proxy for the signalling URL ("http://[user:pass@]host:port" or nullopt for direct).
  // Default: from the environment (ProxyFromEnvironment).
  std::function<std::optional<std::string>(const WSURL&)> Proxy;
};

struct Handlers {
  std::function<void(const Hello&)> OnHello;
  std::function<void(const Grant&)> OnGrant;
  std::function<void(const Snap&)> OnSnap;
  std::function<Status(const Diff&)> OnDiff;
  std::function<void(const DerpMsg&)> OnDerp;
  std::function<void(const QosMsg&)> OnQos;
  std::function<void(const Kick&)> OnKick;
  std::function<void(const OtaMsg&)> OnOta;
  std::function<void(const ViaMsg&)> OnVia;
  std::function<void(const FixMsg&)> OnFix;
  std::function<void(const CapQMsg&)> OnCapQ;
};

class Conn {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Each writes one text message with a 10 s write deadline; "signal: 未连接" once closed.
  Status SendUp(Up u);  // "signal: up 缺 kind" when kind is empty
  Status SendCap(CapMsg m);
  Status SendLost(LostMsg m);  // kind defaults to "l0"; hs_age_s < 1 is not sent (success)
  Status SendResync();
  // A ping control frame carrying the load text ("k" when empty), 5 s deadline.
  Status PingLoad(std::string_view text);

  // Reads and dispatches until the connection ends or `stop` is requested. Returns the reason
  // (read error, passed read deadline, oversized message, "signal: kick <why>", or
  // "context canceled"). One loop per connection: a stopped loop leaves its read pending, and a
  // second Loop then fails at once instead of reading concurrently.
  Status Loop(std::stop_token stop, const Handlers& h);

  // True when closed, d <= 0, never touched, or more than d since the last sign of life.
  bool Stale(Duration d) const;
  void Close();        // close code 1000: leaving for good
  void CloseResume();  // close code 1001: going away, will come back

  const DialOpts& opts() const;
  // Current read idle: 3 x the loop's keepalive (clamped), in keepalive seconds.
  Duration ReadIdle() const;

  // Test hooks: how long one keepalive second lasts in read deadlines, and the clock used for
  // liveness (touch/Stale).
  void SetSecondForTest(Duration unit);
  void SetClockForTest(Clock* clock);

 private:
  void touch();
  void closeWith(int code);
  Status writeText(std::string text);
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

// Signalling URL of a control server URL: ws/wss, path "/api/v1/signal", query "proto=sig1".
Result<WSURL> ParseWSURL(std::string_view server_url);
Result<std::string> toWSURL(std::string_view server_url);

// Proxy for `u` from the environment (http_proxy/HTTP_PROXY for ws, https_proxy/HTTPS_PROXY for
// wss, no_proxy/NO_PROXY exclusions; loopback hosts and "localhost" never use a proxy).
// `getenv` is injectable for tests.
std::optional<std::string> ProxyFromEnvironment(
    const WSURL& u, const std::function<const char*(const char*)>& getenv);

// Signs and performs the WebSocket handshake (8 s time-out). On a refusal the error carries a
// HandshakeError (see handshake.h).
Result<std::shared_ptr<Conn>> Dial(std::stop_token stop, const DialOpts& opts);

// Closes (1001) a connection silent for twice the read idle; true when it did.
bool KickStale(Conn* conn, int64_t keepalive_s);

Duration Jitter(Duration d, SysTime now);  // d +/- up to 20 %, from now's nanoseconds
Duration Jitter(Duration d);               // the same at the real clock's now
Duration NextBackoff(Duration d);
// Waits d or until stop; false when stopped.
bool sleepCtx(std::stop_token stop, Duration d, Clock& clock);

// Dials, runs the loop, and re-dials with back-off until `stop`, a fatal refusal, or a kick.
// `clock` paces the back-off (sleeps and jitter).
void RunWithBackoff(std::stop_token stop, const DialOpts& opts, const Handlers& h,
                    const std::function<void(std::shared_ptr<Conn>)>& onDial,
                    Clock& clock = RealClock());

}  // namespace vorna::signal
