/*
 * Byte-oriented text helpers: trimming, ASCII case mapping, splitting and joining, strict integer
 * parsing, quoting, and UTF-8 validation and escaping. The trim functions return views into the
 * caller's text, which must outlive them; the others build new strings. The private UTF8Len
 * decoder underlies InvalidUTF8At, ToValidUTF8 and LogSafe, so all three agree on what well-formed
 * UTF-8 is.
 */
#include "pkg/base/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace vorna::str {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Narrows the view without copying; text that is all space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  // Removes at most one copy: TrimPrefix("aab", "a") is "ab".
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change. Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so
    // those bytes pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Case mapping keeps lengths, so the size check rejects unequal texts before any copy and never
  // rejects a true match.
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return ToLower(haystack).find(ToLower(needle)) != std::string::npos;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator yields one part per byte, so a multi-byte character is split apart and
  // empty input yields no parts.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  // Every separator ends a part: Split("a,,b", ",") is {"a", "", "b"}, a trailing separator adds
  // an empty last part, and empty input gives one empty part.
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    // Trailing white space leaves j equal to i, so no empty field is added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars accepts a minus sign but not a plus, so one leading plus is stripped first.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Fails on overflow, on leading or trailing bytes such as " 12" or "12x", and on empty text,
  // which includes a lone "+".
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The remaining control bytes and DEL become two-digit hex escapes, so byte 0x1b becomes
        // \x1b. Bytes 0x80 and above are copied raw.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
size_t UTF8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The lead byte sets the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
  // A continuation byte or a lead byte of 0xF8 or above gives 0.
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // A sequence cut short by the end of the text is invalid, and this check also keeps the reads
  // below in range.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (n == 2 && c < 0xC2) return 0;
  // After E0, a second byte below A0 would be an overlong form; after ED, a second byte of A0 or
  // above would encode a surrogate.
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || c > 0xF4 || (c == 0xF4 && b(i + 1) >= 0x90))) {
    return 0;
  }
  return n;
}

}  // namespace

size_t InvalidUTF8At(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8Len(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

bool ValidUTF8(std::string_view s) { return InvalidUTF8At(s) == std::string_view::npos; }

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8Len(s, i);
    // Each invalid byte is replaced on its own by the three-byte encoding of U+FFFD, so three
    // stray bytes yield three replacements, and decoding resumes at the next byte.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string LogSafe(std::string_view s, size_t max_bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = UTF8Len(s, i);
    // The cut counts input bytes, not output. A character that would end past max_bytes is dropped
    // whole, and escapes can make the output longer than max_bytes.
    if (i + std::max<size_t>(n, 1) > max_bytes) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The two-byte sequences C2 80 to C2 9F encode U+0080 to U+009F, the C1 controls.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    const bool line_sep = n == 3 && s.substr(i, 2) == "\xE2\x80" &&
                          (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
    if (c1 || line_sep) {
      // C1 controls and the Unicode line separators break lines in some viewers.
      out += fmt::format("\\u{:04x}", c1 ? static_cast<unsigned char>(s[i + 1])
                                          : 0x2000 + (s[i + 2] == '\xA8' ? 0x28 : 0x29));
    } else if (n > 1) {
      out.append(s.substr(i, n));
    } else if (n == 1 && c == '\\') {
      out += "\\\\";
    } else if (n == 1 && c == '\n') {
      out += "\\n";
    } else if (n == 1 && c == '\r') {
      out += "\\r";
    } else if (n == 1 && c == '\t') {
      out += "\\t";
    } else if (n == 1 && c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    // An invalid byte has n of 0; it is escaped and skipped as a single byte.
    i += std::max<size_t>(n, 1);
  }
  // The ellipsis is appended only when input remains, and it is not counted against max_bytes.
  if (i < s.size()) out += "…";
  return out;
}

}  // namespace vorna::str
