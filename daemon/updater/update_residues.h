// What earlier self-updates left beside the executable, cleared at every process start.
#pragma once

#include <string>

namespace vorna::daemon {

// Removes what earlier updates of `program` left in `dir`: `<program>.new` and `<program>*.tmp`
// (suffixes in any case), never another program's files, ".old" backups, directories, or the
// staging file of an update running now. Returns the number removed; an unlistable directory
// counts 0.
int CleanupUpdateResiduesIn(const std::string& dir, const std::string& program);
// The same for the executable in its directory (links resolved); logs "已清理 %d 个升级残留" when
// it removed anything. Runs at every process start right after the logger.
void CleanupUpdateResidues();

}  // namespace vorna::daemon
