// Helpers shared by the logger's source files; not part of the module's interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"

namespace vorna::clientlogger::internal {

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool info_ok = false;  // lstat worked; mtime is valid
  SysTime mtime{};
};

// Entries of `dir` (not recursive, without "." and ".."); empty when it cannot be listed.
std::vector<DirEntry> ListDir(const std::string& dir);
// Lexical clean-up of a path ("a//b/../c/" -> "a/c").
std::string CleanPath(std::string_view path);
// Absolute and clean; the text as given when the working directory is unknown.
std::string AbsClean(std::string_view path);
// The date a file is judged by: its name date, else its modification time.
SysTime FileDate(const DirEntry& e);
SysTime RetainCutoff(SysTime now);

}  // namespace vorna::clientlogger::internal
