/*
 * Builds a zip archive of diagnostic material in memory: first the `extra` blobs under their base
 * names, then the recent ".log" files of each listed directory under "dirbase/name". ZipBuilder
 * wraps a libzip archive over a growable memory source. Open must come before any Add, and Close
 * is called once to take the finished bytes. packZip applies the same name-date-or-mtime cut-off
 * as the clean-up and counts entries and logs to choose between the archive and one of two error
 * messages. PackBundle is the same call with the real clock.
 */
#include <zip.h>

#include <list>
#include <memory>
#include <set>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "pkg/clientlogger/clientlogger.h"
#include "pkg/clientlogger/internal.h"

namespace vorna::clientlogger {
namespace {

// An archive being built in memory. libzip reads the entries' bytes only when the archive is
// closed, so the buffers are kept here until then.
class ZipBuilder {
 public:
  ZipBuilder() = default;
  // After a successful Close, `archive_` is null and only the kept source remains to be freed
  // here.
  ~ZipBuilder() {
    if (archive_) zip_discard(archive_);
    if (source_) zip_source_free(source_);
  }
  ZipBuilder(const ZipBuilder&) = delete;
  ZipBuilder& operator=(const ZipBuilder&) = delete;

  Status Open() {
    zip_error_t err;
    zip_error_init(&err);
    // An empty growable buffer; with ZIP_TRUNCATE the archive starts with no entries.
    source_ = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (source_ == nullptr) return Fail(TakeError("创建压缩包失败", &err));
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &err);
    if (archive_ == nullptr) return Fail(TakeError("创建压缩包失败", &err));
    // The reference taken here keeps the source alive after zip_close, so Close can read the
    // written bytes back; the destructor drops it.
    zip_source_keep(source_);  // the archive's close must leave the bytes to us
    return Ok();
  }

  // Adds a Deflate-compressed entry. Two entries never share a name: a later one gets "-2", "-3"...
  // before its extension, so that logs of two directories with the same base name both arrive.
  Status Add(std::string name, std::string data, std::optional<time_t> mtime = std::nullopt) {
    name = UniqueName(name);
    // A std::list never moves its elements, so pointers already handed to libzip stay valid as
    // more buffers are added until the archive is closed.
    const std::string& kept = buffers_.emplace_back(std::move(data));
    // A last argument of 0 tells libzip not to free the bytes, because `buffers_` owns them.
    zip_source_t* src = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (src == nullptr) return Fail(ArchiveError("写入 " + name));
    zip_int64_t idx = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // zip_file_add did not take the source, so it is freed here.
      zip_source_free(src);
      return Fail(ArchiveError("写入 " + name));
    }
    if (zip_set_file_compression(archive_, zip_uint64_t(idx), ZIP_CM_DEFLATE, 0) != 0) {
      return Fail(ArchiveError("写入 " + name));
    }
    // A failure to set the timestamp is ignored; the entry is kept.
    if (mtime) (void)zip_file_set_mtime(archive_, zip_uint64_t(idx), *mtime, 0);
    // Only names that were actually added are reserved.
    names_.insert(name);
    return Ok();
  }

