/*
 * Implements the self-updater. check() asks the server for a catalog and stores it in lastInfo_;
 * decideNeed compares it with the running executable's version and hash, and setInspect publishes
 * the result. ApplyManual and ApplyFromOta each take the ApplyGuard, pick a catalog and call
 * apply. apply downloads to a locked staging file beside the executable, confirms it can run, and
 * swaps it in with swapIn. It then syncs the service's binary through copyReplaceFile, writes the
 * markers, runs BeforeRestart, arranges the restart and finally calls exitProcess. Every progress
 * change is copied under mu_ and handed to notify after the lock is released.
 */
#include "daemon/updater/auto_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "daemon/service/service_linux.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/httpclient/client.h"

namespace vorna::daemon {
namespace {

// Returns the canonical path with symbolic links resolved. When realpath fails, for example on a
// missing file, the text comes back unchanged, so comparisons fall back to the literal path.
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
  // errno is saved before the message is built, because formatting may overwrite it.
  int err = errno;
  return Fail(Errorf("rename {} {}: {}", from, to, fs::ErrnoText(err)));
}

Status Link(const std::string& from, const std::string& to) {
  // link(2) refuses an existing destination, which is why every caller removes the old backup name
  // before linking.
  if (::link(from.c_str(), to.c_str()) == 0) return Ok();
  int err = errno;
  return Fail(Errorf("link {} {}: {}", from, to, fs::ErrnoText(err)));
}

// Flushes a directory's entries, so a rename in it survives a power loss.
Status SyncDir(const std::string& dir) {
  // O_DIRECTORY makes the open fail unless the path is a directory; only a directory descriptor is
  // fsynced here.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::PathError("open", dir, errno));
  // The fsync errno is saved before close, which could otherwise replace it.
  int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  if (err != 0) return Fail(fs::PathError("fsync", dir, err));
  return Ok();
}

// Clears the apply flag when an apply ends, however it ends.
class ApplyGuard {
 public:
  // exchange(true) returns the previous value, so only the caller that found the flag false owns
  // it. A second caller sees true, and its destructor leaves the flag set for the running apply.
  explicit ApplyGuard(std::atomic<bool>& flag) : flag_(flag), owned_(!flag.exchange(true)) {}
  ~ApplyGuard() {
    if (owned_) flag_ = false;
  }
  ApplyGuard(const ApplyGuard&) = delete;
  ApplyGuard& operator=(const ApplyGuard&) = delete;
  bool owned() const { return owned_; }

