// Request signing for the signalling handshake, and the random identifiers that go with it.
//
// A CryptoEngine holds a 32-byte HMAC key derived from the network token. It is a plain value:
// copy it freely and use it from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorna::crypto {

class CryptoEngine {
 public:
  explicit CryptoEngine(const std::array<uint8_t, 32>& key) : key_(key) {}

  const std::array<uint8_t, 32>& key() const { return key_; }

  // HMAC-SHA256 over "timestamp\nnonce\nmethod\nuri\nbody", as 64 lower-case hex digits.
  std::string ComputeSignature(std::string_view timestamp, std::string_view nonce,
                               std::string_view method, std::string_view uri,
                               std::string_view body) const;

 private:
  std::array<uint8_t, 32> key_;
};

// A token of exactly 32 bytes is the key itself; anything else is hashed with SHA-256 so that
// tokens of any length give a full-strength key. Never fails.
CryptoEngine NewCryptoEngine(std::string_view key_text);

// SHA-256 of `data` as 32 raw bytes / as 64 lower-case hex digits.
std::array<uint8_t, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

std::string HexLower(const uint8_t* data, size_t n);

// A random (version 4) UUID in its 36-character text form, from the cryptographic random source.
Result<std::string> NewUUIDv4();

// The handshake nonce: a fresh UUIDv4 without dashes, first 16 hex digits.
Result<std::string> NewNonce();

}  // namespace vorna::crypto
