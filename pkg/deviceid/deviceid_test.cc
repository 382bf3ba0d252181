/*
 * Tests the SN helpers with fixed inputs, and tests GenerateSN and StoredSN against a private
 * temporary tree. The fixture points the executable path at <root>/bin/prog, resets appdata's
 * state and unsets the data-directory variables, so each test sees only the files and variables it
 * creates. TearDown restores that state. The fingerprint checks read the real host, so they assert
 * shapes rather than values.
 */
#include "pkg/deviceid/deviceid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "pkg/appdata/appdata.h"
#include "pkg/base/fs.h"
#include "pkg/base/strings.h"

namespace vorna::deviceid {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(HostPart, KeepsOnlyAsciiLettersAndDigits) {
  struct Case {
    const char* upper_host;
    const char* want;
  };
  const Case cases[] = {
      {"MY-HOST.LAN", "MYHOSTLAN"},
      {"BUILDHOST01", "BUILDHOST01"},
      {"主机名", "PC"},  // only non-ASCII letters
      {"-._", "PC"},
      {"", "PC"},
      {"ÉCOLE-7", "COLE7"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostPart(c.upper_host), c.want) << c.upper_host;
}

TEST(SNDigest, IsUpperHexMD5OfJoinedFacts) {
  // Known MD5 values of the joined texts pin both the "|" separator and the upper-case hex form.
  EXPECT_EQ(SNDigest("A", "B", "C", "D"), "4E2BD7804DF01B8E0CBE7E128C35F6FB");
  EXPECT_EQ(SNDigest("MY-HOST", "amd64-2-1.1.122", "storage-/-2147484141", ""),
            "1D418272944DB655696561EC72B5489A");
}

TEST(Fingerprints, HaveTheirShapes) {
  EXPECT_THAT(PlatformText(), MatchesRegex(R"([a-z0-9]+-[1-9][0-9]*-1\.1\.122)"));
  // / is a directory: bit 31 set plus its permission bits.
  struct stat st {};
  ASSERT_EQ(stat("/", &st), 0);
  // Rebuilds the expected word the way collectStorageFingerprint does for a directory: bit 31, the
  // permission bits, and bit 20 when the sticky bit is set.
  uint64_t want = (1ull << 31) | (st.st_mode & 0777);
  if (st.st_mode & S_ISVTX) want |= 1u << 20;
  EXPECT_EQ(collectStorageFingerprint(), "storage-/-" + std::to_string(want));
  // With no executable path, the function must return before looking at / at all.
  fs::SetExecutablePathForTest(std::nullopt);
  EXPECT_EQ(collectStorageFingerprint(), "storage-unknown");
  fs::ResetExecutablePathForTest();

  std::string macs = collectMACFingerprint();
  // A host may have no non-loopback interface, so an empty text is accepted. Otherwise each entry
  // must be colon-separated lower-case hex pairs, and the list must be sorted.
  if (!macs.empty()) {
    auto list = str::Split(macs, ",");
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << macs;
    for (const auto& m : list) {
      EXPECT_THAT(m, MatchesRegex(R"([0-9a-f]{2}(:[0-9a-f]{2})*)")) << macs;
    }
  }
}

class GenerateSNTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep concurrent runs and tests from sharing a directory. remove_all
    // clears anything an earlier crashed run left behind.
    root_ = std::filesystem::temp_directory_path() /
            ("deviceid_test_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bin");
    fs::SetExecutablePathForTest((root_ / "bin/prog").string());
    appdata::ResetForTest();
    // Unsetting these keeps the host's own environment from adding legacy locations; the legacy
    // test sets PROGRAMDATA itself.
    for (const char* v :
         {"PROGRAMDATA", "LOCALAPPDATA", "APPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
      unsetenv(v);
    }
  }
  void TearDown() override {
    fs::ResetExecutablePathForTest();
    appdata::ResetForTest();
    unsetenv("PROGRAMDATA");
    std::filesystem::remove_all(root_);
  }
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  // A missing file reads as "<missing>", which never equals an expected SN text.
  std::string Read(const std::string& rel) { return fs::ReadFile(P(rel)).value_or("<missing>"); }

