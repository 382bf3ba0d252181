// Update decisions and the file work of a self-update: which hash the catalog names for this
// program, whether an update is needed or should be applied, the verified streaming download to a
// staging file, file hashes, and the small marker files an update leaves behind.
//
// Everything here is stateless: the caller (the daemon's updater) owns the progress record and
// decides where files live. Functions may be called from any thread; two calls must not share a
// staging path at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/httpclient/client.h"

namespace vorna::otaclient {

struct File {
  std::string name;
  std::string url;
  std::string hash;
};

// One published build as the control server describes it.
struct Catalog {
  std::string latest_version;
  std::string download_url;
  std::string sha256;  // lower or upper hex
  bool force_update = false;
  std::string fingerprint;  // opaque build identity
  std::vector<File> files;
};

// The names this program is published under, most specific first.
inline const std::vector<std::string>& PreferredNames() {
  static const std::vector<std::string> names = {"vorna-client-linux", "vorna-client"};
  return names;
}

// The catalog's hash for this program, trimmed and lower-cased: `sha256` when set, else the hash
// of the first file whose name equals or contains one of `preferred` (tried in order for each
// file); "" when none.
std::string MainHash(const Catalog& c, const std::vector<std::string>& preferred);

struct Decision {
  bool need = false;
  bool hash_match = false;
  std::string message;
};

// Whether the running build (`current` version, `local_hash`) should be replaced by the catalog's
// (`catalog_hash`). When both hashes are known and equal, `on_match` runs (may be empty) and
// nothing is needed whatever the versions say.
Decision Decide(std::string_view current, std::string_view local_hash,
                std::string_view catalog_hash, const std::function<void()>& on_match,
                const Catalog& c);

// The final word: a catalog without any download address never applies; a forced update applies
// unless the hashes match; otherwise `need`.
bool ShouldApply(bool need, bool hash_match, const Catalog& c);

// Download progress: bytes so far and the announced total (-1 when unknown).
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

inline constexpr size_t kWriteBlock = 32 * 1024;
// Published addresses may forward to a mirror; the hash check makes the final host irrelevant.
inline constexpr int kMaxRedirects = 10;
inline constexpr std::chrono::milliseconds kReportEvery{200};
// The largest build a download accepts; a larger announced length or body is refused, so a
// broken or hostile server cannot fill the disk beside the executable.
inline constexpr int64_t kMaxDownloadBytes = int64_t{256} << 20;

// GETs `url` (following up to kMaxRedirects redirects) into `staging_path` (parent created 0755;
// file created or truncated, mode 0755), hashing on the fly, and checks the digest against
// `expected_sha256` (case ignored). Reports at most every 200 ms of `clock` and once more after a
// good check. The file is flushed to disk before a success returns, so a swap that follows never
// puts a file with lost blocks in place. On any failure the staging file is removed. Errors: the
// transport's text, "download HTTP <status>", the file error, a body over `max_bytes` ("升级包过大
// ..."), or "sha256 不匹配 expect=<expected> got=<digest>".
Status Download(const httpclient::Client& http, const std::string& url,
                const std::string& staging_path, std::string_view expected_sha256,
                const ProgressFn& report, Clock& clock = RealClock(),
                int64_t max_bytes = kMaxDownloadBytes);

// The staging file of a running update, held open with an exclusive lock for as long as the
// update needs it. The start-up clean-up of every process skips a locked file, so a short command
// started while an update downloads cannot delete the file being written. Released on destruction
// (or when the process dies).
class StagingLock {
 public:
  StagingLock() = default;
  ~StagingLock();
  StagingLock(StagingLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  StagingLock& operator=(StagingLock&& o) noexcept;
  StagingLock(const StagingLock&) = delete;
  StagingLock& operator=(const StagingLock&) = delete;

 private:
  friend Result<StagingLock> LockStaging(const std::string& path);
  explicit StagingLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the staging file when missing (mode 0755; its directory must exist) and locks it. Fails
// when another process holds it for longer than a clean-up would.
Result<StagingLock> LockStaging(const std::string& path);

// Whether the file is a program this machine runs: an ELF executable or shared object whose word
// size, byte order and processor match the running program's. The error names what differs.
Status CheckExecutable(const std::string& path);

// Lower-case hex SHA-256 of a file's content.
Result<std::string> FileSHA256(const std::string& path);
// The same for the running executable (links resolved when possible); "" when it cannot be read.
std::string SelfSHA256();

inline constexpr std::string_view kAppliedMarkerName = ".vorna_applied_update";
inline constexpr std::string_view kPendingMarkerName = ".vorna_pending_reconnect";

// Writes <dir>/.vorna_applied_update as {"fingerprint":..., "version":...} (file 0644, missing
// directories 0755).
Status WriteApplied(const std::string& dir, std::string_view fingerprint, std::string_view version);
// Writes the local time in RFC 3339 form and a newline to `path` (file 0644, directories 0755).
Status WritePending(const std::string& path, Clock& clock = RealClock());
// Removes `path` when it exists; true when it did (a failed removal still counts).
bool ConsumePending(const std::string& path);

// Removes what earlier updates of `program` (the executable's base name) left in `dir`: the
// staging file `<program>.new` and temporary files `<program>*.tmp` (suffixes in any case). Other
// programs' files, ".old" backups, directories and a staging file locked by a running update
// stay; a link goes itself, never its target. Returns how many went; a directory that cannot be
// listed counts 0.
int CleanupDir(const std::string& dir, std::string_view program);

}  // namespace vorna::otaclient
