/*
 * Hashing, HMAC-SHA256 request signatures and random identifiers built on OpenSSL, all rendered as
 * text through the shared HexLower formatter.
 */
#include "pkg/crypto/crypto_engine.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

namespace vorna::crypto {

// Each byte becomes two digits, high nibble first: 0xA5 gives "a5".
std::string HexLower(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  return HexLower(d.data(), d.size());
}

CryptoEngine NewCryptoEngine(std::string_view key_text) {
  // Exactly 32 bytes of text are used raw as the key; text of any other length, empty included, is
  // replaced by its SHA-256 digest.
  if (key_text.size() == 32) {
    std::array<uint8_t, 32> key{};
    std::memcpy(key.data(), key_text.data(), 32);
    return CryptoEngine(key);
  }
  return CryptoEngine(Sha256(key_text));
}

std::string CryptoEngine::ComputeSignature(std::string_view timestamp, std::string_view nonce,
                                           std::string_view method, std::string_view uri,
                                           std::string_view body) const {
  std::string msg;
  // The 4 reserved extra bytes are the newlines that separate the five fields.
  msg.reserve(timestamp.size() + nonce.size() + method.size() + uri.size() + body.size() + 4);
  msg.append(timestamp).append("\n").append(nonce).append("\n").append(method);
  msg.append("\n").append(uri).append("\n").append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &mac_len);
  // For SHA-256, HMAC sets mac_len to 32, which gives 64 hex digits.
  return HexLower(mac, mac_len);
}

Result<std::string> NewUUIDv4() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Failf("crypto: 随机数生成失败");
  // Sets the version nibble to 4 and the top two bits of byte 8 to the variant "10".
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = HexLower(b, sizeof b);
  // 32 hex digits are grouped 8-4-4-4-12 to give the 36-character form.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

Result<std::string> NewNonce() {
  auto u = NewUUIDv4();
  if (!u) return Fail(u.error());
  std::string compact;
  for (char c : *u) {
    if (c != '-') compact.push_back(c);
  }
  // Without its four dashes the UUID is 32 hex digits, so the first 16 always exist.
  return compact.substr(0, 16);
}

}  // namespace vorna::crypto