 private:
  std::atomic<bool>& flag_;
  bool owned_;
};

// An absent or null key yields an empty string and any other non-string is an error naming the
// key. For example, "sha256":null gives "" and "sha256":5 fails.
Result<std::string> StringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("解析升级信息失败: {} 不是文本", key);
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json ToJson(const UpdateProgress& p) {
  nlohmann::ordered_json j;
  j["phase"] = p.phase;
  // Whole numbers as integers ("percent":45), as JavaScript and most encoders write them.
  if (p.percent == std::floor(p.percent) && std::abs(p.percent) < 1e15) {
    // A whole value such as 45.0 is written as 45. The 1e15 bound keeps the cast exact and well
    // inside the int64 range.
    j["percent"] = static_cast<int64_t>(p.percent);
  } else {
    // Fractions such as 45.5 stay doubles here. So do NaN, which fails the floor comparison, and
    // infinities, which fail the bound.
    j["percent"] = p.percent;
  }
  j["message"] = p.message;
  j["version"] = p.version;
  j["show"] = p.show;
  // Skips a text key when it is empty, so those four keys may be missing, while hash_match and
  // has_update are always written.
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("current_version", p.current_version);
  optional("latest_version", p.latest_version);
  optional("local_sha256", p.local_sha256);
  optional("catalog_sha256", p.catalog_sha256);
  j["hash_match"] = p.hash_match;
  j["has_update"] = p.has_update;
  return j;
}

// Chosen at compile time and the first matching branch wins. The little-endian tests must
// therefore come before the plain ones, or ppc64le would report linux-ppc64.
std::string updatePlatform() {
#if defined(__x86_64__)
  return "linux-amd64";
#elif defined(__aarch64__)
  return "linux-arm64";
#elif defined(__i386__)
  return "linux-386";
#elif defined(__arm__)
  return "linux-arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#elif defined(__loongarch64)
  return "linux-loong64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "linux-ppc64le";
#elif defined(__powerpc64__)
  return "linux-ppc64";
#elif defined(__s390x__)
  return "linux-s390x";
#elif defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "linux-mips64le";
#elif defined(__mips64)
  return "linux-mips64";
#elif defined(__mips__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "linux-mipsle";
#elif defined(__mips__)
  return "linux-mips";
#else
  return "linux-unknown";
#endif
}

UpdateServiceHooks ServiceHooksFor(const ServiceManager& svc) {
  UpdateServiceHooks h;
  // Each hook captures svc by reference, so calling any of them after svc is destroyed is
  // undefined.
  h.ServiceExecBinary = [&svc] { return svc.ServiceExecBinary(); };
  h.EnsureUnitFileCurrent = [&svc] { svc.EnsureUnitFileCurrent(); };
  h.RunningUnderSystemd = [&svc] { return svc.RunningUnderSystemd(); };
  h.UnitFileExists = [&svc] { return svc.UnitFileExists(); };
  h.ScheduleHotUpdateRestart = [&svc] { return svc.ScheduleHotUpdateRestart(); };
  h.StartDetached = [](const std::string& program, const std::vector<std::string>& args) {
    return StartDetached(program, args);
  };
  return h;
}

otaclient::Catalog FromOta(const signal::OtaMsg& m) {
  otaclient::Catalog c;
  c.latest_version = m.latest_version;
  c.download_url = m.download_url;
  c.sha256 = m.sha256;
  c.force_update = m.force_update;
  c.fingerprint = m.fingerprint;
  // Keeps the files' order; apply later takes the first matching entry.
  for (const auto& f : m.files) c.files.push_back({f.name, f.url, f.hash});
  return c;
}

Result<otaclient::Catalog> CatalogFromJson(const nlohmann::json& data) {
  if (!data.is_object()) return Failf("解析升级信息失败: data 不是对象");
  otaclient::Catalog c;
  // Each pair points into c, so one loop fills all four text fields. Any type error returns at
  // once and drops the partly built catalog.
  for (auto [key, field] :
       {std::pair{"latest_version", &c.latest_version}, std::pair{"download_url", &c.download_url},
        std::pair{"sha256", &c.sha256}, std::pair{"fingerprint", &c.fingerprint}}) {
    auto v = StringField(data, key);
    if (!v) return Fail(std::move(v.error()));
    *field = std::move(*v);
  }
  // Left at the Catalog default when absent or null; any other non-boolean value is an error.
  if (auto it = data.find("force_update"); it != data.end() && !it->is_null()) {
    if (!it->is_boolean()) return Failf("解析升级信息失败: force_update 不是布尔值");
    c.force_update = it->get<bool>();
  }
  if (auto it = data.find("files"); it != data.end() && !it->is_null()) {
    if (!it->is_array()) return Failf("解析升级信息失败: files 不是列表");
    for (const auto& f : *it) {
      // A null element becomes an empty File entry rather than being dropped, so later entries
      // keep their positions.
      if (f.is_null()) {
        c.files.emplace_back();
        continue;
      }
      if (!f.is_object()) return Failf("解析升级信息失败: files 的元素不是对象");
      otaclient::File file;
      for (auto [key, field] : {std::pair{"name", &file.name}, std::pair{"url", &file.url},
                                std::pair{"hash", &file.hash}}) {
        auto v = StringField(f, key);
        if (!v) return Fail(std::move(v.error()));
        *field = std::move(*v);
      }
      c.files.push_back(std::move(file));
    }
  }
  return c;
}

Status copyReplaceFile(const std::string& source, const std::string& target) {
  // For example, target /usr/bin/x gives /usr/bin/x.new as the copy and /usr/bin/x.old as the
  // backup.
  std::string tmp = target + ".new", old = target + ".old";
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(fs::PathError("open", source, errno));
  // A program started from the target's directory meanwhile must not clean the copy away.
  auto lock = otaclient::LockStaging(tmp);
  if (!lock) {
    close(in);
    return Fail(std::move(lock.error()));
  }
  // O_TRUNC discards leftovers of an earlier failed copy. The 0755 mode only applies on creation
  // and is reduced by the umask, which is why fchmod follows later.
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    int err = errno;
    close(in);
    return Fail(fs::PathError("open", tmp, err));
  }
  std::optional<Error> failure;
  std::string buf(otaclient::kWriteBlock, '\0');
  // Reads kWriteBlock-sized blocks until end of file (n == 0) or the first error, and retries
  // reads interrupted by signals.
  while (!failure) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = fs::PathError("read", source, errno);
      break;
    }
    if (n == 0) break;
    // Handles short writes. If 65536 bytes are read and write takes 40000, the next write starts
    // at off 40000 with the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = fs::PathError("write", tmp, errno);
        break;
      }
      off += w;
    }
  }
  close(in);
  // fchmod sets 0755 whatever the umask. fsync puts the data on disk before any name points at it.
  if (!failure && fchmod(out, 0755) != 0) failure = fs::PathError("chmod", tmp, errno);
  if (!failure && fsync(out) != 0) failure = fs::PathError("fsync", tmp, errno);
  // close is always called, and its error is only kept when nothing failed earlier, so the first
  // error wins.
  if (close(out) != 0 && !failure) failure = fs::PathError("close", tmp, errno);
  if (failure) {
    (void)fs::Remove(tmp);
    return Fail(std::move(*failure));
  }
  // The old program keeps its name until the rename replaces it: the backup is a second name.
  (void)fs::Remove(old);
  // Link refuses an existing name, so the stale backup was removed just before. lstat tests the
  // name itself without following links; with no target, no backup is made and the rename creates
  // the path.
  struct stat st {};
  const bool had_target = lstat(target.c_str(), &st) == 0;
  if (had_target) {
    if (auto r = Link(target, old); !r) {
      (void)fs::Remove(tmp);
      return r;
    }
  }
  // The rename replaces the target in one step. If it fails, the copy and the fresh backup are
  // removed and the target is left untouched.
  if (auto r = Rename(tmp, target); !r) {
    (void)fs::Remove(tmp);
    if (had_target) (void)fs::Remove(old);
    return r;
  }
  // The file is already in place, so a failed directory flush is only logged.
  if (auto r = SyncDir(fs::Dir(target)); !r) logWarn("同步目录失败: {}", r.error());
  return Ok();
}

