// UDP relay datagrams: bytes <-> structs, no I/O.
//
// Layout (both directions; every field is raw bytes, no integer is wider than one byte):
//
//   offset  width  field
//   0       4      magic "VNA" 0x01
//   4       1      type: 1 = AUTH, 2 = DATA
//   5       1      version: 1
//   6       32     key id: the first 32 characters of a Base64 public key, zero-padded
//   38      ...    AUTH: the 16-byte token (54 bytes in all); DATA: one WireGuard datagram
//
// AUTH (client -> relay) names the sender's own key id and proves it with the token: "this key id
// is reachable at my source address". DATA names the destination peer on the way to the relay and
// the source peer on the way back.
//
// Every function is pure and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::derpudp {

inline constexpr uint8_t Magic0 = 86;  // 'V'
inline constexpr uint8_t Magic1 = 78;  // 'N'
inline constexpr uint8_t Magic2 = 65;  // 'A'
inline constexpr uint8_t Magic3 = 1;
inline constexpr uint8_t TypeAUTH = 1;
inline constexpr uint8_t TypeDATA = 2;
inline constexpr uint8_t Version = 1;
inline constexpr size_t KeyIDLen = 32;
inline constexpr size_t TokenLen = 16;
inline constexpr size_t HeaderLen = 38;
inline constexpr size_t AuthLen = HeaderLen + TokenLen;  // 54

using Token = std::array<uint8_t, TokenLen>;

// The key id of a public key: its first 32 characters (all of it when shorter).
std::string KeyID(std::string_view public_key);

// Writes the key id into the 32 bytes at `dst`, zero-padding; longer ids are cut at 32 bytes.
void putKeyID(std::span<uint8_t, KeyIDLen> dst, std::string_view id);
// Reads a key id back, dropping trailing zero bytes.
std::string getKeyID(std::span<const uint8_t, KeyIDLen> src);

// Whether the bytes begin with the four magic bytes.
bool HasMagic(std::span<const uint8_t> b);

// 54 bytes. A token shorter than 16 bytes leaves the token part zero; a longer one is cut.
std::vector<uint8_t> EncodeAUTH(std::string_view self_id, std::span<const uint8_t> token);
// 38 + datagram.size() bytes.
std::vector<uint8_t> EncodeDATA(std::string_view key_id, std::span<const uint8_t> datagram);
// The 38 bytes that come before the WireGuard datagram in a DATA naming `key_id`, for a caller
// that sends header and datagram from buffers of its own.
void putDATAHeader(std::span<uint8_t, HeaderLen> dst, std::string_view key_id);

struct Datagram {
  uint8_t type = 0;
  std::string key_id;
  // AUTH: the 16 token bytes; DATA: everything after the header (possibly empty). It views the
  // decoded bytes, so it lives only as long as they do.
  std::span<const uint8_t> payload;
};

// Checks, in this order, the length (>= 38), the magic, the version and the type; an AUTH needs
// all 54 bytes. Errors: "derpudp: 报文过短", "derpudp: 魔数不匹配", "derpudp: 版本不支持",
// "derpudp: 令牌长度不对", "derpudp: 未知类型".
Result<Datagram> Decode(std::span<const uint8_t> b);
// The payload would point into a temporary.
Result<Datagram> Decode(std::vector<uint8_t>&& b) = delete;

// Decode's checks without allocating, for the data path: none where Decode gives an error. The
// key id (trailing zero bytes dropped) and the payload view `b`.
struct DatagramView {
  uint8_t type = 0;
  std::string_view key_id;
  std::span<const uint8_t> payload;
};
std::optional<DatagramView> DecodeView(std::span<const uint8_t> b);
std::optional<DatagramView> DecodeView(std::vector<uint8_t>&& b) = delete;

// A token text (hexadecimal, blanks around it allowed) that decodes to exactly 16 bytes.
std::optional<Token> ParseTokenHex(std::string_view text);

}  // namespace vorna::derpudp
