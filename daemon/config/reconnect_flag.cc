/*
 * Keeps a one-shot marker file that tells the next start to connect. writePendingReconnect puts
 * the current local time into it in the configuration directory. consumePendingReconnect deletes a
 * marker and reports that it was there, trying the configuration directory first and then the
 * directory of the resolved executable. An empty path stands for an unknown directory and reads as
 * no flag.
 */
#include "daemon/config/reconnect_flag.h"

#include "daemon/config/config.h"
#include "pkg/base/fs.h"

namespace vorna::daemon {
namespace {

constexpr char kFlagName[] = ".vorna_pending_reconnect";

// Removes the flag when it exists; a failed removal still counts as consumed.
bool Take(const std::string& path) {
  if (path.empty() || !fs::Exists(path)) return false;
  (void)fs::Remove(path);
  return true;
}

}  // namespace

std::string PendingReconnectPath() {
  std::string dir = ConfigDir();
  return dir.empty() ? std::string() : fs::Join(dir, kFlagName);
}

std::string PendingReconnectFallbackPath() {
  auto exe = fs::ExecutablePathResolved();
  return exe ? fs::Join(fs::Dir(*exe), kFlagName) : std::string();
}

void writePendingReconnect(Clock& clock) {
  std::string path = PendingReconnectPath();
  if (path.empty()) return;
  if (!fs::MkdirAll(fs::Dir(path), 0755)) return;
  (void)fs::ReplaceFile(path, FormatRFC3339Local(clock.Now()) + "\n", 0644);
}

bool consumePendingReconnect() {
  // The fallback is tried only when the primary held no flag, so one call takes at most one flag.
  if (Take(PendingReconnectPath())) return true;
  return Take(PendingReconnectFallbackPath());
}

}  // namespace vorna::daemon