// opts_ is declared before clock_, so the clock reference is bound from the moved options. Without
// an injected clock, the RealClock() result is bound instead.
AutoUpdater::AutoUpdater(AutoUpdaterOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock != nullptr ? *opts_.clock : RealClock()) {
  SetServerURL(opts_.ServerURL);
  // Filled after the move, so only an empty platform option takes the compiled-in name.
  if (opts_.platform.empty()) opts_.platform = updatePlatform();
}

std::unique_ptr<AutoUpdater> NewAutoUpdater(AutoUpdaterOptions opts) {
  return std::make_unique<AutoUpdater>(std::move(opts));
}

void AutoUpdater::SetServerURL(std::string_view url) {
  std::string clean(str::TrimRight(str::TrimSpace(url), "/"));
  std::lock_guard lock(mu_);
  opts_.ServerURL = std::move(clean);
}

std::string AutoUpdater::ServerURL() const {
  std::lock_guard lock(mu_);
  return opts_.ServerURL;
}

UpdateProgress AutoUpdater::Progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

std::string AutoUpdater::PendingMarkerPath() const {
  // Reads no guarded field, because config_dir is fixed after construction.
  if (opts_.config_dir.empty()) return "";
  return fs::Join(opts_.config_dir, otaclient::kPendingMarkerName);
}

