/*
 * Tests the codec against hand-built byte layouts. They check that the encoders and Decode
 * round-trip, that DecodeView agrees with Decode field by field and pointer by pointer, and that
 * both refuse every malformed case with Decode's matching error. Further tests cover key-id
 * truncation and padding and the hex token parser. The encoded vectors are named locals because
 * Decode's rvalue overload is deleted and the decoded payloads point into them.
 */
#include "pkg/derpudp/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace vorna::derpudp {
namespace {

// Copies the characters of s as raw bytes.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A 44-character Base64 WireGuard key; its key id is the first 32 characters.
constexpr std::string_view kPub = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/abcdE=";

TEST(DerpUDPCodec, KnownBytes) {
  const std::vector<uint8_t> token = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  auto auth = EncodeAUTH(KeyID(kPub), token);
  // The first six bytes are the magic, type 1 (AUTH) and version 1; the key id and the token
  // follow.
  std::vector<uint8_t> want = {'V', 'N', 'A', 1, 1, 1};
  for (char c : kPub.substr(0, 32)) want.push_back(static_cast<uint8_t>(c));
  want.insert(want.end(), token.begin(), token.end());
  EXPECT_EQ(auth, want);

  auto data = EncodeDATA("short", Bytes("wg"));
  std::vector<uint8_t> want_data = {'V', 'N', 'A', 1, 2, 1, 's', 'h', 'o', 'r', 't'};
  // "short" fills offsets 6 to 10; resizing to 38 supplies the zero padding, so the payload starts
  // at offset 38.
  want_data.resize(38, 0);
  want_data.push_back('w');
  want_data.push_back('g');
  EXPECT_EQ(data, want_data);
}

TEST(DerpUDPCodec, RoundTrips) {
  const std::vector<uint8_t> token(16, 0xAB);
  const auto authBytes = EncodeAUTH(KeyID(kPub), token);
  // authBytes is kept as a named const vector because a.payload points into it.
  auto a = Decode(authBytes);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->type, TypeAUTH);
  EXPECT_EQ(a->key_id, kPub.substr(0, 32));
  EXPECT_EQ(std::vector<uint8_t>(a->payload.begin(), a->payload.end()), token);

  // A key id written from a 10-character key reads back as those 10 characters.
  auto pkt = EncodeDATA("0123456789", Bytes("payload"));
  auto d = Decode(pkt);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->type, TypeDATA);
  EXPECT_EQ(d->key_id, "0123456789");
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "payload");

  // Exactly a header: DATA with an empty payload.
  const auto headerOnly = EncodeDATA(KeyID(kPub), {});
  auto empty = Decode(headerOnly);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());

  // A short token leaves the rest zero; an AUTH with trailing bytes still carries 16 token bytes.
  auto shortTok = EncodeAUTH("id", std::vector<uint8_t>{7, 7});
  EXPECT_EQ(shortTok.size(), AuthLen);
  // Offset 38 holds the first token byte and offset 40 the third; the third was never written.
  EXPECT_EQ(shortTok[38], 7);
  EXPECT_EQ(shortTok[40], 0);
  // Growing to 55 bytes shows that Decode tolerates extra bytes after an AUTH and still returns a
  // 16-byte payload.
  shortTok.push_back(99);
  auto longer = Decode(shortTok);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->payload.size(), TokenLen);

  // The data path's view reads the same fields, in place; a header written into a caller's buffer
  // is the one EncodeDATA writes.
  using Encoded = const std::vector<uint8_t>*;
  for (Encoded b : std::initializer_list<Encoded>{&authBytes, &pkt, &headerOnly, &shortTok}) {
    auto full = Decode(*b);
    auto view = DecodeView(*b);
    ASSERT_TRUE(full && view);
    EXPECT_EQ(view->type, full->type);
    EXPECT_EQ(view->key_id, full->key_id);
    // Equal data pointers show that both decoders view the same buffer rather than copies of it.
    EXPECT_EQ(view->payload.data(), full->payload.data());
    EXPECT_EQ(view->payload.size(), full->payload.size());
  }
  std::array<uint8_t, HeaderLen> header;
  // The 0xEE fill would survive into the comparison if putDATAHeader skipped any byte, including
  // the key id's zero padding.
  header.fill(0xEE);
  putDATAHeader(header, "0123456789");
  // Only the first 38 bytes of pkt are compared; its payload lies beyond them.
  EXPECT_TRUE(std::equal(header.begin(), header.end(), pkt.begin()));
}

TEST(DerpUDPCodec, Refusals) {
  auto good = EncodeAUTH("self", std::vector<uint8_t>(16, 1));
  // Copies the valid AUTH, truncates or zero-extends it to len, then overwrites one byte, so each
  // case breaks exactly one rule.
  auto with = [&](size_t len, size_t at, uint8_t v) {
    auto b = good;
    b.resize(len, 0);
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* err;
  };
  const Case cases[] = {
      {"37 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 37), "derpudp: 报文过短"},
      {"empty", {}, "derpudp: 报文过短"},
      {"wrong first byte", with(54, 0, 'X'), "derpudp: 魔数不匹配"},
      {"wrong fourth byte", with(54, 3, 2), "derpudp: 魔数不匹配"},
      {"version 2", with(54, 5, 2), "derpudp: 版本不支持"},
      {"AUTH of 53 bytes", with(53, 4, TypeAUTH), "derpudp: 令牌长度不对"},
      {"AUTH of 38 bytes", with(38, 4, TypeAUTH), "derpudp: 令牌长度不对"},
      {"type 3", with(54, 4, 3), "derpudp: 未知类型"},
      {"type 0", with(38, 4, 0), "derpudp: 未知类型"},
      // The checks run in order: a short datagram is short whatever its magic says.
      {"short and foreign", Bytes("hello"), "derpudp: 报文过短"},
  };
  // Each case must also yield no DecodeView, since both decoders share the same check.
  for (const auto& c : cases) {
    auto d = Decode(c.bytes);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().text(), c.err) << c.name;
    EXPECT_FALSE(DecodeView(c.bytes)) << c.name;
  }
}

TEST(DerpUDPCodec, KeyIDs) {
  EXPECT_EQ(KeyID(kPub), kPub.substr(0, 32));
  EXPECT_EQ(KeyID("abc"), "abc");
  std::array<uint8_t, 32> raw{};
  putKeyID(raw, std::string(40, 'k'));  // cut at 32
  EXPECT_EQ(getKeyID(raw), std::string(32, 'k'));
  // The empty id zeroes all 32 bytes, erasing the earlier 'k's, and reads back empty.
  putKeyID(raw, "");
  EXPECT_EQ(getKeyID(raw), "");
}

TEST(DerpUDPCodec, ParseTokenHex) {
  const std::string hex32 = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {hex32, true},
      {"  " + hex32 + "\n", true},
      {"00112233445566778899AABBCCDDEEFF", true},
      {hex32.substr(0, 30), false},
      {hex32 + "00", false},
      {"0011223344556677889gaabbccddeeff", false},
      {"", false},
      {"0x112233445566778899aabbccddeeff", false},
  };
  for (const auto& c : cases) {
    auto t = ParseTokenHex(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    if (t) {
      // These positions hold 0x00, 0xAA and 0xFF in both the lower-case and the upper-case valid
      // inputs.
      EXPECT_EQ((*t)[0], 0x00);
      EXPECT_EQ((*t)[10], 0xAA);
      EXPECT_EQ((*t)[15], 0xFF);
    }
  }
}

}  // namespace
}  // namespace vorna::derpudp
