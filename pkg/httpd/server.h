// A small HTTP/1.1 server (Boost.Beast) for the local web page and API.
//
// Threads: one I/O thread runs every socket operation of the server asynchronously, so idle and
// slow connections cost a socket and a buffer, not a thread. Each complete request runs its
// handler on a thread of its own, so a slow handler (a ping, an upload) never stalls other
// connections; at most one request per connection is in flight.
//
// Limits: header bytes, body bytes, time to receive the header, the whole request and to write the
// reply, the idle time between keep-alive requests, and the number of open connections. When the
// connection limit is reached, the connection that has waited longest for its next request is
// closed to make room; only when every connection is busy with a request is a newcomer refused.
//
// Life: Listen (binds), Start (accepts on the I/O thread), Wait (until Stop or a listener failure),
// Stop (closes everything and joins every thread, including running handlers). A stopped server
// is never restarted; build a new one. Listen/Start/Stop are for the owner's thread; Wait, Stop
// and Address may be called from any thread, but never from inside a handler (Stop waits for
// the handlers).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/httpd/http.h"

namespace vorna::httpd {

struct ServerOptions {
  std::chrono::milliseconds header_timeout{std::chrono::seconds(8)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  size_t max_header_bytes = 64 * 1024;
  // Feedback posts carry screenshots as Base64, hence the generous default.
  size_t max_body_bytes = 32 * 1024 * 1024;
  size_t max_connections = 256;
  // Open connections from one source address; a newcomer past it is closed at once.
  size_t max_connections_per_source = 32;
  // Decides, from the header alone, whether a request is answered at once and how much body it
  // may send. Unset: every request may send max_body_bytes.
  AdmitFn admit;
  // All bodies being received or handled share this many bytes (declared length, or the
  // admitted limit for chunked bodies); a request that does not fit is answered 503.
  size_t body_budget_bytes = 64 * 1024 * 1024;
  // A body must arrive at least this fast on average once the grace has passed, or the
  // connection is closed.
  size_t min_body_bytes_per_second = 4 * 1024;
  std::chrono::milliseconds body_rate_grace{std::chrono::seconds(2)};
  // Requests being handled at once; past it (or when a thread cannot be started) 503.
  size_t max_handlers = 64;
  // Starts a handler thread; unset: std::thread. Tests make it fail.
  std::function<std::thread(std::function<void()>)> start_thread;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on the host:port text as it stands: an empty host means every address of
  // both families (IPv4 only when the host has no IPv6), an IP literal that address, a name its
  // first resolved address. Port 0 picks a free port. The error text is like
  // "listen tcp :17890: bind: Address already in use". Call once.
  Status Listen(std::string_view address);
  // The bound address, "[::]:17890" or "127.0.0.1:34567"; "" before Listen succeeded.
  std::string Address() const;
  // Starts accepting; requires a successful Listen.
  void Start();
  // Blocks until serving ends: Ok after Stop (or when `stop` is requested), the listener's error
  // when accepting failed for good.
  Status Wait(std::stop_token stop = {});
  // Closes the listener and every connection, waits for running handlers, joins the I/O thread.
  // Idempotent.
  void Stop();

  size_t OpenConnectionsForTest() const;

  struct Core;  // implementation detail, shared with the connection code

 private:
  std::shared_ptr<Core> core_;
};

// Listen-address normalisation: a host "0.0.0.0" or "*" becomes "" (":" + port, every address of
// both families); anything else, or a text that does not split into host and port, stays as it is.
std::string normalizeListenAddr(std::string_view address);
// Whether an error means the port is taken (its lower-cased text contains "address already in
// use").
bool isAddrInUse(const Error& err);
// Listens on the normalised address; when normalising changed it and listening failed, tries once
// more on IPv4 at the address as given.
Status listenWeb(Server& server, std::string_view address);
// Up to `attempts` (at least 1) calls of listenWeb, `wait` apart while the port is in use; any
// other error stops at once. Returns the last error. The waits use `clock` and end early on stop.
Status listenWebRetry(Server& server, std::string_view address, int attempts, Duration wait,
                      Clock& clock = RealClock(), std::stop_token stop = {});

}  // namespace vorna::httpd
