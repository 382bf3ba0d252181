// URL pieces shared by the signalling connection's files: a small URL reader and host helpers.
// Internal to pkg/signal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna::signal::detail {

inline constexpr std::string_view kSignalPath = "/api/v1/signal";

struct ParsedURL {
  std::string scheme, userinfo, host, port;
};

// A deliberately small URL reader: scheme "://" [userinfo "@"] host [":" port] [path/query].
std::optional<ParsedURL> ParseURL(std::string_view s);
std::string Unbracket(std::string_view host);
std::string JoinHostPort(const std::string& host, const std::string& port);
bool IsIPLiteral(const std::string& host);
std::string PercentDecode(std::string_view s);

}  // namespace vorna::signal::detail
