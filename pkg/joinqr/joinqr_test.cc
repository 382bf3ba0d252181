/*
 * Tests the join code from both ends. The payload texts and error messages of BuildJSON are
 * compared for official, empty, unknown and custom modes, and BuildPNGBase64 is checked to report
 * the same errors. The PNG is decoded back to grey pixels with libpng's simplified API, and each
 * module of a freshly encoded symbol is compared with the pixel at its centre. The size limits of
 * PNGBase64 are probed with payloads too long and just long enough.
 */
#include "pkg/joinqr/joinqr.h"

#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/official/official.h"

namespace vorna::joinqr {
namespace {

// The network-token prefix plus sixteen characters, a form that TokenReady accepts.
std::string Token() { return std::string(official::NetworkTokenPrefix()) + "abcdef0123456789"; }

TEST(BuildJSONTest, PayloadTexts) {
  const std::string def = official::DefaultServerURL();
  const std::string tok = Token();
  struct {
    std::string mode, url, token, want;
  } cases[] = {
      // Official mode names the built-in server even when another address is configured.
      {"official", "http://other.example:9000", tok,
       R"({"v":1,"api":")" + def + R"(","token":")" + tok + R"("})"},
      {"", "", "  " + tok + "\n", R"({"v":1,"api":")" + def + R"(","token":")" + tok + R"("})"},
      {"whatever", "http://x", tok, R"({"v":1,"api":")" + def + R"(","token":")" + tok + R"("})"},
      {"custom", " http://ctl.lab:8080/// ", tok,
       R"({"v":1,"api":"http://ctl.lab:8080","token":")" + tok + R"("})"},
      {" CUSTOM ", "https://a.example/base/", tok,
       R"({"v":1,"api":"https://a.example/base","token":")" + tok + R"("})"},
  };
  // ASSERT stops at the first case that fails, with the mode and error text in the message.
  for (const auto& c : cases) {
    auto got = BuildJSON(c.mode, c.url, c.token);
    ASSERT_TRUE(got.has_value()) << c.mode << ": " << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BuildJSONTest, Errors) {
  const std::string bad_token =
      "组网 Token 无效，请先填写 " + std::string(official::NetworkTokenPrefix()) + "...";
  struct {
    std::string mode, url, token, want;
  } cases[] = {
      {"official", "", "", bad_token},
      {"official", "", "abcdef0123456789abcdef", bad_token},  // no prefix
      {"official", "", std::string(official::NetworkTokenPrefix()) + "short", bad_token},
      {"official", "", Token() + std::string(200, 'x'), bad_token},
      // The token is judged first, even when the address is missing too.
      {"custom", "", "nope", bad_token},
      {"custom", "", Token(), "自建 API 请先填写管控地址"},
      {"custom", "  //  ", Token(), "自建 API 请先填写管控地址"},
  };
  for (const auto& c : cases) {
    auto got = BuildJSON(c.mode, c.url, c.token);
    ASSERT_FALSE(got.has_value()) << c.token;
    EXPECT_EQ(got.error().text(), c.want) << c.token;
    auto both = BuildPNGBase64(c.mode, c.url, c.token);
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().text(), c.want);
  }
}

TEST(EncodePayloadTest, EscapesAndKeyOrder) {
  EXPECT_EQ(EncodePayload({.v = 1, .api = "http://a\"b", .token = "t\\"}),
            R"({"v":1,"api":"http://a\"b","token":"t\\"})");
}

// A decoded grey image.
struct Image {
  int width = 0, height = 0;
  std::vector<png_byte> px;
};

// begin_read only parses the header. Setting the format to GRAY before finish_read makes libpng
// convert the pixels to one byte each, and PNG_IMAGE_SIZE sizes the buffer for that format. Any
// libpng failure returns nullopt.
std::optional<Image> DecodePNG(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_GRAY;
  Image out{int(img.width), int(img.height), std::vector<png_byte>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) return std::nullopt;
  return out;
}

TEST(PNGBase64Test, DrawsTheSymbolOfThePayloadOn320x320) {
  auto code = BuildPNGBase64("official", "", Token());
  ASSERT_TRUE(code.has_value()) << code.error().text();
  std::optional<std::string> png = base64::Decode(code->png_base64);  // strict: padded standard
  ASSERT_TRUE(png.has_value());
  // A PNG starts with an 8-byte signature, then the IHDR length and type. Width and height follow
  // at offsets 16 and 20, so 24 bytes are needed to read them.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  // IHDR: length, "IHDR", then width and height big-endian.
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  auto be32 = [&](size_t off) {
    const auto* b = reinterpret_cast<const unsigned char*>(png->data() + off);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  };
  EXPECT_EQ(be32(16), 320u);
  EXPECT_EQ(be32(20), 320u);

  // Every module of the symbol (level M, the payload's bytes) shows at its place in the image,
  // and the corners are the white quiet zone.
  std::optional<Image> img = DecodePNG(*png);
  ASSERT_TRUE(img.has_value());
  QRcode* qr = QRcode_encodeData(int(code->payload.size()),
                                 reinterpret_cast<const unsigned char*>(code->payload.data()), 0,
                                 QR_ECLEVEL_M);
  ASSERT_NE(qr, nullptr);
  // Repeats RenderPNG's arithmetic: four quiet modules on each side give the +8, and the offset
  // centres the symbol's own width.
  const int scale = 320 / (qr->width + 8);
  const int offset = (320 - qr->width * scale) / 2;
  // At least two pixels per module, so the sample at scale/2 lies inside the module and not on its
  // edge.
  ASSERT_GE(scale, 2);
  int wrong = 0;
  for (int my = 0; my < qr->width; ++my) {
    for (int mx = 0; mx < qr->width; ++mx) {
      bool dark = qr->data[my * qr->width + mx] & 1;
      png_byte p =
          img->px[size_t(offset + my * scale + scale / 2) * 320 + offset + mx * scale + scale / 2];
      // A pixel darker than mid-grey counts as dark, so only a misplaced or missing module is
      // counted as wrong.
      if (dark != (p < 128)) ++wrong;
    }
  }
  QRcode_free(qr);
  EXPECT_EQ(wrong, 0);
  // The first and last pixels sit in the corners, which must be the white margin.
  EXPECT_EQ(img->px[0], 0xFF);
  EXPECT_EQ(img->px.back(), 0xFF);
  // Checks that the payload handed back is byte for byte the BuildJSON text that was encoded.
  EXPECT_EQ(code->payload, BuildJSON("official", "", Token()).value());
}

TEST(PNGBase64Test, Errors) {
  EXPECT_EQ(PNGBase64("").error().text(), "入网码为空");
  EXPECT_EQ(PNGBase64(" \n\t ").error().text(), "入网码为空");
  // More than the largest symbol holds at level M.
  auto big = PNGBase64(std::string(3000, 'x'));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().text().starts_with("生成二维码失败: ")) << big.error().text();
  // The largest symbol still fits the image.
  auto large = PNGBase64(std::string(2000, 'y'));
  ASSERT_TRUE(large.has_value()) << large.error().text();
  auto img = DecodePNG(*base64::Decode(*large));
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 320);
  EXPECT_EQ(img->height, 320);
}

}  // namespace
}  // namespace vorna::joinqr
