/*
 * Converts STUN messages between bytes and structs, with no I/O. Encode writes the header and
 * padded attributes and then patches in the length; Decode checks the header and walks the
 * attributes without ever reading past the buffer. The address helpers turn attribute values into
 * Address and back, and the XOR variants mask with XorMask, which is built from the magic cookie
 * and the transaction id. NewTxID gives each request its own id, and the decoder later matches on
 * it.
 */
#include "pkg/sdwan/stun_codec.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace vorna::sdwan::stun {
namespace {

// Writes big-endian: 0x0d97 appends 0x0d and then 0x97.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

// The caller guarantees two readable bytes at p.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The bytes an XOR address is masked with: the cookie, then the transaction id.
std::array<uint8_t, 16> XorMask(const TxID& tx) {
  std::array<uint8_t, 16> m{};
  m[0] = kMagicCookie >> 24;
  m[1] = (kMagicCookie >> 16) & 0xff;
  m[2] = (kMagicCookie >> 8) & 0xff;
  m[3] = kMagicCookie & 0xff;
  // Bytes 4..15 are the transaction id; only IPv6 addresses reach this far, while IPv4 uses just
  // the cookie bytes 0..3.
  std::memcpy(m.data() + 4, tx.data(), tx.size());
  return m;
}

}  // namespace

TxID NewTxID() {
  TxID tx{};
  if (RAND_bytes(tx.data(), static_cast<int>(tx.size())) != 1) {
    // The CSPRNG failing is near impossible; a transaction id only has to be unpredictable enough
    // to tell our answers from stray ones.
    std::random_device rd;
    for (auto& b : tx) b = static_cast<uint8_t>(rd());
  }
  return tx;
}

// Returns the first attribute of that type, or null; the pointer is valid only while the message
// and its attrs vector stay unchanged.
const Attribute* Message::Find(uint16_t t) const {
  for (const Attribute& a : attrs) {
    if (a.type == t) return &a;
  }
  return nullptr;
}

std::vector<uint8_t> Encode(const Message& m) {
  std::vector<uint8_t> out;
  // Masking to 14 bits keeps the top two bits zero, which Decode requires.
  Put16(out, m.type & 0x3fff);
  Put16(out, 0);  // length, filled in below
  Put32(out, kMagicCookie);
  out.insert(out.end(), m.tx.begin(), m.tx.end());
  for (const Attribute& a : m.attrs) {
    Put16(out, a.type);
    Put16(out, static_cast<uint16_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  // The length covers everything after the 20-byte header, padding included.
  const size_t len = out.size() - 20;
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
  return out;
}

std::vector<uint8_t> EncodeBindingRequest(const TxID& tx, uint8_t change_flags) {
  Message m{.type = kBindingRequest, .tx = tx, .attrs = {}};
  if (change_flags != 0) {
    // The flags go in the last of four bytes, so change_flags 0 adds no attribute at all.
    m.attrs.push_back(Attribute{.type = attrChangeRequest, .value = {0, 0, 0, change_flags}});
  }
  return Encode(m);
}

Result<Message> Decode(std::span<const uint8_t> b) {
  if (b.size() < 20) return Failf("stun: 报文过短");
  if ((b[0] & 0xc0) != 0) return Failf("stun: 不是 STUN 报文");
  if (Get32(b.data() + 4) != kMagicCookie) return Failf("stun: magic cookie 不符");
  const size_t len = Get16(b.data() + 2);
  // The length must equal the datagram size exactly, so trailing bytes are rejected as well as
  // short ones.
  if (len % 4 != 0 || 20 + len != b.size()) return Failf("stun: 长度不符");
  Message m;
  m.type = Get16(b.data());
  std::memcpy(m.tx.data(), b.data() + 8, m.tx.size());
  size_t off = 20;
  while (off < b.size()) {
    // Checked before reading the 4-byte attribute header, so Get16 never reads past the end.
    if (b.size() - off < 4) return Failf("stun: 属性头截断");
    const uint16_t type = Get16(b.data() + off);
    const size_t alen = Get16(b.data() + off + 2);
    // Rounds up to a multiple of 4: a length of 5 becomes 8 and 8 stays 8.
    const size_t padded = (alen + 3) & ~size_t{3};
    // The subtraction cannot wrap because the check above leaves at least 4 bytes after off.
    if (b.size() - off - 4 < padded) return Failf("stun: 属性截断");
    Attribute a{.type = type, .value = {}};
    // The value is copied without its padding, and unknown attribute types are kept as they are.
    a.value.assign(b.begin() + static_cast<ptrdiff_t>(off + 4),
                   b.begin() + static_cast<ptrdiff_t>(off + 4 + alen));
    m.attrs.push_back(std::move(a));
    off += 4 + padded;
  }
  return m;
}

std::optional<Address> DecodeAddress(std::span<const uint8_t> v) {
  // Byte 0 is reserved and ignored; bytes past the 8 or 20 needed are tolerated.
  if (v.size() < 4) return std::nullopt;
  Address a;
  a.family = v[1];
  a.port = Get16(v.data() + 2);
  if (a.family == 1 && v.size() >= 8) {
    a.ip = net::IP::From4(v.data() + 4);
  } else if (a.family == 2 && v.size() >= 20) {
    a.ip = net::IP::From16(v.data() + 4);
  } else {
    return std::nullopt;
  }
  return a;
}

std::optional<Address> DecodeXorAddress(std::span<const uint8_t> v, const TxID& tx) {
  // Going through DecodeAddress first ensures the family is 1 or 2 and that the value has enough
  // bytes for the reads below.
  auto a = DecodeAddress(v);
  if (!a) return std::nullopt;
  const auto mask = XorMask(tx);
  // Example: a wire port of 0x2c85 XOR 0x2112 gives 0x0d97, which is 3479.
  a->port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  if (a->family == 1) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = v[4 + i] ^ mask[i];
    a->ip = net::IP::From4(b);
  } else {
    uint8_t b[16];
    for (int i = 0; i < 16; ++i) b[i] = v[4 + i] ^ mask[i];
    a->ip = net::IP::From16(b);
  }
  return a;
}

std::vector<uint8_t> EncodeAddress(const Address& a) {
  // Any family other than 1 is written in the 16-byte form.
  std::vector<uint8_t> out = {0, a.family};
  Put16(out, a.port);
  if (a.family == 1) {
    const auto b = a.ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    const auto& b = a.ip.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::vector<uint8_t> EncodeXorAddress(const Address& a, const TxID& tx) {
  std::vector<uint8_t> out = EncodeAddress(a);
  const auto mask = XorMask(tx);
  // The port is masked with the cookie's top 16 bits, and the address bytes are masked from the
  // start of the mask.
  out[2] ^= mask[0];
  out[3] ^= mask[1];
  for (size_t i = 4; i < out.size(); ++i) out[i] ^= mask[i - 4];
  return out;
}

}  // namespace vorna::sdwan::stun
