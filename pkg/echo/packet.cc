/*
 * Converts a Packet to and from its fixed 16-byte wire form and leaves reserved bytes 6, 7 and 15
 * zero. Decode checks length, magic and version in that order and reports the first failure.
 */
#include "pkg/echo/packet.h"

#include <cstring>

namespace vorna::echo {

namespace {
constexpr char kMagic[4] = {'V', 'E', 'C', 'H'};
}  // namespace

std::array<uint8_t, Size> Encode(const Packet& p) {
  std::array<uint8_t, Size> b{};
  std::memcpy(b.data(), kMagic, 4);
  b[4] = Version;
  b[5] = p.Type;
  // The most significant byte goes first: Seq 0xA1B2C3D4 becomes A1 B2 C3 D4 at offsets 8-11.
  b[8] = static_cast<uint8_t>(p.Seq >> 24);
  b[9] = static_cast<uint8_t>(p.Seq >> 16);
  b[10] = static_cast<uint8_t>(p.Seq >> 8);
  b[11] = static_cast<uint8_t>(p.Seq);
  b[12] = p.CPU;
  b[13] = p.Mem;
  b[14] = p.Fwd;
  return b;
}

Result<Packet> Decode(std::span<const uint8_t> b) {
  if (b.size() < Size) return Failf("echo: 短包");
  if (std::memcmp(b.data(), kMagic, 4) != 0) return Failf("echo: 魔数");
  if (b[4] != Version) return Failf("echo: 版本");
  return Packet{.Type = b[5],
                .Seq = static_cast<uint32_t>(b[8]) << 24 | static_cast<uint32_t>(b[9]) << 16 |
                       static_cast<uint32_t>(b[10]) << 8 | static_cast<uint32_t>(b[11]),
                .CPU = b[12],
                .Mem = b[13],
                .Fwd = b[14]};
}

}  // namespace vorna::echo