std::string AutoUpdater::AppliedMarkerDir() const {
  if (!opts_.config_dir.empty()) return opts_.config_dir;
  // Falls back to the executable's directory. It is empty when the path is unknown, and
  // writeApplied then writes nothing.
  auto exe = exePath();
  return exe ? fs::Dir(*exe) : std::string();
}

std::optional<std::string> AutoUpdater::exePath() const {
  // Without a hook, the running process's resolved path is used. A hook's path is resolved too, or
  // kept as given if realpath fails.
  if (!opts_.executable_path) return fs::ExecutablePathResolved();
  auto p = opts_.executable_path();
  if (!p) return std::nullopt;
  return Resolved(*p);
}

std::string AutoUpdater::selfHash() const {
  auto exe = exePath();
  if (!exe) return "";
  // Empty when the path is unknown or hashing fails, and that empty hash then reaches Decide.
  return otaclient::FileSHA256(*exe).value_or("");
}

void AutoUpdater::writeApplied(const otaclient::Catalog& rec) const {
  std::string dir = AppliedMarkerDir();
  if (dir.empty()) return;
  // A failed marker write is only logged; the update goes on.
  if (auto st = otaclient::WriteApplied(dir, rec.fingerprint, rec.latest_version); !st) {
    logWarn("写入升级标记失败: {}", st.error());
  }
}

Status AutoUpdater::rename(const std::string& from, const std::string& to) const {
  // Used only for the replacing rename in swapIn; copyReplaceFile calls the plain Rename.
  return opts_.RenameForTest ? opts_.RenameForTest(from, to) : Rename(from, to);
}

void AutoUpdater::notify(const UpdateProgress& p) const {
  if (opts_.OnProgress) opts_.OnProgress(p);
}

// An empty version keeps the previous one, so the "applying" steps still show the version from
// downloading. show is true only for downloading, applying, done and error.
void AutoUpdater::setProgress(std::string_view phase, std::string_view message,
                              std::string_view version, double percent) {
  UpdateProgress copy;
  {
    std::lock_guard lock(mu_);
    progress_.phase = phase;
    progress_.percent = percent;
    progress_.message = message;
    if (!version.empty()) progress_.version = version;
    progress_.show =
        phase == "downloading" || phase == "applying" || phase == "done" || phase == "error";
    // A new check clears has_update until setInspect decides again.
    if (phase == "checking") progress_.has_update = false;
    copy = progress_;
  }
  // The copy is published after unlocking, so an OnProgress that calls Progress() does not
  // deadlock on the non-recursive mutex.
  notify(copy);
}

// Overwrites every inspection field, sets phase "available" or "idle" with show false, and leaves
// percent as it was.
void AutoUpdater::setInspect(const otaclient::Catalog& rec, const otaclient::Decision& d,
                             const std::string& local_hash, const std::string& catalog_hash) {
  UpdateProgress copy;
  {
    std::lock_guard lock(mu_);
    progress_.current_version = opts_.CurrentVersion;
    progress_.latest_version = rec.latest_version;
    progress_.local_sha256 = local_hash;
    progress_.catalog_sha256 = catalog_hash;
    progress_.hash_match = d.hash_match;
    progress_.has_update = d.need;
    progress_.message = d.message;
    progress_.version = rec.latest_version;
    progress_.phase = d.need ? "available" : "idle";
    progress_.show = false;
    copy = progress_;
  }
  notify(copy);
}

