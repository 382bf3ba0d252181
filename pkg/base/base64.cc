/*
 * Encodes and decodes Base64 in the standard or the URL-safe alphabet, with or without padding.
 * The public functions only choose the alphabet and the padding for the shared EncodeWith and
 * DecodeWith. Decoding is strict: a bad length, wrong padding, a character outside the alphabet or
 * nonzero leftover bits all give nullopt.
 */
#include "pkg/base/base64.h"

#include <array>
#include <cstdint>

namespace vorna::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeWith(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Every 3 bytes become 4 characters, rounded up. This is exact when padding and an upper bound
  // when not.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Packs three bytes into 24 bits, emitted as four 6-bit indices, highest first.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One leftover byte needs two characters (12 bits, the low 4 of them zero) plus "=="; two
  // leftover bytes need three characters plus "=".
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> DecodeWith(std::string_view in, const char* alphabet, bool pad) {
  // A reverse table is built on each call; -1 marks bytes that are not in the alphabet.
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[uint8_t(alphabet[i])] = i;
  size_t padding = 0;
  if (pad) {
    if (in.size() % 4 != 0) return std::nullopt;
    // At most two '=' are stripped. Any '=' still left fails later as a character outside the
    // alphabet.
    while (padding < 2 && !in.empty() && in.back() == '=') {
      in.remove_suffix(1);
      ++padding;
    }
  }
  // One character carries only 6 bits, which is less than a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  // Padding must exactly complete the last group: two remaining characters need two '=', three
  // need one.
  if (pad && padding != (4 - in.size() % 4) % 4) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[uint8_t(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // A byte is emitted as soon as 8 bits have gathered. Two characters, for example, give 12
    // bits: one byte, with 4 bits left over.
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Left-over bits must be zero, otherwise two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Encode(std::string_view bytes) { return EncodeWith(bytes, kStd, true); }
std::optional<std::string> Decode(std::string_view text) { return DecodeWith(text, kStd, true); }
std::string EncodeURL(std::string_view bytes, bool pad) { return EncodeWith(bytes, kURL, pad); }
std::optional<std::string> DecodeURL(std::string_view text, bool pad) {
  return DecodeWith(text, kURL, pad);
}

}  // namespace vorna::base64
