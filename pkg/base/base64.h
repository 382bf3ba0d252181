// Standard Base64 (RFC 4648, with padding) and its URL-safe variant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna::base64 {

std::string Encode(std::string_view bytes);
// Strict: the padding must be right and no other characters may appear.
std::optional<std::string> Decode(std::string_view text);
std::string EncodeURL(std::string_view bytes, bool pad = true);
std::optional<std::string> DecodeURL(std::string_view text, bool pad = true);

}  // namespace vorna::base64
