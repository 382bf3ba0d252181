/*
 * Checks that a written flag lands at the primary path with the clock's time, mode 0644 and a 0755
 * directory, and is consumed exactly once. It also checks that a flag beside the executable
 * counts, and that an unwritable directory fails quietly. The fixture points the executable path
 * into the temp dir and VORNA_CONFIG_DIR at its conf subdirectory, with TZ set to UTC.
 */
#include "daemon/config/reconnect_flag.h"

#include <gtest/gtest.h>

#include "daemon/testing/test_util.h"
#include "pkg/base/fs.h"

namespace vorna::daemon {
namespace {

using testing::FileMode;
using testing::ScopedEnv;
using testing::TempDir;

class ReconnectFlagTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::SetExecutablePathForTest(dir_ / "bin/vorna-client-linux"); }
  void TearDown() override { fs::ResetExecutablePathForTest(); }
  TempDir dir_;
  // Members are initialised in declaration order, so dir_ exists before this guard reads its path.
  ScopedEnv cfg_dir_{"VORNA_CONFIG_DIR", dir_ / "conf"};
  ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(ReconnectFlagTest, WrittenFlagIsConsumedOnce) {
  // Applies the TZ guard set by the fixture, so the flag's local time is written in UTC.
  tzset();
  FakeClock clock(FromUnixSeconds(1773479101));
  writePendingReconnect(clock);
  std::string path = dir_ / "conf/.vorna_pending_reconnect";
  EXPECT_EQ(PendingReconnectPath(), path);
  EXPECT_EQ(*fs::ReadFile(path), "2026-03-14T09:05:01Z\n");
  EXPECT_EQ(FileMode(path), 0644u);
  EXPECT_EQ(FileMode(dir_ / "conf"), 0755u);

  EXPECT_TRUE(consumePendingReconnect());
  EXPECT_FALSE(fs::Exists(path));
  EXPECT_FALSE(consumePendingReconnect());
}

TEST_F(ReconnectFlagTest, FlagBesideTheExecutableCountsToo) {
  ASSERT_TRUE(fs::MkdirAll(dir_ / "bin", 0755));
  std::string side = dir_ / "bin/.vorna_pending_reconnect";
  ASSERT_TRUE(fs::WriteFile(side, "x\n", 0644));
  EXPECT_EQ(PendingReconnectFallbackPath(), side);
  EXPECT_TRUE(consumePendingReconnect());
  EXPECT_FALSE(fs::Exists(side));
  EXPECT_FALSE(consumePendingReconnect());

  // Both present: one answer per start, the primary first.
  writePendingReconnect();
  // The primary flag comes from writePendingReconnect above, so both copies now exist.
  ASSERT_TRUE(fs::WriteFile(side, "x\n", 0644));
  EXPECT_TRUE(consumePendingReconnect());
  EXPECT_TRUE(fs::Exists(side));
  EXPECT_TRUE(consumePendingReconnect());
  EXPECT_FALSE(consumePendingReconnect());
}

TEST_F(ReconnectFlagTest, UnwritableDirectoryIsSilent) {
  ASSERT_TRUE(fs::WriteFile(dir_ / "blocker", "x", 0600));
  // Directory creation fails under a regular file, so no flag is written. No bin/ directory
  // exists, so the fallback finds nothing either.
  ScopedEnv bad("VORNA_CONFIG_DIR", dir_ / "blocker/conf");
  writePendingReconnect();
  EXPECT_FALSE(consumePendingReconnect());
}

}  // namespace
}  // namespace vorna::daemon
