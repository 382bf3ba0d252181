/*
 * Deletes update staging leftovers, files whose names end in ".tmp" or ".new" in any case, from a
 * directory and, at start-up, from the executable's directory, logging the count when any went.
 */
#include "cmd/vorna-client-linux/updater_linux.h"

#include <dirent.h>
#include <sys/stat.h>

#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vorna::daemon {

int CleanupUpdateResiduesIn(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string lower = str::ToLower(name);
    // Lower-casing lets "dl.TMP" and "x.New" match; "a.tmp.old" does not, as only the final suffix
    // counts.
    if (!lower.ends_with(".tmp") && !lower.ends_with(".new")) continue;
    std::string path = fs::Join(dir, name);
    // A link is judged as itself, not by what it points at: only the link goes.
    struct stat st {};
    // Entries that cannot be lstat'ed are left in place.
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (fs::Remove(path)) ++removed;
  }
  closedir(d);
  return removed;
}

void CleanupUpdateResidues() {
  auto exe = fs::ExecutablePathResolved();
  if (!exe) return;
  int n = CleanupUpdateResiduesIn(fs::Dir(*exe));
  if (n > 0) logInfo("已清理 {} 个升级残留", n);
}

}  // namespace vorna::daemon
