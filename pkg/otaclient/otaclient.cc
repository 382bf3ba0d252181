#include "pkg/otaclient/otaclient.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "pkg/version/version.h"

namespace vorna::otaclient {
namespace {

std::string Clean(std::string_view s) { return str::ToLower(str::TrimSpace(s)); }

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx_;
};

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

std::string MainHash(const Catalog& c, const std::vector<std::string>& preferred) {
  if (std::string h = Clean(c.sha256); !h.empty()) return h;
  for (const File& f : c.files) {
    std::string name = Clean(f.name);
    for (const std::string& p : preferred) {
      std::string want = Clean(p);
      if (want.empty()) continue;
      if (name.find(want) != std::string::npos) return Clean(f.hash);
    }
  }
  return "";
}

Decision Decide(std::string_view current, std::string_view local_hash,
                std::string_view catalog_hash, const std::function<void()>& on_match,
                const Catalog& c) {
  std::string local = Clean(local_hash), remote = Clean(catalog_hash);
  std::string cur(str::TrimSpace(current)), latest(str::TrimSpace(c.latest_version));
  if (!local.empty() && !remote.empty() && local == remote) {
    if (on_match) on_match();
    return {false, true, fmt::format("已是最新 {}，哈希一致", latest)};
  }
  if (latest.empty()) return {false, false, "管控未返回 latest_version"};
  if (version::LessThan(cur, latest)) return {true, false, fmt::format("发现新版本 {}", latest)};
  if (!local.empty() && !remote.empty()) {
    return {true, false, fmt::format("版本 {} 相同，本机哈希与目录不一致，可升级", latest)};
  }
  return {false, false, fmt::format("已是最新 {}", latest)};
}

bool ShouldApply(bool need, bool hash_match, const Catalog& c) {
  if (str::TrimSpace(c.download_url).empty() && c.files.empty()) return false;
  if (c.force_update && !hash_match) return true;
  return need;
}

Status Download(const httpclient::Client& http, const std::string& url,
                const std::string& staging_path, std::string_view expected_sha256,
                const ProgressFn& report, Clock& clock) {
  long status = 0;
  int64_t total = -1, done = 0;
  int fd = -1;
  std::optional<Error> failure;  // the sink's own reason to stop
  std::string block;
  Sha256 sha;
  SysTime last_report = clock.Now();

  auto flush = [&]() -> bool {
    if (auto st = WriteAll(fd, block, staging_path); !st) {
      failure = st.error();
      return false;
    }
    block.clear();
    return true;
  };
  auto open_staging = [&]() -> bool {
    if (auto st = fs::MkdirAll(fs::Dir(staging_path), 0755); !st) {
      failure = st.error();
      return false;
    }
    fd = open(staging_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) {
      failure = fs::PathError("open", staging_path, errno);
      return false;
    }
    return true;
  };

  httpclient::StreamSink sink;
  sink.on_head = [&](long s, int64_t len) {
    status = s;
    total = len > 0 ? len : -1;
    if (status == 200) open_staging();
  };
  sink.on_chunk = [&](std::string_view chunk) {
    if (status != 200 || fd < 0) return false;
    sha.Update(chunk);
    done += static_cast<int64_t>(chunk.size());
    while (!chunk.empty()) {
      size_t take = std::min(chunk.size(), kWriteBlock - block.size());
      block.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (block.size() == kWriteBlock && !flush()) return false;
    }
    SysTime now = clock.Now();
    if (report && now - last_report > kReportEvery) {
      last_report = now;
      report(done, total);
    }
    return true;
  };

  auto discard = [&]() {
    if (fd >= 0) close(fd);
    fd = -1;
    (void)fs::Remove(staging_path);
  };

  block.reserve(kWriteBlock);
  auto got = http.Stream({.url = url, .max_redirects = kMaxRedirects}, sink);
  if (status != 0 && status != 200) {
    discard();
    return Failf("download HTTP {}", status);
  }
  if (failure) {
    discard();
    return Fail(std::move(*failure));
  }
  if (!got) {
    discard();
    return Fail(std::move(got.error()));
  }
  if (fd < 0 && !open_staging()) {  // defensive: a head that never came
    discard();
    return Fail(std::move(*failure));
  }
  if (!block.empty() && !flush()) {
    discard();
    return Fail(std::move(*failure));
  }
  if (close(fd) != 0) {
    int err = errno;
    fd = -1;
    discard();
    return Fail(fs::PathError("close", staging_path, err));
  }
  fd = -1;
  std::string digest = sha.HexDigest();
  if (!str::EqualFold(digest, str::TrimSpace(expected_sha256))) {
    discard();
    return Failf("sha256 不匹配 expect={} got={}", expected_sha256, digest);
  }
  if (report) report(done, total);
  return Ok();
}

Result<std::string> FileSHA256(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::PathError("open", path, errno));
  Sha256 sha;
  std::string buf(kWriteBlock, '\0');
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Fail(fs::PathError("read", path, err));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  close(fd);
  return sha.HexDigest();
}

std::string SelfSHA256() {
  auto exe = fs::ExecutablePathResolved();
  if (!exe) return "";
  return FileSHA256(*exe).value_or("");
}

Status WriteApplied(const std::string& dir, std::string_view fingerprint,
                    std::string_view version) {
  if (auto st = fs::MkdirAll(dir, 0755); !st) return st;
  nlohmann::ordered_json j;
  j["fingerprint"] = std::string(fingerprint);
  j["version"] = std::string(version);
  return fs::WriteFile(fs::Join(dir, kAppliedMarkerName),
                       j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0644);
}

Status WritePending(const std::string& path, Clock& clock) {
  if (auto st = fs::MkdirAll(fs::Dir(path), 0755); !st) return st;
  return fs::WriteFile(path, FormatRFC3339Local(clock.Now()) + "\n", 0644);
}

bool ConsumePending(const std::string& path) {
  if (path.empty() || !fs::Exists(path)) return false;
  (void)fs::Remove(path);
  return true;
}

int CleanupDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string lower = str::ToLower(name);
    if (!lower.ends_with(".tmp") && !lower.ends_with(".new")) continue;
    std::string path = fs::Join(dir, name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (fs::Remove(path)) ++removed;
  }
  closedir(d);
  return removed;
}

}  // namespace vorna::otaclient
