/*
 * Tests packZip by reading each archive back with libzip: the order and names of entries, which
 * extra keys are skipped, which logs pass the cut-off, Deflate compression, renaming on name
 * clashes, and the two error messages. A fixed clock at 14th 12:00 local puts the cut-off at 11th
 * 12:00.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "pkg/clientlogger/clientlogger.h"
#include "pkg/clientlogger/test_util.h"

namespace vorna::clientlogger {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

// One archive entry as read back; `deflated` is true when its compression method is Deflate.
struct Entry {
  std::string name;
  bool deflated;
  std::string content;
};

// Reads an archive back with libzip; fails the test on a damaged archive.
std::vector<Entry> Unzip(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  // ZIP_CHECKCONS makes libzip check the archive's structure on open, so a damaged archive fails
  // here.
  zip_t* z = src ? zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &err) : nullptr;
  if (z == nullptr) {
    ADD_FAILURE() << "not a zip archive: " << zip_error_strerror(&err);
    // The source is freed only when opening failed; on success the archive owns it and zip_close
    // releases it.
    if (src) zip_source_free(src);
    zip_error_fini(&err);
    return out;
  }
  // Entries are read by index, which is the order packZip added them.
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, zip_uint64_t(i), 0, &st);
    std::string content(size_t(st.size), '\0');
    zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(zip_fread(f, content.data(), st.size), zip_int64_t(st.size));
      zip_fclose(f);
    }
    out.push_back({st.name, st.comp_method == ZIP_CM_DEFLATE, content});
  }
  zip_close(z);
  return out;
}

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

class PackZipTest : public LoggerFixture {
 protected:
  // The cut-off is 72 hours before this time: 11th 12:00 local.
  const SysTime now_ = Local(2026, 3, 14, 12);
  FakeClock clock_{now_};
};

TEST_F(PackZipTest, ExtraFilesThenRecentLogsDeflated) {
  MakeFile("etc/log/linux-20260314.log", "today\n", now_);
  // The name date, 12th 00:00, is after the cut-off, so the file is packed despite its
  // 100-hour-old mtime.
  MakeFile("etc/log/linux-20260312.log", "two days ago\n", now_ - 100h);  // the name decides
  // The name date, 11th 00:00, is before the cut-off, so the fresh mtime does not save it.
  MakeFile("etc/log/linux-20260311.log", "too old\n", now_);  // 11th 00:00 < cut-off 11th 12:00
  // With no date in the name, the mtime of 1 h ago decides, and the upper-case ".LOG" still
  // counts.
  MakeFile("etc/log/SERVICE.LOG", "by mtime\n", now_ - 1h);
  // 73 h is just past the 72-hour limit.
  MakeFile("etc/log/stale.log", "old mtime\n", now_ - 73h);
  MakeFile("etc/log/crash.txt", "not a .log\n", now_);
  std::filesystem::create_directories(root_ / "etc/log/dir.log");

  // Only "../x.json" (base "x.json") and " diag/runtime.json " (trimmed to "runtime.json")
  // survive; "..", " ", "." and "b..c" are skipped.
  const std::map<std::string, std::string> extra = {
      {"../x.json", "{\"a\":1}"}, {"..", "skipped"},     {" ", "skipped"},
      {".", "skipped"},           {"a/b..c", "skipped"}, {" diag/runtime.json ", "{}"},
  };
  // An empty directory name and a directory that does not exist add nothing and cause no error.
  auto zip = packZip(extra, true, {"", P("etc/log"), P("no-such-dir")}, clock_);
  ASSERT_TRUE(zip) << zip.error().text();
  auto entries = Unzip(*zip);
  std::vector<std::string> names = Names(entries);
  ASSERT_GE(names.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 2),
              ElementsAre("runtime.json", "x.json"));
  std::vector<std::string> logs(names.begin() + 2, names.end());
  // The logs are sorted before comparing, because the directory listing gives no fixed order.
  std::sort(logs.begin(), logs.end());
  EXPECT_THAT(logs,
              ElementsAre("log/SERVICE.LOG", "log/linux-20260312.log", "log/linux-20260314.log"));
  for (const auto& e : entries) {
    EXPECT_TRUE(e.deflated) << e.name;
    if (e.name == "log/linux-20260314.log") {
      EXPECT_EQ(e.content, "today\n");
    } else if (e.name == "x.json") {
      EXPECT_EQ(e.content, "{\"a\":1}");
    }
  }
}

TEST_F(PackZipTest, SameEntryNameFromTwoDirectoriesKeepsBoth) {
  MakeFile("etc/log/linux-20260314.log", "config dir\n", now_);
  MakeFile("bin/log/linux-20260314.log", "beside the executable\n", now_);
  // The repeated "etc/log" is skipped; the two "log/…" names clash, so the second gets "-2".
  auto zip = packZip({}, true, {P("etc/log"), P("bin/log"), P("etc/log")}, clock_);
  ASSERT_TRUE(zip) << zip.error().text();
  auto entries = Unzip(*zip);
  ASSERT_EQ(entries.size(), 2u) << "a directory named twice is packed once";
  EXPECT_EQ(entries[0].name, "log/linux-20260314.log");
  EXPECT_EQ(entries[0].content, "config dir\n");
  EXPECT_EQ(entries[1].name, "log/linux-20260314-2.log");
  EXPECT_EQ(entries[1].content, "beside the executable\n");
}

TEST_F(PackZipTest, NothingToPack) {
  // The only log is dated 1 March, well before the cut-off of 11th 12:00.
  MakeFile("etc/log/linux-20260301.log", "old\n", now_);
  struct Case {
    std::map<std::string, std::string> extra;
    bool logs_required;
    const char* want;
  } cases[] = {
      {{}, true, "近 3 天内无可提交的日志文件"},
      {{{"runtime.json", "{}"}}, true, "近 3 天内无可提交的日志文件"},
      {{}, false, "没有可打包的诊断资料"},
      {{{"..", "x"}}, false, "没有可打包的诊断资料"},
  };
  for (const auto& c : cases) {
    auto zip = packZip(c.extra, c.logs_required, {P("etc/log")}, clock_);
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().text(), c.want);
  }
  // When logs are not required, extras alone are enough to produce an archive.
  auto only_extra = packZip({{"runtime.json", "{}"}}, false, {P("etc/log")}, clock_);
  ASSERT_TRUE(only_extra);
  EXPECT_THAT(Names(Unzip(*only_extra)), ElementsAre("runtime.json"));
}

}  // namespace
}  // namespace vorna::clientlogger
