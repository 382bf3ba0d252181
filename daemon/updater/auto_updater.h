// The self-updater: asks the control server for the published build, decides by version and by
// the SHA-256 of the running executable, downloads to a staging file beside the executable,
// verifies it, swaps it in with a backup, keeps the service's binary in step, leaves the
// reconnect marker, shuts the client down and has the service manager (or a detached process)
// start the new build. Its progress is a small record the web page polls.
//
// The updater sits below the daemon core: everything it needs from the client, the service
// manager and the process comes in through `AutoUpdaterOptions` as values and callbacks, so it
// runs in tests without systemd and without exiting.
//
// Threads: InspectOnce, ApplyManual and ApplyFromOta block and are meant to run on background
// tasks (web handlers, the signalling client); Progress, SetServerURL and StartBackground may be
// called from any thread at any time. `mu_` guards the progress, the server address and the last
// catalog; downloads, file work and every callback run outside it. At most one apply runs at a
// time: a second one is refused at once with kApplyBusyText.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/otaclient/otaclient.h"
#include "pkg/signal/messages.h"

namespace vorna::daemon {

class ServiceManager;

// The page's view of an update. Phases: "idle", "checking", "available", "downloading",
// "applying", "done", "error".
struct UpdateProgress {
  std::string phase = "idle";
  double percent = 0;
  std::string message;
  std::string version;
  bool show = false;
  std::string current_version;
  std::string latest_version;
  std::string local_sha256;
  std::string catalog_sha256;
  bool hash_match = false;
  bool has_update = false;
};

// JSON of GET /api/local/update: keys in field order; the four texts after `show` are left out
// when empty.
nlohmann::ordered_json ToJson(const UpdateProgress& p);

// "linux-" and the processor architecture in the names builds are published under ("linux-amd64",
// "linux-arm64" ...).
std::string updatePlatform();

// Refusal of an apply while another one runs.
inline constexpr std::string_view kApplyBusyText = "已有升级正在进行，请等待其完成";
// Refusal of a catalog that names a download but no hash to verify it with.
inline constexpr std::string_view kNoHashText = "升级回包无 sha256，拒绝安装未经校验的程序";

// The service manager as the last steps of an update use it. Unset members do nothing (the
// restart ones then fail), so tests set exactly what they watch.
struct UpdateServiceHooks {
  std::function<std::string()> ServiceExecBinary;
  std::function<void()> EnsureUnitFileCurrent;
  std::function<bool()> RunningUnderSystemd;
  std::function<bool()> UnitFileExists;
  std::function<Status()> ScheduleHotUpdateRestart;
  std::function<Status(const std::string& program, const std::vector<std::string>& args)>
      StartDetached;
};

// The production hooks over `svc` (which must outlive the updater) and the real StartDetached.
UpdateServiceHooks ServiceHooksFor(const ServiceManager& svc);

struct AutoUpdaterOptions {
  std::string CurrentVersion;
  std::string ServerURL;  // trimmed, trailing "/" removed
  std::function<bool()> isConnected;
  // Run just before the restart is arranged: the daemon shuts the client down here.
  std::function<void()> BeforeRestart;
  // Run when the restart could not be arranged after BeforeRestart: the program keeps running
  // on the new executable's old image, so the daemon brings its client back.
  std::function<void()> OnRestartFailed;
  // Run when an OTA message turns out to need nothing.
  std::function<void()> OnCatalogCurrent;
  // Where the applied and pending-reconnect markers go; "" puts the applied marker beside the
  // executable and writes no pending marker.
  std::string config_dir;
  // The executable's path; unset: the running process's, links resolved. nullopt: unknown.
  std::function<std::optional<std::string>()> executable_path;
  UpdateServiceHooks service;
  // Ends the process after a successful apply; unset: flush standard streams and exit 0.
  std::function<void()> exit;
  std::chrono::milliseconds check_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds download_timeout{std::chrono::seconds(300)};
  std::string platform;    // "" = updatePlatform()
  Clock* clock = nullptr;  // download report pacing and the pending marker's time
  // Sees a copy of the progress after every change, outside the lock, on the updating thread
  // (changes from two threads may arrive in either order).
  std::function<void(const UpdateProgress&)> OnProgress;
  // The largest build a download accepts.
  int64_t max_download_bytes = otaclient::kMaxDownloadBytes;
  // Replaces rename(2) for the swap, so a test can fail one step of it.
  std::function<Status(const std::string& from, const std::string& to)> RenameForTest;
  // Called after each step of the swap ("staged", "old backup removed", "backup linked",
  // "renamed", "directory synced"), so a test can stop the update there as a crash would.
  std::function<void(std::string_view step)> SwapStepForTest;
};

class AutoUpdater {
 public:
  explicit AutoUpdater(AutoUpdaterOptions opts);
  AutoUpdater(const AutoUpdater&) = delete;
  AutoUpdater& operator=(const AutoUpdater&) = delete;

