/*
 * Converts relay datagrams between byte buffers and structs: encoders build a 38-byte header
 * (magic, type, version, zero-padded key id) and then append either a 16-byte token or a WireGuard
 * datagram. Decode and DecodeView both run the same check() first, so they accept and refuse
 * exactly the same inputs; afterwards payloadOf picks the payload range. Decoded payloads and
 * DecodeView's key id point into the caller's buffer, so that buffer must outlive them.
 * ParseTokenHex turns configured hex text into the 16-byte token.
 */
#include "pkg/derpudp/codec.h"

#include <algorithm>
#include <cstring>

#include "pkg/base/strings.h"

namespace vorna::derpudp {

std::string KeyID(std::string_view public_key) {
  // substr clamps the count, so a key shorter than 32 characters comes back whole.
  return std::string(public_key.substr(0, KeyIDLen));
}

void putKeyID(std::span<uint8_t, KeyIDLen> dst, std::string_view id) {
  // Zeroing first supplies the padding for ids shorter than 32 bytes; min() keeps a longer id from
  // overrunning the field.
  std::fill(dst.begin(), dst.end(), 0);
  size_t n = std::min(id.size(), KeyIDLen);
  std::memcpy(dst.data(), id.data(), n);
}

std::string getKeyID(std::span<const uint8_t, KeyIDLen> src) {
  // Trims only trailing zeros: "short" written as 5 bytes plus 27 zeros reads back with n stopping
  // at 5. Zero bytes inside the id are kept.
  size_t n = KeyIDLen;
  while (n > 0 && src[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(src.data()), n);
}

bool HasMagic(std::span<const uint8_t> b) {
  // The size test comes first so the four indexed reads stay in bounds.
  return b.size() >= 4 && b[0] == Magic0 && b[1] == Magic1 && b[2] == Magic2 && b[3] == Magic3;
}

namespace {

// Precondition: out holds at least HeaderLen bytes, because the key id fills offsets 6 through 37
// and nothing here checks the size.
void putHeader(std::span<uint8_t> out, uint8_t type, std::string_view key_id) {
  out[0] = Magic0;
  out[1] = Magic1;
  out[2] = Magic2;
  out[3] = Magic3;
  out[4] = type;
  out[5] = Version;
  putKeyID(std::span<uint8_t, KeyIDLen>(out.data() + 6, KeyIDLen), key_id);
}

enum class Fault { kNone, kShort, kMagic, kVersion, kAuthLength, kType };

// Order matters: the length test guards the reads of b[4] and b[5]. A DATA may be exactly 38
// bytes; an AUTH may be longer than 54.
Fault check(std::span<const uint8_t> b) {
  if (b.size() < HeaderLen) return Fault::kShort;
  if (!HasMagic(b)) return Fault::kMagic;
  if (b[5] != Version) return Fault::kVersion;
  switch (b[4]) {
    case TypeAUTH:
      return b.size() < AuthLen ? Fault::kAuthLength : Fault::kNone;
    case TypeDATA:
      return Fault::kNone;
    default:
      return Fault::kType;
  }
}

std::span<const uint8_t> payloadOf(std::span<const uint8_t> b) {
  // Call only after check() passes. An AUTH payload is always exactly 16 bytes, so a 55-byte AUTH
  // drops its last byte.
  return b[4] == TypeAUTH ? b.subspan(HeaderLen, TokenLen) : b.subspan(HeaderLen);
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
  // out starts zeroed, so the token {7, 7} fills bytes 38 and 39 and leaves bytes 40 to 53 zero.
  std::memcpy(out.data() + HeaderLen, token.data(), std::min(token.size(), TokenLen));
  return out;
}

std::vector<uint8_t> EncodeDATA(std::string_view key_id, std::span<const uint8_t> datagram) {
  std::vector<uint8_t> out(HeaderLen + datagram.size());
  putHeader(out, TypeDATA, key_id);
  // The copy is skipped for an empty datagram, whose data() may be null.
  if (!datagram.empty()) std::memcpy(out.data() + HeaderLen, datagram.data(), datagram.size());
  return out;
}

void putDATAHeader(std::span<uint8_t, HeaderLen> dst, std::string_view key_id) {
  putHeader(dst, TypeDATA, key_id);
}

Result<Datagram> Decode(std::span<const uint8_t> b) {
  switch (check(b)) {
    case Fault::kNone:
      break;
    case Fault::kShort:
      return Failf("derpudp: 报文过短");
    case Fault::kMagic:
      return Failf("derpudp: 魔数不匹配");
    case Fault::kVersion:
      return Failf("derpudp: 版本不支持");
    case Fault::kAuthLength:
      return Failf("derpudp: 令牌长度不对");
    case Fault::kType:
      return Failf("derpudp: 未知类型");
  }
  // key_id is copied into a string, but payload still views b.
  return Datagram{
      .type = b[4], .key_id = getKeyID(b.subspan<6, KeyIDLen>()), .payload = payloadOf(b)};
}

std::optional<DatagramView> DecodeView(std::span<const uint8_t> b) {
  if (check(b) != Fault::kNone) return std::nullopt;
  size_t n = KeyIDLen;
  while (n > 0 && b[6 + n - 1] == 0) --n;
  return DatagramView{.type = b[4],
                      .key_id = std::string_view(reinterpret_cast<const char*>(b.data() + 6), n),
                      .payload = payloadOf(b)};
}

std::optional<Token> ParseTokenHex(std::string_view text) {
  std::string_view t = str::TrimSpace(text);
  if (t.size() != 2 * TokenLen) return std::nullopt;
  Token out{};
  for (size_t i = 0; i < TokenLen; ++i) {
    int hi = hexValue(t[2 * i]);
    int lo = hexValue(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each character pair forms one byte: "aa" gives 10 << 4 | 10 = 0xAA.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vorna::derpudp
