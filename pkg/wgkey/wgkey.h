// WireGuard keys: Curve25519 key pairs, their Base64 text form, and the device's key pair kept as
// two files in the configuration directory ("private.key" 0600, "public.key" 0644, each one Base64
// key and a newline).
//
// The private key is the device's identity towards the control server: a missing file gets a new
// pair, but a file that exists and does not hold a key is never replaced (the operator must look at
// it). Pure functions and file operations; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorna::wgkey {

using Key = std::array<uint8_t, 32>;

struct KeyPair {
  std::string private_key;  // Base64, 44 characters
  std::string public_key;   // Base64, 44 characters
};

// 32 random bytes from the system's cryptographic source, clamped for Curve25519.
Result<Key> GeneratePrivateKey();
// The Curve25519 product of `private_key` with the base point.
Result<Key> PublicKey(const Key& private_key);
// Standard Base64 with padding of exactly 32 bytes; nothing else (no surrounding blanks).
Result<Key> ParseKey(std::string_view text);
std::string EncodeKey(const Key& key);  // standard Base64 with padding
std::string KeyToHex(const Key& key);   // 64 lower-case hexadecimal digits

// Makes sure `dir` (created 0700 if missing) holds the device's key pair and returns it. A missing
// "private.key" gets a new pair; an existing one is parsed ("本地私钥损坏: ..." when it is not a
// key, and the file is left untouched) and "public.key" is rewritten to match it.
Result<KeyPair> EnsureFilePair(const std::string& dir);

}  // namespace vorna::wgkey
