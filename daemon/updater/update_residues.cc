/*
 * Resolves the running executable's path and hands its directory and base name to the OTA client's
 * directory cleanup, logging only a positive count.
 */
#include "daemon/updater/update_residues.h"

#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/otaclient/otaclient.h"

namespace vorna::daemon {

int CleanupUpdateResiduesIn(const std::string& dir, const std::string& program) {
  return otaclient::CleanupDir(dir, program);
}

void CleanupUpdateResidues() {
  auto exe = fs::ExecutablePathResolved();
  if (!exe) return;
  int n = CleanupUpdateResiduesIn(fs::Dir(*exe), fs::Base(*exe));
  if (n > 0) logInfo("已清理 {} 个升级残留", n);
}

}  // namespace vorna::daemon
