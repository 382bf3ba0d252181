/*
 * Exercises the staging clean-up in a temp directory: which names are removed, that a directory
 * and the target of a link stay, that a missing directory counts 0, and that the
 * executable-directory variant logs only when it removed something.
 */
#include "cmd/vorna-client-linux/updater_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cmd/vorna-client-linux/test_util.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"

namespace vorna::daemon {
namespace {

using testing::TempDir;

// Sorted file names make the listing comparable regardless of directory order.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdaterTest, CleanupRemovesStagingFilesOnly) {
  TempDir dir;
  for (const char* f : {"vorna-client-linux", "vorna-client-linux.new", "dl.TMP", "x.New",
                        "vorna-client-linux.old", "notes.txt", "tmp", "a.tmp.old"}) {
    ASSERT_TRUE(fs::WriteFile(dir / f, "x", 0644));
  }
  ASSERT_TRUE(fs::MkdirAll(dir / "cache.tmp", 0755));
  // link.new points at the directory cache.tmp; lstat sees the link itself, so the link is removed
  // and the directory stays.
  ASSERT_EQ(symlink((dir / "cache.tmp").c_str(), (dir / "link.new").c_str()), 0);

  // Four entries go: vorna-client-linux.new, dl.TMP, x.New and link.new.
  EXPECT_EQ(CleanupUpdateResiduesIn(dir.path()), 4);
  EXPECT_THAT(List(dir.path()),
              ::testing::ElementsAre("a.tmp.old", "cache.tmp", "notes.txt", "tmp",
                                     "vorna-client-linux", "vorna-client-linux.old"));
  EXPECT_EQ(CleanupUpdateResiduesIn(dir / "missing"), 0);
}

TEST(UpdaterTest, CleanupWorksBesideTheExecutableAndLogsTheCount) {
  TempDir dir;
  // Points the resolved executable path into the temp directory, so the clean-up runs there; it is
  // reset before the final assertion.
  fs::SetExecutablePathForTest(dir / "vorna-client-linux");
  log::Capture cap;
  CleanupUpdateResidues();
  EXPECT_TRUE(cap.Lines().empty());  // nothing removed, nothing said

  ASSERT_TRUE(fs::WriteFile(dir / "a.tmp", "x", 0644));
  ASSERT_TRUE(fs::WriteFile(dir / "b.new", "x", 0644));
  CleanupUpdateResidues();
  fs::ResetExecutablePathForTest();
  EXPECT_THAT(cap.Lines(), ::testing::ElementsAre("[INFO] 已清理 2 个升级残留"));
}

}  // namespace
}  // namespace vorna::daemon
