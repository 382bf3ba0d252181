/*
 * Formats a wall-clock time as local hours, minutes, seconds and milliseconds for the stamp that
 * each trace line carries.
 */
#include "pkg/p2plog/p2plog.h"

#include <ctime>

namespace vorna::p2plog {

std::string TraceStamp(SysTime t) {
  auto since = t.time_since_epoch();
  // Flooring keeps the remainder in [0, 1 s), so the millisecond field stays between 0 and 999
  // even for times before the epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  time_t tt = time_t(secs.count());
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ms);
}

}  // namespace vorna::p2plog
