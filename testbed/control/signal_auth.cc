#include "testbed/control/signal_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "pkg/base/build_config.h"
#include "pkg/base/strings.h"

namespace vorna::testbed {
namespace {

// Bounds the replay store; past it the oldest entries would have to be kept anyway, so new
// handshakes are refused instead of forgetting nonces that are still inside the window.
constexpr size_t kMaxNonces = 1 << 16;

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0xf]);
  }
  return out;
}

// |ts - now| <= window, for any two numbers: the difference is taken in unsigned arithmetic,
// where it cannot overflow.
bool InWindow(int64_t ts, int64_t now, int window) {
  uint64_t d = ts >= now ? static_cast<uint64_t>(ts) - static_cast<uint64_t>(now)
                         : static_cast<uint64_t>(now) - static_cast<uint64_t>(ts);
  return d <= static_cast<uint64_t>(window);
}

}  // namespace

std::string ExpectedSignalSignature(std::string_view token, std::string_view timestamp,
                                    std::string_view nonce) {
  unsigned char key[32];
  if (token.size() == sizeof key) {
    std::memcpy(key, token.data(), sizeof key);
  } else {
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), key);
  }
  std::string text;
  text.append(timestamp).append("\n").append(nonce).append("\nGET\n/api/v1/signal\n");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &mac_len);
  return Hex(mac, mac_len);
}

SignalAuth::SignalAuth(std::vector<std::string> tokens, int window_s)
    : tokens_(tokens.begin(), tokens.end()),
      any_token_form_(tokens.empty()),
      window_s_(window_s > 0 ? window_s : 300) {}

void SignalAuth::AcceptToken(const std::string& token) { tokens_.insert(token); }

bool SignalAuth::TokenAccepted(std::string_view token) const {
  if (tokens_.contains(token)) return true;
  if (!any_token_form_) return false;
  return token.starts_with(build::kNetworkTokenPrefix) && token.size() >= 16 && token.size() <= 96;
}

void SignalAuth::Prune(int64_t now_unix) {
  std::erase_if(nonces_, [now_unix](const auto& kv) { return kv.second < now_unix; });
}

SignalAuthDecision SignalAuth::Check(const SignalAuthRequest& req, int64_t now_unix) {
  std::string_view auth = str::TrimSpace(req.authorization);
  std::string_view token;
  if (auth.size() > 7 && str::EqualFold(auth.substr(0, 7), "Bearer ")) {
    token = str::TrimSpace(auth.substr(7));
  }
  if (token.empty() || !TokenAccepted(token)) {
    return {401, "token无效或者过期。", {}};
  }
  std::optional<int64_t> ts = str::ParseInt(str::TrimSpace(req.timestamp));
  if (!ts || !InWindow(*ts, now_unix, window_s_)) {
    return {401, "timestamp expired server_unix=" + std::to_string(now_unix), {}};
  }
  std::string want = ExpectedSignalSignature(token, req.timestamp, req.nonce);
  if (req.signature.size() != want.size() ||
      CRYPTO_memcmp(req.signature.data(), want.data(), want.size()) != 0) {
    return {401, "signature mismatch", {}};
  }
  if (req.nonce.empty()) return {401, "nonce replay", {}};
  if (nonces_.size() >= kMaxNonces / 2) Prune(now_unix);
  if (nonces_.contains(req.nonce)) return {401, "nonce replay", {}};
  if (nonces_.size() >= kMaxNonces) return {429, "too many handshakes", {}};
  // Kept for two windows: the same timestamp stays acceptable for one window on either side.
  // Saturated, so a clock at the end of the range keeps its nonces instead of wrapping them.
  int64_t keep = 2 * int64_t{window_s_};
  nonces_[req.nonce] = now_unix > std::numeric_limits<int64_t>::max() - keep
                           ? std::numeric_limits<int64_t>::max()
                           : now_unix + keep;
  return {200, {}, std::string(token)};
}

}  // namespace vorna::testbed
