// The lab UDP relay server: a real relay that UDP relay clients of this project talk to in tests
// and lab networks.
//
// Members prove themselves with AUTH datagrams: the 16-byte token must be one of the accepted
// tokens (a shared token accepted for every key id, or a token bound to one key id). A valid AUTH
// binds the key id to the datagram's source address for `auth_ttl_s` seconds (clients repeat it
// every 5 s); an address holds one key id at a time, and a key id moving to a new address leaves
// the old one. DATA from a bound address is forwarded to the bound address of the key id it
// names, with the key id rewritten to the sender's. Everything else is dropped and logged. With
// `answer_stun` the same port answers STUN Binding requests, so the server can also stand in for
// the STUN server a grant without UDP nodes points the client at.
//
// The datagram parsing here is this server's own, not the client's codec, so a misreading of the
// format cannot pass both sides.
//
// Data path: datagrams are taken in batches (recvmmsg) and each batch's forwards leave in one
// sendmmsg, with one lock per batch and no allocation per datagram.
//
// Threads: one io thread serves the relay port and the control API. Every public method may be
// called from any thread. Start() returns once both listeners are bound; Stop() (and the
// destructor) closes them and joins the thread.
//
// Received() lines, in arrival order (the last 10000 are kept; tests match on them):
//   "auth ok id=<key id> from=<addr>"          a valid AUTH (every one, including refreshes)
//   "auth refused id=<key id> from=<addr>"     an AUTH whose token is not accepted for the id
//   "forward from=<key id> to=<key id>"        the first DATA forwarded between two bindings
//   "drop from=<addr> why=<reason>"            reason: short, magic, version, type, auth-length,
//                                              unauthenticated, unknown-peer, silent, send-failed;
//                                              at most one a second per sender and reason (a
//                                              flood is counted in /stats, not written down)
//   "stun from=<addr>"                         a STUN Binding request was answered
//   "silent on" / "silent off" / "forget"      control actions
//
// Control API (plain HTTP, JSON; answers {"ok": true, ...} or {"ok": false, "error": ...}):
//   GET /received -> {lines}     GET /members -> {members: [{id, addr}]}
//   GET /stats -> {forwarded, dropped}
//   POST /silent {silent}        drop everything (no forwarding, no STUN answers) while on
//   POST /token {token, id?}     accept another token (for every key id, or for one)
//   POST /forget                 drop every binding, as a restarted relay would
// It has no authentication of its own: bind it to loopback or a lab-only address.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::testbed {

struct RelayServerOptions {
  std::string listen = "127.0.0.1:0";          // the relay's UDP port
  std::string control_listen = "127.0.0.1:0";  // the control API ("" = off)
  std::vector<std::string> tokens;             // hex tokens accepted for every key id
  std::map<std::string, std::string> members;  // key id -> hex token accepted only for it
  int auth_ttl_s = 30;
  bool answer_stun = false;
  bool print = false;  // also print every Received() line on standard output
};

struct RelayBinding {
  std::string id;
  std::string addr;
};

class RelayServer {
 public:
  // Errors: a bad listen address or token ("lab derpudp: ..."), or a bind failure.
  static Result<std::unique_ptr<RelayServer>> Start(const RelayServerOptions& opts);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  uint16_t port() const;
  uint16_t control_port() const;  // 0 when off

  std::vector<std::string> Received() const;
  std::vector<RelayBinding> Members() const;
  uint64_t Forwarded() const;
  uint64_t Dropped() const;

  void SetSilent(bool silent);
  Status AddToken(const std::string& hex, const std::string& key_id = "");
  void Forget();

  void Stop();

  struct Impl;

 private:
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorna::testbed
