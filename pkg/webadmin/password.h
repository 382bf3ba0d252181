// The web administrator password, sealed for storage in the configuration file (key
// ui_password_enc). The sealed text is "v1." and three unpadded URL-safe Base64 fields joined by
// ".": a 16-byte salt, a 12-byte nonce, and the password encrypted with AES-256-GCM (tag appended)
// under SHA-256(key label || salt).
//
// The key label is a per-installation secret of 26 printable ASCII bytes kept in
// "<config dir>/.vorna_admin_key" (mode 0600), so that a copied configuration file alone does not
// reveal the password. Losing or changing the label makes every sealed password unopenable, which
// is why an existing label file is never replaced.
//
// Pure functions except LoadOrCreateKeyLabel (file I/O); callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorna::webadmin {

inline constexpr std::string_view kKeyLabelFile = ".vorna_admin_key";
inline constexpr size_t kKeyLabelSize = 26;

// Reads the installation's key label from `config_dir`, or makes one (26 random printable ASCII
// bytes, mode 0600, the directory created 0700) when the file does not exist. A file that exists
// but does not hold exactly 26 printable ASCII bytes is an error and is left as it is.
Result<std::string> LoadOrCreateKeyLabel(const std::string& config_dir);

// Seals the trimmed password: "管理密码不能为空" when empty, "管理密码至少 6 位" when shorter than
// 6 bytes (UTF-8). Every call draws a fresh salt and nonce, so two seals of one password differ.
Result<std::string> SealPassword(std::string_view plain, std::string_view key_label);

// Opens a sealed text and returns the password it holds.
Result<std::string> openPassword(std::string_view sealed, std::string_view key_label);

// Whether the trimmed `plain` equals the password inside `sealed` (compared in constant time).
// False when either is blank or the sealed text does not open.
bool VerifyPassword(std::string_view plain, std::string_view sealed, std::string_view key_label);

// Whether a password is set: the trimmed sealed text begins with "v1." (nothing is decrypted).
bool HasPassword(std::string_view sealed);

}  // namespace vorna::webadmin
