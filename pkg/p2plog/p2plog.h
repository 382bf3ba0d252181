// The peer-to-peer trace log: short, time-stamped lines about paths, welds and probes that go to
// the process log with the tag "[P2P] " and a millisecond wall-clock time of their own, so that a
// trace can be read in order even when the line stamp of the log is coarser.
//
// Any thread may call Log; it never fails.
#pragma once

#include <fmt/format.h>

#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/log.h"

namespace vorna::p2plog {

// "15:04:05.123": local time of `t` with three digits of milliseconds.
std::string TraceStamp(SysTime t);

template <class... A>
void Log(fmt::format_string<A...> f, A&&... args) {
  logLine("[P2P] {} {}", TraceStamp(RealClock().Now()), fmt::format(f, std::forward<A>(args)...));
}

}  // namespace vorna::p2plog
