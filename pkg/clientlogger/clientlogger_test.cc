/*
 * Tests the client logger's file rules and output paths in a scratch directory, in the fixed UTC+8
 * zone that LoggerFixture sets, so that Local() times and dates read from file names agree. The
 * tests cover which names count as logs or crash output, how a date is read from a name, and which
 * files a clean-up deletes. They also cover when the nightly clean-up runs next, how the daily
 * writer changes files at local midnight, and where initialisation sends log lines. Most tests
 * pass a FakeClock, so time moves only through Advance or the sleeps the code asks for.
 */
#include "pkg/clientlogger/clientlogger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/clientlogger/test_util.h"

namespace vorna::clientlogger {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The cases accept ".log", ".log.migrated", ".dmp" and ".crash" names in any case, and ".txt"
// names holding "crash" anywhere or starting with "panic" ("x-panic.txt" is refused). Leading
// directories do not matter, and ".log.gz" or a bare "log" is refused.
TEST(IsRetainedLogFile, Table) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"linux-20260314.log", true}, {"APP.LOG", true},        {"app.log.migrated", true},
      {"core.dmp", true},           {"x.crash", true},        {"crash-report.txt", true},
      {"MyCrash.TXT", true},        {"panic-1.txt", true},    {"panic-1.json", false},
      {"crash.json", false},        {"notes.txt", false},     {"x-panic.txt", false},
      {"linux.log.gz", false},      {"/var/log/a.log", true}, {"log", false},
  };
  // Streaming the name into each expectation shows which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(isRetainedLogFile(c.name), c.want) << c.name;
}

class NameTimeTest : public LoggerFixture {};

