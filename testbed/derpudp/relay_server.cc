/*
 * Runs a UDP relay that forwards datagrams between members who have authenticated with a token,
 * plus an optional HTTP control API, all on one io thread. Datagrams arrive by recvmmsg in batches
 * of 32 into fixed slots and are checked under the mutex. An AUTH datagram binds a key id to the
 * sender's address. A DATA datagram sent to a live key id has its id field rewritten to the
 * sender's id and is queued for one batched send. Tokens, the two binding maps, the log and the
 * counters sit behind one mutex, so the public methods and the control API can read and change
 * them from other threads. Start finishes all setup before the io thread runs; Stop closes the
 * sockets on that thread and joins it.
 */
#include "testbed/derpudp/relay_server.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "pkg/base/strings.h"
#include "pkg/base/udp_batch.h"
#include "pkg/sdwan/stun_codec.h"

namespace vorna::testbed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// The datagram layout as this server reads it.
constexpr uint8_t kMagic[4] = {'V', 'N', 'A', 1};
// Byte layout: bytes 0..3 are the magic, byte 4 the type, byte 5 the version and bytes 6..37 the
// key id. An AUTH adds a 16-byte token after the 38-byte header, hence kAuthLen = 38 + 16 = 54.
constexpr size_t kIDOffset = 6, kIDLen = 32, kHeader = 38, kTokenLen = 16, kAuthLen = 54;
constexpr uint8_t kAuth = 1, kData = 2, kVersion = 1;
// Received() keeps at most this many lines; LogLocked drops the oldest beyond it.
constexpr size_t kMaxLines = 10000;
constexpr size_t kControlBodyLimit = 64 * 1024;
// Datagrams taken per recvmmsg and answered per sendmmsg; a slot holds the largest UDP datagram.
constexpr size_t kBatch = 32;
// One slot per batch entry, so slots takes 32 × 65536 bytes and a datagram never has to be cut.
constexpr size_t kSlotBytes = 65536;
// Batches taken in a row before the control API gets a turn.
constexpr int kBatchesPerTurn = 8;
// A drop of the same kind from the same sender is noted at most this often; /stats counts all.
constexpr auto kNoteEvery = std::chrono::seconds(1);
// Cap on remembered (sender, reason) pairs; past it the table is cleared, so many distinct senders
// cannot grow it without limit.
constexpr size_t kMaxNotedDrops = 4096;
// Requested size of the kernel receive and send buffers; Start ignores a failure to set it.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

using Token = std::array<uint8_t, kTokenLen>;
// A key id as it stands in the datagram: 32 bytes, zero-padded.
using KeyID = std::array<uint8_t, kIDLen>;

