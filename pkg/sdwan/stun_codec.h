// STUN message codec: bytes <-> structs, no I/O.
//
// Format (RFC 5389, with the RFC 5780 attributes we need):
//
//   0                   1                   2                   3
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |0 0|     message type (14 bits)|         message length        |
//   |                   magic cookie 0x2112A442                     |
//   |                transaction id (96 bits, 12 bytes)             |
//   |  attributes: type (16) | length (16) | value, padded to 4 ... |
//
// All integers are big-endian. The length counts the attribute bytes after the 20-byte header and
// is a multiple of 4. Binding request = 0x0001, Binding success response = 0x0101.
//
// Address attributes carry: reserved (8 bits), family (8 bits: 1 = IPv4, 2 = IPv6), port (16 bits),
// address (4 or 16 bytes). MAPPED-ADDRESS (0x0001) and OTHER-ADDRESS (0x802C) carry them as they
// are; XOR-MAPPED-ADDRESS (0x0020) XORs the port with the cookie's top 16 bits and the address with
// the cookie (IPv4) or the cookie followed by the transaction id (IPv6).
//
// CHANGE-REQUEST (0x0003) is 4 bytes: three zero bytes, then 0x04 (change IP) | 0x02 (change port).
//
// The decoder accepts any well-formed message and never reads outside the given bytes; unknown
// attributes are kept as raw values so callers can ignore them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/net.h"

namespace vorna::sdwan::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;

inline constexpr uint16_t attrMappedAddress = 0x0001;
inline constexpr uint16_t attrChangeRequest = 0x0003;
inline constexpr uint16_t attrXorMappedAddress = 0x0020;
inline constexpr uint16_t attrSoftware = 0x8022;
inline constexpr uint16_t attrFingerprint = 0x8028;
inline constexpr uint16_t attrOtherAddress = 0x802C;

inline constexpr uint8_t kChangeIP = 0x04;
inline constexpr uint8_t kChangePort = 0x02;

using TxID = std::array<uint8_t, 12>;

// A fresh transaction id from the system's cryptographic random source.
TxID NewTxID();

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;  // without padding
};

struct Message {
  uint16_t type = 0;
  TxID tx{};
  std::vector<Attribute> attrs;

  const Attribute* Find(uint16_t type) const;
};

struct Address {
  uint8_t family = 0;  // 1 = IPv4, 2 = IPv6
  uint16_t port = 0;
  net::IP ip;
};

// A Binding request; `change_flags` non-zero adds CHANGE-REQUEST with those bits.
std::vector<uint8_t> EncodeBindingRequest(const TxID& tx, uint8_t change_flags = 0);
// Any message with the given attributes (values are padded on the wire).
std::vector<uint8_t> Encode(const Message& m);

// Errors: "stun: ..." texts for short, misaligned or inconsistent input.
Result<Message> Decode(std::span<const uint8_t> b);

// The plain address layout (MAPPED-ADDRESS, OTHER-ADDRESS); nullopt for a bad family or length.
std::optional<Address> DecodeAddress(std::span<const uint8_t> v);
// XOR-MAPPED-ADDRESS, unmasked with the cookie and the message's transaction id.
std::optional<Address> DecodeXorAddress(std::span<const uint8_t> v, const TxID& tx);
std::vector<uint8_t> EncodeAddress(const Address& a);
std::vector<uint8_t> EncodeXorAddress(const Address& a, const TxID& tx);

}  // namespace vorna::sdwan::stun