  std::filesystem::path root_;
};

TEST_F(GenerateSNTest, NewSNHasItsShapeIsStoredAndIsStable) {
  char host[HOST_NAME_MAX + 1] = {};
  // Uses the same truncation guard as HostNameUpper, so HostPart here sees the same name
  // GenerateSN saw.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);

  std::string sn = GenerateSN();
  EXPECT_THAT(sn, MatchesRegex(R"(linux-[A-Z0-9]+[0-9A-F]{32})"));
  EXPECT_THAT(sn, StartsWith("linux-" + HostPart(str::ToUpper(host))));
  EXPECT_EQ(Read("bin/.vorna_sn"), sn + "\n");
  struct stat st {};
  ASSERT_EQ(stat(P("bin/.vorna_sn").c_str(), &st), 0);
  // The umask may clear the group and other write bits, so those bits are masked out before
  // comparing.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  // The same host gives the same SN even when the file is lost.
  ASSERT_TRUE(fs::Remove(P("bin/.vorna_sn")));
  // The digest inputs do not change within the run, so rebuilding after the file is lost gives the
  // same SN.
  EXPECT_EQ(GenerateSN(), sn);
}

TEST_F(GenerateSNTest, ExistingFileIsTrimmedAndNotRewritten) {
  ASSERT_TRUE(fs::WriteFile(P("bin/.vorna_sn"), "\n\n  VN-LX-42 \n\n", 0644));
  EXPECT_EQ(GenerateSN(), "VN-LX-42");
  // The file keeps its blank lines and spaces; only the returned value is trimmed.
  EXPECT_EQ(Read("bin/.vorna_sn"), "\n\n  VN-LX-42 \n\n");
}

TEST_F(GenerateSNTest, LegacyCopyIsCopiedUnchangedToTheSNFile) {
  // A blank SN file counts as missing; the first legacy candidate with content wins.
  ASSERT_TRUE(fs::WriteFile(P("bin/.vorna_sn"), " \n", 0644));
  ASSERT_TRUE(fs::WriteFile(P("bin/.vorna_sn.migrated"), "OLD-SN-1\n", 0644));
  std::filesystem::create_directories(root_ / "pd/Vorna");
  ASSERT_TRUE(fs::WriteFile(P("pd/Vorna/.vorna_sn"), "OLD-SN-2\n", 0644));
  setenv("PROGRAMDATA", P("pd").c_str(), 1);

  // Expecting OLD-SN-1 means the .migrated file beside the executable is ranked before the
  // PROGRAMDATA copy among the candidates.
  EXPECT_EQ(GenerateSN(), "OLD-SN-1");
  EXPECT_EQ(Read("bin/.vorna_sn"), "OLD-SN-1\n");
}

// What a command that only looks sees: the kept SN (file or legacy copy), never a new one, and
// no file written either way.
TEST_F(GenerateSNTest, StoredSNOnlyReads) {
  // With nothing kept yet, the result is "" and no file may appear.
  EXPECT_EQ(StoredSN(), "");
  EXPECT_FALSE(std::filesystem::exists(root_ / "bin/.vorna_sn"));
  ASSERT_TRUE(fs::WriteFile(P("bin/.vorna_sn.migrated"), "OLD-SN-1\n", 0644));
  EXPECT_EQ(StoredSN(), "OLD-SN-1");
  EXPECT_FALSE(std::filesystem::exists(root_ / "bin/.vorna_sn"));
  ASSERT_TRUE(fs::WriteFile(P("bin/.vorna_sn"), " VN-LX-42\n", 0644));
  EXPECT_EQ(StoredSN(), "VN-LX-42");
}

TEST_F(GenerateSNTest, UnwritableDataDirectoryStillYieldsAnSN) {
  fs::SetExecutablePathForTest(P("missing-dir/prog"));
  // The SN file's directory does not exist, so storing fails, yet an SN of the usual shape is
  // still returned.
  std::string sn = GenerateSN();
  EXPECT_THAT(sn, MatchesRegex(R"(linux-[A-Z0-9]+[0-9A-F]{32})"));
  EXPECT_FALSE(fs::Exists(P("missing-dir/.vorna_sn")));
}

}  // namespace
}  // namespace vorna::deviceid
