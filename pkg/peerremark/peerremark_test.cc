/*
 * Tests the remark rules and the file format, each test in a fresh temporary directory. The cases
 * cover clipping at byte and character boundaries, setting and removing entries, the written text
 * and permission bits, and the rejection of damaged files. They also cover the Store's load-once
 * cache, concurrent changes, and a crash probe driven from outside.
 */
#include "pkg/peerremark/peerremark.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fs.h"

namespace vorna::peerremark {
namespace {

// Creates a unique directory under /tmp on construction and deletes it, with all its contents, on
// destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/peerremark_test.XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(root_); }
  std::string Path(std::string_view rel) const { return fs::Join(root_, rel); }

 private:
  std::string root_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Keeps only the permission bits so they can be compared with 0600 and 0700.
  return st.st_mode & 0777;
}

TEST(ClipTest, Cases) {
  std::string long_han;  // 30 characters of 3 bytes
  for (int i = 0; i < 30; ++i) long_han += "网";
  struct {
    std::string in, want;
  } cases[] = {
      {"  office printer \t", "office printer"},
      {"   ", ""},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(64, 'b'), std::string(64, 'b')},
      // 21 characters of 3 bytes end at byte 63; the 22nd would be split, so it goes whole.
      {long_han, long_han.substr(0, 63)},
      // A cut that leaves blanks at its end trims them.
      {std::string(62, 'c') + "  dd", std::string(62, 'c')},
      // Two-byte and four-byte characters across the cut.
      {std::string(63, 'e') + "é", std::string(63, 'e')},
      {std::string(62, 'f') + "😀", std::string(62, 'f')},
      {std::string(60, 'g') + "😀x", std::string(60, 'g') + "😀"},
  };
  // Traces: 62 'c' plus two blanks and "dd" is 66 bytes, and the cut at 64 leaves two blanks that
  // are trimmed. With 62 'f' and a four-byte emoji, the cut steps back twice from byte 64 to the
  // emoji's lead byte at 62. With 60 'g' the emoji ends at byte 63 and byte 64 is 'x', so the cut
  // keeps the emoji.
  for (const auto& c : cases) {
    EXPECT_EQ(Clip(c.in), c.want) << c.in;
    EXPECT_LE(Clip(c.in).size(), MaxLen);
  }
}

TEST(ApplyTest, SetReplaceRemoveAndIgnoredKey) {
  Remarks m;
  // Both the key and the remark are trimmed before storing.
  Apply(m, " pubA= ", "  客厅 NAS ");
  EXPECT_EQ(m, (Remarks{{"pubA=", "客厅 NAS"}}));
  Apply(m, "pubA=", std::string(70, 'x'));
  EXPECT_EQ(m["pubA="], std::string(64, 'x'));
  Apply(m, "  ", "ignored");
  Apply(m, "", "ignored");
  EXPECT_EQ(m.size(), 1u);
  Apply(m, "pubA=", " \t ");
  EXPECT_TRUE(m.empty());
  Apply(m, "absent", "");  // removing a key that is not there is fine
  EXPECT_TRUE(m.empty());
}

TEST(FileTest, SaveWritesSortedIndentedPrivateFileAndLoadReadsIt) {
  TempDir d;
  const std::string path = d.Path("conf/sub/peer_remarks.json");
  Remarks m{{"zeta", "最后"}, {"alpha", "first"}, {"Mid", "m"}};
  ASSERT_TRUE(Save(path, m).has_value());
  // Keys follow byte order, so uppercase Mid comes before alpha; the text has no trailing newline.
  EXPECT_EQ(fs::ReadFile(path).value(),
            "{\n  \"Mid\": \"m\",\n  \"alpha\": \"first\",\n  \"zeta\": \"最后\"\n}");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(d.Path("conf/sub")), 0700u);
  EXPECT_EQ(Load(path), m);

  // An empty map still writes a file, holding an empty object.
  ASSERT_TRUE(Save(path, {}).has_value());
  EXPECT_EQ(fs::ReadFile(path).value(), "{}");
  EXPECT_TRUE(Save("", m).has_value());
}

TEST(FileTest, LoadGivesEmptyMapForAnythingButAnObjectOfTexts) {
  TempDir d;
  const std::string path = d.Path("peer_remarks.json");
  // Covers empty and non-JSON text, an array, a bare string, non-text values, a truncated object
  // and null.
  for (const char* text : {"", "not json", "[\"a\"]", "\"x\"", "{\"a\": 1}",
                           "{\"a\": \"ok\", \"b\": null}", "{\"a\": \"ok\"", "null"}) {
    ASSERT_TRUE(fs::WriteFile(path, text, 0600).has_value());
    EXPECT_TRUE(Load(path).empty()) << text;
  }
  EXPECT_TRUE(Load(d.Path("missing.json")).empty());
  EXPECT_TRUE(Load("").empty());
  EXPECT_TRUE(Load(d.Path("")).empty());  // a directory cannot be read as a file
}