  Result<std::string> Close() {
    // `archive_` is cleared before closing, so the destructor never discards an archive that
    // zip_close has already handled.
    zip_t* archive = archive_;
    archive_ = nullptr;
    if (zip_close(archive) != 0) {
      Error e = Errorf("关闭压缩包失败: {}", zip_strerror(archive));
      zip_discard(archive);
      return Fail(e);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    // The written size comes from the kept source, and the whole buffer is then read in a single
    // call.
    if (zip_source_stat(source_, &st) != 0 || zip_source_open(source_) != 0) {
      return Fail(Errorf("读取压缩包失败: {}", zip_error_strerror(zip_source_error(source_))));
    }
    std::string out(size_t(st.size), '\0');
    zip_int64_t n = zip_source_read(source_, out.data(), st.size);
    zip_source_close(source_);
    if (n < 0 || zip_uint64_t(n) != st.size) return Failf("读取压缩包失败");
    return out;
  }

 private:
  // The extension starts at the first dot of the base name, and a leading dot is not one. If
  // "log/a.tar.gz" is taken, it becomes "log/a-2.tar.gz", then "-3", and so on. The loop ends
  // because `names_` is finite.
  std::string UniqueName(const std::string& name) const {
    if (!names_.contains(name)) return name;
    std::string dir;
    std::string base = name;
    if (auto slash = name.rfind('/'); slash != std::string::npos) {
      dir = name.substr(0, slash + 1);
      base = name.substr(slash + 1);
    }
    std::string ext;
    if (auto dot = base.find('.'); dot != std::string::npos && dot > 0) {
      ext = base.substr(dot);
      base = base.substr(0, dot);
    }
    for (int i = 2;; ++i) {
      std::string candidate = fmt::format("{}{}-{}{}", dir, base, i, ext);
      if (!names_.contains(candidate)) return candidate;
    }
  }

  Error TakeError(std::string_view what, zip_error_t* err) {
    Error e = Errorf("{}: {}", what, zip_error_strerror(err));
    zip_error_fini(err);
    return e;
  }
  Error ArchiveError(std::string_view what) {
    return Errorf("{} 失败: {}", what, zip_strerror(archive_));
  }

  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  std::list<std::string> buffers_;
  std::set<std::string> names_;
};

// The check uses the base name only: "../x.json" reduces to "x.json" and is kept, while "b..c" is
// skipped.
bool SkippedExtraName(const std::string& base) {
  return base.empty() || base == "." || base.find("..") != std::string::npos;
}

}  // namespace

Result<std::string> packZip(const std::map<std::string, std::string>& extra, bool logs_required,
                            const std::vector<std::string>& log_dirs, Clock& clock) {
  // The cut-off is taken once, so every directory is judged against the same moment.
  SysTime cutoff = internal::RetainCutoff(clock.Now());
  ZipBuilder zip;
  if (auto s = zip.Open(); !s) return Fail(s.error());
  int entries = 0;
  int logs = 0;

  // std::map visits keys in sorted order, so " diag/runtime.json " (leading space) is added before
  // "../x.json".
  for (const auto& [key, data] : extra) {
    std::string_view trimmed = str::TrimSpace(key);
    if (trimmed.empty()) continue;
    std::string base = fs::Base(trimmed);
    if (SkippedExtraName(base)) continue;
    if (auto s = zip.Add(base, data); !s) return Fail(s.error());
    ++entries;
  }

  std::set<std::string> packed_dirs;
  for (const auto& raw_dir : log_dirs) {
    std::string dir(str::TrimSpace(raw_dir));
    // A directory listed twice by exactly the same trimmed text is packed only once.
    if (dir.empty() || !packed_dirs.insert(dir).second) continue;
    // Entries are prefixed with the directory's base name, so "etc/log" and "bin/log" both give
    // "log/…" and UniqueName separates them.
    std::string dir_base = fs::Base(dir);
    for (const auto& e : internal::ListDir(dir)) {
      // Only non-directory entries with stat info and a ".log" ending (in any case) are packed;
      // crash and dump files are not.
      if (e.is_dir || !e.info_ok || !str::ToLower(e.name).ends_with(".log")) continue;
      if (internal::FileDate(e) < cutoff) continue;
      auto content = fs::ReadFile(fs::Join(dir, e.name));
      // Files that cannot be read are skipped silently.
      if (!content) continue;
      time_t mtime = time_t(UnixSeconds(e.mtime));
      if (auto s = zip.Add(dir_base + "/" + e.name, std::move(*content), mtime); !s) {
        return Fail(s.error());
      }
      ++entries;
      ++logs;
    }
  }

  // libzip drops an archive without entries at close, so the empty case is decided first.
  if (entries > 0) {
    auto bytes = zip.Close();
    if (!bytes) return bytes;
    // When logs are required but none were packed, the finished archive is dropped and the code
    // falls through to the error.
    if (!logs_required || logs > 0) return bytes;
  }
  // A missing log has priority over the generic "nothing to pack" message, even when extras were
  // packed.
  if (logs_required && logs == 0) return Failf("近 {} 天内无可提交的日志文件", RetainDays);
  return Failf("没有可打包的诊断资料");
}

Result<std::string> PackBundle(const std::map<std::string, std::string>& extra, bool logs_required,
                               const std::vector<std::string>& log_dirs) {
  return packZip(extra, logs_required, log_dirs, RealClock());
}

}  // namespace vorna::clientlogger
