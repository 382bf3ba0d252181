/*
 * Masks secrets in WireGuard dump text one line at a time. Key=value lines for the private or
 * preshared key are replaced whole. Tab-separated lines are classified by field count: an
 * interface line loses its first field, and a peer line loses its second when that field looks
 * like a key.
 */
#include "pkg/diagdump/redact.h"

#include "pkg/base/strings.h"

namespace vorna::diagdump {

namespace {

bool LooksLikePort(std::string_view s) {
  s = str::TrimSpace(s);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsB64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool LooksLikeWGKey(std::string_view s) {
  if (s.empty() || s == "(none)" || s == "(hidden)" || s == "REDACTED") return false;
  // A key is either 64 hex digits or 44 base64 characters ending in "=".
  if (s.size() == 64) {
    bool hex = true;
    for (char c : s) {
      bool h = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!h) hex = false;
    }
    if (hex) return true;
  }
  if (s.size() == 44 && s.back() == '=') {
    for (size_t i = 0; i < 43; ++i) {
      if (!IsB64Char(s[i])) return false;
    }
    return true;
  }
  return false;
}

std::string RedactLine(const std::string& line) {
  std::string lower = str::ToLower(str::TrimSpace(line));
  if (lower.starts_with("private_key=")) return "private_key=REDACTED";
  if (lower.starts_with("preshared_key=")) return "preshared_key=REDACTED";
  // Lines without a tab come back exactly as given, leading blanks included.
  if (line.find('\t') == std::string::npos) return line;
  std::vector<std::string> f = str::Split(line, "\t");
  if (f.size() == 4 && LooksLikePort(f[2])) {
    f[0] = "REDACTED";  // interface line: private key, public key, port, fwmark
  } else if (f.size() > 6 && LooksLikeWGKey(f[1])) {
    f[1] = "REDACTED";  // peer line: public key, preshared key, endpoint, ...
  }
  return str::Join(f, "\t");
}

}  // namespace

std::string RedactWGDump(std::string_view text) {
  std::vector<std::string> lines = str::Split(text, "\n");
  for (std::string& l : lines) l = RedactLine(l);
  return str::Join(lines, "\n");
}

}  // namespace vorna::diagdump
