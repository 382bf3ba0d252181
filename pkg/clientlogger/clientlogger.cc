/*
 * Routes the process log into one file per local day and keeps the known log directories pruned.
 * dailyWriter opens "<dir>/<prefix>-YYYYMMDD.log" lazily under its mutex and reopens it when the
 * local date changes. InitWithDir wires that writer, and optionally standard output, into
 * log::SetOutput after a start-up clean-up. Clean-up lists each directory and keeps only log, dump
 * and crash names. It dates each file by the date in its name, or else by its modification time,
 * and unlinks those past the cutoff. A single background jthread, held in a global guarded by a
 * never-freed mutex, sleeps until the next local nightCleanupHour and repeats the clean-up.
 */
#include "pkg/clientlogger/clientlogger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <thread>

#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/thread_name.h"
#include "pkg/clientlogger/internal.h"

namespace vorna::clientlogger {
namespace {

using namespace std::chrono_literals;

// With RetainDays = 3 this is 72 hours, measured from the clock's current instant rather than from
// midnight.
constexpr auto kRetain = std::chrono::hours(24 * RetainDays);
constexpr auto kMinNightSleep = 60s;

// Retries on EINTR and continues after partial writes; any other error or a zero-byte write
// silently drops the rest, since there is no error return.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

// Never destroyed: the loop dies with the process rather than being joined while static objects
// it uses (the clock, the log) are torn down.
std::mutex* const g_loop_mu = new std::mutex;
std::jthread* g_loop = nullptr;  // guarded by *g_loop_mu

}  // namespace

namespace internal {

// Normalizes purely on text, with no file-system lookups: "a/./b/../c" becomes "a/c", "../x" stays
// "../x", "/../x" becomes "/x", and an empty result is ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> out;
  for (const auto& part : str::Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels only a real name; leading ".." segments of a relative path are kept because
      // nothing is left to cancel, and above the root they are dropped.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string joined = str::Join(out, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

// When fs::Abs fails, the input comes back unchanged, so the result may still be relative and
// uncleaned.
std::string AbsClean(std::string_view path) {
  auto abs = fs::Abs(path);
  return abs ? CleanPath(*abs) : std::string(path);
}

// An unopenable directory yields an empty list. AT_SYMLINK_NOFOLLOW describes a symlink itself, so
// a link to a directory is not is_dir.
std::vector<DirEntry> ListDir(const std::string& dir) {
  std::vector<DirEntry> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{.name = name};
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.info_ok = true;
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.mtime = SysTime(std::chrono::duration_cast<SysTime::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    } else {
      // Without stat data, info_ok stays false and mtime stays default; CleanOldLogs skips such
      // entries, so they are never removed.
      entry.is_dir = e->d_type == DT_DIR;
    }
    out.push_back(std::move(entry));
  }
  closedir(d);
  return out;
}

// A date in the name takes precedence over mtime, so copying or touching a file does not extend
// its life.
SysTime FileDate(const DirEntry& e) {
  if (auto t = parseLogNameTime(e.name)) return *t;
  return e.mtime;
}

SysTime RetainCutoff(SysTime now) { return now - kRetain; }

}  // namespace internal

dailyWriter::dailyWriter(std::string dir, std::string prefix, Clock& clock)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), clock_(clock) {}

dailyWriter::~dailyWriter() {
  if (fd_ >= 0) close(fd_);
}

// The date is computed before taking the lock. A failed open leaves fd_ at -1 and day_ empty, so
// the next call tries again; on a write error, bytes already written stay in the file.
Result<size_t> dailyWriter::Write(std::string_view bytes) {
  std::string today = FormatYYYYMMDD(clock_.Now());
  std::lock_guard lock(mu_);
  if (fd_ < 0 || day_ != today) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    day_.clear();
    std::string path = fs::Join(dir_, fmt::format("{}-{}.log", prefix_, today));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(fs::PathError("open", path, errno));
    fd_ = fd;
    day_ = today;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("write {}: {}", dir_, fs::ErrnoText(errno)));
    done += size_t(n);
  }
  return done;
}

// Compares the lower-cased base name, so "Crash_Report.TXT" matches via the "crash" rule and
// "PANIC.txt" via the "panic" rule.
bool isRetainedLogFile(std::string_view name) {
  std::string n = str::ToLower(fs::Base(name));
  for (std::string_view suffix : {".log", ".log.migrated", ".dmp", ".crash"}) {
    if (n.ends_with(suffix)) return true;
  }
  if (n.find("crash") != std::string::npos || n.starts_with("panic")) return n.ends_with(".txt");
  return false;
}

namespace {

// Validates the digits and the calendar day, including the leap rule, before calling mktime, so
// mktime never rolls an invalid day such as 31 April into the next month; tm_isdst = -1 makes the
// result local midnight under whichever DST rule applies.
std::optional<SysTime> ParseYYYYMMDD(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int year = std::stoi(std::string(s.substr(0, 4)));
  int month = std::stoi(std::string(s.substr(4, 2)));
  int day = std::stoi(std::string(s.substr(6, 2)));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > max_day) return std::nullopt;
  struct tm tmv {};
  tmv.tm_year = year - 1900;
  tmv.tm_mon = month - 1;
  tmv.tm_mday = day;
  tmv.tm_isdst = -1;
  time_t t = mktime(&tmv);
  return FromUnixSeconds(int64_t(t));
}

}  // namespace

