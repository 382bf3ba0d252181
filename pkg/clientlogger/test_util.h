// Shared fixture of the logger's tests: a scratch directory, a fixed local zone (UTC+8, no DST)
// and helpers to make files with chosen modification times.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/fs.h"

namespace vorna::clientlogger {

// Local time in the test zone.
inline SysTime Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tmv {};
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = s;
  tmv.tm_isdst = -1;
  return FromUnixSeconds(int64_t(mktime(&tmv)));
}

class LoggerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    root_ = std::filesystem::temp_directory_path() /
            ("clientlogger_test_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bin");
    // Keep the extra log directories (beside the executable) inside the scratch directory.
    fs::SetExecutablePathForTest(P("bin/prog"));
  }
  void TearDown() override {
    fs::ResetExecutablePathForTest();
    std::filesystem::remove_all(root_);
  }

  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  void MakeFile(const std::string& rel, const std::string& content, SysTime mtime) {
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    ASSERT_TRUE(fs::WriteFile(P(rel), content, 0644));
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(UnixSeconds(mtime));
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, P(rel).c_str(), times, 0), 0);
  }
  bool Has(const std::string& rel) const { return std::filesystem::exists(P(rel)); }

  std::filesystem::path root_;
};

}  // namespace vorna::clientlogger
