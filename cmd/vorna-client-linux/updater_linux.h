// The self-updater. For now only the start-up clean-up of what earlier updates left beside the
// executable; the rest of the updater arrives with the update issue.
#pragma once

#include <string>

namespace vorna::daemon {

// Removes every non-directory entry of `dir` whose lower-cased name ends in ".tmp" or ".new"
// (".old" backups stay). Returns the number removed; an unlistable directory counts 0.
int CleanupUpdateResiduesIn(const std::string& dir);
// The same in the executable's directory (links resolved); logs "已清理 %d 个升级残留" when it
// removed anything. Runs at every process start right after the logger.
void CleanupUpdateResidues();

}  // namespace vorna::daemon
