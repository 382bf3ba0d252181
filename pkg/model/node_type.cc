/*
 * Maps a member's device type to a type name the page shows. The raw server text is lowercased and
 * looked up in a fixed table that holds both old and current names. When that gives nothing,
 * prefix rules on the uppercased serial number are tried in order, and the first match wins.
 * "linux_host" is the fallback.
 */
#include "pkg/model/node_type.h"

#include <array>
#include <utility>

#include "pkg/base/strings.h"

namespace vorna::model {
namespace {

// Keys are lowercase because the raw text is lowercased before comparing. Several old names map to
// the same page name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kRawTypes{{
    {"edge_unit", "vorna_box"},
    {"edge_unit_plus", "vorna_box_plus"},
    {"vorna_box", "vorna_box"},
    {"vorna_box_plus", "vorna_box_plus"},
    {"vorna_cloud_router", "vorna_cloud_router"},
    {"mini_server", "vorna_cloud_router"},
    {"admin_desktop", "desktop_client"},
    {"desktop_client", "desktop_client"},
    {"windows_host", "desktop_client"},
    {"linux_agent", "linux_host"},
    {"linux_host", "linux_host"},
    {"phone_ios", "phone_ios"},
    {"phone_android", "phone_android"},
}};

struct PrefixRule {
  std::array<std::string_view, 3> prefixes;  // empty entries unused
  std::string_view type;
};

// Order matters: the first rule with a matching prefix decides.
constexpr std::array<PrefixRule, 7> kSNRules{{
    {{"VN-BOX-", "SKYBOX-"}, "vorna_box"},
    {{"VN-PLUS-"}, "vorna_box_plus"},
    {{"VN-SRV-", "VN-ROUTER-", "SRV-"}, "vorna_cloud_router"},
    {{"VN-WND-", "WND-"}, "desktop_client"},
    {{"VN-LX-"}, "linux_host"},
    {{"APL-"}, "phone_ios"},
    {{"PHA-", "PHAD-"}, "phone_android"},
}};

}  // namespace

std::string ParseNodeType(std::string_view raw, std::string_view sn) {
  if (!raw.empty()) {
    // Lowercasing makes the lookup ignore letter case, so "EDGE_UNIT" matches "edge_unit".
    std::string lower = str::ToLower(raw);
    for (const auto& [from, to] : kRawTypes) {
      if (lower == from) return std::string(to);
    }
  }
  // Uppercasing lets "vn-box-123" match "VN-BOX-". An empty serial number matches no rule.
  std::string upper = str::ToUpper(sn);
  for (const auto& rule : kSNRules) {
    for (std::string_view p : rule.prefixes) {
      // Empty slots must be skipped, since every string starts with an empty view.
      if (!p.empty() && upper.starts_with(p)) return std::string(rule.type);
    }
  }
  return "linux_host";
}

}  // namespace vorna::model
