// File helpers. Files are written whole and durably (ReplaceFile); a mode applies when a file or
// directory is created, and rewriting an existing file keeps its permissions.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorna::fs {

Result<std::string> ReadFile(const std::string& path);
// Opens with truncation and writes in place: only for kernel settings (/proc, /sys), which cannot
// be replaced by another file. Files of our own go through ReplaceFile.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Creates `path` with the whole content only if it does not exist yet, so that processes racing
// to create the same file agree on one content: true when this call created it, false when the
// file was already there (left untouched). The content is on disk before it appears under its
// name, and the name is on disk before this returns.
Result<bool> CreateNew(const std::string& path, std::string_view data, mode_t mode);
// The one way our whole files are written: the content goes to a temporary file in the same
// directory, is flushed, is renamed over the file, and the directory is flushed. A reader, or the
// next start after a crash or power loss at any moment, finds the old content or the new one,
// never an empty or cut file. A symbolic link is followed and the file it names is replaced; the
// link stays. An existing file keeps its permissions (and its owner where we may set it); a new
// one gets `mode`.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);
// The file a path names once symbolic links in its last component are followed (a missing file
// counts as the end of the chain). ELOOP for a loop of links.
Result<std::string> ResolveLinks(const std::string& path);
// Flushes a directory's entries (a file created or renamed in it) to disk.
Status SyncDir(const std::string& dir);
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