otaclient::Decision AutoUpdater::decideNeed(const otaclient::Catalog* rec, std::string* local_hash,
                                            std::string* catalog_hash) {
  // Without a catalog nothing is needed, and the hashes are neither computed nor written to the
  // out-pointers.
  if (rec == nullptr) return {false, false, "无升级信息"};
  std::string local = selfHash();
  std::string remote = otaclient::MainHash(*rec, otaclient::PreferredNames());
  if (local_hash != nullptr) *local_hash = local;
  if (catalog_hash != nullptr) *catalog_hash = remote;
  // Decide receives a callback that writes the applied marker for rec. rec is captured by
  // reference and is valid only during this call.
  return otaclient::Decide(
      opts_.CurrentVersion, local, remote, [&] { writeApplied(*rec); }, *rec);
}

bool AutoUpdater::shouldApply(const otaclient::Catalog& rec) {
  otaclient::Decision d = decideNeed(&rec, nullptr, nullptr);
  // Decides again from the current executable hash, since the file may have changed since the
  // catalog was fetched.
  return otaclient::ShouldApply(d.need, d.hash_match, rec);
}

Result<AutoUpdater::CheckResult> AutoUpdater::check() {
  std::string base = ServerURL();
  if (base.empty()) return Failf("未配置 server_url");
  std::string url = fmt::format("{}/api/v1/update/check?platform={}&current_version={}", base,
                                opts_.platform, opts_.CurrentVersion);
  httpclient::Client http(opts_.check_timeout);
  auto resp = http.Do({.url = url, .max_redirects = otaclient::kMaxRedirects});
  if (!resp) return Fail(std::move(resp.error()));
  if (resp->status != 200) return Failf("update/check HTTP {}", resp->status);

  nlohmann::json body;
  try {
    body = nlohmann::json::parse(resp->body);
  } catch (const nlohmann::json::exception& e) {
    return Failf("解析升级检查回包失败: {}", e.what());
  }
  if (!body.is_object()) return Failf("解析升级检查回包失败: 回包不是对象");
  // A present, non-null code must be an integer, but its value is not consulted here.
  if (auto code = body.find("code");
      code != body.end() && !code->is_null() && !code->is_number_integer()) {
    return Failf("解析升级检查回包失败: code 不是整数");
  }
  std::shared_ptr<const otaclient::Catalog> rec;
  // An absent or null data leaves rec empty, so lastInfo_ is cleared and decideNeed reports
  // nothing to do.
  if (auto data = body.find("data"); data != body.end() && !data->is_null()) {
    auto c = CatalogFromJson(*data);
    if (!c) return Fail(std::move(c.error()));
    rec = std::make_shared<const otaclient::Catalog>(std::move(*c));
  }
  {
    std::lock_guard lock(mu_);
    // Replaced even with null, so a later ApplyManual with no held catalog checks again.
    lastInfo_ = rec;
  }

  std::string local, remote;
  otaclient::Decision d = decideNeed(rec.get(), &local, &remote);
  // With no catalog, an empty record is shown, so latest_version and version become empty.
  setInspect(rec ? *rec : otaclient::Catalog{}, d, local, remote);
  if (d.need) {
    logInfo("热更需要：{} -> {} platform={}", opts_.CurrentVersion, rec->latest_version,
            opts_.platform);
    // The record is returned only when needed; otherwise CheckResult has no record and need is
    // false.
    return CheckResult{*rec, true};
  }
  logInfo("热更跳过：{} platform={}", d.message, opts_.platform);
  return CheckResult{};
}

void AutoUpdater::InspectOnce() {
  setProgress("checking", "正在检查更新…", "", 1);
  auto r = check();
  if (r) return;
  logWarn("升级检查失败: {}", r.error());
  // This first notification carries show true; the block below then hides it and notifies again,
  // so the page ends on a hidden "error".
  setProgress("error", r.error().text(), "", 0);
  UpdateProgress copy;
  {
    std::lock_guard lock(mu_);
    progress_.show = false;
    copy = progress_;
  }
  notify(copy);
}

