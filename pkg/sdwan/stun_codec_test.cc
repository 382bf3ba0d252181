/*
 * Tests the STUN codec with gtest. Published Binding responses must decode and re-encode, requests
 * must encode byte for byte, padding and OTHER-ADDRESS must round-trip, and malformed input must
 * be rejected. The vectors share the transaction id kVectorTx, which DecodeXorAddress needs to
 * unmask the IPv6 address.
 */
#include "pkg/sdwan/stun_codec.h"

#include <gtest/gtest.h>

namespace vorna::sdwan::stun {
namespace {

// The transaction id carried by both response vectors.
const TxID kVectorTx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 section 2.2: a Binding success response with SOFTWARE, XOR-MAPPED-ADDRESS (IPv4),
// MESSAGE-INTEGRITY and FINGERPRINT.
const std::vector<uint8_t> kIPv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769 section 2.3: the same with an IPv6 XOR-MAPPED-ADDRESS.
const std::vector<uint8_t> kIPv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

// All four attributes come back from Decode, including MESSAGE-INTEGRITY and FINGERPRINT, which
// the decoder keeps as raw values without checking them.
TEST(StunCodec, DecodesRFC5769Responses) {
  struct Case {
    const std::vector<uint8_t>* bytes;
    const char* ip;
  };
  for (const Case& c : {Case{&kIPv4Response, "192.0.2.1"},
                        Case{&kIPv6Response, "2001:db8:1234:5678:11:2233:4455:6677"}}) {
    auto m = Decode(*c.bytes);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->type, kBindingSuccess);
    EXPECT_EQ(m->tx, kVectorTx);
    ASSERT_EQ(m->attrs.size(), 4u);
    // An 11-byte result shows that the padding was stripped from the first attribute.
    EXPECT_EQ(std::string(m->attrs[0].value.begin(), m->attrs[0].value.end()), "test vector");
    const Attribute* xa = m->Find(attrXorMappedAddress);
    ASSERT_NE(xa, nullptr);
    auto a = DecodeXorAddress(xa->value, m->tx);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ip.String(), c.ip);
    EXPECT_EQ(a->port, 32853);
    // Re-encoding the address gives the vector's bytes back.
    EXPECT_EQ(EncodeXorAddress(*a, m->tx), xa->value);
  }
}

// The expected length field is 0 without flags and 8 with CHANGE-REQUEST, which is one 4-byte
// header plus a 4-byte value.
TEST(StunCodec, EncodesBindingRequestWithChangeRequest) {
  const TxID tx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(EncodeBindingRequest(tx),
            (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                  3,    4,    5,    6,    7,    8,    9,    10,   11, 12}));
  EXPECT_EQ(EncodeBindingRequest(tx, kChangeIP | kChangePort),
            (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                  3,    4,    5,    6,    7,    8,    9,    10,   11, 12,
                                  0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06}));
  // Each flag alone lands in the value's last byte.
  EXPECT_EQ(EncodeBindingRequest(tx, kChangePort).back(), 0x02);
  EXPECT_EQ(EncodeBindingRequest(tx, kChangeIP).back(), 0x04);
}

TEST(StunCodec, OtherAddressIsPlainAndPaddingRoundTrips) {
  // A random id is enough here because OTHER-ADDRESS is not masked with it.
  const TxID tx = NewTxID();
  Message m{.type = kBindingSuccess, .tx = tx, .attrs = {}};
  Address other{.family = 1, .port = 3479, .ip = *net::ParseIP("198.51.100.7")};
  m.attrs.push_back({attrOtherAddress, EncodeAddress(other)});
  m.attrs.push_back({attrSoftware, {'a', 'b', 'c', 'd', 'e'}});  // 3 bytes of padding
  const std::vector<uint8_t> bytes = Encode(m);
  // 20-byte header, OTHER-ADDRESS 4+8, SOFTWARE 4+5+3 padding.
  EXPECT_EQ(bytes.size(), 20u + 12u + 12u);
  // OTHER-ADDRESS is not masked: 0x0d97 = 3479, c6.33.64.07 = 198.51.100.7.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 24, bytes.begin() + 32),
            (std::vector<uint8_t>{0x00, 0x01, 0x0d, 0x97, 0xc6, 0x33, 0x64, 0x07}));
  auto back = Decode(bytes);
  ASSERT_TRUE(back);
  auto a = DecodeAddress(back->Find(attrOtherAddress)->value);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ip.String(), "198.51.100.7");
  EXPECT_EQ(a->port, 3479);
  // Five bytes, so the three padding bytes were not kept.
  EXPECT_EQ(back->Find(attrSoftware)->value.size(), 5u);
}

TEST(StunCodec, RejectsMalformed) {
  // Takes a copy, so each case changes one byte of an otherwise intact vector.
  auto with = [](std::vector<uint8_t> b, size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  std::vector<uint8_t> trailing = kIPv4Response;
  trailing.push_back(0);
  // The header's length of 4 makes the overall length check pass, so this case can only fail while
  // parsing the attribute.
  std::vector<uint8_t> short_attr(kIPv4Response.begin(), kIPv4Response.begin() + 24);
  short_attr[3] = 4;  // claims 4 bytes: one attribute header whose value is missing
  for (const auto& b : std::vector<std::vector<uint8_t>>{
           {},
           std::vector<uint8_t>(kIPv4Response.begin(), kIPv4Response.begin() + 19),
           with(kIPv4Response, 0, 0x81),   // top bits set: not STUN
           with(kIPv4Response, 4, 0x22),   // wrong cookie
           with(kIPv4Response, 3, 0x3d),   // length not a multiple of 4
           with(kIPv4Response, 3, 0x40),   // length beyond the datagram
           trailing,                       // bytes beyond the length
           with(kIPv4Response, 23, 0x40),  // attribute runs past the end
           short_attr,
       }) {
    // Each input must fail, and together they reach the short, top-bit, cookie, length and
    // attribute checks in Decode.
    EXPECT_FALSE(Decode(b)) << ::testing::PrintToString(b);
  }
  EXPECT_FALSE(DecodeAddress(std::vector<uint8_t>{0, 1, 0, 1, 1, 2, 3}));     // short IPv4
  EXPECT_FALSE(DecodeAddress(std::vector<uint8_t>{0, 3, 0, 1, 1, 2, 3, 4}));  // bad family
  // Family 2 needs 20 bytes, so an 8-byte value fails inside DecodeAddress before any unmasking.
  EXPECT_FALSE(DecodeXorAddress(std::vector<uint8_t>{0, 2, 0, 1, 1, 2, 3, 4}, kVectorTx));
}

}  // namespace
}  // namespace vorna::sdwan::stun
