/*
 * Tests the update helpers: hash selection, the decision and apply tables, file hashing,
 * whole-file marker replacement, clean-up of staging leftovers under a lock, and downloads served
 * by the local control test server. TempDir gives each test a private directory removed
 * afterwards. DownloadTest starts a fresh server, publishes a 200000-byte build into its update
 * directory and records that build's hash; the download tests then compare progress reports, file
 * contents, modes and error texts.
 */
#include "pkg/otaclient/otaclient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "testbed/control/control_server.h"

namespace vorna::otaclient {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The lower-case hex digest FileSHA256 must return for a file whose content is the three bytes
// "abc".
constexpr char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the template
    // must be a writable buffer.
    std::string tmpl = (stdfs::temp_directory_path() / "otaclient-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // Removes the whole tree, including anything a failed test left behind.
  ~TempDir() { stdfs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return fs::Join(path_, name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  // Keeps the permission bits plus setuid, setgid and sticky; a failed stat leaves 0.
  return st.st_mode & 07777;
}

TEST(OtaclientTest, MainHash) {
  struct Case {
    const char* name;
    Catalog c;
    std::vector<std::string> preferred;
    std::string want;
  };
  // A copy of the names the library itself prefers.
  const std::vector<std::string> pref = PreferredNames();
  // Cases cover the catalog-wide hash beating files, case and space cleanup, substring matching,
  // file order over name order, blank preferred names and nothing to match.
  const Case cases[] = {
      {"sha256 wins, trimmed and lowered",
       {.sha256 = " ABC ", .files = {{"vorna-client-linux", "", "f"}}},
       pref,
       "abc"},
      {"exact file name",
       {.files = {{"other", "", "1"}, {"Vorna-Client-Linux", "", " DD "}}},
       pref,
       "dd"},
      {"name containing a preferred name",
       {.files = {{"vorna-client-linux-amd64.bin", "", "ee"}}},
       pref,
       "ee"},
      {"second preferred name", {.files = {{"vorna-client", "", "ff"}}}, pref, "ff"},
      {"first matching file in order",
       {.files = {{"vorna-client", "", "11"}, {"vorna-client-linux", "", "22"}}},
       pref,
       "11"},
      {"empty preferred names skipped", {.files = {{"anything", "", "33"}}}, {"", " "}, ""},
      {"nothing matches", {.files = {{"readme.txt", "", "44"}}}, pref, ""},
      {"no files", {}, pref, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MainHash(c.c, c.preferred), c.want) << c.name;
}

TEST(OtaclientTest, DecideTable) {
  struct Case {
    const char* name;
    std::string current, local, remote, latest;
    Decision want;
    bool matched;
  };
  // Each case sets only the latest version on the catalog; the hashes go in as arguments, and in
  // the first case they differ in case and spaces on purpose.
  const Case cases[] = {
      {"same hash ignoring case, any version",
       "1.1.122",
       "ABCD",
       " abcd",
       "9.9.9",
       {false, true, "已是最新 9.9.9，哈希一致"},
       true},
      {"no latest version",
       "1.1.122",
       "aa",
       "bb",
       " ",
       {false, false, "管控未返回 latest_version"},
       false},
      {"newer version", "1.1.122", "", "", "1.1.123", {true, false, "发现新版本 1.1.123"}, false},
      {"same version, hashes differ",
       "1.1.122",
       "aa",
       "bb",
       "v1.1.122",
       {true, false, "版本 v1.1.122 相同，本机哈希与目录不一致，可升级"},
       false},
      {"newer local build, hashes differ: catalog wins",
       "1.2.0",
       "aa",
       "bb",
       "1.1.0",
       {true, false, "版本 1.1.0 相同，本机哈希与目录不一致，可升级"},
       false},
      {"older catalog without hashes",
       "1.1.122",
       "aa",
       "",
       "1.0.0",
       {false, false, "已是最新 1.0.0"},
       false},
      {"same version, local hash unreadable",
       "1.1.122",
       "",
       "bb",
       "1.1.122",
       {false, false, "已是最新 1.1.122"},
       false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Catalog cat{.latest_version = c.latest};
    Decision d = Decide(
        c.current, c.local, c.remote, [&] { ++calls; }, cat);
    EXPECT_EQ(d.need, c.want.need) << c.name;
    EXPECT_EQ(d.hash_match, c.want.hash_match) << c.name;
    EXPECT_EQ(d.message, c.want.message) << c.name;
    // The callback must run exactly once on a hash match and never otherwise.
    EXPECT_EQ(calls, c.matched ? 1 : 0) << c.name;
  }
  // An absent callback is fine.
  EXPECT_TRUE(Decide("1", "a", "a", nullptr, {.latest_version = "1"}).hash_match);
}

TEST(OtaclientTest, ShouldApplyTable) {
  struct Case {
    const char* name;
    bool need, match;
    Catalog c;
    bool want;
  };
  // A forced update beats a false need but not a hash match, and a catalog with only files still
  // counts as downloadable.
  const Case cases[] = {
      {"no address, no files", true, false, {.download_url = "  ", .force_update = true}, false},
      {"needed", true, false, {.download_url = "http://x"}, true},
      {"not needed", false, false, {.download_url = "http://x"}, false},
      {"files only", true, false, {.files = {{"vorna-client-linux", "http://x", "aa"}}}, true},
      {"forced", false, false, {.download_url = "http://x", .force_update = true}, true},
      {"forced but matching",
       false,
       true,
       {.download_url = "http://x", .force_update = true},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldApply(c.need, c.match, c.c), c.want) << c.name;
}

TEST(OtaclientTest, FileHashesAndMarkers) {
  TempDir dir;
  ASSERT_TRUE(fs::WriteFile(dir / "abc", "abc", 0644));
  EXPECT_EQ(FileSHA256(dir / "abc").value_or(""), kAbcSha);
  EXPECT_FALSE(FileSHA256(dir / "missing").has_value());

  std::string conf = dir / "etc/vorna";
  // WriteApplied creates the missing etc/vorna directories itself.
  ASSERT_TRUE(WriteApplied(conf, "fp-1", "1.2.3"));
  EXPECT_EQ(fs::ReadFile(fs::Join(conf, ".vorna_applied_update")).value_or(""),
            R"({"fingerprint":"fp-1","version":"1.2.3"})");
  EXPECT_EQ(ModeOf(fs::Join(conf, ".vorna_applied_update")), 0644u);

  std::string pending = dir / "other/.vorna_pending_reconnect";
  FakeClock clock(FromUnixSeconds(1700000000));
  ASSERT_TRUE(WritePending(pending, clock));
  // The text is compared with the formatter's own output for the fake time, so the test does not
  // depend on the local time zone.
  EXPECT_EQ(fs::ReadFile(pending).value_or(""), FormatRFC3339Local(clock.Now()) + "\n");
  std::string text = fs::ReadFile(pending).value_or("");
  // A date, a time, an offset of at least "Z" and the newline need at least 21 bytes.
  ASSERT_GE(text.size(), 21u);
  // Offsets 4, 7 and 10 of a YYYY-MM-DDThh form are the two dashes and the T.
  EXPECT_EQ(text.substr(4, 1) + text.substr(7, 1) + text.substr(10, 1), "--T");
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(ModeOf(pending), 0644u);
  // The directory created on the way gets mode 0755.
  EXPECT_EQ(ModeOf(dir / "other"), 0755u);
  EXPECT_TRUE(ConsumePending(pending));
  // A second call finds nothing, and an empty path is rejected.
  EXPECT_FALSE(ConsumePending(pending));
  EXPECT_FALSE(ConsumePending(""));
}

TEST(OtaclientTest, MarkersAreReplacedWholeNotRewrittenInPlace) {
  // A reader holding the old marker (the next start reading it while an update writes) sees it
  // whole; a crash in the middle of a write can only leave the old file or the new one.
  TempDir dir;
  std::string applied = dir / ".vorna_applied_update", pending = dir / ".vorna_pending_reconnect";
  ASSERT_TRUE(fs::WriteFile(applied, "old applied", 0644));
  ASSERT_TRUE(fs::WriteFile(pending, "old pending\n", 0644));
  // Descriptors opened before the writes keep the old files; had the markers been rewritten in
  // place, these reads would see the new text.
  int applied_fd = open(applied.c_str(), O_RDONLY | O_CLOEXEC);
  int pending_fd = open(pending.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(WriteApplied(dir.path(), "fp", "2.0"));
  FakeClock clock(FromUnixSeconds(1700000000));
  ASSERT_TRUE(WritePending(pending, clock));
  char buf[64];
  ssize_t n = pread(applied_fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "old applied");
  n = pread(pending_fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "old pending\n");
  // The path itself already names the new content.
  EXPECT_EQ(fs::ReadFile(applied).value_or(""), R"({"fingerprint":"fp","version":"2.0"})");
  close(applied_fd);
  close(pending_fd);
}

TEST(OtaclientTest, CleanupDirRemovesStagingLeftovers) {
  TempDir dir, outside;
  // For program "p", p.new and p.B.TMP qualify; p.old, p, p.new.old and the other programs' files
  // do not.
  for (const char* f : {"p.new", "p.B.TMP", "p.old", "p", "p.new.old", "a.new", "b.tmp"}) {
    ASSERT_TRUE(fs::WriteFile(dir / f, "x", 0644));
  }
  stdfs::create_directory(dir / "p.sub.tmp");
  ASSERT_TRUE(fs::WriteFile(outside / "target", "t", 0644));
  // Two links, one to a real file outside and one dangling, are both leftovers to remove without
  // following.
  stdfs::create_symlink(outside / "target", dir / "p.link.tmp");
  stdfs::create_symlink(outside / "gone", dir / "p.dangling.tmp");

  // Four go: p.new, p.B.TMP and both links; the directory p.sub.tmp stays though its name matches.
  EXPECT_EQ(CleanupDir(dir.path(), "p"), 4);
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"a.new", "b.tmp", "p", "p.new.old", "p.old", "p.sub.tmp"}));
  // The link's target outside the directory survives.
  EXPECT_TRUE(fs::Exists(outside / "target"));
  EXPECT_EQ(CleanupDir(dir / "missing", "p"), 0);

  // A staging file that a running update holds stays; once released it goes.
  {
    // LockStaging recreates p.new, removed just above, and holds its lock for the block.
    auto lock = LockStaging(dir / "p.new");
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    EXPECT_EQ(CleanupDir(dir.path(), "p"), 0);
    EXPECT_TRUE(fs::Exists(dir / "p.new"));
  }
  // Once the lock is released at the end of the block, the same file is removed.
  EXPECT_EQ(CleanupDir(dir.path(), "p"), 1);
}

// A clock that moves a fixed step every time it is read, so every chunk is "late enough".
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(Duration step) : step_(step) {}
  // Every read moves the clock one step forward, so with a 1 s step each chunk is past the 200 ms
  // interval.
  SysTime Now() override { return now_ += step_; }
  // Sleeping returns at once.
  bool SleepFor(Duration, std::stop_token) override { return true; }

 private:
  Duration step_;
  SysTime now_{};
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testbed::ControlServer::Start({.control_listen = ""});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server_ = std::move(*s);
    // 200000 varied bytes span six full 32768-byte write blocks and a 3392-byte tail, so block
    // buffering and the final flush both run.
    for (int i = 0; i < 200000; ++i) payload_ += static_cast<char>(i * 7);
    std::ofstream(stdfs::path(server_->update_dir()) / "build.bin", std::ios::binary) << payload_;
    // The expected hash is taken from the served file, not written out.
    sha_ = FileSHA256(fs::Join(server_->update_dir(), "build.bin")).value_or("");
  }
  // Download address for a file in the server's update directory.
  std::string URL(std::string_view name) const {
    return server_->BaseURL() + "/api/v1/update/download/" + std::string(name);
  }

  std::unique_ptr<testbed::ControlServer> server_;
  httpclient::Client http_{30s};
  std::string payload_, sha_;
  TempDir dir_;
};

TEST_F(DownloadTest, WritesVerifiedFileAndThrottlesReports) {
  std::string staging = dir_ / "bin/vorna-client-linux.new";
  std::vector<std::pair<int64_t, int64_t>> reports;
  auto record = [&](int64_t done, int64_t total) { reports.emplace_back(done, total); };

  // A clock that never moves allows only the final report.
  FakeClock still(FromUnixSeconds(1700000000));
  // The expected hash is given in upper case; the comparison ignores case.
  ASSERT_TRUE(Download(http_, URL("build.bin"), staging, str::ToUpper(sha_), record, still));
  EXPECT_EQ(fs::ReadFile(staging).value_or(""), payload_);
  // The staging file is created executable.
  EXPECT_EQ(ModeOf(staging), 0755u);
  int64_t size = static_cast<int64_t>(payload_.size());
  // A single report with done equal to total shows that the server announced the length and that
  // no throttled report fired.
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{size, size}}));

  // A clock past the interval at every read reports each read, growing, then the final one.
  reports.clear();
  SteppingClock fast(1s);
  ASSERT_TRUE(Download(http_, URL("build.bin"), staging, sha_, record, fast));
  // At least one progress report plus the final one; done never shrinks and total stays the
  // announced size.
  ASSERT_GE(reports.size(), 2u);
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].first, reports[i - 1].first);
    EXPECT_EQ(reports[i].second, size);
  }
  EXPECT_EQ(reports.back().first, size);
}