Status AutoUpdater::ApplyManual() {
  // The guard stays held until the function returns. When exitProcess really ends the process, the
  // flag is never cleared.
  ApplyGuard guard(applying_);
  if (!guard.owned()) {
    logWarn("手动升级失败: {}", kApplyBusyText);
    return Fail(Error(std::string(kApplyBusyText)));
  }
  std::shared_ptr<const otaclient::Catalog> held;
  {
    std::lock_guard lock(mu_);
    held = lastInfo_;
  }
  otaclient::Catalog rec;
  if (!held) {
    // check() also refreshes lastInfo_ and publishes the inspection, so the page sees the decision
    // even when nothing is applied.
    auto r = check();
    if (!r) {
      logWarn("升级检查失败: {}", r.error());
      setProgress("error", r.error().text(), "", 0);
      return Fail(std::move(r.error()));
    }
    if (!r->need) return Ok();
    rec = std::move(*r->record);
  } else {
    // A held catalog is decided again against the current executable rather than trusting the
    // earlier check.
    if (!shouldApply(*held)) {
      setProgress("idle", "当前没有可应用的更新（版号已新且哈希一致）", "", 0);
      return Ok();
    }
    // A copy is taken so that a concurrent check replacing lastInfo_ cannot change the catalog
    // mid-apply.
    rec = *held;
  }
  if (auto st = apply(rec); !st) {
    logWarn("手动升级失败: {}", st.error());
    setProgress("error", st.error().text(), rec.latest_version, 0);
    return st;
  }
  // With the default exit hook the process ends here and Ok is never returned; a test hook returns
  // and Ok follows.
  exitProcess();
  return Ok();
}

Status AutoUpdater::ApplyFromOta(const signal::OtaMsg& m) {
  ApplyGuard guard(applying_);
  if (!guard.owned()) {
    logWarn("信令 ota 热更失败: {}", kApplyBusyText);
    return Fail(Error(std::string(kApplyBusyText)));
  }
  // The offer's platform text is not used (servers write "linux" as well as "linux-amd64"): the
  // staged build itself must be a program for this machine, which apply checks.
  otaclient::Catalog rec = FromOta(m);
  // Nothing to apply, so the daemon is told through OnCatalogCurrent and no progress is changed.
  if (!shouldApply(rec)) {
    if (opts_.OnCatalogCurrent) opts_.OnCatalogCurrent();
    return Ok();
  }
  logInfo("信令 ota {} url={}", rec.latest_version, rec.download_url);
  // isConnected only changes the log here; BeforeRestart in apply does the shutdown.
  if (opts_.isConnected && opts_.isConnected()) {
    logInfo("组网中收到 ota {}，将 leave 后热更并重连", rec.latest_version);
  }
  if (auto st = apply(rec); !st) {
    logWarn("信令 ota 热更失败: {}", st.error());
    setProgress("error", st.error().text(), rec.latest_version, 0);
    return st;
  }
  exitProcess();
  return Ok();
}

void AutoUpdater::StartBackground() {
  auto exe = exePath();
  if (!exe) return;
  // Cleans up in the executable's directory, passing the base name. Only the fixed options are
  // used, so no lock is needed.
  int n = otaclient::CleanupDir(fs::Dir(*exe), fs::Base(*exe));
  if (n > 0) logInfo("已清理 {} 个升级残留", n);
}

