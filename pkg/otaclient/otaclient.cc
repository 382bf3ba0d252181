/*
 * Implements the self-update steps: picking the catalog's hash for this program, deciding whether
 * to update and whether to apply, streaming a download into a staging file while hashing it, and
 * checking, locking and clearing staging files. Download passes each body chunk through a size
 * cap, a running SHA-256 and a 32 KiB write buffer, and removes the staging file on any failure.
 * LockStaging and CleanupDir coordinate through flock on the same path: a cleaner deletes only a
 * regular file it can lock and that the path still names, and a locker retries when its file was
 * unlinked under it.
 */
#include "pkg/otaclient/otaclient.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "pkg/version/version.h"

namespace vorna::otaclient {
namespace {

// Hashes and names are compared after trimming and lower-casing, so " ABC " and "abc" are equal.
std::string Clean(std::string_view s) { return str::ToLower(str::TrimSpace(s)); }

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  // Wraps one OpenSSL digest context set up for SHA-256; MdDeleter frees it when the object goes.
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Each digest byte becomes two lower-case hex characters, high nibble first; e.g. 0xba gives
    // "ba", so a 32-byte SHA-256 turns into 64 characters.
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx_;
};

// Loops because write may store fewer bytes than asked; an interrupted write is retried, any other
// error is returned with the path.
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

// The catalog-wide sha256 wins when non-blank; otherwise files are scanned in catalog order and,
// for each, the preferred names are tried in order, so an earlier file matching a later name beats
// a later file matching the first. Matching is by substring, so a preferred name followed by an
// architecture suffix still matches.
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
  // Equal known hashes settle the case before versions are looked at, so even a newer catalog
  // version is then not needed.
  if (!local.empty() && !remote.empty() && local == remote) {
    if (on_match) on_match();
    return {false, true, fmt::format("已是最新 {}，哈希一致", latest)};
  }
  if (latest.empty()) return {false, false, "管控未返回 latest_version"};
  // A newer catalog version is needed whatever the hashes say.
  if (version::LessThan(cur, latest)) return {true, false, fmt::format("发现新版本 {}", latest)};
  // With both hashes known but different, an update is needed whether the catalog version equals
  // or is older than the running one.
  if (!local.empty() && !remote.empty()) {
    return {true, false, fmt::format("版本 {} 相同，本机哈希与目录不一致，可升级", latest)};
  }
  // One hash unknown and no newer version: nothing to do.
  return {false, false, fmt::format("已是最新 {}", latest)};
}

bool ShouldApply(bool need, bool hash_match, const Catalog& c) {
  // Without a download address or any listed file there is nothing to fetch, so even a forced
  // update is refused.
  if (str::TrimSpace(c.download_url).empty() && c.files.empty()) return false;
  // force_update overrides need, but not an exact hash match.
  if (c.force_update && !hash_match) return true;
  return need;
}

