// Overlay echo packet codec: bytes <-> struct, no I/O.
//
// Every packet is 16 bytes; multi-byte fields are big-endian:
//
//   offset size field
//   0      4    magic "VECH"
//   4      1    version (1)
//   5      1    type: 0 request, 1 reply
//   6      2    reserved, 0
//   8      4    seq: chosen by the requester, echoed unchanged in the reply
//   12     1    cpu: the sender's CPU load, percent 0-100
//   13     1    mem: the sender's memory use, percent 0-100
//   14     1    fwd: 1 when the sender forwards IPv4, else 0
//   15     1    reserved, 0
//
// Decode reads only the first 16 bytes (longer datagrams are accepted) and does not check the
// reserved bytes or the type, so a later version may add types without breaking older members.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "pkg/base/error.h"

namespace vorna::echo {

inline constexpr uint16_t Port = 51880;
inline constexpr size_t Size = 16;
inline constexpr uint8_t Version = 1;
inline constexpr uint8_t TypeReq = 0;
inline constexpr uint8_t TypeRep = 1;

struct Packet {
  uint8_t Type = TypeReq;
  uint32_t Seq = 0;
  uint8_t CPU = 0;
  uint8_t Mem = 0;
  uint8_t Fwd = 0;
  friend bool operator==(const Packet&, const Packet&) = default;
};

std::array<uint8_t, Size> Encode(const Packet& p);

// Errors: "echo: 短包" (fewer than 16 bytes), "echo: 魔数" (wrong magic), "echo: 版本" (version
// other than 1).
Result<Packet> Decode(std::span<const uint8_t> b);

}  // namespace vorna::echo
