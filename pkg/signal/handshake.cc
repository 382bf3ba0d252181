/*
 * Builds and classifies the errors of a failed signalling handshake. MakeHandshakeError formats
 * the text and attaches a HandshakeError. HandshakeCode, HandshakeHint and HandshakeFatal read
 * that back through any Error chain, falling back to matching the error text.
 * ServerUnixFromMessage extracts the server clock from a refusal message.
 */
#include "pkg/signal/handshake.h"

#include "pkg/base/strings.h"
#include "pkg/signal/keepalive.h"

namespace vorna::signal {

// Non-positive values fall back to KeepaliveSec; anything else is clamped into [KeepaliveMinS,
// KeepaliveMaxS]. The tests expect 0→25, 1→5 and 300→120.
int64_t ClampKeepalive(int64_t s) {
  if (s <= 0) return KeepaliveSec;
  if (s < KeepaliveMinS) return KeepaliveMinS;
  if (s > KeepaliveMaxS) return KeepaliveMaxS;
  return s;
}

// Precedence runs from a non-blank Hint, to the underlying Err, to the bare code.
std::string HandshakeErrorText(const HandshakeError* h) {
  if (h == nullptr) return "signal: 握手失败";
  if (!str::TrimSpace(h->Hint).empty()) {
    return fmt::format("signal: 握手失败 HTTP {}: {}", h->Code, h->Hint);
  }
  if (h->Err) return fmt::format("signal: 握手失败 HTTP {}: {}", h->Code, h->Err->text());
  return fmt::format("signal: 握手失败 HTTP {}", h->Code);
}

Error MakeHandshakeError(HandshakeError h) {
  std::string text = HandshakeErrorText(&h);
  Error e = h.Err ? Error::Wrapped(text, *h.Err) : Error(text);
  return std::move(e).With(std::move(h));
}

bool TokenInvalidText(std::string_view t) {
  t = str::TrimSpace(t);
  // Phrases are matched as substrings of the trimmed text, so they also count inside longer
  // messages.
  if (t.empty()) return false;
  return t.find("token无效或者过期。") != std::string_view::npos ||
         t.find("无效的组网空间 Token") != std::string_view::npos ||
         t.find("缺少组网空间 Token") != std::string_view::npos;
}

bool ClockSkewText(std::string_view t) {
  // Lowercasing makes the match case-insensitive, so "Timestamp Expired" matches.
  std::string l = str::ToLower(str::TrimSpace(t));
  if (l.empty()) return false;
  return l.find("clock skew") != std::string::npos ||
         l.find("timestamp expired") != std::string::npos;
}

int HandshakeCode(const Error* err) {
  if (err == nullptr) return 0;
  const HandshakeError* h = err->Find<HandshakeError>();
  return h == nullptr ? 0 : h->Code;
}

std::string HandshakeHint(const Error* err) {
  if (err == nullptr) return "";
  std::string text = err->text();
  // A non-blank hint replaces the full error text. The clock-skew check runs first, so a 401 about
  // skew keeps its own text, while any other 401 collapses to the fixed token phrase.
  if (const HandshakeError* h = err->Find<HandshakeError>();
      h != nullptr && !str::TrimSpace(h->Hint).empty()) {
    text = h->Hint;
  }
  if (ClockSkewText(text)) return text;
  if (TokenInvalidText(text) || HandshakeCode(err) == 401) return "token无效或者过期。";
  return text;
}

bool HandshakeFatal(const Error* err) {
  if (err == nullptr) return false;
  int code = HandshakeCode(err);
  // The text match catches a 403 from errors that carry no HandshakeError, such as "proxy said
  // HTTP 403 Forbidden".
  if (code == 403 || err->text().find("HTTP 403") != std::string::npos) return true;
  std::string hint = HandshakeHint(err);
  // A 401 is fatal unless it is a clock-skew refusal, which a retry with a corrected clock may
  // pass.
  if (code == 401) return !ClockSkewText(hint);
  return TokenInvalidText(hint);
}

int64_t ServerUnixFromMessage(std::string_view message) {
  constexpr std::string_view kKey = "server_unix=";
  size_t at = message.find(kKey);
  if (at == std::string_view::npos) return 0;
  int64_t v = 0;
  for (size_t i = at + kKey.size(); i < message.size(); ++i) {
    char c = message[i];
    if (c < '0' || c > '9') break;
    // Checks before multiplying that v*10+d would not exceed INT64_MAX. Parsing stops at the first
    // non-digit, so "server_unix=x1" gives 0.
    if (v > (INT64_MAX - (c - '0')) / 10) return 0;  // not a plausible clock; treat as unknown
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace vorna::signal