// Trims spaces, then reads exactly 32 hex digits of either case into 16 bytes, high nibble first,
// so "1f" gives 0x1f. Any other length or a non-hex digit gives nullopt.
std::optional<Token> parseToken(std::string_view hex) {
  hex = str::TrimSpace(hex);
  if (hex.size() != 2 * kTokenLen) return std::nullopt;
  Token t{};
  for (size_t i = 0; i < kTokenLen; ++i) {
    unsigned v = 0;
    for (char c : hex.substr(2 * i, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return std::nullopt;
    }
    t[i] = static_cast<uint8_t>(v);
  }
  return t;
}

// Copies the key id field, bytes 6..37; the caller has already checked that the datagram is at
// least kHeader long.
KeyID keyIDAt(const uint8_t* b) {
  KeyID id;
  std::memcpy(id.data(), b + kIDOffset, kIDLen);
  return id;
}

// The key id as text: its bytes without the zero padding.
std::string idText(const KeyID& id) {
  // Trailing zero bytes are padding: a key id "abc" followed by 29 zeros prints as "abc", while
  // zero bytes inside the id are kept.
  size_t n = kIDLen;
  while (n > 0 && id[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(id.data()), n);
}

std::string addrText(const udp::endpoint& ep) {
  auto a = ep.address();
  // An IPv4 peer seen on a dual-stack socket appears as a v4-mapped IPv6 address; it is printed as
  // plain IPv4 so log lines match.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  // IPv6 addresses are bracketed to keep the port unambiguous, e.g. [::1]:4000.
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

Result<std::pair<asio::ip::address, uint16_t>> parseListen(const std::string& text) {
  // The last colon separates the port, so "[::1]:8080" gives host ::1 and port 8080 once the
  // brackets are stripped below.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Failf("lab derpudp: 无效监听地址 {}", text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An empty host, as in ":9000", binds every IPv4 address.
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  auto port = str::ParseUint(text.substr(colon + 1));
  // Both parts must parse; a port above 65535 is refused rather than truncated.
  if (ec || !port || *port > 65535) return Failf("lab derpudp: 无效监听地址 {}", text);
  return std::make_pair(addr, static_cast<uint16_t>(*port));
}

}  // namespace

// The io thread alone uses the sockets and batch buffers; mu guards what the public methods and
// the control API share.
struct RelayServer::Impl {
  RelayServerOptions opts;
  asio::io_context io;
  udp::socket sock{io};
  tcp::acceptor ctl{io};
  uint16_t port = 0, cport = 0;
  std::thread thread;

  // io thread only: one batch of datagrams in, one batch out.
  std::vector<uint8_t> slots = std::vector<uint8_t>(kBatch * kSlotBytes);
  // Each in_msgs entry points at its own iovec, slot and sockaddr; Receive sets the iovecs once,
  // and Drain resets the address fields before every call.
  std::array<mmsghdr, kBatch> in_msgs{};
  std::array<iovec, kBatch> in_iov{};
  std::array<sockaddr_storage, kBatch> in_addr{};
  // Outgoing headers point into slots too: a forwarded datagram leaves from the slot it arrived
  // in, so each batch must be flushed before the next recvmmsg reuses the slots.
  std::array<mmsghdr, kBatch> out_msgs{};
  std::array<iovec, kBatch> out_iov{};
  std::array<sockaddr_storage, kBatch> out_addr{};
  std::array<udp::endpoint, kBatch> out_from{};  // the sender of each outgoing datagram
  // Entries filled for the current batch, at most one per incoming datagram, so it never exceeds
  // kBatch.
  size_t out_n = 0;
  net::UDPBatchState gso;  // runs of one size for one member leave as one segmented send

  // The address a key id last authenticated from, and when; it counts as live only while younger
  // than auth_ttl_s.
  struct Binding {
    udp::endpoint addr;
    SteadyTime last_auth;
  };

  mutable std::mutex mu;  // everything below; taken once per batch on the data path
  std::vector<Token> shared_tokens;
  std::map<std::string, Token> member_tokens;
  // by_id and by_addr are kept as inverses: the auth path unbinds the old partner on either side
  // before binding, so one address maps to one id and one id to one address.
  std::map<KeyID, Binding> by_id;
  std::map<udp::endpoint, KeyID> by_addr;
  std::set<std::pair<KeyID, KeyID>> announced;  // (from id, to id) pairs logged
  // Last time each (sender, drop reason) pair was logged, used to rate-limit drop lines.
  std::map<std::pair<udp::endpoint, std::string_view>, SteadyTime> drops_noted;
  std::deque<std::string> lines;
  // While set, every incoming datagram is dropped, STUN requests and AUTHs included.
  bool silent = false;
  uint64_t forwarded = 0, dropped = 0;

  // The caller holds mu; the line is printed to stdout when opts.print is set, and the deque keeps
  // the newest kMaxLines.
  void LogLocked(std::string line) {
    if (opts.print) std::cout << line << std::endl;
    lines.push_back(std::move(line));
    if (lines.size() > kMaxLines) lines.pop_front();
  }
  // `why` must be a literal: it is kept as a key.
  void DropLocked(const udp::endpoint& ep, std::string_view why, SteadyTime now) {
    // Every drop is counted and only the log line is limited. The first drop of a (sender, reason)
    // pair logs at once; later ones log only when a second has passed since the last logged one.
    ++dropped;
    auto [it, fresh] = drops_noted.try_emplace({ep, why}, now);
    if (!fresh) {
      if (now - it->second < kNoteEvery) return;
      it->second = now;
    } else if (drops_noted.size() > kMaxNotedDrops) {
      drops_noted.clear();
      drops_noted.try_emplace({ep, why}, now);
    }
    LogLocked(fmt::format("drop from={} why={}", addrText(ep), why));
  }

  // A per-member token for this exact id is tried first, then every shared token; CRYPTO_memcmp
  // compares all 16 bytes whatever their content.
  bool TokenOKLocked(const std::string& id, const uint8_t* tok) const {
    auto same = [tok](const Token& t) { return CRYPTO_memcmp(t.data(), tok, kTokenLen) == 0; };
    if (auto it = member_tokens.find(id); it != member_tokens.end() && same(it->second)) {
      return true;
    }
    for (const auto& t : shared_tokens) {
      if (same(t)) return true;
    }
    return false;
  }

  // The binding of `id`, while it is fresh.
  const Binding* LiveLocked(const KeyID& id, SteadyTime now) const {
    auto it = by_id.find(id);
    if (it == by_id.end()) return nullptr;
    // A stale binding stays in the maps until it is replaced or forgotten; here it is only treated
    // as absent.
    if (now - it->second.last_auth > std::chrono::seconds(opts.auth_ttl_s)) return nullptr;
    return &it->second;
  }

  // Removes both directions of the binding and every announced pair naming id, so a later forward
  // between those ids logs a new line.
  void UnbindLocked(const KeyID& id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return;
    by_addr.erase(it->second.addr);
    by_id.erase(it);
    std::erase_if(announced, [&](const auto& p) { return p.first == id || p.second == id; });
  }

  // Clears all bindings but keeps tokens and counters; members must authenticate again.
  void ForgetLocked() {
    by_id.clear();
    by_addr.clear();
    announced.clear();
  }

  void Receive() {
    for (size_t i = 0; i < kBatch; ++i) {
      in_iov[i] = {slots.data() + i * kSlotBytes, kSlotBytes};
      in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
      in_msgs[i].msg_hdr.msg_iovlen = 1;
    }
    Arm();
  }

  void Arm() {
    // Waits for readability without reading, so Drain can take many datagrams per recvmmsg. A
    // cancelled wait or a closed socket ends the loop; any other error re-arms it.
    sock.async_wait(udp::socket::wait_read, [this](beast::error_code ec) {
      if (ec == asio::error::operation_aborted || !sock.is_open()) return;
      if (ec) return Arm();
      Drain();
    });
  }

  // Takes what the socket has, a batch at a time, and sends each batch's forwards in one call.
  // The socket's readiness is reported on arrivals only, so it is read until it runs dry before
  // waiting again; after a few batches other work (the control API) gets a turn first.
  void Drain() {
    const int fd = sock.native_handle();
    for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
      for (size_t i = 0; i < kBatch; ++i) {
        // recvmmsg writes the actual address length back into msg_namelen, so the capacity is
        // restored before each call.
        in_msgs[i].msg_hdr.msg_name = &in_addr[i];
        in_msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        in_msgs[i].msg_hdr.msg_flags = 0;
      }
      // MSG_DONTWAIT makes an empty socket return at once; n <= 0, whether nothing is left or an
      // error occurred, means go back to waiting.
      const int n = ::recvmmsg(fd, in_msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return Arm();
      out_n = 0;
      {
        // The mutex is taken once for the whole batch, not per datagram.
        std::lock_guard lock(mu);
        const auto now = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
          udp::endpoint from;
          const socklen_t len = in_msgs[i].msg_hdr.msg_namelen;
          // An entry without a usable sender address is skipped and not counted as a drop.
          if (len == 0 || len > from.capacity()) continue;
          std::memcpy(from.data(), &in_addr[i], len);
          from.resize(len);
          HandleLocked(slots.data() + i * kSlotBytes, in_msgs[i].msg_len, from, now);
        }
      }
      // Must run before the next recvmmsg, because the queued datagrams still live in the slots.
      Flush();
      if (static_cast<size_t>(n) < kBatch) return Arm();  // it ran dry
    }
    // After eight full batches in a row the next Drain is posted rather than called, so queued
    // handlers such as the control API run first; the socket may still hold data, so no wait is
    // armed.
    asio::post(io, [this] {
      if (sock.is_open()) Drain();
    });
  }

  void Flush() {
    const int fd = sock.native_handle();
    size_t sent = 0;
    std::vector<size_t> failed;
    // Sends in as few calls as SendUDPBatch allows; EINTR retries unchanged, and any other call
    // that sends nothing skips the datagram at its head and retries the rest.
    while (sent < out_n) {
      const int r = net::SendUDPBatch(fd, out_msgs.data() + sent,
                                      static_cast<unsigned>(out_n - sent), 0, gso);
      if (r > 0) {
        sent += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      failed.push_back(sent++);  // this one could not go; the rest may
    }
    std::lock_guard lock(mu);
    // Only datagrams that went out count as forwarded: with 32 queued and one failed, 31 are
    // added.
    forwarded += out_n - failed.size();
    const auto now = std::chrono::steady_clock::now();
    for (size_t i : failed) DropLocked(out_from[i], "send-failed", now);
    out_n = 0;
  }

  void HandleLocked(uint8_t* b, size_t n, const udp::endpoint& from, SteadyTime now) {
    // Silent mode drops before any parsing, so the drop count rises while nothing is answered.
    if (silent) return DropLocked(from, "silent", now);
    // A STUN message is at least 20 bytes and starts with two zero bits; anything that is not a
    // binding request falls through to the relay checks.
    if (opts.answer_stun && n >= 20 && (b[0] & 0xC0) == 0) {
      if (AnswerStunLocked(b, n, from)) return;
    }
    // The checks run in order and a datagram is dropped for the first rule it breaks: length,
    // magic, version, then rules for its type.
    if (n < kHeader) return DropLocked(from, "short", now);
    if (std::memcmp(b, kMagic, 4) != 0) return DropLocked(from, "magic", now);
    if (b[5] != kVersion) return DropLocked(from, "version", now);
    const KeyID id = keyIDAt(b);
    if (b[4] == kAuth) {
      if (n < kAuthLen) return DropLocked(from, "auth-length", now);
      // A refused AUTH counts as a drop but is logged every time, without rate limiting.
      if (!TokenOKLocked(idText(id), b + kHeader)) {
        ++dropped;
        return LogLocked(fmt::format("auth refused id={} from={}", idText(id), addrText(from)));
      }
      // To keep the maps one-to-one, an id that held this address before, and an earlier address
      // of this id, are both unbound first.
      if (auto it = by_addr.find(from); it != by_addr.end() && it->second != id) {
        UnbindLocked(it->second);
      }
      if (auto it = by_id.find(id); it != by_id.end() && it->second.addr != from) {
        UnbindLocked(id);
      }
      // A repeated AUTH from the same address only refreshes last_auth, keeping the binding live
      // for another auth_ttl_s.
      by_id[id] = Binding{from, now};
      by_addr[from] = id;
      return LogLocked(fmt::format("auth ok id={} from={}", idText(id), addrText(from)));
    }
    if (b[4] != kData) return DropLocked(from, "type", now);
    // The sender is found by its address; in a DATA datagram the id field names the destination.
    auto src = by_addr.find(from);
    if (src == by_addr.end() || LiveLocked(src->second, now) == nullptr) {
      return DropLocked(from, "unauthenticated", now);
    }
    const Binding* dst = LiveLocked(id, now);
    if (dst == nullptr) return DropLocked(from, "unknown-peer", now);
    const KeyID& src_id = src->second;
    // The id field is overwritten in place with the sender's id, so the receiver learns who sent
    // it.
    std::memcpy(b + kIDOffset, src_id.data(), kIDLen);
    const size_t k = out_n++;
    out_iov[k] = {b, n};
    std::memcpy(&out_addr[k], dst->addr.data(), dst->addr.size());
    out_msgs[k] = {};
    out_msgs[k].msg_hdr.msg_name = &out_addr[k];
    out_msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(dst->addr.size());
    out_msgs[k].msg_hdr.msg_iov = &out_iov[k];
    out_msgs[k].msg_hdr.msg_iovlen = 1;
    // Kept so that a failed send can be logged as a drop against the sender.
    out_from[k] = from;
    // Only the first forward of each (sender id, destination id) pair is logged, until either id
    // is unbound or forgotten.
    if (announced.emplace(src_id, id).second) {
      LogLocked(fmt::format("forward from={} to={}", idText(src_id), idText(id)));
    }
  }

  bool AnswerStunLocked(const uint8_t* b, size_t n, const udp::endpoint& from) {
    // Returns false for anything that does not decode as a binding request, so the caller handles
    // it as a relay datagram.
    auto m = sdwan::stun::Decode(std::span<const uint8_t>(b, n));
    if (!m || m->type != sdwan::stun::kBindingRequest) return false;
    sdwan::stun::Address a;
    auto ip = from.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    }
    // Only IPv4 senders, v4-mapped ones included, get an answer; others return false.
    if (!ip.is_v4()) return false;
    auto v4 = ip.to_v4().to_bytes();
    a.family = 1;
    a.port = from.port();
    a.ip = net::IP::From4(v4.data());
    sdwan::stun::Message resp;
    resp.type = sdwan::stun::kBindingSuccess;
    resp.tx = m->tx;
    // The reply reports the sender's address and port twice: XOR-masked with the transaction id,
    // and plain.
    resp.attrs.push_back(
        {sdwan::stun::attrXorMappedAddress, sdwan::stun::EncodeXorAddress(a, m->tx)});
    resp.attrs.push_back({sdwan::stun::attrMappedAddress, sdwan::stun::EncodeAddress(a)});
    auto out = sdwan::stun::Encode(resp);
    beast::error_code ec;
    // Sent at once, outside the batch; a send error is ignored and the request is still logged.
    sock.send_to(asio::buffer(out), from, 0, ec);
    LogLocked(fmt::format("stun from={}", addrText(from)));
    return true;
  }

  // ----- control API -----

  struct Reply {
    http::status status = http::status::ok;
    json body;
  };

  // A POST body is parsed as a JSON object, and an empty body counts as {}; then mu is taken and
  // one method and path handled. A wrong method on a known path is also answered 404.
  Reply HandleControl(const http::request<http::string_body>& req) {
    auto fail = [](http::status s, std::string why) {
      return Reply{s, json{{"ok", false}, {"error", std::move(why)}}};
    };
    std::string target(req.target());
    json in = json::object();
    if (req.method() == http::verb::post && !req.body().empty()) {
      in = json::parse(req.body(), nullptr, false);
      if (in.is_discarded() || !in.is_object()) {
        return fail(http::status::bad_request, "body is not a JSON object");
      }
    }
    std::lock_guard lock(mu);
    json out = {{"ok", true}};
    if (req.method() == http::verb::get && target == "/received") {
      out["lines"] = json(std::vector<std::string>(lines.begin(), lines.end()));
    } else if (req.method() == http::verb::get && target == "/members") {
      out["members"] = json::array();
      auto now = std::chrono::steady_clock::now();
      for (const auto& [id, b] : by_id) {
        // Stale bindings are left out, as in Members().
        if (LiveLocked(id, now) == nullptr) continue;
        out["members"].push_back({{"id", idText(id)}, {"addr", addrText(b.addr)}});
      }
    } else if (req.method() == http::verb::get && target == "/stats") {
      out["forwarded"] = forwarded;
      out["dropped"] = dropped;
    } else if (req.method() == http::verb::post && target == "/silent") {
      // A body without "silent" turns silent mode on.
      silent = in.value("silent", true);
      LogLocked(silent ? "silent on" : "silent off");
    } else if (req.method() == http::verb::post && target == "/forget") {
      ForgetLocked();
      LogLocked("forget");
    } else if (req.method() == http::verb::post && target == "/token") {
      if (!in.contains("token") || !in["token"].is_string()) {
        return fail(http::status::bad_request, "token missing");
      }
      // Without an id the token is accepted for every key id.
      std::string id = in.contains("id") && in["id"].is_string() ? in["id"].get<std::string>() : "";
      auto st = AddTokenLocked(in["token"].get<std::string>(), id);
      if (!st) return fail(http::status::bad_request, st.error().text());
    } else {
      return fail(http::status::not_found, "unknown request " + target);
    }
    return Reply{http::status::ok, std::move(out)};
  }

  // A token for an id replaces that id's earlier one; shared tokens only accumulate, duplicates
  // included.
  Status AddTokenLocked(const std::string& hex, const std::string& id) {
    auto t = parseToken(hex);
    if (!t) return Failf("lab derpudp: 令牌须为 32 位十六进制");
    if (id.empty())
      shared_tokens.push_back(*t);
    else
      member_tokens[id] = *t;
    return Ok();
  }

  // Each control connection reads one request, answers with keep-alive off and shuts the socket
  // down; capturing shared_from_this keeps it alive until the write finishes.
  struct HttpConn : std::enable_shared_from_this<HttpConn> {
    HttpConn(Impl* srv, tcp::socket s) : srv(srv), stream(std::move(s)) {}
    Impl* srv;
    beast::tcp_stream stream;
    beast::flat_buffer rbuf;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::string_body> res;

    void Read() {
      parser.emplace();
      parser->body_limit(kControlBodyLimit);
      stream.expires_after(std::chrono::seconds(10));
      http::async_read(stream, rbuf, *parser,
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         // On a read error or after the 10-second expiry the connection is simply
                         // let go.
                         if (ec) return;
                         self->Answer(self->parser->release());
                       });
    }
    void Answer(http::request<http::string_body> req) {
      Reply r = srv->HandleControl(req);
      res = http::response<http::string_body>(r.status, req.version());
      res.set(http::field::server, "vorna-lab-derpudp");
      res.set(http::field::content_type, "application/json");
      res.keep_alive(false);
      res.body() = r.body.dump();
      res.prepare_payload();
      http::async_write(stream, res, [self = shared_from_this()](beast::error_code, size_t) {
        beast::error_code ec;
        self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      });
    }
  };

  void Accept() {
    // Each accept re-arms the next; only cancellation or a closed acceptor ends the loop.
    ctl.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !ctl.is_open()) return;
      if (!ec) std::make_shared<HttpConn>(this, std::move(s))->Read();
      Accept();
    });
  }
};

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayServer::~RelayServer() { Stop(); }

