/*
 * Seals the web administrator password for storage and opens it again, and keeps the
 * per-installation key label those operations need. LoadOrCreateKeyLabel reads the label file, or
 * generates and writes one only when the file does not exist. SealPassword and openPassword both
 * derive the AES-256-GCM key as SHA-256 of the label followed by the salt, so a sealed text opens
 * only under the label it was sealed with. VerifyPassword opens the sealed text and compares it
 * with the trimmed input. HasPassword only checks the prefix.
 */
#include "pkg/webadmin/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>

#include "pkg/base/base64.h"
#include "pkg/base/fs.h"
#include "pkg/base/strings.h"

namespace vorna::webadmin {
namespace {

constexpr std::string_view kPrefix = "v1.";
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Accepts 0x20 through 0x7e, so the blank passes here even though generated labels never contain
// it.
bool IsPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    return Failf("读取随机数失败");
  }
  return out;
}

// The key is one SHA-256 pass over label bytes then salt bytes, always 32 bytes, which is what
// AES-256 needs. Any salt length is accepted, including an empty one.
std::string deriveKey(std::string_view key_label, std::string_view salt) {
  std::string input;
  input.reserve(key_label.size() + salt.size());
  input.append(key_label).append(salt);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The ReadFile error is passed on unchanged so the caller can still find its errno. A 26-byte file
// holding any byte outside 0x20..0x7e, such as a newline or a UTF-8 byte, is rejected without
// being touched.
Result<std::string> ReadLabel(const std::string& path) {
  auto content = fs::ReadFile(path);
  if (!content) return Fail(content.error());
  bool ok = content->size() == kKeyLabelSize;
  for (unsigned char c : *content) ok = ok && IsPrintable(c);
  if (!ok) {
    return Failf("管理密钥文件 {} 无效：应为 {} 个可打印 ASCII 字符（已保留原文件）", path,
                 kKeyLabelSize);
  }
  return *content;
}

}  // namespace

Result<std::string> LoadOrCreateKeyLabel(const std::string& config_dir) {
  const std::string path = fs::Join(config_dir, kKeyLabelFile);
  auto label = ReadLabel(path);
  if (label) return label;
  // Only a missing file (ENOENT) leads to creating a label. Any other failure, or a present but
  // invalid file, is returned as it is, so an existing label is never overwritten.
  const int* err = label.error().Find<int>();
  if (err == nullptr || *err != ENOENT) return label;

  if (auto s = fs::MkdirAll(config_dir, 0700); !s) return Fail(s.error());
  // Printable characters without the blank, so that the label survives any trimming editor.
  constexpr std::string_view kAlphabet =
      "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
      "abcdefghijklmnopqrstuvwxyz{|}~";
  static_assert(kAlphabet.size() == 94);
  std::string fresh;
  while (fresh.size() < kKeyLabelSize) {
    auto bytes = RandomBytes(32);
    if (!bytes) return Fail(bytes.error());
    for (unsigned char c : *bytes) {
      // Bytes 0..187 map through c % 94 onto each character exactly twice. Bytes 188..255 are
      // skipped. On average about 23.5 of the 32 bytes are kept, so a second batch is often needed
      // to reach 26.
      if (c >= 188) continue;  // 188 = 2 * 94: keeps every character equally likely
      if (fresh.size() < kKeyLabelSize) fresh += kAlphabet[c % kAlphabet.size()];
    }
  }
  // A concurrent start never sees a half-written label and two starts cannot install different
  // ones: whoever created the file first wins, everybody uses what is on disk.
  if (auto created = fs::CreateNew(path, fresh, 0600); !created) return Fail(created.error());
  // Reading back returns whatever label is on disk and checks it again.
  return ReadLabel(path);
}

Result<std::string> SealPassword(std::string_view plain, std::string_view key_label) {
  std::string_view pw = str::TrimSpace(plain);
  if (pw.empty()) return Failf("管理密码不能为空");
  if (pw.size() < 6) return Failf("管理密码至少 6 位");
  if (key_label.empty()) return Failf("管理密钥为空，无法加密管理密码");

  auto salt = RandomBytes(kSaltSize);
  if (!salt) return Fail(salt.error());
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error());
  std::string key = deriveKey(key_label, *salt);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // GCM output is as long as the input, so for "secret-1" this is 8 ciphertext bytes plus the
  // 16-byte tag at offset 8: 24 bytes in all.
  std::string ct(pw.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(ct.data());
  int len = 0;
  int fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, U(pw), int(pw.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), out + pw.size()) != 1) {
    return Failf("加密管理密码失败");
  }

  // Unpadded Base64 lengths: 16-byte salt → 22 chars, 12-byte nonce → 16, 24-byte ciphertext → 32.
  std::string sealed(kPrefix);
  sealed += base64::EncodeURL(*salt, false);
  sealed += '.';
  sealed += base64::EncodeURL(*nonce, false);
  sealed += '.';
  sealed += base64::EncodeURL(ct, false);
  return sealed;
}

Result<std::string> openPassword(std::string_view sealed, std::string_view key_label) {
  if (!sealed.starts_with(kPrefix)) return Failf("密文格式无效");
  auto fields = str::Split(sealed.substr(kPrefix.size()), ".");
  if (fields.size() != 3) return Failf("密文段数无效");
  std::string parts[3];
  for (size_t i = 0; i < 3; ++i) {
    auto raw = base64::DecodeURL(fields[i], false);
    if (!raw) return Failf("密文第 {} 段 base64 无效", i + 1);
    parts[i] = std::move(*raw);
  }
  const std::string& salt = parts[0];
  const std::string& nonce = parts[1];
  const std::string& ct = parts[2];
  // The salt length is not checked. A different salt simply derives a different key, and the tag
  // check below then fails.
  if (nonce.size() != kNonceSize) return Failf("密文 nonce 长度无效");
  if (ct.size() < kTagSize) return Failf("密文校验失败");

  std::string key = deriveKey(key_label, salt);
  size_t n = ct.size() - kTagSize;
  std::string plain(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag is always the last 16 bytes. The plaintext length n is whatever remains, and may be
  // zero.
  std::string tag = ct.substr(n);
  int len = 0;
  int fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, U(ct), int(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    // The plaintext is released only after DecryptFinal has accepted the tag that was set before
    // it.
    return Failf("密文校验失败");
  }
  return plain;
}

// Both inputs are trimmed here, while openPassword itself does not trim.
bool VerifyPassword(std::string_view plain, std::string_view sealed, std::string_view key_label) {
  std::string_view pw = str::TrimSpace(plain);
  std::string_view s = str::TrimSpace(sealed);
  if (pw.empty() || s.empty()) return false;
  auto opened = openPassword(s, key_label);
  if (!opened) return false;
  // CRYPTO_memcmp needs two buffers of equal length. Its time then does not depend on where the
  // first differing byte is.
  if (opened->size() != pw.size()) return false;
  return CRYPTO_memcmp(opened->data(), pw.data(), pw.size()) == 0;
}

bool HasPassword(std::string_view sealed) {
  std::string_view s = str::TrimSpace(sealed);
  return !s.empty() && s.starts_with(kPrefix);
}

}  // namespace vorna::webadmin