  void SetServerURL(std::string_view url);
  std::string ServerURL() const;
  UpdateProgress Progress() const;

  // The page's "check": the progress ends as the inspection result, or "error" (not shown).
  void InspectOnce();
  // The page's "apply": checks first when no catalog is held. After a successful apply the exit
  // hook runs; the returned error is the refusal or failure the progress also shows (a refusal
  // because another apply runs leaves the progress to that apply).
  Status ApplyManual();
  // An update pushed over signalling. Its platform text is not used: the staged build must be a
  // program for this machine. A failure is logged and shown in the progress.
  Status ApplyFromOta(const signal::OtaMsg& m);
  // At start-up after the web server: removes staging leftovers beside the executable.
  void StartBackground();

  std::string PendingMarkerPath() const;  // "" without a configuration directory
  std::string AppliedMarkerDir() const;

 private:
  struct CheckResult {
    std::optional<otaclient::Catalog> record;
    bool need = false;
  };

  Result<CheckResult> check();
  otaclient::Decision decideNeed(const otaclient::Catalog* rec, std::string* local_hash,
                                 std::string* catalog_hash);
  bool shouldApply(const otaclient::Catalog& rec);
  Status apply(const otaclient::Catalog& rec);
  Status download(const std::string& url, const std::string& staging, const std::string& expect,
                  const std::string& version);
  Status swapIn(const std::string& staging, const std::string& exe, const std::string& backup);
  Status restart(const std::string& exe);

  void setProgress(std::string_view phase, std::string_view message, std::string_view version,
                   double percent);
  void setInspect(const otaclient::Catalog& rec, const otaclient::Decision& d,
                  const std::string& local_hash, const std::string& catalog_hash);
  std::optional<std::string> exePath() const;
  std::string selfHash() const;
  void writeApplied(const otaclient::Catalog& rec) const;
  void exitProcess();
  void notify(const UpdateProgress& p) const;
  Status rename(const std::string& from, const std::string& to) const;

  AutoUpdaterOptions opts_;  // ServerURL guarded by mu_; the rest fixed after construction
  Clock& clock_;

  mutable std::mutex mu_;
  UpdateProgress progress_;                             // guarded by mu_
  std::shared_ptr<const otaclient::Catalog> lastInfo_;  // guarded by mu_

  std::atomic<bool> applying_{false};
};

// The production constructor used by the run command.
std::unique_ptr<AutoUpdater> NewAutoUpdater(AutoUpdaterOptions opts);

// The catalog record of an OTA message (its version, event and platform are not used).
otaclient::Catalog FromOta(const signal::OtaMsg& m);
// The "data" object of a check reply; wrong types are an error, absent or null keys stay empty.
Result<otaclient::Catalog> CatalogFromJson(const nlohmann::json& data);
// Copies `source` over `target` through target.new (flushed, mode 0755) with target.old as the
// backup; `target` names a complete program at every instant.
Status copyReplaceFile(const std::string& source, const std::string& target);

}  // namespace vorna::daemon
