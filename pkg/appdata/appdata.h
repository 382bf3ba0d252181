// The program data directory: where files that belong to this installation of the program (not to
// one configuration) live, such as the serial-number file. It is the directory of the running
// executable with symbolic links resolved, fixed once per process so that a later change of the
// link cannot move the files under a running daemon.
//
// Thread-safe: DataDir computes under its own process-wide lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::appdata {

// The directory, computed on the first call and cached for the process (an error, when the
// executable's path is unknown, is cached as well). The first success logs
// "[APPDATA] 数据目录已钉死: <dir>".
Result<std::string> DataDir();

// DataDir joined with `name`.
Result<std::string> File(std::string_view name);

// Existing files that may hold an older copy of `name`, in search order, without duplicates
// (compared ignoring case): for the executable's directory and then for each maker folder under the
// Windows-style data directories named by PROGRAMDATA, LOCALAPPDATA, APPDATA, ProgramFiles and
// ProgramFiles(x86) (when set), the files <dir>/<name> and <dir>/<name>.migrated.
std::vector<std::string> LegacyFileCandidates(std::string_view name);

// Forgets the cached directory so that the next DataDir computes it again.
void ResetForTest();

}  // namespace vorna::appdata
