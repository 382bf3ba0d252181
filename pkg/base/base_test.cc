/*
 * Tests the base helpers: error wrapping with typed details, string utilities, strict Base64,
 * clock formatting, the fake and real clocks, running processes for real and through a fake
 * runner, file writes that keep modes and publish whole files through links, log capture and
 * stamps, and Wake coalescing. Tests that format local time set TZ and call tzset, then undo both,
 * because formatting reads the process's time zone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/exec.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/wake.h"

namespace vorna {
namespace {

using ::testing::ElementsAre;

struct Detail {
  int code;
};

TEST(ErrorTest, WrapEmbedsTextAndKeepsDetails) {
  Error inner = Error("boom").With(Detail{7});
  // The message embeds inner's text, and Find still reaches the Detail attached to inner. A type
  // never attached gives null.
  Error outer = Wrapf(inner, "解析配置失败: {}", inner);
  EXPECT_EQ(outer.text(), "解析配置失败: boom");
  ASSERT_NE(outer.Find<Detail>(), nullptr);
  EXPECT_EQ(outer.Find<Detail>()->code, 7);
  EXPECT_EQ(outer.Find<int>(), nullptr);
  EXPECT_EQ(fmt::format("[ERROR] {}", outer), "[ERROR] 解析配置失败: boom");
}

TEST(StringsTest, Helpers) {
  EXPECT_EQ(str::TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(str::TrimRight("http://x///", "/"), "http://x");
  EXPECT_TRUE(str::EqualFold("CuStOm", "custom"));
  EXPECT_THAT(str::Split("a,,b", ","), ElementsAre("a", "", "b"));
  EXPECT_THAT(str::Fields("  a  b\tc "), ElementsAre("a", "b", "c"));
  EXPECT_EQ(str::ParseInt("-12"), -12);
  EXPECT_FALSE(str::ParseInt("12x"));
  EXPECT_FALSE(str::ParseInt(""));
  // Quote escapes the quote and the newline and wraps the whole text in quotes.
  EXPECT_EQ(str::Quote("a\"b\n"), "\"a\\\"b\\n\"");
}

TEST(Base64Test, RoundTripAndStrictness) {
  struct Case {
    std::string plain, enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::Encode(c.plain), c.enc);
    EXPECT_EQ(base64::Decode(c.enc), c.plain);
  }
  // Each input breaks one of DecodeWith's rules: a length that is not a multiple of four, a '='
  // left after at most two are stripped, nonzero leftover bits, or a character outside the
  // alphabet.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v!", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(base64::Decode(bad)) << bad;
  }
  // The URL alphabet uses '-' and '_'. Without padding, two bytes give three characters.
  EXPECT_EQ(base64::EncodeURL("\xfb\xff", false), "-_8");
}

TEST(ClockTest, FormatsLocalTimeInUTC) {
  setenv("TZ", "UTC", 1);
  tzset();
  SysTime t = FromUnixSeconds(1773479101) + std::chrono::microseconds(42);  // 2026-03-14 09:05:01
  EXPECT_EQ(FormatRFC3339Local(t), "2026-03-14T09:05:01Z");
  EXPECT_EQ(FormatLogStamp(t), "2026/03/14 09:05:01.000042");
  EXPECT_EQ(FormatYYYYMMDD(t), "20260314");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // Shanghai is UTC+8, so 09:05:01 UTC prints as 17:05:01 with a +08:00 offset.
  EXPECT_EQ(FormatRFC3339Local(t), "2026-03-14T17:05:01+08:00");
  unsetenv("TZ");
  tzset();
}

TEST(ClockTest, FakeClockRecordsSleeps) {
  FakeClock c(FromUnixSeconds(100));
  // The fake sleep returns at once but moves Now() by the 5 s and records it.
  EXPECT_TRUE(c.SleepFor(std::chrono::seconds(5)));
  EXPECT_EQ(UnixSeconds(c.Now()), 105);
  EXPECT_THAT(c.Sleeps(), ElementsAre(std::chrono::seconds(5)));
}

TEST(ClockTest, RealSleepWakesOnStop) {
  std::stop_source src;
  std::jthread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // The stop comes after about 20 ms, and SleepFor returns false long before its 30 s.
  EXPECT_FALSE(RealClock().SleepFor(std::chrono::seconds(30), src.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ExecTest, RealRunnerCapturesCombinedOutputAndStatus) {
  // Standard output and standard error arrive together in one string, in the order they were
  // written.
  auto r = RealExec().Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "out\nerr\n");
  auto missing = RealExec().Run({"vorna-no-such-program"});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.ok());
  // The 100 ms timeout ends the 5 s sleep and marks the result as timed out.
  auto slow = RealExec().Run({"sleep", "5"}, {.timeout = std::chrono::milliseconds(100)});
  EXPECT_TRUE(slow.timed_out);
  auto in = RealExec().Run({"cat"}, {.stdin_data = "piped"});
  EXPECT_EQ(in.output, "piped");
  EXPECT_TRUE(RealExec().Has("sh"));
  EXPECT_FALSE(RealExec().Has("vorna-no-such-program"));
}

TEST(ExecTest, FakeRunnerMatchesLongestPrefix) {
  FakeExecRunner f;
  // The longer matching prefix wins. A command with no match gets a successful default result, and
  // CallLines records every call joined by spaces.
  f.On({"ip"}, {.exit_code = 1, .output = "generic"});
  f.On({"ip", "link", "show"}, {.exit_code = 0, .output = "specific"});
  EXPECT_EQ(f.Run({"ip", "link", "show", "vorna0"}).output, "specific");
  EXPECT_EQ(f.Run({"ip", "addr"}).output, "generic");
  EXPECT_TRUE(f.Run({"tc"}).ok());
  EXPECT_THAT(f.CallLines(), ElementsAre("ip link show vorna0", "ip addr", "tc"));
}

TEST(FsTest, WriteKeepsModeOfExistingFileAndMkdirAll) {
  std::string dir = ::testing::TempDir() + "/vorna_fs_test/a/b";
  ASSERT_TRUE(fs::MkdirAll(dir, 0700));
  std::string f = dir + "/x";
  fs::Remove(f);
  ASSERT_TRUE(fs::WriteFile(f, "one", 0600));
  // The mode changes between the two writes. The second write's 0600 is expected not to apply,
  // because the file already exists.
  chmod(f.c_str(), 0640);
  ASSERT_TRUE(fs::WriteFile(f, "two", 0600));
  struct stat st {};
  stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*fs::ReadFile(f), "two");
  auto missing = fs::ReadFile(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().Find<int>(), ENOENT);
  EXPECT_EQ(fs::Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(fs::Dir("c"), ".");
  EXPECT_EQ(fs::Base("/a/b/c/"), "c");
  EXPECT_EQ(fs::Join("/a/", "b"), "/a/b");
}

TEST(FsTest, CreateNewAndReplaceFilePublishWholeFilesOnly) {
  std::string dir = ::testing::TempDir() + "/vorna_fs_publish";
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(fs::MkdirAll(dir, 0700));
  const std::string f = dir + "/id";
  // CreateNew reports true when it creates the file, and false when the file exists, leaving the
  // contents alone.
  EXPECT_EQ(fs::CreateNew(f, "first", 0600).value(), true);
  EXPECT_EQ(fs::CreateNew(f, "second", 0644).value(), false);
  EXPECT_EQ(*fs::ReadFile(f), "first");

  // A reader racing the writer sees one of the two whole contents, never an empty or cut file.
  const std::string r = dir + "/runtime";
  // The two contents have different lengths, so a torn or mixed read cannot equal either of them.
  const std::string a(20000, 'a'), b(30000, 'b');
  ASSERT_TRUE(fs::ReplaceFile(r, a, 0600));
  chmod(r.c_str(), 0640);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(fs::ReplaceFile(r, i % 2 ? a : b, 0600));
    done = true;
  });
  int bad = 0;
  while (!done) {
    auto got = fs::ReadFile(r);
    if (!got || (*got != a && *got != b)) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
  struct stat st {};
  stat(r.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "replacing keeps the existing file's mode";
  // Only "id" and "runtime" may remain in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator{}),
            2)
      << "no temporary file is left behind";
}

// client.yaml is often a link into a managed directory: a save must land in the file the link
// names and leave the link in place, however the link is written.
TEST(FsTest, ReplaceFileWritesThroughSymbolicLinks) {
  const std::string dir = ::testing::TempDir() + "/vorna_fs_links";
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(fs::MkdirAll(dir + "/real", 0700));
  ASSERT_TRUE(fs::MkdirAll(dir + "/conf", 0700));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link path -> what it holds
    std::string target;                                       // the file that must change
    bool target_exists;
  };
  // The cases are an absolute link, a relative link, a chain of two links and a dangling link. A
  // dangling target is created with the requested 0600, while existing targets keep 0640.
  const std::vector<Case> cases = {
      {"absolute", {{"conf/a.yaml", dir + "/real/a.yaml"}}, "real/a.yaml", true},
      {"relative", {{"conf/b.yaml", "../real/b.yaml"}}, "real/b.yaml", true},
      {"chain", {{"conf/c.yaml", "c2.yaml"}, {"conf/c2.yaml", "../real/c.yaml"}}, "real/c.yaml",
       true},
      {"dangling", {{"conf/d.yaml", "../real/d.yaml"}}, "real/d.yaml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir + "/" + c.target;
    if (c.target_exists) {
      ASSERT_TRUE(fs::WriteFile(target, "old", 0600));
      chmod(target.c_str(), 0640);
    }
    for (const auto& [link, to] : c.links) {
      ASSERT_EQ(symlink(to.c_str(), (dir + "/" + link).c_str()), 0);
    }
    const std::string path = dir + "/" + c.links.front().first;
    ASSERT_TRUE(fs::ReplaceFile(path, "new", 0600));
    EXPECT_EQ(*fs::ReadFile(target), "new");
    for (const auto& [link, to] : c.links) {
      struct stat st {};
      ASSERT_EQ(lstat((dir + "/" + link).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << " must stay a link";
    }
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.target_exists ? 0640u : 0600u);
  }
  // Only the targets and the links are there: no temporary file beside a link or a target.
  std::vector<std::string> names;
  for (const auto& sub : {"conf", "real"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir + "/" + sub)) {
      names.push_back(std::string(sub) + "/" + e.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("conf/a.yaml", "conf/b.yaml", "conf/c.yaml",
                                            "conf/c2.yaml", "conf/d.yaml", "real/a.yaml",
                                            "real/b.yaml", "real/c.yaml", "real/d.yaml"));

  // A loop of links is an error, and nothing is written.
  ASSERT_EQ(symlink("loop2", (dir + "/conf/loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (dir + "/conf/loop2").c_str()), 0);
  // The loop is reported as an error carrying ELOOP as its int detail.
  auto st = fs::ReplaceFile(dir + "/conf/loop1", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(*st.error().Find<int>(), ELOOP);
}

TEST(LogTest, LevelsAndStamp) {
  std::string got;
  FakeClock clock(FromUnixSeconds(0));
  setenv("TZ", "UTC", 1);
  tzset();
  log::SetClock(&clock);
  // Capture collects the bare lines, while the output sink gets each line with the clock's stamp
  // in front.
  log::SetOutput([&](std::string_view line) { got += line; }, true);
  {
    log::Capture cap;
    logWarn("x={} {}", 1, "y");
    EXPECT_THAT(cap.Lines(), ElementsAre("[WARN] x=1 y"));
  }
  // A fake clock at zero and TZ set to UTC give the epoch as the stamp.
  EXPECT_EQ(got, "1970/01/01 00:00:00.000000 [WARN] x=1 y\n");
  log::ResetOutput();
  log::SetClock(nullptr);
  unsetenv("TZ");
  tzset();
}

TEST(WakeTest, Coalesces) {
  Wake w;
  // Two notifications before a wait collapse into one: the first wait succeeds and the second
  // times out.
  w.Notify();
  w.Notify();
  EXPECT_TRUE(w.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(w.WaitFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace vorna
