/*
 * Checks the codec against hand-written byte layouts. It also pins each Decode error and shows
 * that extra bytes, unknown types and nonzero reserved bytes are tolerated. It then tests
 * OverlayHost and IsOverlay on addresses inside, beside and outside the overlay, including
 * IPv4-mapped and malformed input.
 */
#include "pkg/echo/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/echo/agent.h"

namespace vorna::echo {
namespace {

// Takes ints so chars and numbers mix in one list; each value is narrowed to uint8_t.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}

TEST(PacketTest, EncodesKnownBytes) {
  struct Case {
    Packet p;
    std::vector<uint8_t> want;
  } cases[] = {
      {{.Type = TypeReq, .Seq = 1, .CPU = 7, .Mem = 53, .Fwd = 0},
       Bytes({'V', 'E', 'C', 'H', 1, 0, 0, 0, 0, 0, 0, 1, 7, 53, 0, 0})},
      {{.Type = TypeRep, .Seq = 0xA1B2C3D4, .CPU = 100, .Mem = 0, .Fwd = 1},
       Bytes({'V', 'E', 'C', 'H', 1, 1, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 100, 0, 1, 0})},
  };
  for (const auto& c : cases) {
    const auto got = Encode(c.p);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), c.want);
    // Decoding the expected bytes must give the original packet back.
    auto back = Decode(c.want);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.p);
  }
}

TEST(PacketTest, DecodeRejectsMalformedAndIgnoresExtraBytes) {
  // Reserved bytes 6, 7 and 15 are 9 here, so a successful decode shows they go unchecked.
  const auto good = Bytes({'V', 'E', 'C', 'H', 1, 1, 9, 9, 0, 0, 0, 42, 5, 6, 1, 9});
  auto with = [&](size_t i, uint8_t v) {
    auto b = good;
    b[i] = v;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    const char* err;  // nullptr: decodes
  } cases[] = {
      {"empty", {}, "echo: 短包"},
      {"15 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), "echo: 短包"},
      {"wrong magic", with(3, 'X'), "echo: 魔数"},
      {"version 2", with(4, 2), "echo: 版本"},
      {"version 0", with(4, 0), "echo: 版本"},
      {"reserved bytes set", good, nullptr},
      {"unknown type", with(5, 7), nullptr},
  };
  // Each bad case breaks exactly one check, so the expected text also pins which check fires.
  for (const auto& c : cases) {
    auto got = Decode(c.in);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.err) << c.name;
    } else {
      EXPECT_TRUE(got.has_value()) << c.name;
    }
  }

  // Bytes past the sixteenth must be ignored, not rejected.
  auto longer = good;
  longer.insert(longer.end(), {0xFF, 0xFF, 0xFF});
  auto got = Decode(longer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Packet{.Type = TypeRep, .Seq = 42, .CPU = 5, .Mem = 6, .Fwd = 1}));
}

TEST(OverlayTest, OnlyOverlayAddressesCount) {
  struct Case {
    std::string in;
    std::string host;  // OverlayHost's answer
  } cases[] = {
      {"10.9.0.7", "10.9.0.7"},
      {" 10.9.255.254/24 ", "10.9.255.254"},
      {"10.9.3.4/16/extra", "10.9.3.4"},
      {"::ffff:10.9.1.2", "10.9.1.2"},
      {"10.10.0.1", ""},
      {"10.8.255.255", ""},
      {"192.168.1.10", ""},
      {"127.0.0.1", ""},
      {"fd00::10.9.0.1", ""},
      {"10.9.0", ""},
      {"", ""},
      {"/16", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OverlayHost(c.in), c.host) << c.in;
    // IsOverlay is compared only for inputs ParseIP accepts; inputs with spaces or a prefix length
    // are skipped there.
    auto ip = net::ParseIP(c.in);
    if (ip) {
      EXPECT_EQ(IsOverlay(*ip), !c.host.empty()) << c.in;
    }
  }
  // A default-constructed IP stands for an absent address and must not count.
  EXPECT_FALSE(IsOverlay(net::IP()));
}

}  // namespace
}  // namespace vorna::echo
