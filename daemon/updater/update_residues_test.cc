/*
 * Checks update-residue cleanup against real files in temporary directories. It covers which names
 * count as leftovers of this program, and that the returned count and the logged count match what
 * was removed. It also checks that other programs' files, backups, directories and a symlink's
 * target survive. The executable-based tests point the resolved executable path into the temporary
 * directory and reset it afterwards.
 */
#include "daemon/updater/update_residues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "daemon/testing/test_util.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"

namespace vorna::daemon {
namespace {

using testing::TempDir;

// Names only, sorted, so ElementsAre can compare directory contents without depending on iteration
// order.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdateResiduesTest, CleanupRemovesStagingFilesOnly) {
  TempDir dir;
  for (const char* f : {"vorna-client-linux", "vorna-client-linux.new", "vorna-client-linux.dl.TMP",
                        "vorna-client-linux.New", "vorna-client-linux.old", "notes.txt", "tmp",
                        "vorna-client-linux.tmp.old"}) {
    ASSERT_TRUE(fs::WriteFile(dir / f, "x", 0644));
  }
  ASSERT_TRUE(fs::MkdirAll(dir / "vorna-client-linux.cache.tmp", 0755));
  // The link is removed as a leftover while its target notes.txt stays, so removal acts on the
  // link itself.
  ASSERT_EQ(symlink((dir / "notes.txt").c_str(), (dir / "vorna-client-linux.link.tmp").c_str()), 0);

  // Four go: .new, .dl.TMP, .New and the .link.tmp symlink; the .cache.tmp directory, the .old
  // backup and .tmp.old, whose name ends in .old, remain.
  EXPECT_EQ(CleanupUpdateResiduesIn(dir.path(), "vorna-client-linux"), 4);
  EXPECT_THAT(List(dir.path()),
              ::testing::ElementsAre("notes.txt", "tmp", "vorna-client-linux",
                                     "vorna-client-linux.cache.tmp", "vorna-client-linux.old",
                                     "vorna-client-linux.tmp.old"));
  // A directory that cannot be listed is not an error and removes nothing.
  EXPECT_EQ(CleanupUpdateResiduesIn(dir / "missing", "vorna-client-linux"), 0);
}

TEST(UpdateResiduesTest, CleanupWorksBesideTheExecutableAndLogsTheCount) {
  TempDir dir;
  fs::SetExecutablePathForTest(dir / "vorna-client-linux");
  log::Capture cap;
  CleanupUpdateResidues();
  EXPECT_TRUE(cap.Lines().empty());  // nothing removed, nothing said

  // Two leftovers of the program now exist, so the second call must log exactly one line with the
  // count 2.
  ASSERT_TRUE(fs::WriteFile(dir / "vorna-client-linux.a.tmp", "x", 0644));
  ASSERT_TRUE(fs::WriteFile(dir / "vorna-client-linux.new", "x", 0644));
  CleanupUpdateResidues();
  fs::ResetExecutablePathForTest();
  EXPECT_THAT(cap.Lines(), ::testing::ElementsAre("[INFO] 已清理 2 个升级残留"));
}

TEST(UpdateResiduesTest, CleanupLeavesOtherProgramsFilesAlone) {
  TempDir dir;
  fs::SetExecutablePathForTest(dir / "vorna-client-linux");
  // Ours: the staging file and temporary files named after the program. Not ours: everything
  // else a shared directory such as /usr/local/bin may hold.
  for (const char* f :
       {"vorna-client-linux.new", "vorna-client-linux.1a2b.tmp", "vorna-client-linux.old",
        "other-tool.new", "download.tmp", "x.TMP", "vorna-client.new"}) {
    ASSERT_TRUE(fs::WriteFile(dir / f, "x", 0644));
  }
  log::Capture cap;
  CleanupUpdateResidues();
  fs::ResetExecutablePathForTest();
  // Only the two names made of the exact program name plus a leftover suffix go; a shorter program
  // name with .new, or stray .tmp and .TMP files, stay.
  EXPECT_THAT(List(dir.path()),
              ::testing::ElementsAre("download.tmp", "other-tool.new", "vorna-client-linux.old",
                                     "vorna-client.new", "x.TMP"));
  EXPECT_THAT(cap.Lines(), ::testing::ElementsAre("[INFO] 已清理 2 个升级残留"));
}

}  // namespace
}  // namespace vorna::daemon
