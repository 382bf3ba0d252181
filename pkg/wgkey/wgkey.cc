#include "pkg/wgkey/wgkey.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>

#include "pkg/base/base64.h"
#include "pkg/base/fs.h"
#include "pkg/base/strings.h"

namespace vorna::wgkey {
namespace {

Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Errorf("{}: {}", what, code != 0 ? buf : "unknown error");
}

}  // namespace

Result<Key> GeneratePrivateKey() {
  Key k{};
  if (RAND_bytes(k.data(), int(k.size())) != 1) return Fail(OpenSSLError("读取随机数失败"));
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

Result<Key> PublicKey(const Key& private_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                   private_key.size()),
      &EVP_PKEY_free);
  if (!pkey) return Fail(OpenSSLError("导入私钥失败"));
  Key pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(OpenSSLError("计算公钥失败"));
  }
  return pub;
}

Result<Key> ParseKey(std::string_view text) {
  auto raw = base64::Decode(text);
  if (!raw) return Failf("密钥不是有效的 Base64 文本");
  if (raw->size() != 32) return Failf("密钥长度应为 32 字节，实际 {} 字节", raw->size());
  Key k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

std::string EncodeKey(const Key& key) {
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::string KeyToHex(const Key& key) {
  std::string out;
  out.reserve(64);
  for (uint8_t b : key) out += fmt::format("{:02x}", b);
  return out;
}

Result<KeyPair> EnsureFilePair(const std::string& dir) {
  if (auto s = fs::MkdirAll(dir, 0700); !s) return Fail(s.error());
  const std::string priv_path = fs::Join(dir, "private.key");
  const std::string pub_path = fs::Join(dir, "public.key");

  auto content = fs::ReadFile(priv_path);
  if (!content) {
    // Only a missing file means "no identity yet". Any other read failure (permissions, I/O) is
    // reported: writing a new key over an unreadable one would silently change the device's
    // identity.
    const int* err = content.error().Find<int>();
    if (err == nullptr || *err != ENOENT) return Fail(content.error());

    auto priv = GeneratePrivateKey();
    if (!priv) return Fail(Wrapf(priv.error(), "生成 WireGuard 密钥失败: {}", priv.error()));
    auto pub = PublicKey(*priv);
    if (!pub) return Fail(Wrapf(pub.error(), "生成 WireGuard 密钥失败: {}", pub.error()));
    KeyPair pair{EncodeKey(*priv), EncodeKey(*pub)};
    // A short command (status) and the daemon may both start on a fresh directory: only the
    // first key written becomes the identity, the other process reads it back.
    auto created = fs::CreateNew(priv_path, pair.private_key + "\n", 0600);
    if (!created) return Fail(created.error());
    if (*created) {
      if (auto s = fs::ReplaceFile(pub_path, pair.public_key + "\n", 0644); !s)
        return Fail(s.error());
      return pair;
    }
    content = fs::ReadFile(priv_path);
    if (!content) return Fail(content.error());
  }

  std::string_view text = str::TrimSpace(*content);
  auto priv = ParseKey(text);
  if (!priv) return Fail(Wrapf(priv.error(), "本地私钥损坏: {}", priv.error()));
  auto pub = PublicKey(*priv);
  if (!pub) return Fail(Wrapf(pub.error(), "本地私钥损坏: {}", pub.error()));
  KeyPair pair{std::string(text), EncodeKey(*pub)};
  // Rewritten only when it differs: every short command passes here, and each write costs two
  // flushes to disk.
  auto pub_text = fs::ReadFile(pub_path);
  if (!pub_text || *pub_text != pair.public_key + "\n")
    (void)fs::ReplaceFile(pub_path, pair.public_key + "\n", 0644);
  return pair;
}

}  // namespace vorna::wgkey
