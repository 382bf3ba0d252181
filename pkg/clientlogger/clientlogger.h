// The client logger: where the process log goes and how long its files live.
//
// InitWithDir points the process log (pkg/base/log.h) at standard output and a daily file
// "<dir>/<prefix>-YYYYMMDD.log" (local date; one file per day, no size rotation), stamps every line
// "YYYY/MM/DD HH:MM:SS.ffffff ", and keeps the known log directories from growing: log-like files
// older than RetainDays are removed at start and every night at 02:00 local time. packZip packs the
// recent logs (and extra files) into a zip archive for a feedback report.
//
// Threads: InitWithDir is called once, first thing in the process; it starts one background task
// for the night clean-up that lives as long as the process. The daily writer is safe to call from
// any thread (its own mutex guards the file switch and the write). The clean-up and packing
// functions hold no state and may run on any thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace vorna::clientlogger {

inline constexpr int RetainDays = 3;
inline constexpr int nightCleanupHour = 2;

// Sets up the process log; see the file comment. When `dir` cannot be created, one "[WARNING] ..."
// line goes to the current log output (standard error) and the log stays there, without clean-up.
void InitWithDir(const std::string& dir, const std::string& prefix, bool also_stdout);

// The file sink of the process log: appends to "<dir>/<prefix>-<today>.log", switching files on the
// first write of a new local day. A file that cannot be opened loses that write (the error is
// returned) and is tried again on the next one.
class dailyWriter {
 public:
  dailyWriter(std::string dir, std::string prefix, Clock& clock = RealClock());
  ~dailyWriter();
  dailyWriter(const dailyWriter&) = delete;
  dailyWriter& operator=(const dailyWriter&) = delete;

  Result<size_t> Write(std::string_view bytes);

 private:
  const std::string dir_;
  const std::string prefix_;
  Clock& clock_;
  std::mutex mu_;
  std::string day_;  // guarded by mu_: YYYYMMDD of the open file
  int fd_ = -1;      // guarded by mu_
};

// Whether a file name (its base name, any letter case) is a log, dump or crash report that the
// retention rule may remove: *.log, *.log.migrated, *.dmp, *.crash, and *.txt files whose name
// contains "crash" or starts with "panic".
bool isRetainedLogFile(std::string_view name);

// The local-midnight date a file name carries ("linux-20260314.log", "20260314-x.dmp"), or nothing.
std::optional<SysTime> parseLogNameTime(std::string_view name);

// Removes the log-like files of `dir` (not recursive) whose name date, or else modification time,
// is more than RetainDays * 24 hours before now. Returns how many were removed; an unlistable
// directory and failed removals count nothing and are no error.
int CleanOldLogs(const std::string& dir, Clock& clock = RealClock());

// CleanOldLogs on `primary` and on every extraLogDirs(primary), summed.
int CleanKnownLogDirs(const std::string& primary, Clock& clock = RealClock());

// The other places logs and crash dumps of this program collect: the executable's directory and
// its "log", "crash", "crashes" and "dumps" subdirectories, absolute, without duplicates and
// without the primary (compared ignoring case). Empty when the executable's path is unknown.
std::vector<std::string> extraLogDirs(const std::string& primary);

// The next night clean-up after `now`: today at 02:00:00 local time, or that plus 24 hours when
// `now` is not before it.
SysTime nextNightCleanup(SysTime now);

// One round of the night loop: sleeps until nextNightCleanup (at least 60 seconds), then cleans
// the known log directories and logs the count when something was removed. False when `stop` ended
// the sleep.
bool nightCleanupRound(const std::string& primary, Clock& clock, std::stop_token stop = {});

// Runs nightCleanupRound forever on a background thread (replacing an earlier loop). The thread
// is stopped and joined only when the process exits.
void startNightCleanupLoop(const std::string& primary, Clock& clock = RealClock());

// Packs `extra` files (entry name: the base name of the trimmed key; keys whose base name is empty,
// "." or contains ".." are skipped) and then the *.log files of `log_dirs` not older than
// RetainDays (entry name "<dir base name>/<file name>") into a Deflate-compressed zip archive.
// Errors: "近 3 天内无可提交的日志文件" when `logs_required` and no log was packed;
// "没有可打包的诊断资料" when nothing at all was packed; libzip failures with their text.
Result<std::string> packZip(const std::map<std::string, std::string>& extra, bool logs_required,
                            const std::vector<std::string>& log_dirs, Clock& clock = RealClock());

// The packer as the feedback report calls it (same as packZip with the real clock).
Result<std::string> PackBundle(const std::map<std::string, std::string>& extra, bool logs_required,
                               const std::vector<std::string>& log_dirs);

// "<executable's directory>/log", or "./log" when the executable's path is unknown.
std::string DefaultExeLogDir();

}  // namespace vorna::clientlogger
