/*
 * Works out the program data directory once per process from the resolved executable path, and
 * caches the result in g_dir under g_mu, whether it is a directory or an error. File builds on
 * that cached value. LegacyFileCandidates does not use the cache. It recomputes the executable's
 * directory, adds maker folders under the directories named by environment variables, and keeps
 * only files that exist. ResetForTest empties the cache so that the next DataDir works the
 * directory out again.
 */
#include "pkg/appdata/appdata.h"

#include <stdlib.h>

#include <mutex>
#include <optional>

#include "pkg/base/build_config.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vorna::appdata {
namespace {

std::mutex g_mu;
std::optional<Result<std::string>> g_dir;  // guarded by g_mu

// Linear scan with a case-insensitive comparison: the first spelling seen is kept, and items stay
// in order of first appearance.
void AppendUnique(std::vector<std::string>& list, std::string item) {
  for (const auto& have : list) {
    if (str::EqualFold(have, item)) return;
  }
  list.push_back(std::move(item));
}

}  // namespace

Result<std::string> DataDir() {
  std::lock_guard lock(g_mu);
  // A cached error is returned just like a cached directory, so a failed lookup is never retried
  // until ResetForTest.
  if (g_dir) return *g_dir;
  auto exe = fs::ExecutablePathResolved();
  if (!exe) {
    g_dir = Fail(Error("无法确定程序所在目录"));
    return *g_dir;
  }
  g_dir = fs::Dir(*exe);
  // Only reached on the first successful computation; every later call returns at the cache check
  // above.
  logLine("[APPDATA] 数据目录已钉死: {}", **g_dir);
  return *g_dir;
}

Result<std::string> File(std::string_view name) {
  auto dir = DataDir();
  if (!dir) return Fail(dir.error());
  return fs::Join(*dir, name);
}

std::vector<std::string> LegacyFileCandidates(std::string_view name) {
  std::vector<std::string> dirs;
  // Reads the executable path afresh rather than through DataDir, so it is not pinned, and an
  // unknown path just leaves this directory out.
  if (auto exe = fs::ExecutablePathResolved()) AppendUnique(dirs, fs::Dir(*exe));
  const char* kEnvDirs[] = {"PROGRAMDATA", "LOCALAPPDATA", "APPDATA", "ProgramFiles",
                            "ProgramFiles(x86)"};
  const std::string_view kFolders[] = {"Vorna", "沃纳联网", build::kLegacyFolder, "vorna-admin"};
  for (const char* var : kEnvDirs) {
    const char* base = getenv(var);
    // Unset or empty variables add nothing.
    if (base == nullptr || *base == '\0') continue;
    for (std::string_view folder : kFolders) AppendUnique(dirs, fs::Join(base, folder));
  }

  std::vector<std::string> out;
  for (const auto& dir : dirs) {
    std::string plain = fs::Join(dir, name);
    // Within each directory the plain name is checked before the .migrated one.
    for (std::string candidate : {plain, plain + ".migrated"}) {
      if (fs::Exists(candidate)) AppendUnique(out, std::move(candidate));
    }
  }
  return out;
}

void ResetForTest() {
  std::lock_guard lock(g_mu);
  g_dir.reset();
}

}  // namespace vorna::appdata
