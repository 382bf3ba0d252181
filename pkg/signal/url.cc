// URLs of the control server and the proxy rules of the environment. Only Asio's address types
// are needed here, so this file stays out of Beast's compile cost.
#include "pkg/signal/url.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <cctype>

#include "pkg/base/strings.h"
#include "pkg/signal/conn.h"

namespace vorna::signal {

namespace net = boost::asio;
using error_code = boost::system::error_code;

namespace detail {
namespace {

// Letters are allowed in any position, while digits and "+-." are allowed only after the first
// character.
bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<ParsedURL> ParseURL(std::string_view s) {
  size_t sep = s.find("://");
  // A URL with no scheme before "://" is refused.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ParsedURL u;
  for (size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(s[i], i == 0)) return std::nullopt;
  }
  u.scheme = str::ToLower(s.substr(0, sep));
  std::string_view rest = s.substr(sep + 3);
  // The authority ends at the first "/", "?" or "#", and nothing after it is kept.
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  for (char c : auth) {
    // Spaces, control characters and DEL in the authority make the URL invalid.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  // The last "@" splits off the userinfo, so an "@" inside the userinfo stays part of it.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view hostport = auth;
  // A bracketed host keeps its brackets, and only ":port" may follow the "]"; for example
  // "[::1]:8443" gives host "[::1]" and port "8443".
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      u.port = std::string(after.substr(1));
    }
  } else {
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      u.host = std::string(hostport.substr(0, colon));
      u.port = std::string(hostport.substr(colon + 1));
    } else {
      u.host = std::string(hostport);
    }
    // An unbracketed host that still holds a colon, such as a bare IPv6 address, is refused.
    if (u.host.find(':') != std::string::npos) return std::nullopt;
  }
  for (char c : u.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The length check comes first, so stoi never sees more than five digits; an empty port,
  // including the one in "host:", is allowed.
  if (u.port.size() > 5 || (!u.port.empty() && std::stoi(u.port) > 65535)) return std::nullopt;
  return u;
}

std::string Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // Any host with a colon is bracketed, so an IPv6 literal has to be passed in without brackets.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool IsIPLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only complete %XX escapes are decoded: "a%2Fb" gives "a/b", while a lone "%" or "%zz" is
    // copied as it is.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace detail

using namespace detail;

// The host keeps its brackets here, so the result can be used as the URL's authority.
std::string WSURL::HostPort() const { return port.empty() ? host : host + ":" + port; }
// Brackets are removed from the host for dialing.
std::string WSURL::DialHost() const { return Unbracket(host); }
std::string WSURL::DialPort() const {
  if (!port.empty()) return port;
  // With no explicit port, wss dials 443 and ws dials 80.
  return scheme == "wss" ? "443" : "80";
}
std::string WSURL::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += HostPort();
  // The parsed path and query are not carried over; every URL points at the signal path with
  // proto=sig1.
  out += std::string(kSignalPath) + "?proto=sig1";
  return out;
}

Result<WSURL> ParseWSURL(std::string_view server_url) {
  auto p = ParseURL(str::TrimSpace(server_url));
  // An empty host or a bare "[]" is refused.
  if (!p || p->host.empty() || p->host == "[]") return Failf("signal: 无效 server_url");
  WSURL u;
  // http and https are accepted too, and are mapped to ws and wss.
  if (p->scheme == "ws" || p->scheme == "http") {
    u.scheme = "ws";
  } else if (p->scheme == "wss" || p->scheme == "https") {
    u.scheme = "wss";
  } else {
    return Failf("signal: 不支持的 scheme {}", p->scheme);
  }
  u.userinfo = p->userinfo;
  u.host = p->host;
  u.port = p->port;
  return u;
}

Result<std::string> toWSURL(std::string_view server_url) {
  auto u = ParseWSURL(server_url);
  if (!u) return Fail(u.error());
  return u->String();
}

namespace {

bool NoProxyMatches(const std::string& host_in, const std::string& port, std::string_view list) {
  std::string host = str::ToLower(host_in);
  error_code ec;
  net::ip::address hip = net::ip::make_address(host, ec);
  bool host_is_ip = !ec;
  for (const std::string& raw : str::Split(list, ",")) {
    std::string e = str::ToLower(str::TrimSpace(raw));
    if (e.empty()) continue;
    // A "*" entry turns off proxying for every host.
    if (e == "*") return true;
    // CIDR entries (IPv4).
    if (size_t slash = e.find('/'); slash != std::string::npos && host_is_ip && hip.is_v4()) {
      error_code nec;
      auto net4 = net::ip::make_network_v4(e, nec);
      if (!nec && (hip.to_v4().to_uint() & net4.netmask().to_uint()) ==
                      (net4.network().to_uint() & net4.netmask().to_uint())) {
        return true;
      }
      continue;
    }
    error_code iec;
    net::ip::address eip = net::ip::make_address(Unbracket(e), iec);
    // An entry that is an IP address matches only the same IP literal, never a host name.
    if (!iec) {
      if (host_is_ip && eip == hip) return true;
      continue;
    }
    std::string ehost = e;
    std::string eport;
    // A trailing ":port" is split off unless the entry contains "]", and when present it must
    // equal the dial port.
    if (size_t colon = e.rfind(':');
        colon != std::string::npos && e.find(']') == std::string::npos) {
      ehost = e.substr(0, colon);
      eport = e.substr(colon + 1);
    }
    if (!eport.empty() && eport != port) continue;
    // "*.example.com" is treated as ".example.com", which matches subdomains only. A bare
    // "example.com" matches itself and its subdomains but not "badexample.com".
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    bool match_host = false;
    if (!ehost.starts_with(".")) {
      match_host = true;
      ehost = "." + ehost;
    }
    if (host.ends_with(ehost) || (match_host && host == ehost.substr(1))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ProxyFromEnvironment(
    const WSURL& u, const std::function<const char*(const char*)>& getenv) {
  auto any = [&](const char* a, const char* b) -> std::string {
    // The upper-case name is tried first, and an unset or empty variable falls through to the
    // lower-case one.
    for (const char* k : {a, b}) {
      const char* v = getenv(k);
      if (v != nullptr && *v != '\0') return v;
    }
    return "";
  };
  std::string proxy =
      u.scheme == "wss" ? any("HTTPS_PROXY", "https_proxy") : any("HTTP_PROXY", "http_proxy");
  proxy = std::string(str::TrimSpace(proxy));
  if (proxy.empty()) return std::nullopt;
  std::string host = str::ToLower(u.DialHost());
  // localhost and loopback addresses are never proxied.
  if (host == "localhost") return std::nullopt;
  error_code ec;
  net::ip::address ip = net::ip::make_address(host, ec);
  if (!ec && ip.is_loopback()) return std::nullopt;
  if (NoProxyMatches(host, u.DialPort(), any("NO_PROXY", "no_proxy"))) return std::nullopt;
  // A proxy given without a scheme is taken as http.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace vorna::signal
