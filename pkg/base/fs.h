// File helpers. Files are written whole; a mode applies when a file or directory is created, and
// rewriting an existing file keeps its permissions.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorna::fs {

Result<std::string> ReadFile(const std::string& path);
// Creates (with `mode`) or truncates and writes the whole content.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Creates `path` with the whole content only if it does not exist yet, so that processes racing
// to create the same file agree on one content: true when this call created it, false when the
// file was already there (left untouched). Readers never see a partly written file.
Result<bool> CreateNew(const std::string& path, std::string_view data, mode_t mode);
// Writes the whole content under a temporary name and renames it over `path`, so that a reader in
// another process sees the old content or the new one, never a truncated file. An existing file's
// permissions are kept; a new one gets `mode`.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);
// Like `mkdir -p`; directories that are created get `mode`.
Status MkdirAll(const std::string& path, mode_t mode);
bool Exists(const std::string& path);  // any kind of file, following links
bool IsDir(const std::string& path);
Status Remove(const std::string& path);  // a missing file counts as removed

std::string Join(std::string_view dir, std::string_view name);
std::string Dir(std::string_view path);   // "/a/b/c" -> "/a/b", "c" -> "."
std::string Base(std::string_view path);  // "/a/b/c" -> "c"
std::optional<std::string> Abs(std::string_view path);

// Path of the running executable as the kernel reports it (not resolved further), or nothing.
std::optional<std::string> ExecutablePath();
// Same, with every symbolic link resolved; the unresolved path when resolving fails.
std::optional<std::string> ExecutablePathResolved();
// Test hook: pretend the executable lives at `path` ("" restores the real answer; nullopt makes
// the path unknown).
void SetExecutablePathForTest(std::optional<std::string> path);
void ResetExecutablePathForTest();

// Message text of an errno value as the project shows it ("no such file or directory" style).
std::string ErrnoText(int err);
// Error for a failed operation on a path: "open /x: permission denied".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace vorna::fs
