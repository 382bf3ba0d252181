// The lab TCP relay server: a real relay node that clients of this project can use in tests and in
// lab networks.
//
// Listeners: plain TCP (`listen`) and TLS (`tls_listen`, certificate chain and key from files);
// either may be off. A connection is identified by the 32-byte key id of its first frame, which
// must be a client-info frame; the server answers with a server-info frame carrying
// `server_info`. Send-packet frames go to the connection with the destination key id as
// received-packet frames carrying the source key id; keepalives are noted and otherwise ignored.
// A second connection with the same key id replaces the first (which is closed).
//
// Control API (plain HTTP on `control_listen`, JSON; answers {"ok": true, ...} or
// {"ok": false, "error": text}). Keys are key ids or whole public keys (cut to 32 characters):
//   POST /revoke {key, text}   sends a deregistration notice (signal-revoke frame)
//   POST /drop {key}           closes the client's connection
//   POST /stall {key, stall}   stops (true) or resumes (false) reading from the client
//   GET /clients -> {clients: [{key, addr, tls}]}     GET /received -> {lines}
//   GET /stats -> {forwarded, dropped, reads, writes, frames_written}   (see DerpServerStats)
// It has no authentication of its own: bind it to loopback or a lab-only address.
//
// Received() lines, one per event, in order; the last 10000 are kept (tests match on them).
// Datagrams and keepalives are many, so they are counted (Stats()) and only noted: a line for the
// first of a stream (a connection and a destination key), then at most one a second while the
// stream goes on:
//   "client key=<key> addr=<ip:port> tls=<0|1>"   a connection identified itself
//   "forward from=<key> to=<key> bytes=<n>"        a datagram of n bytes was forwarded
//   "drop from=<key> to=<key> bytes=<n>"           no connection has the destination key
//   "keepalive key=<key>"                          a keepalive arrived
//   "revoke key=<key>"  "stall key=<key> on|off"  "dropped key=<key>"   control actions
//   "gone key=<key> addr=<ip:port>"                the connection ended
//   "bad addr=<ip:port> err=<text>"                a protocol error closed the connection
//
// Data path: each connection reads into one large buffer and takes every whole frame a read
// brings; the frames queued for a connection while its previous write is under way go out
// together in one write (also under TLS).
//
// Threads: the server runs one io thread. Public methods may be called from any thread except
// the io thread; Start() returns once every listener accepts connections; Stop() (and the
// destructor) closes every connection and joins the thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::testbed {

struct DerpServerOptions {
  std::string listen = "127.0.0.1:0";  // plain TCP relay ("" = off)
  std::string tls_listen;              // TLS relay ("" = off); needs cert and key
  std::string tls_cert_file, tls_key_file;
  std::string control_listen = "127.0.0.1:0";  // control API ("" = off)
  std::string server_info = "vorna-lab-derp";  // text of the server-info frame
  bool echo = false;                           // also print every Received() line to stdout
};

// Counts since start.
struct DerpServerStats {
  uint64_t forwarded = 0;       // datagrams queued to their destination
  uint64_t dropped = 0;         // datagrams with no destination, or one too far behind
  uint64_t reads = 0;           // reads from client connections
  uint64_t writes = 0;          // writes to client connections (each one batch of frames)
  uint64_t frames_written = 0;  // frames those writes carried
};

class DerpServer {
 public:
  static Result<std::unique_ptr<DerpServer>> Start(DerpServerOptions opts);
  ~DerpServer();
  DerpServer(const DerpServer&) = delete;
  DerpServer& operator=(const DerpServer&) = delete;

  void Stop();
  uint16_t port() const;          // 0 when off
  uint16_t tls_port() const;      // 0 when off
  uint16_t control_port() const;  // 0 when off

  // Errors: "lab derp: no client <key>".
  Status Revoke(const std::string& key, const std::string& text);
  Status Drop(const std::string& key);
  Status Stall(const std::string& key, bool stall);
  std::vector<std::string> Clients() const;  // key ids of identified connections

  std::vector<std::string> Received() const;
  DerpServerStats Stats() const;
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
  // Whether some Received() line contains `fragment`, waiting up to `timeout`.
  bool WaitForLine(const std::string& fragment, std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  explicit DerpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorna::testbed