// The expected results read a YYYYMMDD date first from the 8 characters after the last '-' and
// otherwise from the start of the name. The date must exist in the calendar and gives local
// midnight of that day.
TEST_F(NameTimeTest, Table) {
  struct Case {
    const char* name;
    std::optional<SysTime> want;
  } cases[] = {
      {"linux-20260314.log", Local(2026, 3, 14)},
      {"/var/log/linux-20260314.log", Local(2026, 3, 14)},
      {"linux-20260314-extra.log", std::nullopt},     // "extra" is no date, "linux-20" neither
      {"linux-20260314xyz.log", Local(2026, 3, 14)},  // the first 8 after the last "-"
      {"20260310-abc.dmp", Local(2026, 3, 10)},       // falls back to the start of the name
      {"20260310_crash.txt", Local(2026, 3, 10)},
      {"app.log.migrated", std::nullopt},  // "app.log" holds no date
      {"linux-1.log", std::nullopt},
      {"crash-report.txt", std::nullopt},
      {"x-20260230.log", std::nullopt},  // no 30 February
      {"x-20261301.log", std::nullopt},
      {"x-20240229.log", Local(2024, 2, 29)},
      {"short.log", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLogNameTime(c.name), c.want) << c.name;
}

class CleanTest : public LoggerFixture {};

// At 12th 23:00 the cut-off is 9th 23:00, so a name dated 10th 00:00 is not yet old, even though
// its mtime is later. At 13th 01:00 the cut-off is 10th 01:00 and the same file goes.
TEST_F(CleanTest, RetentionByNameDateElseModificationTime) {
  // The date in the name is local midnight; the cut-off is exactly 72 hours before now.
  MakeFile("log/linux-20260310.log", "x", Local(2026, 3, 13));
  FakeClock before(Local(2026, 3, 12, 23));
  EXPECT_EQ(CleanOldLogs(P("log"), before), 0);
  EXPECT_TRUE(Has("log/linux-20260310.log"));

  // At now = 13th 01:00 the cut-off is 10th 01:00; `old` (8th 21:00) is before it and `fresh`
  // (13th 00:00) is after it.
  const SysTime now = Local(2026, 3, 13, 1);
  const SysTime old = now - 100h;
  const SysTime fresh = now - 1h;
  // The name date (12th 00:00) is after the cut-off, so the 100-hour-old mtime is never looked at.
  MakeFile("log/linux-20260312.log", "x", old);  // the name wins over an old mtime
  MakeFile("log/crash-report.txt", "x", old);
  MakeFile("log/panic-1.txt", "x", old);
  // "notes.txt" is not a retained name, so its age does not matter.
  MakeFile("log/notes.txt", "x", old);
  MakeFile("log/app.log.migrated", "x", old);
  MakeFile("log/new.log.migrated", "x", fresh);
  // "linux-1.log" holds no date, so its mtime decides whether it is deleted.
  MakeFile("log/linux-1.log", "x", old);
  MakeFile("log/linux-2.log", "x", fresh);
  // A directory whose name looks like a log must be left alone, not deleted.
  std::filesystem::create_directories(root_ / "log/old.log");

  FakeClock clock(now);
  // The return value counts the files deleted: the five names listed just below.
  EXPECT_EQ(CleanOldLogs(P("log"), clock), 5);
  for (const char* gone : {"linux-20260310.log", "crash-report.txt", "panic-1.txt",
                           "app.log.migrated", "linux-1.log"}) {
    EXPECT_FALSE(Has(std::string("log/") + gone)) << gone;
  }
  for (const char* kept :
       {"linux-20260312.log", "notes.txt", "new.log.migrated", "linux-2.log", "old.log"}) {
    EXPECT_TRUE(Has(std::string("log/") + kept)) << kept;
  }
  // A directory that does not exist gives a count of 0, not an error.
  EXPECT_EQ(CleanOldLogs(P("no-such-dir"), clock), 0);
}

// The expected extras are the executable's directory plus its "log", "crash", "crashes" and
// "dumps" subdirectories, in that order, leaving out the one that matches the primary directory.
TEST_F(CleanTest, ExtraDirectoriesBesideTheExecutableWithoutThePrimary) {
  const std::vector<std::string> others = {P("bin"), P("bin/crash"), P("bin/crashes"),
                                           P("bin/dumps")};
  EXPECT_EQ(extraLogDirs(P("bin/log")), others);
  // The primary is matched after trimming whitespace and ignoring case.
  EXPECT_EQ(extraLogDirs(" " + P("bin/LOG") + "\n"), others) << "same path in another case";
  // A lexically cleaned path ("x/.." and a trailing slash removed) also matches bin/log.
  EXPECT_EQ(extraLogDirs(P("bin/x/../log/")), others);
  // With the primary outside bin, bin/log becomes an extra and keeps its second place.
  std::vector<std::string> all = {P("bin"), P("bin/log")};
  all.insert(all.end(), others.begin() + 1, others.end());
  EXPECT_EQ(extraLogDirs(P("etc/log")), all);

  const SysTime now = Local(2026, 3, 13, 1);
  MakeFile("bin/log/linux-20260101.log", "x", now);
  MakeFile("bin/crash/core.dmp", "x", now - 100h);
  MakeFile("bin/crash-1.txt", "x", now - 100h);
  MakeFile("bin/prog", "x", now - 100h);
  FakeClock clock(now);
  // Three files go: the name-dated log in bin/log, core.dmp in bin/crash, and crash-1.txt in bin
  // itself. bin/prog stays because its name is not retained.
  EXPECT_EQ(CleanKnownLogDirs(P("bin/log"), clock), 3);
  EXPECT_TRUE(Has("bin/prog"));

  // With no executable path known there are no extras, and the default directory falls back to the
  // relative "./log".
  fs::SetExecutablePathForTest(std::nullopt);
  EXPECT_THAT(extraLogDirs(P("bin/log")), IsEmpty());
  EXPECT_EQ(DefaultExeLogDir(), "./log");
  fs::SetExecutablePathForTest(P("bin/prog"));
  EXPECT_EQ(DefaultExeLogDir(), P("bin/log"));
}

// The next run is the first local 02:00 strictly after `now`, so exactly 02:00 moves to the next
// day and 31 December rolls into the new year.
TEST_F(CleanTest, NextNightCleanup) {
  struct Case {
    SysTime now;
    SysTime want;
  } cases[] = {
      {Local(2026, 3, 14, 0, 0, 0), Local(2026, 3, 14, 2)},
      {Local(2026, 3, 14, 1, 59, 30), Local(2026, 3, 14, 2)},
      {Local(2026, 3, 14, 2, 0, 0), Local(2026, 3, 15, 2)},
      {Local(2026, 3, 14, 2, 0, 30), Local(2026, 3, 15, 2)},
      {Local(2026, 12, 31, 23, 0, 0), Local(2027, 1, 1, 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextNightCleanup(c.now), c.want) << FormatLogStamp(c.now);
  }
}

// A round always sleeps at least 60 s. At 01:59:30 the 02:00 run is only 30 s away, so the clock
// ends at 02:00:30. The second round then sleeps 23h59m30s to reach 15th 02:00.
TEST_F(CleanTest, NightLoopSleepsAtLeastAMinuteThenUntilNextNight) {
  MakeFile("log/linux-20260301.log", "x", Local(2026, 3, 14));
  FakeClock clock(Local(2026, 3, 14, 1, 59, 30));
  log::Capture cap;

  ASSERT_TRUE(nightCleanupRound(P("log"), clock));
  EXPECT_EQ(clock.Now(), Local(2026, 3, 14, 2, 0, 30));
  EXPECT_FALSE(Has("log/linux-20260301.log"));
  ASSERT_TRUE(nightCleanupRound(P("log"), clock));
  EXPECT_EQ(clock.Now(), Local(2026, 3, 15, 2));
  EXPECT_THAT(clock.Sleeps(), ElementsAre(Duration(60s), Duration(23h + 59min + 30s)));
  // Only the first round logs a summary line; the second round deletes nothing and adds no line.
  EXPECT_THAT(cap.Lines(), ElementsAre("[LOGGER] 夜间清理：删除 1 个超过 3 天的日志文件"));

  std::stop_source stop;
  stop.request_stop();
  // A round returns false when its stop token has already been requested.
  EXPECT_FALSE(nightCleanupRound(P("log"), clock, stop.get_token()));
}

class DailyWriterTest : public LoggerFixture {};

// The day file is prefix-YYYYMMDD.log by local date. At 23:59:59 the writer uses the 14th; 2 s
// later it uses the 15th.
TEST_F(DailyWriterTest, SwitchesFilesAtLocalMidnightAndRetriesFailedOpens) {
  FakeClock clock(Local(2026, 3, 14, 23, 59, 59));
  dailyWriter w(P("log"), "linux", clock);
  auto failed = w.Write("lost\n");
  // A failed open yields an empty result, and the next Write tries to open the file again instead
  // of staying failed.
  EXPECT_FALSE(failed) << "the directory does not exist yet";

  std::filesystem::create_directories(root_ / "log");
  // On success, Write returns the number of bytes written.
  EXPECT_EQ(w.Write("a\n").value_or(0), 2u);
  EXPECT_EQ(w.Write("b\n").value_or(0), 2u);
  clock.Advance(2s);
  EXPECT_EQ(w.Write("c\n").value_or(0), 2u);
  EXPECT_EQ(fs::ReadFile(P("log/linux-20260314.log")).value_or(""), "a\nb\n");
  EXPECT_EQ(fs::ReadFile(P("log/linux-20260315.log")).value_or(""), "c\n");

  // An existing day file is appended to, not truncated.
  dailyWriter again(P("log"), "linux", clock);
  // A second writer on the same day's file appends after "c\n".
  ASSERT_TRUE(again.Write("d\n"));
  EXPECT_EQ(fs::ReadFile(P("log/linux-20260315.log")).value_or(""), "c\nd\n");
}

class InitTest : public LoggerFixture {
 protected:
  // The global output is reset before the base TearDown removes the scratch directory, so later
  // tests do not write into a deleted file.
  void TearDown() override {
    log::ResetOutput();
    LoggerFixture::TearDown();
  }
  std::string TodayFile(const std::string& dir) {
    // InitWithDir names its file by real time, so the expected name comes from RealClock, not a
    // FakeClock.
    return fs::Join(P(dir), "linux-" + FormatYYYYMMDD(RealClock().Now()) + ".log");
  }
};

// The stamp "YYYY/MM/DD HH:MM:SS.ffffff " is 10+1+8+1+6+1 = 27 characters, which is why line text
// is compared from substr(27).
constexpr char kStamp[] = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} )";

