// Small helpers of the lab control server: addresses, queries, names and reply envelopes.
#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "pkg/base/strings.h"
#include "testbed/control/control_internal.h"

namespace vorna::testbed {

namespace ctl {

Result<tcp::endpoint> ParseListen(const std::string& text) {
  std::string_view s = str::TrimSpace(text);
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Failf("lab control: 无效监听地址 {}", text);
  std::string host(s.substr(0, colon));
  // Brackets are removed only when both are present.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  std::optional<uint64_t> port = str::ParseUint(s.substr(colon + 1));
  beast::error_code ec;
  net::ip::address addr = net::ip::make_address(host, ec);
  // Host and port are checked together, so every malformed part yields the same error text.
  if (!port || *port > 65535 || ec) return Failf("lab control: 无效监听地址 {}", text);
  return tcp::endpoint(addr, static_cast<uint16_t>(*port));
}

// Each random byte becomes two lowercase hex digits, high nibble first, so the result has 2*bytes
// characters; byte 0x3c gives "3c".
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '+' decodes to a space, as in form-encoded queries.
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() + 0 &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // A '%' decodes only when two hex digits follow it, so "%4" at the end or "%zz" is copied
      // literally.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  // Empty pieces from "&&" or a trailing '&' are skipped. A piece without '=' becomes a key with
  // an empty value, because substr up to npos takes the whole piece.
  for (const std::string& part : str::Split(q, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k = PercentDecode(part.substr(0, eq));
    std::string v = eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1));
    // emplace leaves an existing key alone, so the first of duplicate keys wins: "a=1&a=2" maps a
    // to 1.
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// A file or identifier name that stays inside its directory.
bool SafeName(std::string_view s) {
  // Rejecting a leading dot excludes ".", ".." and hidden names. The allowed characters include no
  // slash, so the name cannot reach another directory.
  if (s.empty() || s.size() > 128 || s.front() == '.') return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

std::string Ipv4Text(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

Result<Subnet> ParseSubnet(const std::string& text) {
  std::vector<std::string> parts = str::Split(str::TrimSpace(text), "/");
  beast::error_code ec;
  if (parts.size() == 2) {
    auto addr = net::ip::make_address_v4(parts[0], ec);
    std::optional<int64_t> prefix = str::ParseInt(parts[1]);
    // Only prefixes from 8 to 30 are accepted, and text with more or fewer than one slash fails.
    if (!ec && prefix && *prefix >= 8 && *prefix <= 30) {
      uint32_t mask = ~uint32_t{0} << (32 - *prefix);
      return Subnet{addr.to_uint() & mask, static_cast<int>(*prefix)};
    }
  }
  return Failf("lab control: 无效子网 {}", text);
}

bool IsRelayLevel(std::string_view level) { return level.starts_with("LEVEL_4_DERP"); }

std::string HostPort(const std::string& host, std::string_view port) {
  // A colon in the host means IPv6, which needs brackets before the port: "::1" and "80" give
  // "[::1]:80".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The port part of "host:port" (empty when there is none).
std::string_view PortOf(std::string_view ep) {
  size_t colon = ep.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view p = ep.substr(colon + 1);
  // A tail that is not a number yields empty, so "[::1]" gives no port rather than "1]".
  return str::ParseUint(p) ? p : std::string_view{};
}

ojson Envelope(int code, std::string_view message, ojson data) {
  ojson out;
  out["code"] = code;
  out["message"] = message;
  out["data"] = std::move(data);
  return out;
}

Reply JsonReply(http::status status, const ojson& j) {
  return Reply{status, j.dump(), "application/json", {}};
}

}  // namespace ctl

}  // namespace vorna::testbed
