// The lab control server: a real signalling and HTTP server that clients of this project can join
// in tests and in lab networks.
//
// One listener (`listen`, plain or TLS) serves the signalling WebSocket at
// GET /api/v1/signal?proto=sig1 (subprotocol "vorna-sig1") and the HTTP endpoints the daemon calls
// (update check and download, feedback, free space). A second, plain-HTTP listener
// (`control_listen`) lets tests drive the server: push any text to a member, refuse the next
// handshake, kick, silence, or change a member's path level.
//
// The handshake check is this server's own: the protocol generation (query "proto=sig1" and the
// offered subprotocol "vorna-sig1", else 400), bearer token, timestamp window against the
// server's (possibly offset) clock, HMAC-SHA256 signature, and nonce replay. Refusals answer with
// the HTTP status and a JSON body {"unix": <server unix>, "message": <text>}.
//
// Threads: the server runs its own io_context thread. Every public method may be called from any
// thread; the ones that act on a connection post the work to the io thread and return once it is
// queued. Start() returns once both listeners accept connections; Stop() (and the destructor)
// closes every connection and joins the thread.
//
// Received() lines, one per event, in arrival order (tests match on them):
//   "refuse status=<code> message=<text>"      a handshake was refused
//   "handshake pub=<key> target=<path?query> protocol=<requested subprotocols>
//    firmware=<v> node_type=<t> gateway=<header value> token=...<last 6>"   a signed handshake
//    passed the check
//   "join pub=<key> ip=<addr> sn=<sn>"          the WebSocket is open, hello/grant/snap queued
//   "msg pub=<key> <raw text>"                  a data message from a member, as received
//   "up pub=<key> kind=<kind>"                  after "msg", for a decodable "up"
//   "ping pub=<key> payload=<text>"             a WebSocket ping from a member
//   "pong pub=<key>"                            a member answered the server's keepalive ping
//   "close pub=<key> code=<code>"               the member closed (1006 when no close frame came)
//   "kick pub=<key> why=<text>"                 the server kicked the member
//   "http <method> <target>"                    an HTTP request on the main listener
//   "apply_free sn=<sn> token=...<last 6>"      a free-space token was handed out
//
// Control API (plain HTTP, JSON bodies; answers {"ok": true, ...} or {"ok": false, "error"}):
//   POST /push {pub, text}   POST /refuse {status, body (text or object)}   POST /kick {pub, why}
//   POST /silent {pub, silent}   POST /level {pub, level, endpoint}   POST /clock {offset_s}
//   GET /members -> {members}   GET /received -> {lines}   GET /tokens -> {tokens}
//   GET /facts -> {members: [{pub, online, nat_type, local_ip, stun_mapped, lan_cidrs, ipv6}],
//                  pairs: [{viewer, peer, level, endpoint}]}  (pairs of connected members)
// It has no authentication of its own: bind it to loopback or a lab-only address.
//
// HTTP endpoints of the main listener: GET /api/v1/update/check serves `catalog.json` from
// update_dir (the text "${BASE}" in it becomes BaseURL()), GET /api/v1/update/download/<name>
// serves a file of update_dir, POST /api/v1/feedback stores <public_id>.json in feedback_dir,
// GET /api/v1/feedback/<id> and /api/v1/feedback/mine?sn= read them back, and
// POST /api/v1/space/apply_free hands out a new token that signalling accepts from then on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::testbed {

// One relay node of the catalogue handed out in every grant.
struct LabDerpNode {
  std::string region_id;
  std::string hostname;
  int port = 0;
  bool use_tls = false;
  int priority = 0;
  std::string transport;  // "", "tcp" or "udp"
};

struct LabStunServer {
  std::string host;
  int port = 0;
};

struct ControlServerOptions {
  std::string listen = "127.0.0.1:0";          // signalling WebSocket + HTTP endpoints
  std::string control_listen = "127.0.0.1:0";  // the control API ("" = off)
  std::string tls_cert_file, tls_key_file;     // when both are set, `listen` speaks TLS
  // Accepted network tokens; empty = any "VORNA_NET_" token of 16..96 bytes. Tokens handed out by
  // apply_free are accepted in addition.
  std::vector<std::string> tokens;
  std::string subnet = "10.9.0.0/24";  // members get .2, .3 ...; the centre is .1
  int keepalive_s = 25;                // sent in hello
  int grace_s = 10;                    // sent in hello
  int session_idle_s = 0;  // a session that sends nothing for this long is dropped (0 = never)
  int64_t clock_offset_s = 0;          // server clock = real clock + offset
  int signature_window_s = 300;
  std::string center_pub, center_endpoint;  // centre peer named in every grant (may be empty)
  int mtu = 1380;
  int persistent_keepalive = 25;
  std::vector<LabDerpNode> derp_nodes;
  std::vector<LabStunServer> stun_servers;
  std::string derp_udp_token;
  int max_bandwidth_mbps = 0;
  std::string default_level = "LEVEL_1_LAN_DIRECT";  // path level of members in snaps and diffs
  // When set, every viewer-peer pair gets its own level from what both reported (pair_policy.h),
  // with this relay level where no direct path fits; members whose level the control API set keep
  // that one. Empty: every member has default_level (or its /level) for everybody.
  std::string pair_relay_level;
  std::string update_dir, feedback_dir;              // HTTP endpoints' storage ("" = temp dir)
  // Where the overlay addresses handed out are kept, so a restarted server gives every member
  // the address it had ("" = kept in memory only).
  std::string state_file;
  // Largest message the server reads from a member, and largest HTTP request body.
  size_t max_message_bytes = 1 << 20;
  size_t max_body_bytes = 32 << 20;
};

class ControlServer {
 public:
  static Result<std::unique_ptr<ControlServer>> Start(ControlServerOptions opts);
  ~ControlServer();  // stops
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  void Stop();
  uint16_t port() const;
  uint16_t control_port() const;  // 0 when the control API is off
  std::string BaseURL() const;    // "http://127.0.0.1:<port>" or https
  std::string update_dir() const;
  std::string feedback_dir() const;

  // Refuses the next signalling handshake with exactly this status and body (used once).
  void RefuseNext(int status, std::string body_json);
  // Sends any raw text message to a connected member.
  Status Push(const std::string& member_pub, std::string json_text);
  // Sends "kick" with `why` and closes the connection.
  Status Kick(const std::string& member_pub, const std::string& why);
  // A silent member gets no messages, no pings and no pongs until unsilenced.
  Status SetSilent(const std::string& member_pub, bool silent);
  // Changes how the member appears to everybody else; others get a diff.
  Status SetLevel(const std::string& member_pub, const std::string& level,
                  const std::string& endpoint);
  // Moves the server clock (signature window, server_unix in replies).
  void SetClockOffset(int64_t offset_s);
  int64_t ServerUnix() const;

  std::vector<std::string> Received() const;  // one line per event received/decided
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
  std::vector<std::string> Members() const;       // public keys of connected members
  std::vector<std::string> IssuedTokens() const;  // tokens handed out by apply_free

  class Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorna::testbed