Status AutoUpdater::apply(const otaclient::Catalog& rec) {
  auto found = exePath();
  if (!found) return Failf("无法确定当前程序路径");
  const std::string exe = *found;
  const std::string base = fs::Base(exe);

  std::string url = rec.download_url, expect = rec.sha256;
  // The first entry whose lower-cased name matches overrides the URL and hash, each only if
  // non-empty. For example, {"name":"Vorna-Client-arm64","url":"u2","hash":""} sets url to u2 and
  // keeps rec.sha256.
  for (const auto& f : rec.files) {
    std::string name = str::ToLower(f.name);
    if (name == "vorna-client-linux" || name == base ||
        name.find("vorna-client") != std::string::npos) {
      if (!f.url.empty()) url = f.url;
      if (!f.hash.empty()) expect = f.hash;
      break;
    }
  }
  url = std::string(str::TrimSpace(url));
  expect = std::string(str::TrimSpace(expect));
  if (url.empty()) return Failf("升级回包无下载地址");
  // Without a hash the download could not be verified, so nothing is fetched.
  if (expect.empty()) return Fail(Error(std::string(kNoHashText)));

  const std::string& version = rec.latest_version;
  // Staging sits in the executable's directory so the later rename stays on one filesystem. For
  // example, /opt/v/vorna gives /opt/v/vorna.new and /opt/v/vorna.old.
  const std::string staging = fs::Join(fs::Dir(exe), base + ".new");
  const std::string backup = exe + ".old";
  setProgress("downloading", "开始下载更新包…", version, 5);
  logInfo("开始下载升级包 {} -> {}", version, staging);
  // Held until the swap is done, so that no clean-up removes the file half way.
  auto staging_lock = otaclient::LockStaging(staging);
  if (!staging_lock) return Fail(std::move(staging_lock.error()));
  if (auto st = download(url, staging, expect, version); !st) return st;
  // The hash proves what the server published, not that it runs here; a program that cannot
  // start would leave the service down with no way back but by hand.
  if (auto st = otaclient::CheckExecutable(staging); !st) {
    (void)fs::Remove(staging);
    return st;
  }

  setProgress("applying", "正在替换二进制…", "", 90);
  // swapIn has already removed the staging file on failure, and the executable is still the old
  // one.
  if (auto st = swapIn(staging, exe, backup); !st) return st;
  writeApplied(rec);
  setProgress("applying", "升级文件已就位，准备重启服务…", "", 95);
  logInfo("升级文件已就位 {} exe={}", version, exe);

  // Unset or empty means the service binary is not touched. The resolved comparison avoids copying
  // over the running file through a link.
  std::string svc_bin =
      opts_.service.ServiceExecBinary ? opts_.service.ServiceExecBinary() : std::string();
  if (!svc_bin.empty() && Resolved(svc_bin) != exe) {
    logInfo("服务 ExecStart={} 与当前进程不同，同步替换", svc_bin);
    // A failed copy is only logged: the running executable is already replaced.
    if (auto st = copyReplaceFile(exe, svc_bin); !st) {
      logWarn("替换服务路径失败: {}", st.error());
    } else {
      (void)chmod(svc_bin.c_str(), 0755);
    }
  }

  if (std::string pending = PendingMarkerPath(); !pending.empty()) {
    // A lost marker only means the next start follows auto_connect.
    (void)otaclient::WritePending(pending, clock_);
  }
  // BeforeRestart shuts the client down, then the unit file is refreshed and the restart arranged.
  // On failure, OnRestartFailed brings the client back.
  if (opts_.BeforeRestart) opts_.BeforeRestart();
  if (opts_.service.EnsureUnitFileCurrent) opts_.service.EnsureUnitFileCurrent();
  if (auto st = restart(exe); !st) {
    if (opts_.OnRestartFailed) opts_.OnRestartFailed();
    return st;
  }

  // Reached only once a restart was scheduled or a new process started; the exit comes from the
  // caller.
  setProgress("done", "升级完成，服务即将重启", version, 100);
  return Ok();
}