// Parses every token, then opens and binds the sockets and queues the first waits; only then does
// it start the io thread, so setup needs no locking and any failure returns before a thread
// exists.
Result<std::unique_ptr<RelayServer>> RelayServer::Start(const RelayServerOptions& opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  for (const auto& t : opts.tokens) {
    if (auto st = impl->AddTokenLocked(t, ""); !st) return Fail(st.error());
  }
  for (const auto& [id, t] : opts.members) {
    if (auto st = impl->AddTokenLocked(t, id); !st) return Fail(st.error());
  }
  auto l = parseListen(opts.listen);
  if (!l) return Fail(l.error());
  try {
    udp::endpoint ep(l->first, l->second);
    impl->sock.open(ep.protocol());
    // Room for bursts while the io thread is busy (the kernel caps these at its own limits).
    boost::system::error_code ec;
    // Errors are ignored: the kernel may cap or refuse these sizes.
    impl->sock.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
    impl->sock.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);
    impl->sock.bind(ep);
    // Reading the bound port back turns a requested port 0 into the one the system chose.
    impl->port = impl->sock.local_endpoint().port();
    if (!opts.control_listen.empty()) {
      auto c = parseListen(opts.control_listen);
      if (!c) return Fail(c.error());
      tcp::endpoint cep(c->first, c->second);
      impl->ctl.open(cep.protocol());
      impl->ctl.set_option(asio::socket_base::reuse_address(true));
      impl->ctl.bind(cep);
      impl->ctl.listen();
      impl->cport = impl->ctl.local_endpoint().port();
      impl->Accept();
    }
  } catch (const std::exception& e) {
    return Failf("lab derpudp: 启动失败: {}", e.what());
  }
  impl->Receive();
  // The pointer stays valid after impl moves into the RelayServer, since moving the unique_ptr
  // does not move the Impl.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