Status Download(const httpclient::Client& http, const std::string& url,
                const std::string& staging_path, std::string_view expected_sha256,
                const ProgressFn& report, Clock& clock, int64_t max_bytes) {
  // status stays 0 until a response head arrives; total is -1 when no positive length was
  // announced.
  long status = 0;
  int64_t total = -1, done = 0;
  int fd = -1;
  std::optional<Error> failure;  // the sink's own reason to stop
  std::string block;
  Sha256 sha;
  SysTime last_report = clock.Now();

  // Writes the buffered block; on error the reason is kept in failure for the checks after Stream.
  auto flush = [&]() -> bool {
    if (auto st = WriteAll(fd, block, staging_path); !st) {
      failure = st.error();
      return false;
    }
    block.clear();
    return true;
  };
  // Creates the parent directory, then creates or truncates the file with mode 0755; any error is
  // kept in failure.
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
  // A non-200 head leaves fd closed so on_chunk stops the transfer; an announced length over
  // max_bytes is refused before the file is touched.
  sink.on_head = [&](long s, int64_t len) {
    status = s;
    total = len > 0 ? len : -1;
    if (status != 200) return;
    if (total > max_bytes) {
      failure = Errorf("升级包过大: 声明 {} 字节，上限 {} 字节", total, max_bytes);
      return;
    }
    open_staging();
  };
  sink.on_chunk = [&](std::string_view chunk) {
    // Returning false asks the client to stop streaming.
    if (status != 200 || fd < 0) return false;
    // The cap is checked on the running total as well, since a length may be missing or
    // understated; e.g. with max_bytes 1000, 900 bytes done and a 200-byte chunk, 1100 stops the
    // transfer.
    if (done + static_cast<int64_t>(chunk.size()) > max_bytes) {
      failure = Errorf("升级包过大: 已超过上限 {} 字节", max_bytes);
      return false;
    }
    // Hashing before writing keeps the digest over exactly the bytes received, in order.
    sha.Update(chunk);
    done += static_cast<int64_t>(chunk.size());
    while (!chunk.empty()) {
      // Fills the block up to kWriteBlock; e.g. a 40000-byte chunk into an empty block writes one
      // 32768-byte block and leaves 7232 bytes buffered.
      size_t take = std::min(chunk.size(), kWriteBlock - block.size());
      block.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (block.size() == kWriteBlock && !flush()) return false;
    }
    SysTime now = clock.Now();
    // Reports only when more than kReportEvery has passed since the last report, so a fast stream
    // of small chunks does not flood the callback.
    if (report && now - last_report > kReportEvery) {
      last_report = now;
      report(done, total);
    }
    return true;
  };

  // Closes and deletes the staging file; the removal also takes a leftover from an earlier run
  // even when nothing was opened this time.
  auto discard = [&]() {
    if (fd >= 0) close(fd);
    fd = -1;
    (void)fs::Remove(staging_path);
  };

  block.reserve(kWriteBlock);
  // Stream drives the sink callbacks; their outcome lands in status, failure and fd.
  auto got = http.Stream({.url = url, .max_redirects = kMaxRedirects}, sink);
  // An HTTP error status is reported first, as "download HTTP <status>".
  if (status != 0 && status != 200) {
    discard();
    return Failf("download HTTP {}", status);
  }
  // The sink's own reason goes before the transport result, so a refused size or a write error is
  // reported as such rather than as whatever Stream returns after the sink stops it.
  if (failure) {
    discard();
    return Fail(std::move(*failure));
  }
  if (!got) {
    discard();
    return Fail(std::move(got.error()));
  }
  // After a 200 with no failure the file is normally open; if not, it is created here so an empty
  // body still leaves a file.
  if (fd < 0 && !open_staging()) {  // defensive: a head that never came
    discard();
    return Fail(std::move(*failure));
  }
  // Writes the last, partial block.
  if (!block.empty() && !flush()) {
    discard();
    return Fail(std::move(*failure));
  }
  // fsync before close so the data is on disk before the caller swaps the file in.
  if (fsync(fd) != 0) {
    int err = errno;
    discard();
    return Fail(fs::PathError("fsync", staging_path, err));
  }
  if (close(fd) != 0) {
    int err = errno;
    // The descriptor is cleared before discard so it is not closed a second time.
    fd = -1;
    discard();
    return Fail(fs::PathError("close", staging_path, err));
  }
  fd = -1;
  std::string digest = sha.HexDigest();
  // The digest is checked only once the file is complete and closed; the expected value is trimmed
  // and compared ignoring case.
  if (!str::EqualFold(digest, str::TrimSpace(expected_sha256))) {
    discard();
    return Failf("sha256 不匹配 expect={} got={}", expected_sha256, digest);
  }
  // The final report always carries the full byte count.
  if (report) report(done, total);
  return Ok();
}

// Reads in kWriteBlock pieces, retrying interrupted reads; an empty file gives the digest of no
// input.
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
  // Any failure, in resolving the path or in reading it, collapses to "".
  return FileSHA256(*exe).value_or("");
}

