// The lab server's check of a signed signalling handshake.
//
// Deliberately written apart from the client's signing code: a misreading of the rule must not
// pass on both sides. The rule: the key is the token's bytes when the token is exactly 32 bytes,
// otherwise SHA-256 of the token; the signature is HMAC-SHA256 under the key over
// "<timestamp>\n<nonce>\nGET\n/api/v1/signal\n" in lower-case hex.
//
// Not thread-safe: the owner serialises calls.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorna::testbed {

// The signature a client must send for this token, timestamp and nonce.
std::string ExpectedSignalSignature(std::string_view token, std::string_view timestamp,
                                    std::string_view nonce);

struct SignalAuthRequest {
  std::string authorization;  // "Bearer <token>"
  std::string timestamp, nonce, signature;
};

struct SignalAuthDecision {
  int status = 200;     // 200 accepted; otherwise the HTTP status of the refusal
  std::string message;  // refusal text for the {"unix", "message"} body
  std::string token;    // the accepted token
};

class SignalAuth {
 public:
  // `tokens` empty: any token of the network-token form is accepted.
  SignalAuth(std::vector<std::string> tokens, int window_s);

  void AcceptToken(const std::string& token);
  bool TokenAccepted(std::string_view token) const;

  // Checks token, timestamp window, signature and nonce, in this order; a nonce is remembered
  // only once the signature is good, so unsigned requests cannot fill the replay store.
  SignalAuthDecision Check(const SignalAuthRequest& req, int64_t now_unix);

  size_t NonceCountForTest() const { return nonces_.size(); }

 private:
  void Prune(int64_t now_unix);

  std::set<std::string, std::less<>> tokens_;
  bool any_token_form_;
  int window_s_;
  std::unordered_map<std::string, int64_t> nonces_;  // nonce -> forget after (unix)
};

}  // namespace vorna::testbed