TEST_F(DownloadTest, FailuresRemoveTheStagingFile) {
  std::string staging = dir_ / "vorna-client-linux.new";
  // Each case starts from a stale staging file, so the checks show a failure deletes even a file
  // this call did not write.
  auto leftover = [&] { ASSERT_TRUE(fs::WriteFile(staging, "old half", 0755)); };
  int reports = 0;
  auto count = [&](int64_t, int64_t) { ++reports; };

  leftover();
  // 64 'a' characters have the form of a hex digest but do not match the payload.
  auto bad = Download(http_, URL("build.bin"), staging, std::string(64, 'a'), count);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            fmt::format("sha256 不匹配 expect={} got={}", std::string(64, 'a'), sha_));
  EXPECT_FALSE(fs::Exists(staging));

  leftover();
  auto missing = Download(http_, URL("nothing.bin"), staging, sha_, count);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "download HTTP 404");
  EXPECT_FALSE(fs::Exists(staging));

  // More than the cap: refused by the announced length before anything is written.
  leftover();
  // With a cap of 1000 bytes the announced length alone refuses the download.
  auto big = Download(http_, URL("build.bin"), staging, sha_, count, RealClock(), 1000);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(),
            fmt::format("升级包过大: 声明 {} 字节，上限 1000 字节", payload_.size()));
  EXPECT_FALSE(fs::Exists(staging));

  leftover();
  std::string dead = server_->BaseURL();
  // Stopping the server leaves an address nothing listens on; only the fragment "onnect" is
  // checked, so either case of the transport's wording passes.
  server_.reset();
  auto refused = Download(http_, dead + "/api/v1/update/download/build.bin", staging, sha_, count);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("onnect"), std::string::npos) << refused.error().text();
  EXPECT_FALSE(fs::Exists(staging));

  // The staging directory cannot be created: a file stands where it should be.
  ASSERT_TRUE(fs::WriteFile(dir_ / "blocker", "", 0644));
  // A regular file named blocker stands where the staging directory would have to be, and a second
  // server serves a tiny file with a known hash, so the missing directory is the only failure
  // left.
  auto s = testbed::ControlServer::Start({.control_listen = "", .update_dir = dir_ / "upd"});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(fs::WriteFile(dir_ / "upd/f", "abc", 0644));
  auto nodir = Download(http_, (*s)->BaseURL() + "/api/v1/update/download/f",
                        dir_ / "blocker/x.new", kAbcSha, count);
  ASSERT_FALSE(nodir.has_value());
  // None of the failed downloads reached the progress callback.
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace vorna::otaclient
