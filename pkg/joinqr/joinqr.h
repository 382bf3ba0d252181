// The join code: the control server address and network token packed into a short JSON text and
// a QR image, so that another client can scan or paste them to join the same networking space.
//
// Pure functions (the QR image is drawn in memory); safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorna::joinqr {

// The text inside the code: {"v":1,"api":...,"token":...}, keys in that order, no blanks.
struct Payload {
  int v = 1;
  std::string api;    // control server base address without trailing "/"
  std::string token;  // trimmed network token
};

std::string EncodePayload(const Payload& p);

// Side of the square QR image in pixels.
inline constexpr int kImageSize = 320;

// The payload text for this mode, custom address and token. Official mode (and any unknown mode)
// always names the built-in control server, whatever address the configuration holds.
// Errors: a token without the network-token form, custom mode without address.
Result<std::string> BuildJSON(std::string_view api_mode, std::string_view custom_url,
                              std::string_view token);

// The payload as a 320x320 PNG QR code (error correction M) in standard Base64 with padding, no
// data-URL prefix. Errors: an empty payload, a payload the QR code cannot hold.
Result<std::string> PNGBase64(std::string_view payload);

struct JoinCode {
  std::string payload;
  std::string png_base64;
};
// BuildJSON, then PNGBase64; the first error stops.
Result<JoinCode> BuildPNGBase64(std::string_view api_mode, std::string_view custom_url,
                                std::string_view token);

}  // namespace vorna::joinqr
