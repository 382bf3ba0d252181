/*
 * Converts the WireGuard value types between text and bytes: keys as Base64 or hex, addresses
 * through inet_pton and inet_ntop, endpoints as host:port with IPv6 in brackets, and prefixes as
 * address/length. Each parser returns either a whole value or an empty optional or failed Result,
 * never a partly filled one. ParsePrefix ends in Masked, so every parsed prefix has its host bits
 * cleared.
 */
#include "pkg/wg/types.h"

#include <arpa/inet.h>

#include <cstring>

#include "pkg/base/base64.h"
#include "pkg/base/strings.h"

namespace vorna::wg {

std::string Key::ToBase64() const {
  return base64::Encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Lower-case, two digits per byte, high nibble first: a byte 0xab becomes "ab", so a key always
// yields the 64 characters ParseHexKey requires.
std::string Key::ToHex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool Key::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// The length is checked on the decoded bytes, so well-formed Base64 of any other size is refused
// with its actual byte count.
Result<Key> ParseKey(std::string_view text) {
  std::optional<std::string> raw = base64::Decode(text);
  if (!raw) return Failf("密钥不是有效的 Base64: {}", str::Quote(text));
  if (raw->size() != 32) return Failf("密钥长度应为 32 字节，实际 {} 字节", raw->size());
  Key k;
  std::memcpy(k.bytes.data(), raw->data(), 32);
  return k;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Key> ParseHexKey(std::string_view hex) {
  if (hex.size() != 64) return Failf("十六进制密钥长度应为 64，实际 {}", hex.size());
  Key k;
  // Each byte comes from two characters, high digit first: "3c" gives 3 << 4 | 12 = 60. One bad
  // character anywhere fails the whole key, and upper-case digits are accepted too.
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Failf("十六进制密钥含非法字符");
    k.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

std::string IPAddr::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == 4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else if (family == 6) {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // The bound keeps the copy small; the copy into a std::string supplies the terminating NUL that
  // inet_pton needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IPAddr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = 4;
    return ip;
  }
  // A zone ("fe80::1%eth0") is not something a peer endpoint can carry through the kernel.
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = 6;
    return ip;
  }
  return std::nullopt;
}

std::string Endpoint::ToString() const {
  if (ip.family == 6) return "[" + ip.ToString() + "]:" + std::to_string(port);
  return ip.ToString() + ":" + std::to_string(port);
}

std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The closing bracket must be followed by ':' and at least one more position, so "[::1]" with
    // nothing after the bracket is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Without a bracket the port follows the last colon; a host that still holds a colon is
    // unbracketed IPv6 and is refused, so "2001:db8::1:7" is not misread as host 2001:db8::1 with
    // port 7.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // v6 needs brackets
  }
  std::optional<uint64_t> p = str::ParseUint(port);
  std::optional<IPAddr> ip = ParseIP(host);
  if (!p || *p > 65535 || !ip) return std::nullopt;
  return Endpoint{*ip, static_cast<uint16_t>(*p)};
}

Prefix Masked(IPAddr ip, int bits) {
  int max = static_cast<int>(ip.size()) * 8;
  if (bits < 0) bits = 0;
  if (bits > max) bits = max;
  for (int i = 0; i < static_cast<int>(ip.size()); ++i) {
    // keep counts the prefix bits that fall in byte i: with bits = 20, bytes 0 and 1 keep all
    // (keep 20 and 12), byte 2 keeps 4 (mask 0xff << 4, stored as 0xf0) and byte 3 onward is
    // cleared.
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    ip.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return Prefix{ip, static_cast<uint8_t>(bits)};
}

std::string Prefix::ToString() const { return ip.ToString() + "/" + std::to_string(bits); }

std::optional<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IPAddr> ip = ParseIP(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // Leading zeros or signs are not a prefix length anyone writes; reject them like other parsers.
  if (!ip || len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0'))
    return std::nullopt;
  std::optional<uint64_t> bits = str::ParseUint(len);
  if (!bits || *bits > ip->size() * 8) return std::nullopt;
  return Masked(*ip, static_cast<int>(*bits));
}

}  // namespace vorna::wg