// Strips only the last extension, so "x.log.migrated" loses just ".migrated". It first tries the 8
// characters after the last dash, then the first 8 characters.
std::optional<SysTime> parseLogNameTime(std::string_view name) {
  std::string base = fs::Base(name);
  std::string_view rest = base;
  if (auto dot = rest.rfind('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
  if (auto dash = rest.rfind('-'); dash != std::string_view::npos && rest.size() - dash - 1 >= 8) {
    if (auto t = ParseYYYYMMDD(rest.substr(dash + 1, 8))) return t;
  }
  if (rest.size() >= 8) return ParseYYYYMMDD(rest.substr(0, 8));
  return std::nullopt;
}

// Only successful unlinks are counted.
int CleanOldLogs(const std::string& dir, Clock& clock) {
  SysTime cutoff = internal::RetainCutoff(clock.Now());
  int removed = 0;
  for (const auto& e : internal::ListDir(dir)) {
    if (e.is_dir || !isRetainedLogFile(e.name) || !e.info_ok) continue;
    if (internal::FileDate(e) < cutoff && unlink(fs::Join(dir, e.name).c_str()) == 0) ++removed;
  }
  return removed;
}

// The primary goes through the same trim and AbsClean as the candidates, so a relative or
// differently spelled primary still matches its absolute form.
std::vector<std::string> extraLogDirs(const std::string& primary) {
  std::string_view trimmed = str::TrimSpace(primary);
  std::string norm = internal::AbsClean(trimmed);
  auto exe = fs::ExecutablePath();
  if (!exe) return {};
  std::string exe_dir = fs::Dir(*exe);
  std::vector<std::string> offered = {exe_dir};
  for (const char* sub : {"log", "crash", "crashes", "dumps"}) {
    offered.push_back(fs::Join(exe_dir, sub));
  }
  std::vector<std::string> out;
  for (const auto& o : offered) {
    std::string_view t = str::TrimSpace(o);
    if (t.empty()) continue;
    std::string abs = internal::AbsClean(t);
    bool dup = str::EqualFold(abs, norm);
    for (const auto& have : out) dup = dup || str::EqualFold(have, abs);
    if (!dup) out.push_back(std::move(abs));
  }
  return out;
}

int CleanKnownLogDirs(const std::string& primary, Clock& clock) {
  int removed = CleanOldLogs(primary, clock);
  for (const auto& dir : extraLogDirs(primary)) removed += CleanOldLogs(dir, clock);
  return removed;
}

// Replaces the hour of today's local date and lets mktime resolve it. At 01:30 the result is today
// 02:00; at exactly 02:00 it is 24 hours later.
SysTime nextNightCleanup(SysTime now) {
  time_t t = time_t(UnixSeconds(now));
  struct tm tmv {};
  localtime_r(&t, &tmv);
  tmv.tm_hour = nightCleanupHour;
  tmv.tm_min = 0;
  tmv.tm_sec = 0;
  tmv.tm_isdst = -1;
  SysTime next = FromUnixSeconds(int64_t(mktime(&tmv)));
  if (!(now < next)) next += std::chrono::hours(24);
  return next;
}

bool nightCleanupRound(const std::string& primary, Clock& clock, std::stop_token stop) {
  SysTime now = clock.Now();
  Duration wait = nextNightCleanup(now) - now;
  // A short wait, for example at 01:59:30, is raised to 60 s, so that round runs at 02:00:30.
  if (wait < kMinNightSleep) wait = kMinNightSleep;
  // SleepFor returning false means `stop` was requested; the loop then ends without cleaning.
  if (!clock.SleepFor(wait, stop)) return false;
  int n = CleanKnownLogDirs(primary, clock);
  if (n > 0) logLine("[LOGGER] 夜间清理：删除 {} 个超过 {} 天的日志文件", n, RetainDays);
  return true;
}

void startNightCleanupLoop(const std::string& primary, Clock& clock) {
  std::lock_guard lock(*g_loop_mu);
  // Deleting a jthread requests a stop and joins, which ends the earlier loop's sleep; the lock is
  // held throughout, so two callers cannot both install threads.
  delete g_loop;  // stops and joins an earlier loop
  // `primary` is copied, but `clock` is captured by reference and must outlive the thread.
  g_loop = new std::jthread([primary, &clock](std::stop_token stop) {
    SetThreadName("vorna-logclean");
    while (!stop.stop_requested() && nightCleanupRound(primary, clock, stop)) {
    }
  });
}

// The start-up clean-up message goes to the previous output, because the new sink is installed
// only afterwards.
void InitWithDir(const std::string& dir, const std::string& prefix, bool also_stdout) {
  if (auto s = fs::MkdirAll(dir, 0755); !s) {
    logLine("[WARNING] 无法创建日志目录 {}: {}", dir, s.error());
    return;
  }
  int removed = CleanKnownLogDirs(dir);
  if (removed > 0) {
    logLine("[LOGGER] 启动清理：删除 {} 个超过 {} 天的日志（含 crash）", removed, RetainDays);
  }

  // The lambdas share ownership of the writer, keeping it alive as long as the sink is installed;
  // its write errors are discarded.
  auto writer = std::make_shared<dailyWriter>(dir, prefix);
  if (also_stdout) {
    log::SetOutput(
        [writer](std::string_view line) {
          WriteAll(STDOUT_FILENO, line);
          (void)writer->Write(line);
        },
        true);
  } else {
    log::SetOutput([writer](std::string_view line) { (void)writer->Write(line); }, true);
  }

  logLine("[LOGGER] 日志就绪 dir={} prefix={} retain={}d night={:02}:00", dir, prefix, RetainDays,
          nightCleanupHour);
  startNightCleanupLoop(dir);
}

std::string DefaultExeLogDir() {
  auto exe = fs::ExecutablePath();
  if (!exe) return "./log";
  return fs::Join(fs::Dir(*exe), "log");
}

}  // namespace vorna::clientlogger
