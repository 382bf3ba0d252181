#include "pkg/official/official.h"

#include "pkg/base/build_config.h"
#include "pkg/base/strings.h"

namespace vorna::official {
namespace {

// Trims white space and strips trailing "/"; a blank between slashes at the end ("http://x / /")
// goes too, so that cleaning a cleaned URL changes nothing.
std::string CleanURL(std::string_view url) {
  return std::string(str::TrimRight(str::TrimSpace(url), "/ \t\n\r\v\f"));
}

bool IsCustom(std::string_view mode) { return NormalizeMode(mode) == kModeCustom; }

}  // namespace

std::string_view NetworkTokenPrefix() { return build::kNetworkTokenPrefix; }

std::string DefaultServerURL() { return CleanURL(build::kDefaultServerURL); }

std::string NormalizeMode(std::string_view mode) {
  return std::string(str::EqualFold(str::TrimSpace(mode), kModeCustom) ? kModeCustom
                                                                       : kModeOfficial);
}

std::string DetectMode(std::string_view server_url) {
  std::string url = CleanURL(server_url);
  if (url.empty() || str::EqualFold(url, DefaultServerURL())) return std::string(kModeOfficial);
  return std::string(kModeCustom);
}

std::string ResolveServerURL(std::string_view mode, std::string_view custom_url) {
  return IsCustom(mode) ? CleanURL(custom_url) : DefaultServerURL();
}

std::string PersistServerURL(std::string_view mode, std::string_view custom_url) {
  return IsCustom(mode) ? CleanURL(custom_url) : std::string();
}

bool TokenHasControl(std::string_view token) {
  for (unsigned char c : str::TrimSpace(token)) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool TokenReady(std::string_view token) {
  std::string_view t = str::TrimSpace(token);
  // The token goes into request headers and signatures: a control character there could split a
  // header or change what is signed.
  return t.starts_with(NetworkTokenPrefix()) && t.size() >= kTokenMinLen &&
         t.size() <= kTokenMaxLen && !TokenHasControl(t);
}

bool ConfigReady(std::string_view mode, std::string_view custom_url, std::string_view token) {
  if (!TokenReady(token)) return false;
  return !IsCustom(mode) || !str::TrimSpace(custom_url).empty();
}

}  // namespace vorna::official
