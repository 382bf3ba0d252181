// API modes and token readiness: whether the device talks to the maker's hosted control server
// ("official") or to a self-hosted one ("custom"), which URL that means, what is written back to
// the configuration file, and whether a network token is usable at all.
//
// Pure functions over texts; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorna::official {

inline constexpr std::string_view kModeOfficial = "official";
inline constexpr std::string_view kModeCustom = "custom";

// Shortest and longest usable token, in bytes after trimming.
inline constexpr size_t kTokenMinLen = 16;
inline constexpr size_t kTokenMaxLen = 96;

// The marker every network token begins with (a build setting).
std::string_view NetworkTokenPrefix();
// The built-in control server URL with trailing "/" stripped (a build setting).
std::string DefaultServerURL();

// "custom" when the trimmed mode equals "custom" ignoring case, else "official".
std::string NormalizeMode(std::string_view mode);
// "official" for a blank URL or the built-in one (ignoring case and trailing "/"), else "custom".
std::string DetectMode(std::string_view server_url);
// The URL every control-server client uses: the trimmed custom URL without trailing "/" (possibly
// empty) in custom mode, the built-in URL in official mode.
std::string ResolveServerURL(std::string_view mode, std::string_view custom_url);
// What the configuration file stores: as ResolveServerURL in custom mode; empty in official mode,
// so the built-in URL never lands in the file.
std::string PersistServerURL(std::string_view mode, std::string_view custom_url);
// The trimmed token starts with the prefix, is 16..96 bytes long and has no control characters.
bool TokenReady(std::string_view token);
// Whether the trimmed token holds a control character (tab, line break, escape, ...).
bool TokenHasControl(std::string_view token);
// TokenReady, and in custom mode a non-blank URL.
bool ConfigReady(std::string_view mode, std::string_view custom_url, std::string_view token);

}  // namespace vorna::official
