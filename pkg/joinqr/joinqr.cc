/*
 * Turns a control server address and a network token into a join code, as JSON text and as a
 * Base64 PNG QR image. BuildJSON checks the trimmed token and resolves the address from the mode.
 * EncodePayload then writes the keys in a fixed order. PNGBase64 has libqrencode pick the smallest
 * symbol at level M, and RenderPNG draws it into a grey pixel buffer that libpng's simplified API
 * writes out in memory. BuildPNGBase64 runs the two steps in turn, and no state is shared between
 * calls.
 */
#include "pkg/joinqr/joinqr.h"

#include <errno.h>
#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "pkg/official/official.h"

namespace vorna::joinqr {
namespace {

// White border around the symbol, in modules, as QR readers expect.
constexpr int kQuietZone = 4;

// Deleter so that a unique_ptr frees the symbol with libqrencode's own QRcode_free on every return
// path.
struct QRcodeFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

// Scales the modules by the largest whole factor that fits (so every module has the same size)
// and centres the symbol on a white square.
Result<std::string> RenderPNG(const QRcode& qr) {
  // The scale leaves room for four quiet modules on each side. For example, a 21-module symbol
  // gives 29 modules and a scale of 320/29 = 11. That puts the offset at (320-231)/2 = 44 px,
  // which is exactly four modules of margin.
  const int modules = qr.width + 2 * kQuietZone;
  const int scale = kImageSize / modules;
  if (scale < 1) return Failf("二维码过大: {} 个模块", qr.width);
  // Centring uses the symbol's own width, not the padded one, so the leftover pixels from rounding
  // the scale down widen the white margin rather than shifting the symbol.
  const int offset = (kImageSize - qr.width * scale) / 2;

  // One byte per pixel, row-major, and white to start with. Only dark modules are painted
  // afterwards.
  std::vector<png_byte> pixels(size_t(kImageSize) * kImageSize, 0xFF);
  for (int my = 0; my < qr.width; ++my) {
    for (int mx = 0; mx < qr.width; ++mx) {
      if ((qr.data[my * qr.width + mx] & 1) == 0) continue;  // bit 0: dark module
      for (int y = 0; y < scale; ++y) {
        // Each dark module becomes a scale x scale block, one pixel row at a time.
        png_byte* row = &pixels[size_t(offset + my * scale + y) * kImageSize];
        std::fill_n(row + offset + mx * scale, scale, png_byte{0});
      }
    }
  }

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = kImageSize;
  img.height = kImageSize;
  img.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // The first call passes no buffer, so libpng only reports the size it needs in `size`. The
  // second call writes into a string of that size.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), kImageSize, nullptr)) {
    // On failure libpng leaves its reason in img.message. It is copied before png_image_free
    // releases the image.
    std::string why = img.message;
    png_image_free(&img);
    return Fail(Error(why));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), kImageSize, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return Fail(Error(why));
  }
  // Trims the string to the byte count the second write reports.
  out.resize(size);
  return out;
}

Result<std::string> EncodeQR(std::string_view text) {
  // Cleared because libqrencode reports its failure reason only through errno. A stale value would
  // otherwise be taken as that reason.
  errno = 0;
  // Version 0 lets libqrencode choose the smallest symbol that holds the bytes at level M.
  std::unique_ptr<QRcode, QRcodeFree> qr(
      QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                        /*version=*/0, QR_ECLEVEL_M));
  if (!qr) {
    int e = errno;
    // ERANGE is libqrencode's answer for input larger than any symbol can hold.
    if (e == ERANGE) return Fail(Error("入网码过长"));
    return Fail(Error(e != 0 ? fs::ErrnoText(e) : std::string("qrencode failed")));
  }
  return RenderPNG(*qr);
}

}  // namespace

std::string EncodePayload(const Payload& p) {
  // ordered_json keeps insertion order, so the text always reads v, api, token.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["v"] = p.v;
  j["api"] = p.api;
  j["token"] = p.token;
  // Compact output with non-ASCII bytes kept as they are. Invalid UTF-8 is replaced with U+FFFD
  // instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> BuildJSON(std::string_view api_mode, std::string_view custom_url,
                              std::string_view token) {
  // The trimmed token is both the one checked and the one written into the payload.
  std::string_view t = str::TrimSpace(token);
  if (!official::TokenReady(t)) {
    return Failf("组网 Token 无效，请先填写 {}...", official::NetworkTokenPrefix());
  }
  // An empty result means no usable address, which the tests show for custom mode with a blank or
  // slash-only URL.
  std::string api = official::ResolveServerURL(official::NormalizeMode(api_mode), custom_url);
  if (api.empty()) return Failf("自建 API 请先填写管控地址");
  return EncodePayload(Payload{.v = 1, .api = std::move(api), .token = std::string(t)});
}

Result<std::string> PNGBase64(std::string_view payload) {
  // Surrounding whitespace is dropped before encoding. A payload of only blanks therefore counts
  // as empty.
  std::string text(str::TrimSpace(payload));
  if (text.empty()) return Failf("入网码为空");
  auto png = EncodeQR(text);
  // Keeps the QR error as the cause and adds a user-facing prefix that the tests match on.
  if (!png) return Fail(Wrapf(png.error(), "生成二维码失败: {}", png.error()));
  return base64::Encode(*png);
}

Result<JoinCode> BuildPNGBase64(std::string_view api_mode, std::string_view custom_url,
                                std::string_view token) {
  auto payload = BuildJSON(api_mode, custom_url, token);
  // Errors from either step are passed through unchanged, so callers see the same text BuildJSON
  // or PNGBase64 gives.
  if (!payload) return Fail(payload.error());
  auto png = PNGBase64(*payload);
  if (!png) return Fail(png.error());
  return JoinCode{.payload = std::move(*payload), .png_base64 = std::move(*png)};
}

}  // namespace vorna::joinqr
