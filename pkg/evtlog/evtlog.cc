/*
 * Builds one "[EVT]" line from a Rec after checking it, and logs a drop notice with the reason
 * when the check fails. Line runs Check first, so an unchecked record can never be formatted.
 */
#include "pkg/evtlog/evtlog.h"

#include <array>

#include "pkg/base/build_config.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vorna::evtlog {
namespace {

// The accepted event names; KnownEvent compares exactly, so case and spelling must match the
// trimmed event.
constexpr std::array<std::string_view, 19> kEvents = {
    "hello",        "grant",     "up",          "kick",        "ota",
    "capq",         "facts",     "via",         "lost",        "stale",
    "close",        "join",      "user_connect", "user_stop",  "dial_fatal",
    "token_fatal",  "ota_force", "ota_current", "token_changed"};

}  // namespace

bool KnownEvent(std::string_view name) {
  for (auto e : kEvents) {
    if (e == name) return true;
  }
  return false;
}

Status Rec::Check() const {
  if (str::TrimSpace(Event).empty()) return Failf("evtlog: 缺 event");
  if (!KnownEvent(str::TrimSpace(Event))) return Failf("evtlog: 未知 event {}", str::Quote(Event));
  if (str::TrimSpace(SN).empty()) return Failf("evtlog: 缺 sn");
  if (str::TrimSpace(Trace).empty()) return Failf("evtlog: 缺 trace");
  // An empty SpaceTail passes; a value that contains the token prefix anywhere, or is longer than
  // 8 bytes, fails.
  if (SpaceTail.find(build::kNetworkTokenPrefix) != std::string::npos || SpaceTail.size() > 8) {
    return Failf("evtlog: SpaceTail 禁止完整 Token");
  }
  if (Pub8.size() > 8) return Failf("evtlog: Pub8 超长");
  return Ok();
}

Result<std::string> Rec::Line() const {
  if (auto s = Check(); !s) return Fail(s.error());
  // Level, SN and Trace are trimmed, while Event is written as given, so " join " becomes "evt=
  // join ".
  std::string_view lv = str::TrimSpace(Level);
  if (lv.empty()) lv = "info";
  return fmt::format(
      "evt={} lv={} sn={} pub={} space={} trace={} phase={} latch={} close={} want={}", Event, lv,
      str::TrimSpace(SN), Pub8, SpaceTail, str::TrimSpace(Trace), Phase, Latch, CloseCode,
      WantData);
}

void Log(const Rec& r) {
  auto line = r.Line();
  if (line) {
    logLine("[EVT] {}", *line);
  } else {
    logLine("[EVT] 丢弃: {}", line.error());
  }
}

}  // namespace vorna::evtlog
