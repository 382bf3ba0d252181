#include "pkg/derpudp/codec.h"

#include <algorithm>
#include <cstring>

#include "pkg/base/strings.h"

namespace vorna::derpudp {

std::string KeyID(std::string_view public_key) {
  return std::string(public_key.substr(0, KeyIDLen));
}

void putKeyID(std::span<uint8_t, KeyIDLen> dst, std::string_view id) {
  std::fill(dst.begin(), dst.end(), 0);
  size_t n = std::min(id.size(), KeyIDLen);
  std::memcpy(dst.data(), id.data(), n);
}

std::string getKeyID(std::span<const uint8_t, KeyIDLen> src) {
  size_t n = KeyIDLen;
  while (n > 0 && src[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(src.data()), n);
}

bool HasMagic(std::span<const uint8_t> b) {
  return b.size() >= 4 && b[0] == Magic0 && b[1] == Magic1 && b[2] == Magic2 && b[3] == Magic3;
}

namespace {

void putHeader(std::vector<uint8_t>& out, uint8_t type, std::string_view key_id) {
  out[0] = Magic0;
  out[1] = Magic1;
  out[2] = Magic2;
  out[3] = Magic3;
  out[4] = type;
  out[5] = Version;
  putKeyID(std::span<uint8_t, KeyIDLen>(out.data() + 6, KeyIDLen), key_id);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> EncodeAUTH(std::string_view self_id, std::span<const uint8_t> token) {
  std::vector<uint8_t> out(AuthLen, 0);
  putHeader(out, TypeAUTH, self_id);
  std::memcpy(out.data() + HeaderLen, token.data(), std::min(token.size(), TokenLen));
  return out;
}

std::vector<uint8_t> EncodeDATA(std::string_view key_id, std::span<const uint8_t> datagram) {
  std::vector<uint8_t> out(HeaderLen + datagram.size());
  putHeader(out, TypeDATA, key_id);
  if (!datagram.empty()) std::memcpy(out.data() + HeaderLen, datagram.data(), datagram.size());
  return out;
}

Result<Datagram> Decode(std::span<const uint8_t> b) {
  if (b.size() < HeaderLen) return Failf("derpudp: 报文过短");
  if (!HasMagic(b)) return Failf("derpudp: 魔数不匹配");
  if (b[5] != Version) return Failf("derpudp: 版本不支持");
  Datagram d;
  d.type = b[4];
  switch (d.type) {
    case TypeAUTH:
      if (b.size() < AuthLen) return Failf("derpudp: 令牌长度不对");
      d.payload = b.subspan(HeaderLen, TokenLen);
      break;
    case TypeDATA:
      d.payload = b.subspan(HeaderLen);
      break;
    default:
      return Failf("derpudp: 未知类型");
  }
  d.key_id = getKeyID(b.subspan<6, KeyIDLen>());
  return d;
}

std::optional<Token> ParseTokenHex(std::string_view text) {
  std::string_view t = str::TrimSpace(text);
  if (t.size() != 2 * TokenLen) return std::nullopt;
  Token out{};
  for (size_t i = 0; i < TokenLen; ++i) {
    int hi = hexValue(t[2 * i]);
    int lo = hexValue(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vorna::derpudp
