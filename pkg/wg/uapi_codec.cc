/*
 * Turns a Config into the text of a UAPI set request and turns key=value answers back into a
 * Device or a status, with no I/O. SplitAnswer is shared by both decoders: it cuts the text at the
 * first blank line, takes out the errno line and turns a non-zero errno into an error, so
 * DecodeGet only ever sees the remaining lines of a successful answer. AnswerComplete is the test
 * a reader uses to decide when to stop reading and decode.
 */
#include "pkg/wg/uapi_codec.h"

#include <fmt/format.h>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"

namespace vorna::wg::uapi {

std::string EncodeGet() { return "get=1\n\n"; }

// A peer marked remove gets only its key and the remove line; none of its other fields are
// written. Keepalive is written whenever the optional is set, 0 included, since absence means
// leave it as it is.
std::string EncodeSet(const Config& c) {
  std::string out = "set=1\n";
  if (c.private_key) out += "private_key=" + c.private_key->ToHex() + "\n";
  if (c.listen_port) out += fmt::format("listen_port={}\n", *c.listen_port);
  if (c.replace_peers) out += "replace_peers=true\n";
  for (const PeerConfig& p : c.peers) {
    out += "public_key=" + p.public_key.ToHex() + "\n";
    if (p.remove) {
      out += "remove=true\n";
      continue;
    }
    if (p.endpoint) out += "endpoint=" + p.endpoint->ToString() + "\n";
    if (p.persistent_keepalive) {
      out += fmt::format("persistent_keepalive_interval={}\n", *p.persistent_keepalive);
    }
    if (p.replace_allowed_ips) out += "replace_allowed_ips=true\n";
    for (const Prefix& a : p.allowed_ips) out += "allowed_ip=" + a.ToString() + "\n";
  }
  out += "\n";
  return out;
}

bool AnswerComplete(std::string_view buf) {
  // A lone newline also counts as complete, so a reader stops; SplitAnswer then reports the
  // missing errno.
  return buf == "\n" || buf.find("\n\n") != std::string_view::npos;
}

namespace {

struct Line {
  std::string_view key, value;
};

// Splits the answer into key=value lines up to the blank line and checks the final errno.
Result<std::vector<Line>> SplitAnswer(std::string_view text) {
  std::vector<Line> lines;
  std::optional<int64_t> err;
  size_t pos = 0;
  bool ended = false;
  while (pos < text.size()) {
    // Text after the last newline is never read, and without a blank line before it the answer is
    // refused as incomplete.
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) {
      ended = true;
      break;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Failf("uapi: 无法解析的应答行 {}", str::Quote(line));
    Line l{line.substr(0, eq), line.substr(eq + 1)};
    // The errno line is not passed on to the caller; if several appear, the last one is the one
    // checked.
    if (l.key == "errno") {
      err = str::ParseInt(l.value);
      if (!err) return Failf("uapi: 无法解析的 errno {}", str::Quote(l.value));
      continue;
    }
    lines.push_back(l);
  }
  if (!ended) return Failf("uapi: 应答不完整");
  if (!err) return Failf("uapi: 应答缺少 errno");
  if (*err != 0) {
    // wireguard-go answers "errno=-22" (a negated errno); a positive value means the same.
    int e = static_cast<int>(*err < 0 ? -*err : *err);
    return Fail(Errorf("uapi: errno={} ({})", *err, fs::ErrnoText(e)).With(ErrnoAnswer{e}));
  }
  return lines;
}

// Parses an unsigned decimal and refuses values above max before the cast, so the cast never
// narrows: listen_port=70000 fails against 65535.
template <class T>
Result<T> Number(const Line& l, uint64_t max) {
  std::optional<uint64_t> v = str::ParseUint(l.value);
  if (!v || *v > max) return Failf("uapi: {} 的值无效: {}", l.key, str::Quote(l.value));
  return static_cast<T>(*v);
}

}  // namespace

Result<Device> DecodeGet(std::string_view text, const std::string& name) {
  Result<std::vector<Line>> lines = SplitAnswer(text);
  if (!lines) return Fail(lines.error());
  Device d;
  d.name = name;
  // Lines before the first public_key describe the device; each public_key appends a peer and
  // every later line belongs to it. The pointer is taken right after each push_back, so a
  // reallocation of d.peers never leaves it dangling.
  Peer* peer = nullptr;
  for (const Line& l : *lines) {
    if (l.key == "public_key") {
      Result<Key> k = ParseHexKey(l.value);
      if (!k) return Fail(Wrapf(k.error(), "uapi: public_key: {}", k.error()));
      d.peers.push_back(Peer{.public_key = *k});
      peer = &d.peers.back();
      continue;
    }
    if (peer == nullptr) {
      if (l.key == "private_key") {
        Result<Key> k = ParseHexKey(l.value);
        if (!k) return Fail(Wrapf(k.error(), "uapi: private_key: {}", k.error()));
        d.private_key = *k;
      } else if (l.key == "listen_port") {
        Result<uint16_t> v = Number<uint16_t>(l, 65535);
        if (!v) return Fail(v.error());
        d.listen_port = *v;
      } else if (l.key == "fwmark") {
        Result<uint32_t> v = Number<uint32_t>(l, 0xffffffffu);
        if (!v) return Fail(v.error());
        d.fwmark = *v;
      }
      // Unknown device keys come from newer wireguard-go versions; they do not concern us.
      continue;
    }
    if (l.key == "preshared_key") {
      Result<Key> k = ParseHexKey(l.value);
      if (!k) return Fail(Wrapf(k.error(), "uapi: preshared_key: {}", k.error()));
      // An all-zero preshared key is stored as absent.
      if (!k->IsZero()) peer->preshared_key = *k;
    } else if (l.key == "endpoint") {
      std::optional<Endpoint> ep = ParseEndpoint(l.value);
      // An endpoint we cannot represent (a zoned IPv6 address such as [fe80::1%eth0]) is left
      // out of this peer; it must not make the whole device unreadable.
      if (ep) peer->endpoint = *ep;
    } else if (l.key == "last_handshake_time_sec") {
      Result<int64_t> v = Number<int64_t>(l, INT64_MAX);
      if (!v) return Fail(v.error());
      peer->last_handshake_sec = *v;
    } else if (l.key == "last_handshake_time_nsec") {
      Result<int64_t> v = Number<int64_t>(l, INT64_MAX);
      if (!v) return Fail(v.error());
      peer->last_handshake_nsec = *v;
    } else if (l.key == "rx_bytes") {
      Result<uint64_t> v = Number<uint64_t>(l, UINT64_MAX);
      if (!v) return Fail(v.error());
      peer->rx_bytes = *v;
    } else if (l.key == "tx_bytes") {
      Result<uint64_t> v = Number<uint64_t>(l, UINT64_MAX);
      if (!v) return Fail(v.error());
      peer->tx_bytes = *v;
    } else if (l.key == "persistent_keepalive_interval") {
      Result<int> v = Number<int>(l, 65535);
      if (!v) return Fail(v.error());
      peer->persistent_keepalive = *v;
    } else if (l.key == "allowed_ip") {
      // Unlike an unreadable endpoint, a bad allowed IP fails the whole read.
      std::optional<Prefix> p = ParsePrefix(l.value);
      if (!p) return Failf("uapi: allowed_ip 无效: {}", str::Quote(l.value));
      peer->allowed_ips.push_back(*p);
    }
  }
  return d;
}

// Only the errno matters in a set answer; the other lines are checked for key=value form and then
// discarded.
Status DecodeSet(std::string_view text) {
  Result<std::vector<Line>> lines = SplitAnswer(text);
  if (!lines) return Fail(lines.error());
  return Ok();
}

}  // namespace vorna::wg::uapi