Status WriteApplied(const std::string& dir, std::string_view fingerprint,
                    std::string_view version) {
  if (auto st = fs::MkdirAll(dir, 0755); !st) return st;
  // ordered_json keeps fingerprint before version in the text; dump with the replace handler
  // writes invalid UTF-8 as replacement characters instead of throwing.
  nlohmann::ordered_json j;
  j["fingerprint"] = std::string(fingerprint);
  j["version"] = std::string(version);
  // A whole new file is put in place, so a reader holding the old one keeps seeing the old
  // content.
  return fs::ReplaceFile(fs::Join(dir, kAppliedMarkerName),
                         j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0644);
}

Status WritePending(const std::string& path, Clock& clock) {
  if (auto st = fs::MkdirAll(fs::Dir(path), 0755); !st) return st;
  return fs::ReplaceFile(path, FormatRFC3339Local(clock.Now()) + "\n", 0644);
}

bool ConsumePending(const std::string& path) {
  // True whenever the file existed, even if its removal then fails.
  if (path.empty() || !fs::Exists(path)) return false;
  (void)fs::Remove(path);
  return true;
}

StagingLock::~StagingLock() {
  if (fd_ >= 0) close(fd_);
}

// The lock held here is released before taking over the other descriptor, which is left at -1 so
// the other's destructor does nothing.
StagingLock& StagingLock::operator=(StagingLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

namespace {

// Device and inode together identify a file, whatever name reaches it.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `fd` (open on `path`) is still the file the path names: a clean-up may have removed it
// between the open and the lock.
bool StillNamed(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && SameFile(held, named);
}

}  // namespace

Result<StagingLock> LockStaging(const std::string& path) {
  // A clean-up holds the lock only for an unlink; a holder that stays is another update.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each try opens (creating when missing, refusing a symlink) and tries a non-blocking
    // exclusive lock; 100 tries 10 ms apart bound the wait to about one second.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd < 0) return Fail(fs::PathError("open", path, errno));
    // A lock on a file that a cleaner has just unlinked protects nothing, so then the descriptor
    // is dropped and the path opened afresh; EWOULDBLOCK (held elsewhere) and EINTR also lead to a
    // retry.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (StillNamed(fd, path)) return StagingLock(fd);
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      // Any other lock error ends the call at once.
      int err = errno;
      close(fd);
      return Fail(fs::PathError("flock", path, err));
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Failf("另一个升级正在写入 {}", path);
}

namespace {

// The ELF identity and machine this program was compiled for, in the header's layout; false for
// a processor not listed.
bool BuiltFor(unsigned char (&hdr)[EI_NIDENT + 8]) {
  uint16_t machine = 0;
#if defined(__x86_64__)
  machine = EM_X86_64;
#elif defined(__aarch64__)
  machine = EM_AARCH64;
#elif defined(__i386__)
  machine = EM_386;
#elif defined(__arm__)
  machine = EM_ARM;
#elif defined(__riscv)
  machine = EM_RISCV;
#elif defined(__powerpc64__)
  machine = EM_PPC64;
#elif defined(__s390x__)
  machine = EM_S390;
#elif defined(__mips__)
  machine = EM_MIPS;
#endif
  if (machine == 0) return false;
  // Only the class, data encoding and e_machine are filled; CheckExecutable reads nothing else
  // from this buffer.
  hdr[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  hdr[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  // e_machine follows the 16-byte identity and the 2-byte e_type, stored in this machine's byte
  // order.
  std::memcpy(hdr + EI_NIDENT + 2, &machine, 2);
  return true;
}

}  // namespace

Status CheckExecutable(const std::string& path) {
  // Reads the first EI_NIDENT + 8 bytes: the 16-byte identity, e_type, e_machine and e_version.
  // Returns the byte count, or -1 with errno from open.
  auto header = [](const std::string& p, unsigned char(&buf)[EI_NIDENT + 8]) -> ssize_t {
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    return n;
  };
  auto refuse = [](std::string_view why) { return Failf("升级包不是本机可执行程序: {}", why); };
  unsigned char got[EI_NIDENT + 8] = {}, own[EI_NIDENT + 8] = {};
  ssize_t n = header(path, got);
  if (n < 0) return Fail(fs::PathError("open", path, errno));
  if (n < SELFMAG || std::memcmp(got, ELFMAG, SELFMAG) != 0) return refuse("不是 ELF 文件");
  // The running program is the reference: it is what this machine evidently runs. Without /proc
  // (a bare chroot) the values this program was built for stand in.
  if (header("/proc/self/exe", own) < static_cast<ssize_t>(sizeof own) && !BuiltFor(own)) {
    return refuse("无法确定本机的程序格式");
  }
  // The candidate must hold a whole ELF header for the running program's class: 64 bytes for
  // 64-bit, 52 for 32-bit.
  const size_t full = own[EI_CLASS] == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  struct stat st {};
  // Both a full 24-byte read and a file at least a whole header long are required.
  if (n < static_cast<ssize_t>(sizeof got) || stat(path.c_str(), &st) != 0 ||
      static_cast<size_t>(st.st_size) < full) {
    return refuse("ELF 头不完整");
  }
  if (got[EI_CLASS] != own[EI_CLASS]) {
    return refuse(fmt::format("位数不同 (EI_CLASS {} ≠ {})", got[EI_CLASS], own[EI_CLASS]));
  }
  if (got[EI_DATA] != own[EI_DATA]) {
    return refuse(fmt::format("字节序不同 (EI_DATA {} ≠ {})", got[EI_DATA], own[EI_DATA]));
  }
  // e_type and e_machine sit at the same offsets in both classes; the byte order is ours.
  uint16_t type = 0, machine = 0, own_machine = 0;
  std::memcpy(&type, got + EI_NIDENT, 2);
  std::memcpy(&machine, got + EI_NIDENT + 2, 2);
  std::memcpy(&own_machine, own + EI_NIDENT + 2, 2);
  // Machine is compared before type, so a foreign executable is named by its architecture.
  if (machine != own_machine) {
    return refuse(fmt::format("处理器架构不同 (e_machine {} ≠ {})", machine, own_machine));
  }
  // ET_DYN admits position-independent executables as well as shared objects.
  if (type != ET_EXEC && type != ET_DYN) {
    return refuse(fmt::format("不是可执行文件 (e_type {})", type));
  }
  return Ok();
}

int CleanupDir(const std::string& dir, std::string_view program) {
  // An empty program name would prefix every entry, so it removes nothing.
  if (program.empty()) return 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Only names that continue after program with exactly ".new" or end in ".tmp", in any case,
    // qualify; for program "p", "p.new.old" and "p.old" stay.
    if (!name.starts_with(program)) continue;
    std::string rest = str::ToLower(std::string_view(name).substr(program.size()));
    if (rest != ".new" && !rest.ends_with(".tmp")) continue;
    std::string path = fs::Join(dir, name);
    struct stat st {};
    // lstat looks at the entry itself, so a symlink is judged as a link and a directory is
    // skipped.
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Links and other non-regular entries are unlinked without locking; a link's target is
    // untouched.
    if (!S_ISREG(st.st_mode)) {
      if (unlink(path.c_str()) == 0) ++removed;
      continue;
    }
    // A regular file goes only when no running update holds it, and only the file that was
    // checked (not one created under the same name meanwhile).
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // The unlink happens while the lock is held and only after StillNamed confirms the path still
    // names the locked file; a busy lock leaves the file in place.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(fd, path) && unlink(path.c_str()) == 0) {
      ++removed;
    }
    close(fd);
  }
  closedir(d);
  return removed;
}

}  // namespace vorna::otaclient
