/*
 * Reads and writes the remark map as one JSON object, normalises single changes to it, and keeps a
 * mutex-guarded cached copy. Store methods take mu_, load the file once through ensureLoaded, then
 * work on the cache. A change runs Apply and then a Save of the whole map.
 */
#include "pkg/peerremark/peerremark.h"

#include <nlohmann/json.hpp>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"

namespace vorna::peerremark {

Remarks Load(const std::string& path) {
  if (path.empty()) return {};
  auto text = fs::ReadFile(path);
  if (!text) return {};
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return {};
  Remarks out;
  for (const auto& [k, v] : j.items()) {
    // One value that is not text rejects the whole file, not only that entry.
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

std::string Clip(std::string_view remark) {
  std::string_view r = str::TrimSpace(remark);
  if (r.size() > MaxLen) {
    // Example: 30 three-byte characters are 90 bytes; byte 64 lies inside the 22nd character,
    // which starts at byte 63, so the text is cut to 63 bytes.
    size_t n = MaxLen;
    // Back over continuation bytes (10xxxxxx) to the lead byte of the character that would be cut;
    // a UTF-8 character has at most three of them.
    for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(r[n]) & 0xC0) == 0x80; ++i) --n;
    r = str::TrimSpace(r.substr(0, n));
  }
  return std::string(r);
}

void Apply(Remarks& remarks, std::string_view key, std::string_view remark) {
  std::string k(str::TrimSpace(key));
  if (k.empty()) return;
  std::string r = Clip(remark);
  if (r.empty()) {
    remarks.erase(k);
  } else {
    remarks[k] = std::move(r);
  }
}

Status Save(const std::string& path, const Remarks& remarks) {
  if (path.empty()) return Ok();
  if (auto st = fs::MkdirAll(fs::Dir(path), 0700); !st) return st;
  // nlohmann::json keeps object keys sorted, as the file wants.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : remarks) j[k] = v;
  std::string text;
  try {
    text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Failf("编码备注失败: {}", e.what());
  }
  return fs::ReplaceFile(path, text, 0600);
}

void Store::ensureLoaded() {
  if (loaded_) return;
  cache_ = Load(path_);
  loaded_ = true;
}

Remarks Store::loadRemarks() {
  std::lock_guard l(mu_);
  ensureLoaded();
  return cache_;
}

Status Store::setPeerRemark(std::string_view key, std::string_view remark) {
  std::lock_guard l(mu_);
  ensureLoaded();
  Apply(cache_, key, remark);
  // The write happens under mu_, so saves never interleave and each one writes every change
  // applied before it.
  return Save(path_, cache_);
}

}  // namespace vorna::peerremark