Status AutoUpdater::swapIn(const std::string& staging, const std::string& exe,
                           const std::string& backup) {
  // The path names a complete, runnable program at every instant, so a crash at any step leaves
  // a start-able program: the backup is a second name of the old file (not a move), one rename
  // replaces the path, and the directory is flushed so the rename outlives a power loss.
  auto step = [this](std::string_view name) {
    if (opts_.SwapStepForTest) opts_.SwapStepForTest(name);
  };
  // The mode is set before any name points at the file, so the path is never left non-executable.
  if (chmod(staging.c_str(), 0755) != 0) {
    Error e = fs::PathError("chmod", staging, errno);
    (void)fs::Remove(staging);
    return Fail(Wrapf(e, "替换失败已回滚: {}", e));
  }
  step("staged");
  (void)fs::Remove(backup);
  step("old backup removed");
  // If linking fails, the executable is untouched and only the staging file is dropped.
  if (auto st = Link(exe, backup); !st) {
    (void)fs::Remove(staging);
    return Fail(Wrapf(st.error(), "备份当前版本失败: {}", st.error()));
  }
  step("backup linked");
  // If the rename fails, both staging and the new backup name are removed, and the executable
  // still names the old program.
  if (auto st = rename(staging, exe); !st) {
    (void)fs::Remove(staging);
    (void)fs::Remove(backup);
    return Fail(Wrapf(st.error(), "替换失败已回滚: {}", st.error()));
  }
  step("renamed");
  // The swap is complete, so a failed flush is only logged.
  if (auto st = SyncDir(fs::Dir(exe)); !st) logWarn("同步目录失败: {}", st.error());
  step("directory synced");
  return Ok();
}

Status AutoUpdater::download(const std::string& url, const std::string& staging,
                             const std::string& expect, const std::string& version) {
  httpclient::Client http(opts_.download_timeout);
  // With a known total the download fills 5 to 85 percent; for example, 500 of 1000 bytes gives
  // 50% in the text and 45 as the percent. An unknown total stays at 45 with a KB count.
  auto report = [&](int64_t done, int64_t total) {
    if (total > 0) {
      double share = static_cast<double>(done) / static_cast<double>(total);
      setProgress("downloading", fmt::format("正在下载更新包 ({:.0f}%)", share * 100), version,
                  5 + 80 * share);
    } else {
      setProgress("downloading", fmt::format("正在下载更新包 ({} KB)", done / 1024), version, 45);
    }
  };
  if (auto st =
          otaclient::Download(http, url, staging, expect, report, clock_, opts_.max_download_bytes);
      !st) {
    return st;
  }
  // 85 marks a completed download that Download has verified against the expected hash.
  setProgress("downloading", "下载完成，校验通过", version, 85);
  return Ok();
}

Status AutoUpdater::restart(const std::string& exe) {
  const auto& svc = opts_.service;
  // A system is treated as managed if the process runs under systemd or a unit file exists. A
  // missing hook counts as false.
  bool managed = (svc.RunningUnderSystemd && svc.RunningUnderSystemd()) ||
                 (svc.UnitFileExists && svc.UnitFileExists());
  if (managed) {
    Status st = svc.ScheduleHotUpdateRestart ? svc.ScheduleHotUpdateRestart()
                                             : Status(Failf("没有可用的服务管理"));
    if (st) return Ok();
    // A failed systemd schedule falls back to starting the executable detached with the single
    // argument "run".
    logWarn("预约 systemd 重启失败: {}，尝试脱离会话直接拉起", st.error());
  }
  Status started =
      svc.StartDetached ? svc.StartDetached(exe, {"run"}) : Status(Failf("没有可用的启动方式"));
  if (!started) return Fail(Wrapf(started.error(), "无法拉起新进程: {}", started.error()));
  return Ok();
}

void AutoUpdater::exitProcess() {
  if (opts_.exit) {
    opts_.exit();
    return;
  }
  std::fflush(nullptr);
  // fflush(nullptr) flushes every output stream, because _Exit skips stdio flushing and atexit
  // handlers.
  std::_Exit(0);
}

}  // namespace vorna::daemon
