// The pending-reconnect flag: a self-update leaves it before the process restarts so that the next
// start joins once on its own, even with auto_connect off. It lives in the configuration directory;
// a copy beside the executable is honoured too. Safe to call from any thread.
#pragma once

#include <string>

#include "pkg/base/clock.h"

namespace vorna::daemon {

// ConfigDir()/.vorna_pending_reconnect, or "" when there is no configuration directory.
std::string PendingReconnectPath();
// .vorna_pending_reconnect beside the executable (links resolved), or "" when that is unknown.
std::string PendingReconnectFallbackPath();

// Writes the current local time and a newline to the primary path (directory 0755, file 0644).
// Errors are silent: a lost flag only means the next start follows auto_connect.
void writePendingReconnect(Clock& clock = RealClock());
// True when a flag was there; it is removed, so the answer is true only once.
bool consumePendingReconnect();

}  // namespace vorna::daemon
