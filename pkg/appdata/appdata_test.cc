/*
 * Tests DataDir, File and LegacyFileCandidates, each in its own temporary root named after the
 * process id and the test name, with the executable path faked through the fs test hooks. SetUp
 * unsets the five environment variables that LegacyFileCandidates reads and clears the
 * process-wide cache, so neither the host nor an earlier test leaks in. TearDown undoes the path
 * override and clears the cache again. The cases cover link resolution and pinning, a cached
 * error, and the order and case-insensitive deduplication of legacy candidates.
 */
#include "pkg/appdata/appdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "pkg/base/fs.h"
#include "pkg/base/log.h"

namespace vorna::appdata {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("appdata_test_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes anything left by an earlier run with the same process id and test name.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bin");
    for (const char* v :
         {"PROGRAMDATA", "LOCALAPPDATA", "APPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
      // Otherwise the host's own environment would add directories to the candidate lists.
      unsetenv(v);
    }
    // The DataDir cache outlives each test, so it must be emptied before the test starts.
    ResetForTest();
  }
  void TearDown() override {
    fs::ResetExecutablePathForTest();
    ResetForTest();
    std::filesystem::remove_all(root_);
  }
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  // Creates the parent directories and writes "x"; an ASSERT failing inside this void helper only
  // leaves the helper, not the test.
  void Touch(const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    ASSERT_TRUE(fs::WriteFile(P(rel), "x", 0644));
  }

  std::filesystem::path root_;
};

TEST_F(AppDataTest, DataDirResolvesLinkAndIsFixedForTheProcess) {
  std::filesystem::create_directories(root_ / "real");
  Touch("real/prog");
  std::filesystem::create_symlink(root_ / "real/prog", root_ / "bin/prog");
  fs::SetExecutablePathForTest(P("bin/prog"));

  log::Capture cap;
  auto dir = DataDir();
  ASSERT_TRUE(dir) << dir.error().text();
  // bin/prog is a link to real/prog, so the resolved directory is real, not bin.
  EXPECT_EQ(*dir, P("real"));
  EXPECT_EQ(*File(".vorna_sn"), P("real/.vorna_sn"));

  // A later move of the executable does not move the data directory, and only the first
  // computation is logged.
  fs::SetExecutablePathForTest(P("elsewhere/prog"));
  EXPECT_EQ(*DataDir(), P("real"));
  // DataDir ran three times (twice directly, once through File), yet only one log line appears.
  EXPECT_THAT(cap.Lines(), ElementsAre("[APPDATA] 数据目录已钉死: " + P("real")));
}

TEST_F(AppDataTest, UnknownExecutableIsACachedError) {
  fs::SetExecutablePathForTest(std::nullopt);
  // With no executable path, both DataDir and File fail.
  EXPECT_FALSE(DataDir());
  EXPECT_FALSE(File("x"));
  fs::SetExecutablePathForTest(P("bin/prog"));
  // A valid path set afterwards changes nothing, because the error was cached.
  EXPECT_FALSE(DataDir()) << "the error stays for the life of the process";
  // LegacyFileCandidates ignores the cache and still runs, but no file has been created yet.
  EXPECT_THAT(LegacyFileCandidates("x"), IsEmpty()) << "nothing exists yet";
}

TEST_F(AppDataTest, LegacyCandidatesInOrderOnlyExistingWithoutCaseDuplicates) {
  fs::SetExecutablePathForTest(P("bin/prog"));
  Touch("bin/.vorna_sn.migrated");
  Touch("pd/Vorna/.vorna_sn");
  // The expected order puts this third within pd, in the slot of build::kLegacyFolder, so the test
  // relies on that folder being named VornaNet.
  Touch("pd/VornaNet/.vorna_sn.migrated");
  Touch("pd/vorna-admin/.vorna_sn");
  Touch("pd/沃纳联网/.vorna_sn");
  Touch("app/Vorna/.vorna_sn");
  // A different file name in a searched folder never shows up.
  Touch("pd/Vorna/other");
  setenv("PROGRAMDATA", P("pd").c_str(), 1);
  setenv("APPDATA", P("app").c_str(), 1);
  // The same folder named again in another letter case is searched once.
  std::string upper = P("PD");
  // PD links to pd, so every path under LOCALAPPDATA equals one under PROGRAMDATA ignoring case,
  // and AppendUnique drops it.
  std::filesystem::create_symlink(root_ / "pd", upper);
  setenv("LOCALAPPDATA", upper.c_str(), 1);

  // Order: the bin directory (only its .migrated file exists), then pd's folders in kFolders
  // order, nothing new from LOCALAPPDATA, then APPDATA.
  EXPECT_THAT(LegacyFileCandidates(".vorna_sn"),
              ElementsAre(P("bin/.vorna_sn.migrated"), P("pd/Vorna/.vorna_sn"),
                          P("pd/沃纳联网/.vorna_sn"), P("pd/VornaNet/.vorna_sn.migrated"),
                          P("pd/vorna-admin/.vorna_sn"), P("app/Vorna/.vorna_sn")));
}

}  // namespace
}  // namespace vorna::appdata