uint16_t RelayServer::port() const { return impl_->port; }
uint16_t RelayServer::control_port() const { return impl_->cport; }

std::vector<std::string> RelayServer::Received() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->lines.begin(), impl_->lines.end()};
}

std::vector<RelayBinding> RelayServer::Members() const {
  std::lock_guard lock(impl_->mu);
  std::vector<RelayBinding> out;
  auto now = std::chrono::steady_clock::now();
  for (const auto& [id, b] : impl_->by_id) {
    if (impl_->LiveLocked(id, now) != nullptr) out.push_back({idText(id), addrText(b.addr)});
  }
  return out;
}

uint64_t RelayServer::Forwarded() const {
  std::lock_guard lock(impl_->mu);
  return impl_->forwarded;
}

uint64_t RelayServer::Dropped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dropped;
}

void RelayServer::SetSilent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
  impl_->LogLocked(silent ? "silent on" : "silent off");
}

Status RelayServer::AddToken(const std::string& hex, const std::string& key_id) {
  std::lock_guard lock(impl_->mu);
  return impl_->AddTokenLocked(hex, key_id);
}

void RelayServer::Forget() {
  std::lock_guard lock(impl_->mu);
  impl_->ForgetLocked();
  impl_->LogLocked("forget");
}

void RelayServer::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  // Closing is posted to the io thread so it never happens while a handler there is using the
  // sockets; io.stop then ends run() and join returns. A second Stop finds the thread no longer
  // joinable and returns at once.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->sock.close(ec);
    impl->ctl.close(ec);
    impl->io.stop();
  });
  impl_->thread.join();
}

}  // namespace vorna::testbed