TEST(FileTest, SaveReportsAParentThatIsNoDirectory) {
  TempDir d;
  ASSERT_TRUE(fs::WriteFile(d.Path("file"), "x", 0600).has_value());
  // Creating the directory fails because the would-be parent is a regular file.
  EXPECT_FALSE(Save(d.Path("file/peer_remarks.json"), {{"a", "b"}}).has_value());
}

TEST(StoreTest, DamagedFileIsReplacedByTheNextChangeAndRemarksSurviveARestart) {
  TempDir d;
  const std::string path = d.Path("cfg/peer_remarks.json");
  ASSERT_TRUE(fs::MkdirAll(d.Path("cfg"), 0700).has_value());
  ASSERT_TRUE(fs::WriteFile(path, "{\"old\": \"x\", broken", 0600).has_value());
  {
    Store s(path);
    // The damaged file reads as empty, so its old entry is lost and the next save overwrites the
    // file.
    EXPECT_TRUE(s.loadRemarks().empty());
    ASSERT_TRUE(s.setPeerRemark("peer1", "网关").has_value());
    ASSERT_TRUE(s.setPeerRemark("", "nothing").has_value());  // empty key: success, no change
    // A blank remark removes the key; for a key that is absent nothing changes.
    ASSERT_TRUE(s.setPeerRemark("peer2", "  ").has_value());
    EXPECT_EQ(s.loadRemarks(), (Remarks{{"peer1", "网关"}}));
  }
  EXPECT_EQ(fs::ReadFile(path).value(), "{\n  \"peer1\": \"网关\"\n}");
  Store restarted(path);
  EXPECT_EQ(restarted.loadRemarks(), (Remarks{{"peer1", "网关"}}));
}

TEST(StoreTest, LoadsOnFirstUseOnlyAndKeepsAChangeWhoseSaveFailed) {
  TempDir d;
  const std::string path = d.Path("peer_remarks.json");
  ASSERT_TRUE(fs::WriteFile(path, "{\"a\": \"1\"}", 0600).has_value());
  Store s(path);
  EXPECT_EQ(s.loadRemarks(), (Remarks{{"a", "1"}}));
  // Later edits of the file are not seen: the cache is the truth once loaded.
  ASSERT_TRUE(fs::WriteFile(path, "{\"b\": \"2\"}", 0600).has_value());
  EXPECT_EQ(s.loadRemarks(), (Remarks{{"a", "1"}}));

  // Make the file unwritable by putting a directory in its place.
  ASSERT_TRUE(fs::Remove(path).has_value());
  ASSERT_TRUE(fs::MkdirAll(path, 0700).has_value());
  EXPECT_FALSE(s.setPeerRemark("c", "3").has_value());
  // The failed change stays in the cache next to the entry loaded at first.
  EXPECT_EQ(s.loadRemarks(), (Remarks{{"a", "1"}, {"c", "3"}}));
}

TEST(StoreTest, ConcurrentChangesAllLand) {
  TempDir d;
  const std::string path = d.Path("peer_remarks.json");
  Store s(path);
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t) {
    // Each thread sets ten distinct keys and reads between changes, giving 40 keys in all.
    ts.emplace_back([&s, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(
            s.setPeerRemark("k" + std::to_string(t) + "_" + std::to_string(i), "v").has_value());
        (void)s.loadRemarks();
      }
    });
  }
  // Clearing the vector destroys each jthread, which joins it.
  ts.clear();
  EXPECT_EQ(s.loadRemarks().size(), 40u);
  // The file holds all 40 keys, since every save writes the whole cache under the mutex.
  EXPECT_EQ(Load(path).size(), 40u);
}

// One remark save for tests/cli/test_crash_saves.py, which kills the process at every step of it;
// skipped in ordinary runs.
TEST(CrashProbe, RemarkSave) {
  const char* dir = std::getenv("VORNA_CRASH_SAVE_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by the crash test only";
  Store s(fs::Join(dir, "conf/peer_remarks.json"));
  // Expects the directory to already hold a file with the old remark for peer-a.
  ASSERT_EQ(s.loadRemarks(), (Remarks{{"peer-a", "旧备注"}}));
  ASSERT_TRUE(s.setPeerRemark("peer-a", "新备注").has_value());
}

}  // namespace
}  // namespace vorna::peerremark
