/*
 * Tests the auto-updater end to end against a local control server that serves a catalog file and
 * a padded copy of /bin/true as the new build. The service manager, restart, detach and exit hooks
 * only record event names. The fixture builds a fresh temporary tree for each test. Each test
 * drives InspectOnce, ApplyManual, ApplyFromOta or StartBackground, then checks the Progress
 * snapshot, the files beside the executable, the order of recorded events and the captured log.
 * Raw one-shot servers send hand-written HTTP replies, and the RenameForTest and SwapStepForTest
 * hooks inject a failed rename or a crash partway through the swap.
 */
#include "daemon/updater/auto_updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/httpclient/one_shot_server.h"
#include "testbed/control/control_server.h"

namespace vorna::daemon {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using json = nlohmann::json;

// The version the updater is told it runs. Catalog versions are compared against it, and the check
// request carries it as current_version.
constexpr char kCurrent[] = "1.1.122";

// Writes the data to a temporary file and hashes it with otaclient::FileSHA256, so expected
// digests have the form that function produces. A failed hash gives "", and the temporary file is
// unlinked in every case.
std::string Sha(const std::string& data) {
  std::string tmpl = (stdfs::temp_directory_path() / "sha-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  (void)!write(fd, data.data(), data.size());
  close(fd);
  std::string h = otaclient::FileSHA256(tmpl).value_or("");
  unlink(tmpl.c_str());
  return h;
}

// Masks with 07777 to keep only the permission bits and drop the file-type bits, so results
// compare directly with 0755. stat's result is not checked, so for a missing file the zeroed
// struct yields 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Whether the file at `path` starts and exits 0, as the service manager would start it.
bool Runs(const std::string& path) {
  // The path is single-quoted so the shell takes it as one word, and all output is discarded.
  // std::system returns 0 only when the shell ran the program and it exited 0.
  return std::system(("'" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

// A crash in the middle of an update, thrown from a test seam: nothing after it runs, which leaves
// the files as a killed process would.
struct Crash {};

// 503, a body without a length, a body that stalls until the test lets it go.
struct RawServer : httpclient::OneShotServer {
  // first is the reply sent at once. rest and gate are passed on to the base server, which the
  // tests use to hold back the rest of a body until the gate turns true.
  RawServer(std::string first, std::string rest = "", std::atomic<bool>* gate = nullptr)
      : OneShotServer(std::move(first), {.rest = std::move(rest), .gate = gate}) {}
};

// A clock that moves a second at every reading, so every download read is due a report.
class SteppingClock : public Clock {
 public:
  // Locked because the download thread and the test thread can both read the clock. The returned
  // value is the time after the one-second step, so two readings never match.
  SysTime Now() override {
    std::lock_guard l(mu_);
    return now_ += 1s;
  }
  // Returns at once, so any wait the updater makes costs no real time.
  bool SleepFor(Duration, std::stop_token) override { return true; }

 private:
  std::mutex mu_;
  // The starting instant only needs to be fixed; each reading moves one second past it.
  SysTime now_ = FromUnixSeconds(1700000000);
};

class UpdaterTest : public ::testing::Test {
 protected:
  // The directory name carries the process id and the test name so concurrent runs never share a
  // tree, and remove_all clears what an earlier crashed run left behind.
  void SetUp() override {
    root_ = (stdfs::temp_directory_path() /
             ("updater-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ + "/bin");
    stdfs::create_directories(root_ + "/update");
    exe_ = root_ + "/bin/vorna-client-linux";
    // The old build is a shell script that exits 0, so Runs accepts it and its hash differs from
    // the new build's.
    ASSERT_TRUE(fs::WriteFile(exe_, old_build_, 0755));
    // The new build must run on this machine: a real program, padded so a download takes several
    // reads (the loader ignores what follows the program's segments).
    new_build_ = fs::ReadFile("/bin/true").value_or("");
    ASSERT_FALSE(new_build_.empty());
    // Cycles through 53 characters from 'A' until the size reaches 150000. For example, a
    // 30000-byte /bin/true gets 120000 bytes of padding. A larger /bin/true is left as it is.
    for (int i = 0; new_build_.size() < 150000; ++i) new_build_ += static_cast<char>('A' + i % 53);
    ASSERT_TRUE(fs::WriteFile(root_ + "/update/build.bin", new_build_, 0644));
    // The control server serves root_/update, where Publish writes the catalog and where the build
    // files live.
    auto s = testbed::ControlServer::Start({.control_listen = "", .update_dir = root_ + "/update"});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server_ = std::move(*s);
  }
  // The updater is dropped before the server it talks to, and the tree is removed last, after both
  // have let go of their files.
  void TearDown() override {
    updater_.reset();
    server_.reset();
    stdfs::remove_all(root_);
  }

  // Writes the catalog the check serves; "${BASE}" in texts becomes the server's address.
  void Publish(const json& data) {
    // Overwrites the catalog, so a test can change what the next check sees between calls.
    ASSERT_TRUE(fs::WriteFile(root_ + "/update/catalog.json", data.dump(), 0644));
  }
  // A catalog entry for build.bin with its real digest. The fingerprint follows the version, e.g.
  // "fp-2.0.0", and the applied-update marker is expected to record it.
  json NewBuild(std::string version = "2.0.0") {
    return {{"latest_version", version},
            {"download_url", "${BASE}/api/v1/update/download/build.bin"},
            {"sha256", Sha(new_build_)},
            {"fingerprint", "fp-" + version}};
  }

  // Hooks can run on the thread that applies an update, so the event list is guarded by mu_.
  void Record(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

  // Every hook records its name. Restart scheduling and detached start succeed or fail according
  // to schedule_ok_ and detached_ok_, read at call time. UnitFileExists always answers false. The
  // URL gets a trailing slash, which the updater trims, as ProgressJsonAndServerURL shows.
  AutoUpdaterOptions Options() {
    AutoUpdaterOptions o;
    o.CurrentVersion = kCurrent;
    o.ServerURL = server_->BaseURL() + "/";
    o.isConnected = [] { return true; };
    o.BeforeRestart = [this] { Record("before_restart"); };
    o.OnCatalogCurrent = [this] { Record("catalog_current"); };
    o.config_dir = root_ + "/etc";
    o.executable_path = [this] { return std::optional<std::string>(exe_); };
    o.service.ServiceExecBinary = [this] { return service_bin_; };
    o.service.EnsureUnitFileCurrent = [this] { Record("ensure_unit"); };
    o.service.RunningUnderSystemd = [this] { return under_systemd_; };
    o.service.UnitFileExists = [] { return false; };
    o.service.ScheduleHotUpdateRestart = [this]() -> Status {
      Record("schedule_restart");
      if (!schedule_ok_) return Failf("systemd-run 不可用");
      return Ok();
    };
    o.service.StartDetached = [this](const std::string& p,
                                     const std::vector<std::string>& args) -> Status {
      Record("detached " + p + " " + str::Join(args, " "));
      if (!detached_ok_) return Failf("fork 失败");
      return Ok();
    };
    o.exit = [this] { Record("exit"); };
    o.platform = "linux-amd64";
    o.clock = &clock_;
    // Stores every progress change under the same mutex as the events, for tests that replay the
    // sequence.
    o.OnProgress = [this](const UpdateProgress& p) {
      std::lock_guard l(mu_);
      seen_.push_back(p);
    };
    return o;
  }
  // Builds the updater lazily from the current Options. Tests reset updater_ after changing a flag
  // so that the next call picks the change up.
  AutoUpdater& Updater() {
    if (!updater_) updater_ = NewAutoUpdater(Options());
    return *updater_;
  }
  // Scans the request lines the control server logged for the download path. Requests to raw
  // servers never appear here.
  bool Downloaded() const {
    for (const auto& l : server_->Received()) {
      if (l.find("/api/v1/update/download/") != std::string::npos) return true;
    }
    return false;
  }

  std::string root_, exe_, service_bin_;
  std::string old_build_ = "#!/bin/sh\n# old build 1.1.122\nexit 0\n";
  std::string new_build_;
  // Read by the hooks each time they run, so a case can flip them before building a new updater.
  bool under_systemd_ = true, schedule_ok_ = true, detached_ok_ = true;
  SteppingClock clock_;
  std::unique_ptr<testbed::ControlServer> server_;
  std::unique_ptr<AutoUpdater> updater_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<UpdateProgress> seen_;  // every progress change, in order
};

TEST_F(UpdaterTest, InspectOnceRecordsTheDecision) {
  struct Case {
    const char* name;
    json catalog;
    std::string phase, message;
    bool has_update, hash_match, marker;
  };
  std::string old_sha = Sha(old_build_);
  // Each case resets the config directory and the updater, so a marker or a held result from the
  // previous case cannot leak into the next one.
  const Case cases[] = {
      {"newer version", NewBuild(), "available", "发现新版本 2.0.0", true, false, false},
      {"same version, same hash (upper case)",
       {{"latest_version", kCurrent}, {"sha256", str::ToUpper(old_sha)}, {"fingerprint", "fp"}},
       "idle",
       "已是最新 1.1.122，哈希一致",
       false,
       true,
       true},
      {"same version, file hash differs",
       {{"latest_version", kCurrent},
        {"files", {{{"name", "vorna-client-linux"}, {"url", "${BASE}/x"}, {"hash", "ab12"}}}}},
       "available",
       "版本 1.1.122 相同，本机哈希与目录不一致，可升级",
       true,
       false,
       false},
      {"older version, no hashes",
       {{"latest_version", "1.0.0"}},
       "idle",
       "已是最新 1.0.0",
       false,
       false,
       false},
      {"no data", nullptr, "idle", "无升级信息", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root_ + "/etc");
    updater_.reset();
    // A placeholder replaces the previous case's catalog before the case's own catalog, if any, is
    // written.
    Publish({{"placeholder", true}});
    // The lab server wraps the file in {"code", "data"}; a null catalog needs a raw reply.
    std::unique_ptr<RawServer> raw;
    // The control server wraps the published file as data, so a literal null data field is only
    // reachable through a raw reply of exactly 24 bytes.
    if (c.catalog.is_null()) {
      raw = std::make_unique<RawServer>(
          "HTTP/1.1 200 OK\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
          R"({"code":200,"data":null})");
    } else {
      Publish(c.catalog);
    }
    log::Capture logs;
    Updater();
    // Pointing the existing updater at the raw server afterwards leaves every other option as
    // Options built it.
    if (raw) updater_->SetServerURL(raw->URL(""));
    updater_->InspectOnce();
    // In every case an inspection leaves show false and percent at 1, and version mirrors
    // latest_version.
    UpdateProgress p = updater_->Progress();
    EXPECT_EQ(p.phase, c.phase);
    EXPECT_EQ(p.message, c.message);
    EXPECT_EQ(p.has_update, c.has_update);
    EXPECT_EQ(p.version, p.latest_version);
    EXPECT_EQ(p.hash_match, c.hash_match);
    EXPECT_FALSE(p.show);
    EXPECT_EQ(p.percent, 1);
    EXPECT_EQ(p.current_version, kCurrent);
    // The local digest is that of the running old build, or empty when the reply carried no data.
    EXPECT_EQ(p.local_sha256, c.catalog.is_null() ? "" : old_sha);
    // Only the same-version, same-hash case writes the marker, since there the running build
    // already matches the catalog.
    EXPECT_EQ(fs::Exists(root_ + "/etc/.vorna_applied_update"), c.marker);
    if (c.has_update) {
      EXPECT_TRUE(
          logs.Contains("热更需要：1.1.122 -> " + p.latest_version + " platform=linux-amd64"));
    } else {
      EXPECT_TRUE(logs.Contains("热更跳过：" + c.message + " platform=linux-amd64"));
    }
  }
  // Inspection alone never downloads, and the check request carries the platform and current
  // version as query parameters.
  EXPECT_FALSE(Downloaded());
  auto lines = server_->Received();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "http GET /api/v1/update/check?platform=linux-amd64&current_version=1.1.122"),
            lines.end());
}

// Each case's server URL makes the check fail in a different way. It must end in the error phase
// with a message starting with the given text, show false, percent 0 and a warning log. The blank
// URL exercises the missing-server case.
TEST_F(UpdaterTest, CheckFailures) {
  RawServer unavailable("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  RawServer garbage("HTTP/1.0 200 OK\r\n\r\n{not json");
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {unavailable.URL(""), "update/check HTTP 503"},
      {"  ", "未配置 server_url"},
      {server_->BaseURL(), "update/check HTTP 404"},  // nothing published
      {garbage.URL(""), "解析升级检查回包失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    log::Capture logs;
    Updater().SetServerURL(c.url);
    updater_->InspectOnce();
    UpdateProgress p = updater_->Progress();
    EXPECT_EQ(p.phase, "error");
    EXPECT_TRUE(p.message.starts_with(c.want)) << p.message;
    EXPECT_FALSE(p.show);
    EXPECT_EQ(p.percent, 0);
    EXPECT_TRUE(logs.Contains("[WARN] 升级检查失败: " + c.want)) << c.want;
  }

  // The page's "apply" shows a failed check.
  Updater().SetServerURL("");
  EXPECT_FALSE(updater_->ApplyManual().has_value());
  EXPECT_EQ(updater_->Progress().phase, "error");
  EXPECT_TRUE(updater_->Progress().show);
  EXPECT_TRUE(Events().empty());
}

// A stale .old is replaced by the build that was running, and the service copy (mode 0700) differs
// from the executable, so it is replaced too. Both end with mode 0755, and each keeps its previous
// content in .old.
TEST_F(UpdaterTest, ApplyManualSwapsSyncsServiceBinaryAndRestarts) {
  Publish(NewBuild());
  stdfs::create_directories(root_ + "/usr/bin");
  service_bin_ = root_ + "/usr/bin/vorna-client-linux";
  ASSERT_TRUE(fs::WriteFile(service_bin_, "service copy", 0700));
  ASSERT_TRUE(fs::WriteFile(exe_ + ".old", "ancient", 0644));
  log::Capture logs;

  ASSERT_TRUE(Updater().ApplyManual()) << updater_->Progress().message;

  EXPECT_EQ(fs::ReadFile(exe_).value_or(""), new_build_);
  EXPECT_EQ(ModeOf(exe_), 0755u);
  EXPECT_EQ(fs::ReadFile(exe_ + ".old").value_or(""), old_build_);
  EXPECT_FALSE(fs::Exists(exe_ + ".new"));
  EXPECT_EQ(fs::ReadFile(service_bin_).value_or(""), new_build_);
  EXPECT_EQ(ModeOf(service_bin_), 0755u);
  EXPECT_EQ(fs::ReadFile(service_bin_ + ".old").value_or(""), "service copy");
  EXPECT_EQ(fs::ReadFile(root_ + "/etc/.vorna_applied_update").value_or(""),
            R"({"fingerprint":"fp-2.0.0","version":"2.0.0"})");
  auto pending = fs::ReadFile(root_ + "/etc/.vorna_pending_reconnect");
  ASSERT_TRUE(pending.has_value());
  // The pending-reconnect file is expected to end with a newline.
  EXPECT_TRUE(pending->ends_with("\n"));
  // Restart hooks run in this order only after the files are in place.
  EXPECT_EQ(Events(), (std::vector<std::string>{"before_restart", "ensure_unit", "schedule_restart",
                                                "exit"}));
  UpdateProgress p = updater_->Progress();
  EXPECT_EQ(p.phase, "done");
  EXPECT_EQ(p.message, "升级完成，服务即将重启");
  EXPECT_EQ(p.version, "2.0.0");
  EXPECT_EQ(p.percent, 100);
  EXPECT_TRUE(p.show);
  EXPECT_TRUE(logs.Contains("开始下载升级包 2.0.0 -> " + exe_ + ".new"));
  EXPECT_TRUE(logs.Contains("升级文件已就位 2.0.0 exe=" + exe_));
  EXPECT_TRUE(logs.Contains("服务 ExecStart=" + service_bin_ + " 与当前进程不同，同步替换"));

  // Per-read download messages depend on read sizes, so they are dropped. What is left are the
  // fixed stages at 0, 5, 85, 90, 95 and 100.
  std::vector<std::string> steps;
  for (const auto& q : seen_) {
    if (!q.message.starts_with("正在下载更新包")) {
      steps.push_back(fmt::format("{} {} {} {}", q.phase, q.percent, q.show, q.message));
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "available 0 false 发现新版本 2.0.0",
                       "downloading 5 true 开始下载更新包…",
                       "downloading 85 true 下载完成，校验通过",
                       "applying 90 true 正在替换二进制…",
                       "applying 95 true 升级文件已就位，准备重启服务…",
                       "done 100 true 升级完成，服务即将重启",
                   }));
}

// When systemd scheduling fails or there is no systemd, the updater starts the executable detached
// with the argument run. If that also fails, exit is never called and the error is returned and
// shown.
TEST_F(UpdaterTest, RestartFallsBackToDetachedStart) {
  struct Case {
    const char* name;
    bool systemd, schedule_ok, detached_ok;
    std::vector<std::string> events;
    std::string error;
  };
  std::string detached = "detached " + exe_ + " run";
  const Case cases[] = {
      {"service restart fails",
       true,
       false,
       true,
       {"before_restart", "ensure_unit", "schedule_restart", detached, "exit"},
       ""},
      {"no service manager",
       false,
       true,
       true,
       {"before_restart", "ensure_unit", detached, "exit"},
       ""},
      {"nothing starts",
       false,
       true,
       false,
       {"before_restart", "ensure_unit", detached},
       "无法拉起新进程: fork 失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::WriteFile(exe_, old_build_, 0755));
    Publish(NewBuild());
    under_systemd_ = c.systemd;
    schedule_ok_ = c.schedule_ok;
    detached_ok_ = c.detached_ok;
    events_.clear();
    updater_.reset();
    log::Capture logs;
    auto st = Updater().ApplyManual();
    EXPECT_EQ(Events(), c.events);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_EQ(updater_->Progress().phase, "error");
      EXPECT_EQ(updater_->Progress().message, c.error);
      EXPECT_TRUE(logs.Contains("[WARN] 手动升级失败: " + c.error));
    }
    // The warning about the failed restart schedule is expected only when running under systemd
    // and scheduling failed.
    if (c.systemd && !c.schedule_ok) {
      EXPECT_TRUE(logs.Contains("预约 systemd 重启失败: systemd-run 不可用，尝试脱离会话直接拉起"));
    }
  }
}

// The cases without a hash or an address fail before any download. The mismatch case downloads and
// then fails verification. Every case must leave the executable and its neighbours untouched.
TEST_F(UpdaterTest, BadDownloadsLeaveTheExecutableAlone) {
  struct Case {
    const char* name;
    json catalog;
    std::string error;
    bool downloads;
  };
  json mismatch = NewBuild();
  // A well-formed 64-character digest that is not the build's; the expected error shows both
  // digests.
  mismatch["sha256"] = std::string(64, 'F');
  json no_hash = NewBuild();
  no_hash.erase("sha256");
  json no_url = NewBuild();
  no_url["download_url"] = "";
  // The only files entry has another name, and the expected error shows it is not taken as an
  // address.
  no_url["files"] = {{{"name", "readme"}, {"url", "${BASE}/r"}}};
  const Case cases[] = {
      {"no expected hash", no_hash, std::string(kNoHashText), false},
      {"no address", no_url, "升级回包无下载地址", false},
      {"hash mismatch", mismatch,
       fmt::format("sha256 不匹配 expect={} got={}", std::string(64, 'F'), Sha(new_build_)),
       true},  // last: the lab server keeps its request lines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.catalog);
    updater_.reset();
    auto st = Updater().ApplyManual();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
    UpdateProgress p = updater_->Progress();
    EXPECT_EQ(p.phase, "error");
    EXPECT_EQ(p.message, c.error);
    EXPECT_EQ(p.version, "2.0.0");
    EXPECT_EQ(p.percent, 0);
    EXPECT_TRUE(p.show);
    EXPECT_EQ(Downloaded(), c.downloads);
  }
  // After all cases the executable is still the old build, no staging or backup file remains, and
  // no hook ran.
  EXPECT_EQ(fs::ReadFile(exe_).value_or(""), old_build_);
  EXPECT_FALSE(fs::Exists(exe_ + ".new"));
  EXPECT_FALSE(fs::Exists(exe_ + ".old"));
  EXPECT_TRUE(Events().empty());
}

// The backup slot is a non-empty directory, so the backup step fails. The error names link, and
// neither the running build nor a staged file may remain changed.
TEST_F(UpdaterTest, FailedBackupKeepsTheOldBuild) {
  Publish(NewBuild());
  // A backup slot that cannot be cleared: a non-empty directory.
  stdfs::create_directories(exe_ + ".old/busy");
  auto st = Updater().ApplyManual();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("备份当前版本失败: link ")) << st.error().text();
  EXPECT_EQ(fs::ReadFile(exe_).value_or(""), old_build_);
  EXPECT_FALSE(fs::Exists(exe_ + ".new"));
  EXPECT_TRUE(Events().empty());
}

TEST_F(UpdaterTest, FailedSwapRollsBack) {
  Publish(NewBuild());
  auto o = Options();
  std::vector<std::string> renames;
  // Fails only the rename of the staged .new file and performs every other rename for real,
  // recording each one as base names.
  o.RenameForTest = [&](const std::string& from, const std::string& to) -> Status {
    renames.push_back(fs::Base(from) + " -> " + fs::Base(to));
    if (from.ends_with(".new")) return Failf("rename {} {}: input/output error", from, to);
    return std::rename(from.c_str(), to.c_str()) == 0 ? Ok() : Failf("rename failed");
  };
  updater_ = NewAutoUpdater(o);
  auto st = updater_->ApplyManual();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("替换失败已回滚: rename ")) << st.error().text();
  // The old program never left its path, so there is nothing to move back.
  EXPECT_EQ(renames, (std::vector<std::string>{"vorna-client-linux.new -> vorna-client-linux"}));
  EXPECT_EQ(fs::ReadFile(exe_).value_or(""), old_build_);
  // Rollback also removes the backup and the staged file, so only the untouched executable
  // remains.
  EXPECT_FALSE(fs::Exists(exe_ + ".old"));
  EXPECT_FALSE(fs::Exists(exe_ + ".new"));
  EXPECT_EQ(updater_->Progress().phase, "error");
  EXPECT_TRUE(Events().empty());
}

// Without a Content-Length the percent holds at 45 while messages count kilobytes. The last count
// is the size divided by 1024, rounded down: a 150000-byte build shows 146 KB.
TEST_F(UpdaterTest, DownloadWithoutLengthCountsKilobytes) {
  RawServer file("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + new_build_);
  json cat = NewBuild();
  cat["download_url"] = file.URL("/build.bin");
  Publish(cat);
  ASSERT_TRUE(Updater().ApplyManual()) << updater_->Progress().message;
  // A copy taken after ApplyManual returns, when no thread still appends.
  std::vector<UpdateProgress> seen = seen_;

  std::vector<std::string> counting;
  for (const auto& p : seen) {
    if (p.phase == "downloading" && p.message.ends_with(" KB)")) {
      counting.push_back(p.message);
      EXPECT_EQ(p.percent, 45);
      EXPECT_TRUE(p.show);
    }
  }
  ASSERT_FALSE(counting.empty());
  EXPECT_EQ(counting.back(), fmt::format("正在下载更新包 ({} KB)", new_build_.size() / 1024));
  EXPECT_EQ(fs::ReadFile(exe_).value_or(""), new_build_);
}

// With a known length, percentages never go down and stay within 5 to 85, the bounds set by the
// start and verified stages. The last one is 85, reached together with the 100% message.
TEST_F(UpdaterTest, DownloadWithLengthReportsShare) {
  Publish(NewBuild());
  ASSERT_TRUE(Updater().ApplyManual());
  std::vector<UpdateProgress> seen = seen_;
  double last = 0;
  bool full = false;
  for (const auto& p : seen) {
    if (p.phase != "downloading" || !p.message.ends_with("%)")) continue;
    EXPECT_GE(p.percent, last);
    EXPECT_GT(p.percent, 5);
    EXPECT_LE(p.percent, 85);
    last = p.percent;
    full = full || p.message == "正在下载更新包 (100%)";
  }
  EXPECT_TRUE(full);
  EXPECT_EQ(last, 85);
}

// The first inspection holds an older-version result. A later apply uses that held result even
// though the catalog has changed, so it succeeds as nothing to do and makes one check in total.
TEST_F(UpdaterTest, HeldRecordIsNotCheckedAgain) {
  Publish({{"latest_version", "1.0.0"}, {"download_url", "${BASE}/x"}});
  Updater().InspectOnce();
  Publish(NewBuild());  // the server now has something, but the page's apply uses what it saw
  ASSERT_TRUE(updater_->ApplyManual());
  UpdateProgress p = updater_->Progress();
  EXPECT_EQ(p.phase, "idle");
  EXPECT_EQ(p.message, "当前没有可应用的更新（版号已新且哈希一致）");
  EXPECT_FALSE(p.show);
  int checks = 0;
  // The bool adds 1 for each check request.
  for (const auto& l : server_->Received()) checks += l.find("/update/check") != std::string::npos;
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(Events().empty());
}

// A current version with a matching hash runs only the catalog-current callback. A forced offer
// then downloads despite the same version, but the executable was removed, so the backup step
// fails and nothing is replaced.
TEST_F(UpdaterTest, OtaCurrentOrForced) {
  // Nothing to do: only the callback runs.
  signal::OtaMsg current;
  current.latest_version = kCurrent;
  current.download_url = server_->BaseURL() + "/api/v1/update/download/build.bin";
  current.sha256 = Sha(old_build_);
  current.fingerprint = "fp";
  ASSERT_TRUE(Updater().ApplyFromOta(current));
  EXPECT_EQ(Events(), std::vector<std::string>{"catalog_current"});
  EXPECT_FALSE(Downloaded());
  EXPECT_EQ(updater_->Progress().phase, "idle");

  // Forced, same version, a catalog hash, and a running file that cannot be read: applied.
  events_.clear();
  signal::OtaMsg forced = current;
  forced.sha256 = "";
  forced.force_update = true;
  // The files entry has an empty URL, and the log shows the offer's download_url is the one
  // fetched.
  forced.files = {{"vorna-client-linux-amd64", "", Sha(new_build_)}};
  ASSERT_TRUE(fs::Remove(exe_));
  log::Capture logs;
  auto st = updater_->ApplyFromOta(forced);
  EXPECT_TRUE(Downloaded());
  EXPECT_TRUE(logs.Contains("信令 ota 1.1.122 url=" + current.download_url));
  EXPECT_TRUE(logs.Contains("组网中收到 ota 1.1.122，将 leave 后热更并重连"));
  // With no file to back up the swap stops before anything is replaced.
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(logs.Contains("[WARN] 信令 ota 热更失败: 备份当前版本失败"));
  EXPECT_FALSE(fs::Exists(exe_ + ".new"));
  EXPECT_TRUE(Events().empty());
}

// The slow server sends 1000 bytes and holds the rest until the gate opens. While the first apply
// waits in the download, a second apply of either kind must fail at once with the busy text.
// Releasing the gate lets the first apply finish normally.
TEST_F(UpdaterTest, SecondApplyIsRefusedWhileOneRuns) {
  std::atomic<bool> gate{false};
  std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", new_build_.size());
  RawServer slow(head + new_build_.substr(0, 1000), new_build_.substr(1000), &gate);
  json cat = NewBuild();
  cat["download_url"] = slow.URL("/build.bin");
  Publish(cat);
  Updater();
  Status first;
  std::thread t([&] { first = updater_->ApplyManual(); });
  bool downloading = false;
  // Polls for up to 1000 × 10 ms for the first apply to reach the downloading phase.
  for (int i = 0; i < 1000 && !downloading; ++i) {
    downloading = updater_->Progress().phase == "downloading";
    if (!downloading) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(downloading);

  signal::OtaMsg m;
  m.latest_version = "2.0.0";
  m.download_url = slow.URL("/build.bin");
  m.sha256 = Sha(new_build_);
  log::Capture logs;
  auto again = updater_->ApplyFromOta(m);
  auto manual = updater_->ApplyManual();
  gate = true;
  t.join();

  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), kApplyBusyText);
  ASSERT_FALSE(manual.has_value());
  EXPECT_EQ(manual.error().text(), kApplyBusyText);
  EXPECT_TRUE(logs.Contains(fmt::format("[WARN] 信令 ota 热更失败: {}", kApplyBusyText)));
  EXPECT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(updater_->Progress().phase, "done");
  EXPECT_EQ(fs::ReadFile(exe_).value_or(""), new_build_);
  EXPECT_EQ(Events(), (std::vector<std::string>{"before_restart", "ensure_unit", "schedule_restart",
                                                "exit"}));
}

// The service path's directory does not exist, so creating its staged file fails. The warning is
// logged and the executable is still updated.
TEST_F(UpdaterTest, ServiceBinaryCopyFailureDoesNotStopTheUpdate) {
  Publish(NewBuild());
  service_bin_ = root_ + "/missing-dir/vorna-client-linux";
  log::Capture logs;
  ASSERT_TRUE(Updater().ApplyManual());
  EXPECT_TRUE(logs.Contains("[WARN] 替换服务路径失败: open " + service_bin_ + ".new"));
  EXPECT_EQ(fs::ReadFile(exe_).value_or(""), new_build_);
  // The same path as the executable (through a link) is left alone.
  stdfs::create_symlink(exe_, root_ + "/link");
  service_bin_ = root_ + "/link";
  events_.clear();
  ASSERT_TRUE(fs::WriteFile(exe_, old_build_, 0755));
  updater_.reset();
  log::Capture again;
  ASSERT_TRUE(Updater().ApplyManual());
  EXPECT_FALSE(again.Contains("同步替换"));
  EXPECT_TRUE(stdfs::is_symlink(root_ + "/link"));
}

// Cleanup removes only staging leftovers of this executable's name, the .new and .x.TMP files
// (two). It keeps the .old backup and other.new. A second call finds nothing and logs nothing.
TEST_F(UpdaterTest, StartBackgroundCleansStagingLeftovers) {
  for (const char* f : {"vorna-client-linux.new", "vorna-client-linux.x.TMP",
                        "vorna-client-linux.old", "other.new"}) {
    ASSERT_TRUE(fs::WriteFile(root_ + "/bin/" + f, "x", 0644));
  }
  log::Capture logs;
  Updater().StartBackground();
  EXPECT_TRUE(logs.Contains("[INFO] 已清理 2 个升级残留"));
  EXPECT_TRUE(fs::Exists(root_ + "/bin/vorna-client-linux.old"));
  EXPECT_TRUE(fs::Exists(root_ + "/bin/other.new"));
  EXPECT_TRUE(fs::Exists(exe_));
  log::Capture quiet;
  updater_->StartBackground();
  EXPECT_FALSE(quiet.Contains("升级残留"));
}

// crash_after counts up from 1, and the hook throws Crash at that step. The loop ends with the
// first round that finishes without a crash: with five steps, six rounds. After each round a new
// updater's StartBackground runs its clean-up before the checks.
TEST_F(UpdaterTest, CrashAtAnySwapStepLeavesARunnableProgram) {
  // Stop the update after each step of the swap in turn, as a crash would; the next start (its
  // clean-up first) must find a complete program that runs at the executable's path.
  std::vector<std::string> all_steps;
  for (size_t crash_after = 1;; ++crash_after) {
    SCOPED_TRACE(crash_after);
    // Each round starts from the old build with no backup, so a leftover from the previous round
    // cannot satisfy the checks.
    ASSERT_TRUE(fs::WriteFile(exe_, old_build_, 0755));
    (void)fs::Remove(exe_ + ".old");
    Publish(NewBuild());
    auto o = Options();
    std::vector<std::string> steps;
    o.SwapStepForTest = [&](std::string_view step) {
      steps.emplace_back(step);
      if (steps.size() == crash_after) throw Crash{};
    };
    updater_ = NewAutoUpdater(o);
    bool crashed = false;
    try {
      (void)updater_->ApplyManual();
    } catch (const Crash&) {
      crashed = true;
    }
    updater_.reset();
    Updater().StartBackground();
    EXPECT_TRUE(Runs(exe_));
    std::string now = fs::ReadFile(exe_).value_or("");
    EXPECT_TRUE(now == old_build_ || now == new_build_);
    EXPECT_FALSE(fs::Exists(exe_ + ".new"));
    updater_.reset();
    if (!crashed) {
      all_steps = steps;
      EXPECT_TRUE(now == new_build_);
      break;
    }
  }
  EXPECT_EQ(all_steps, (std::vector<std::string>{"staged", "old backup removed", "backup linked",
                                                 "renamed", "directory synced"}));
}

// The offer's platform text is not what decides: servers name it "linux", "linux-amd64" or
// nothing. The build itself is checked (it must be a program for this machine).
TEST_F(UpdaterTest, OtaPlatformTextDoesNotDecide) {
  // Every platform text, including another processor's name and a blank one, must lead to an
  // applied update, because only the build itself is examined.
  for (const char* platform : {"linux", "linux-amd64", " Linux-AMD64 ", "linux-arm64", ""}) {
    SCOPED_TRACE(platform);
    ASSERT_TRUE(fs::WriteFile(exe_, old_build_, 0755));
    (void)fs::Remove(exe_ + ".old");
    updater_.reset();
    signal::OtaMsg m;
    m.platform = platform;
    m.latest_version = "2.0.0";
    m.download_url = server_->BaseURL() + "/api/v1/update/download/build.bin";
    m.sha256 = Sha(new_build_);
    ASSERT_TRUE(Updater().ApplyFromOta(m)) << updater_->Progress().message;
    EXPECT_TRUE(fs::ReadFile(exe_).value_or("") == new_build_);
    EXPECT_EQ(updater_->Progress().phase, "done");
  }

  // A forced offer that turns out current ends the forced hold, whatever its platform says.
  events_.clear();
  updater_.reset();
  signal::OtaMsg current;
  current.platform = "linux";
  current.force_update = true;
  current.latest_version = kCurrent;
  current.download_url = server_->BaseURL() + "/api/v1/update/download/build.bin";
  // The previous loop installed the new build, so its digest now matches the running file.
  current.sha256 = Sha(new_build_);  // the build that runs now
  ASSERT_TRUE(Updater().ApplyFromOta(current));
  EXPECT_EQ(Events(), std::vector<std::string>{"catalog_current"});
}

// A forced update that fails stops before anything is replaced, keeps the client as it is (no
// shutdown, no end of the hold: the server still wants the update), and says why on the page and
// in the log.
TEST_F(UpdaterTest, AForcedOtaThatFailsSaysWhyOnThePageAndInTheLog) {
  // Copies the build and replaces the two-byte field at offset 18 with the other of the two values
  // the test knows. The file's own digest is published, so only the executable check can reject
  // it.
  std::string other_machine = new_build_;
  const bool x86 = new_build_[18] == 62 && new_build_[19] == 0;
  other_machine.replace(18, 2, x86 ? std::string("\xb7\x00", 2) : std::string("\x3e\x00", 2));
  ASSERT_TRUE(fs::WriteFile(root_ + "/update/arm.bin", other_machine, 0644));
  struct Case {
    const char* name;
    std::string file;
    std::string sha256;
    std::string error;  // the whole text, or its start when it ends in "…"
  };
  const Case cases[] = {
      {"download refused", "missing.bin", Sha(new_build_), "download HTTP 404"},
      {"hash mismatch", "build.bin", std::string(64, 'e'),
       fmt::format("sha256 不匹配 expect={} got={}", std::string(64, 'e'), Sha(new_build_))},
      {"a build for another machine", "arm.bin", Sha(other_machine), "升级包不是本机可执行程序…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updater_.reset();
    signal::OtaMsg m;
    m.platform = "linux";
    m.force_update = true;
    m.latest_version = "2.0.0";
    m.download_url = server_->BaseURL() + "/api/v1/update/download/" + c.file;
    m.sha256 = c.sha256;
    log::Capture logs;
    auto st = Updater().ApplyFromOta(m);
    ASSERT_FALSE(st.has_value());
    const std::string text = st.error().text();
    // An expected text ending in "…" is matched as a prefix. The ellipsis is cut by its byte
    // length, because it takes more than one byte in UTF-8.
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - std::string("…").size())))
          << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    UpdateProgress p = updater_->Progress();
    EXPECT_EQ(p.phase, "error");
    EXPECT_EQ(p.message, text);
    EXPECT_EQ(p.version, "2.0.0");
    EXPECT_EQ(p.percent, 0);
    EXPECT_TRUE(p.show);
    EXPECT_TRUE(logs.Contains("[WARN] 信令 ota 热更失败: " + text));
    // Each forced failure must leave the old build running and no staged or backup file. The empty
    // event list afterwards shows no shutdown or hold release happened.
    EXPECT_EQ(fs::ReadFile(exe_).value_or(""), old_build_);
    EXPECT_FALSE(fs::Exists(exe_ + ".new"));
    EXPECT_FALSE(fs::Exists(exe_ + ".old"));
  }
  EXPECT_TRUE(Events().empty());
}

TEST_F(UpdaterTest, RefusesABuildThatIsNotAnExecutableForThisMachine) {
  // Returns a copy of the build with the given bytes written at the given offset.
  auto patched = [&](size_t at, std::string_view bytes) {
    std::string b = new_build_;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  // e_machine of the test build (little-endian, as on every machine this runs on) and another one.
  const bool x86 = new_build_[18] == 62 && new_build_[19] == 0;
  const std::string other_machine = x86 ? std::string("\xb7\x00", 2) : std::string("\x3e\x00", 2);
  struct Case {
    const char* name;
    std::string build;
  } cases[] = {
      {"a shell script", "#!/bin/sh\necho hello\n"},
      {"another processor", patched(18, other_machine)},
      {"another word size", patched(4, "\x01")},
      {"another byte order", patched(5, "\x02")},
      {"an object file", patched(16, std::string("\x01\x00", 2))},
      {"a cut header", new_build_.substr(0, 24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::WriteFile(root_ + "/update/bad.bin", c.build, 0644));
    json cat = NewBuild();
    cat["download_url"] = "${BASE}/api/v1/update/download/bad.bin";
    cat["sha256"] = Sha(c.build);
    Publish(cat);
    updater_.reset();
    auto st = Updater().ApplyManual();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with("升级包不是本机可执行程序")) << st.error().text();
    EXPECT_EQ(updater_->Progress().phase, "error");
    EXPECT_EQ(fs::ReadFile(exe_).value_or(""), old_build_);
    EXPECT_FALSE(fs::Exists(exe_ + ".new"));
    EXPECT_FALSE(fs::Exists(exe_ + ".old"));
  }
  EXPECT_TRUE(Events().empty());
}

TEST_F(UpdaterTest, DownloadOverTheSizeCapIsRefused) {
  // The announced length alone is enough to refuse: nothing like it is read or written.
  RawServer huge("HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\nConnection: close\r\n\r\n" +
                 new_build_.substr(0, 1000));
  json cat = NewBuild();
  cat["download_url"] = huge.URL("/build.bin");
  Publish(cat);
  auto st = Updater().ApplyManual();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("升级包过大")) << st.error().text();
  EXPECT_EQ(updater_->Progress().phase, "error");
  EXPECT_EQ(fs::ReadFile(exe_).value_or(""), old_build_);
  EXPECT_FALSE(fs::Exists(exe_ + ".new"));

  // Without a length the running total stops it (a cap below this build stands in for 256 MiB).
  RawServer endless("HTTP/1.0 200 OK\r\n\r\n" + new_build_);
  cat["download_url"] = endless.URL("/build.bin");
  Publish(cat);
  auto o = Options();
  o.max_download_bytes = 100000;
  updater_ = NewAutoUpdater(o);
  st = updater_->ApplyManual();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "升级包过大: 已超过上限 100000 字节");
  EXPECT_EQ(fs::ReadFile(exe_).value_or(""), old_build_);
  EXPECT_FALSE(fs::Exists(exe_ + ".new"));
  EXPECT_TRUE(Events().empty());
}

// While the first apply is stalled with its staged .new file on disk, StartBackground runs its
// leftover clean-up. That file must survive so the apply can still finish.
TEST_F(UpdaterTest, CleanupSparesTheStagingFileOfARunningUpdate) {
  std::atomic<bool> gate{false};
  std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", new_build_.size());
  RawServer slow(head + new_build_.substr(0, 1000), new_build_.substr(1000), &gate);
  json cat = NewBuild();
  cat["download_url"] = slow.URL("/build.bin");
  Publish(cat);
  Updater();
  Status first;
  std::thread t([&] { first = updater_->ApplyManual(); });
  bool staging = false;
  // Waits until the download is running and the staged file exists, for up to 1000 × 10 ms.
  for (int i = 0; i < 1000 && !staging; ++i) {
    staging = updater_->Progress().phase == "downloading" && fs::Exists(exe_ + ".new");
    if (!staging) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(staging);
  // What any process starting now does first (a short command, a second daemon).
  updater_->StartBackground();
  EXPECT_TRUE(fs::Exists(exe_ + ".new"));
  gate = true;
  t.join();
  EXPECT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(fs::ReadFile(exe_).value_or("") == new_build_);
}

// ToJson leaves out current_version and catalog_sha256 while they are empty and writes keys in a
// fixed order. percent keeps fractions such as 12.5. Server URLs lose the surrounding spaces and
// every trailing slash.
TEST(UpdaterValuesTest, ProgressJsonAndServerURL) {
  UpdateProgress p;
  EXPECT_EQ(ToJson(p).dump(),
            R"({"phase":"idle","percent":0,"message":"","version":"","show":false,)"
            R"("hash_match":false,"has_update":false})");
  p.phase = "available";
  p.percent = 1;
  p.current_version = "1.1.122";
  p.catalog_sha256 = "ab";
  p.has_update = true;
  EXPECT_EQ(ToJson(p).dump(),
            R"({"phase":"available","percent":1,"message":"","version":"","show":false,)"
            R"("current_version":"1.1.122","catalog_sha256":"ab","hash_match":false,)"
            R"("has_update":true})");

  p.percent = 12.5;
  EXPECT_EQ(ToJson(p)["percent"].dump(), "12.5");

  AutoUpdater u({.ServerURL = " http://ctl.example:8080/// "});
  EXPECT_EQ(u.ServerURL(), "http://ctl.example:8080");
  u.SetServerURL("https://other/");
  EXPECT_EQ(u.ServerURL(), "https://other");
  EXPECT_EQ(updatePlatform().rfind("linux-", 0), 0u);
}

// A null download_url becomes empty and unknown keys are ignored. Wrong types are rejected: a
// numeric version, a string flag, files as an object, a numeric file name, and a top-level array.
TEST(UpdaterValuesTest, CatalogFromJson) {
  auto ok = CatalogFromJson(json::parse(
      R"({"latest_version":"2.0","download_url":null,"sha256":"AB","force_update":true,)"
      R"("fingerprint":"f","files":[{"name":"vorna-client-linux","url":"u","hash":"h"}],"extra":1})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->latest_version, "2.0");
  EXPECT_EQ(ok->download_url, "");
  EXPECT_TRUE(ok->force_update);
  ASSERT_EQ(ok->files.size(), 1u);
  EXPECT_EQ(ok->files[0].hash, "h");
  for (const char* bad : {R"({"latest_version":2})", R"({"force_update":"yes"})", R"({"files":{}})",
                          R"({"files":[{"name":1}]})", R"([])"}) {
    EXPECT_FALSE(CatalogFromJson(json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vorna::daemon
