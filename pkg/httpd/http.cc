/*
 * Implements the HTTP value helpers. Request lookups scan their ordered Fields linearly, and the
 * first match wins. Every header a Response stores and every formatted Set-Cookie passes through
 * CleanHeaderValue, so CR, LF and NUL never reach the output. Router dispatches on the exact
 * decoded path, then to the fallback, then to a plain 404. The reply helpers set status, replace
 * Content-Type and overwrite the body.
 */
#include "pkg/httpd/http.h"

#include <fmt/format.h>

#include "pkg/base/strings.h"

namespace vorna::httpd {
namespace {

// Returns -1 for any non-hex character so Unescape can reject the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after '%': "%2" has size 2 and i + 2 == 2, so it is
      // rejected.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The two digits form one byte, e.g. "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      out += char(hi * 16 + lo);
      // Skips both hex digits; the loop's ++i then moves past the escape.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Header values must not be able to start a new header line.
std::string CleanHeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Case-insensitive, and the first matching header wins, so duplicates after it are never
    // returned.
    if (str::EqualFold(k, name)) return v;
  }
  return {};
}

// Unlike Header, the name comparison here is case-sensitive.
std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!str::EqualFold(k, "Cookie")) continue;
    // Each Cookie header is parsed in order, so a cookie in an earlier header wins over any later
    // duplicate, even within the same header.
    for (auto& [cn, cv] : ParseCookies(v)) {
      if (cn == name) return cv;
    }
  }
  return std::nullopt;
}

std::string SetCookie::Format() const {
  std::string out = fmt::format("{}={}", name, value);
  if (!path.empty()) out += fmt::format("; Path={}", path);
  if (!domain.empty()) out += fmt::format("; Domain={}", domain);
  // A negative max_age is written as Max-Age=0; an unset one writes no attribute at all.
  if (max_age) out += fmt::format("; Max-Age={}", *max_age < 0 ? 0 : *max_age);
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (!same_site.empty()) out += fmt::format("; SameSite={}", same_site);
  // Cleaning the whole line strips CR and LF from name, value and attributes alike, so injected
  // text stays inside this one header.
  return CleanHeaderValue(out);
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  // Erasing and then appending moves the replaced header to the end of the list.
  std::erase_if(headers, [&](const auto& h) { return str::EqualFold(h.first, name); });
  AddHeader(name, value);
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(CleanHeaderValue(name), CleanHeaderValue(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (str::EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Response::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (str::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

Handler Chain(Handler inner, const std::vector<Middleware>& outermost_first) {
  Handler h = std::move(inner);
  // Wrapping from the back makes the first middleware outermost: with [m1, m2] the result is
  // m1(m2(inner)).
  for (auto it = outermost_first.rbegin(); it != outermost_first.rend(); ++it) h = (*it)(h);
  return h;
}

void Router::Handle(std::string path, Handler h) { routes_[std::move(path)] = std::move(h); }

void Router::SetFallback(Handler h) { fallback_ = std::move(h); }

void Router::Serve(const Request& req, Response& resp) const {
  // The lookup is on the decoded path as is: "/api/x/" does not find "/api/x".
  if (auto it = routes_.find(req.path); it != routes_.end()) {
    it->second(req, resp);
  } else if (fallback_) {
    fallback_(req, resp);
  } else {
    WriteText(resp, 404, "404 page not found\n");
  }
}

Handler Router::AsHandler() const {
  // Captures this, so routes or a fallback added later are still seen by handlers made earlier.
  return [this](const Request& req, Response& resp) { Serve(req, resp); };
}

std::string EncodeJSON(const nlohmann::json& v) {
  // Compact output, UTF-8 left unescaped, invalid bytes replaced by U+FFFD; nlohmann::json stores
  // objects in a std::map, so keys come out sorted.
  std::string raw = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Outside strings JSON never contains these characters, so replacing them everywhere only
  // touches string contents.
  std::string out;
  // One extra byte for the trailing newline; each escape grows the string further.
  out.reserve(raw.size() + 1);
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

void WriteJSON(Response& resp, const nlohmann::json& v) { WriteJSONStatus(resp, 200, v); }

void WriteJSONStatus(Response& resp, int status, const nlohmann::json& v) {
  resp.status = status;
  // SetHeader drops any Content-Type set earlier, so the reply never carries two.
  resp.SetHeader("Content-Type", kJSONContentType);
  resp.body = EncodeJSON(v);
}

void WriteText(Response& resp, int status, std::string_view text) {
  resp.status = status;
  resp.SetHeader("Content-Type", kTextContentType);
  resp.body = std::string(text);
}

void MethodNotAllowed(Response& resp) { WriteText(resp, 405, "method not allowed"); }

bool RequireMethod(const Request& req, Response& resp, std::string_view method) {
  // The method comparison is exact and case-sensitive.
  if (req.method == method) return true;
  MethodNotAllowed(resp);
  return false;
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

Fields ParseQuery(std::string_view raw) {
  Fields out;
  for (const auto& part : str::Split(raw, "&")) {
    // A part holding ';' drops the whole pair, e.g. "a;b=1"; empty parts from "&&" are skipped.
    if (part.empty() || part.find(';') != std::string::npos) continue;
    std::string_view kv = part;
    std::string_view k = kv;
    std::string_view v;
    // Without '=' the whole part is the key with an empty value: "flag" gives ("flag", "").
    if (auto eq = kv.find('='); eq != std::string_view::npos) {
      k = kv.substr(0, eq);
      v = kv.substr(eq + 1);
    }
    auto dk = Unescape(k, true);
    auto dv = Unescape(v, true);
    // A broken escape in either key or value drops the pair, e.g. "bad=%zz".
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

Fields ParseCookies(std::string_view header) {
  Fields out;
  for (const auto& part : str::Split(header, ";")) {
    std::string_view p = str::TrimSpace(part);
    auto eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = str::TrimSpace(p.substr(0, eq));
    // Only the first '=' splits, so "b=2=3" gives ("b", "2=3").
    std::string_view value = str::TrimSpace(p.substr(eq + 1));
    if (name.empty()) continue;
    // Quotes are removed only when both ends carry one; a lone '"' is kept as is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace vorna::httpd