TEST_F(InitTest, LinesGoToStdoutAndTheDayFileWithMicrosecondStamps) {
  MakeFile("log/linux-20200101.log", "old", Local(2020, 1, 1));
  log::Capture cap;

  // The real stdout is saved, then pointed at a file with dup2. It is flushed first so earlier
  // buffered output is not written into the capture.
  int saved = dup(STDOUT_FILENO);
  int capture = open(P("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(saved, 0);
  ASSERT_GE(capture, 0);
  fflush(stdout);
  dup2(capture, STDOUT_FILENO);
  // The third argument turns the copy to stdout on.
  InitWithDir(P("log"), "linux", true);
  logInfo("hello {}", 42);
  // stdout is restored before any expectation runs, so gtest's own output is not captured.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(capture);

  // The startup clean-up deletes the 2020 log and reports one file.
  EXPECT_THAT(cap.Lines(), Contains("[LOGGER] 启动清理：删除 1 个超过 3 天的日志（含 crash）"));
  EXPECT_FALSE(Has("log/linux-20200101.log"));

  const std::string ready =
      "[LOGGER] 日志就绪 dir=" + P("log") + " prefix=linux retain=3d night=02:00";
  auto file = fs::ReadFile(TodayFile("log"));
  ASSERT_TRUE(file) << file.error().text();
  auto lines = str::Split(str::TrimRight(*file, "\n"), "\n");
  // Exactly two lines are expected: the ready line, then the info line.
  ASSERT_EQ(lines.size(), 2u) << *file;
  EXPECT_THAT(lines[0], MatchesRegex(std::string(kStamp) + "\\[LOGGER\\] .*"));
  EXPECT_EQ(lines[0].substr(27), ready);
  EXPECT_THAT(lines[1], MatchesRegex(std::string(kStamp) + "\\[INFO\\] hello 42"));
  // stdout receives the same bytes as the day file.
  EXPECT_EQ(fs::ReadFile(P("stdout.txt")).value_or(""), *file);
}

TEST_F(InitTest, FileOnlyWhenStdoutIsNotWanted) {
  int saved = dup(STDOUT_FILENO);
  int capture = open(P("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  fflush(stdout);
  dup2(capture, STDOUT_FILENO);
  // The nested directory "state/log" is created on demand.
  InitWithDir(P("state/log"), "linux", false);
  logWarn("only in the file");
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(capture);

  // value_or("?") tells an empty capture apart from a capture file that could not be read.
  EXPECT_EQ(fs::ReadFile(P("stdout.txt")).value_or("?"), "");
  auto file = fs::ReadFile(TodayFile("state/log"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("[WARN] only in the file\n"), std::string::npos);
}

// The directory cannot be created because one of its path parts is a regular file.
TEST_F(InitTest, UncreatableDirectoryWarnsAndKeepsTheCurrentOutput) {
  MakeFile("plain-file", "x", RealClock().Now());
  std::vector<std::string> seen;
  log::SetOutput([&seen](std::string_view line) { seen.emplace_back(line); }, false);
  log::Capture cap;

  InitWithDir(P("plain-file/log"), "linux", true);
  logInfo("after");

  // The capture sees the warning and then "after". The output set before InitWithDir receives both
  // lines as well.
  ASSERT_EQ(cap.Lines().size(), 2u);
  EXPECT_EQ(cap.Lines()[0].rfind("[WARNING] 无法创建日志目录 " + P("plain-file/log") + ": ", 0), 0u)
      << cap.Lines()[0];
  EXPECT_EQ(seen.size(), 2u) << "the output in place before stays in place";
}

}  // namespace
}  // namespace vorna::clientlogger
