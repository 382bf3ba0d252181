/*
 * Implements the path and file helpers on plain POSIX calls, reporting failures as Errors whose
 * text reads "op path: message" and which carry the errno as an int detail for Find<int>().
 * Whole-file writes share writeTemp, which puts the content in a flushed temporary file beside the
 * target. CreateNew then publishes that file with link() and ReplaceFile with rename(), each
 * followed by SyncDir on the directory. ReplaceFile first resolves symbolic links, so the link
 * itself survives. The executable-path test override lives in three globals guarded by one mutex.
 */
#include "pkg/base/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <variant>

#include "pkg/base/strings.h"

namespace vorna::fs {
namespace {

std::mutex g_exe_mu;
// Kept apart from the optional so that an override to nullopt (path unknown) can be told apart
// from no override at all.
bool g_exe_overridden = false;
std::optional<std::string> g_exe_override;

}  // namespace

std::string ErrnoText(int err) {
  std::string s = strerror(err);
  // Only the first letter is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The errno is attached as an int detail so that callers can test it, for example for ENOENT,
  // with Find<int>().
  if (fd < 0) return Fail(PathError("open", path, errno).With(errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    // An interrupted read is retried; a read of 0 bytes is end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return Fail(PathError("read", path, e).With(e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno).With(errno));
  size_t off = 0;
  while (off < data.size()) {
    // write may store fewer bytes than asked, so the loop continues from off until every byte is
    // written.
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return Fail(PathError("write", path, e).With(e));
    }
    off += size_t(n);
  }
  // A failing close is reported too, since a write error can first show up there.
  if (close(fd) != 0) return Fail(PathError("close", path, errno).With(errno));
  return Ok();
}

namespace {

// Writes the whole content to a fresh temporary file beside `path` and returns its name, or the
// errno of the failure (the temporary file is then gone). `owner`, when given, is the file being
// replaced, whose owner the new file takes where this process may set it.
std::variant<std::string, int> writeTemp(const std::string& path, std::string_view data,
                                         mode_t mode, const struct stat* owner) {
  std::string tmp = path + ".XXXXXX";
  // mkostemp replaces the six X with a unique suffix and creates the file exclusively, so
  // concurrent writers never share a temporary file; being beside the target keeps the later
  // rename or link on one file system.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // The owner is changed only when it differs from ours, and a failure is ignored, so an
  // unprivileged process keeps the file as its own.
  if (owner != nullptr && (owner->st_uid != geteuid() || owner->st_gid != getegid())) {
    (void)!fchown(fd, owner->st_uid, owner->st_gid);
  }
  // The mode is set after the owner change, because changing the owner can clear the set-user-ID
  // and set-group-ID bits.
  int err = fchmod(fd, mode) == 0 ? 0 : errno;
  for (size_t off = 0; err == 0 && off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else off += size_t(n);
  }
  // Renamed into place without this, a crash could leave the new name on an empty file.
  if (err == 0 && fsync(fd) != 0) err = errno;
  // The first error wins; a close error is kept only when nothing failed before it.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // On any failure the temporary file is unlinked, so the caller only ever gets the errno.
    unlink(tmp.c_str());
    return err;
  }
  return tmp;
}

}  // namespace

Status SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno).With(errno));
  int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  // Some file systems cannot flush a directory; there the rename is as durable as they allow.
  if (err != 0 && err != EINVAL) return Fail(PathError("fsync", dir, err).With(err));
  return Ok();
}

Result<std::string> ResolveLinks(const std::string& path) {
  std::string cur = path;
  // hops runs from 0 to 40, allowing 41 readlink calls before the chain counts as a loop.
  for (int hops = 0; hops <= 40; ++hops) {
    char buf[PATH_MAX];
    ssize_t n = readlink(cur.c_str(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT) return cur;  // a plain file, or nothing there yet
      return Fail(PathError("readlink", cur, errno).With(errno));
    }
    // readlink does not terminate the buffer and truncates silently, so a result that fills the
    // buffer is treated as too long.
    if (size_t(n) >= sizeof buf) {
      return Fail(PathError("readlink", cur, ENAMETOOLONG).With(ENAMETOOLONG));
    }
    std::string to(buf, size_t(n));
    // A relative target is relative to the link's directory: the link /etc/a pointing to b
    // continues with /etc/b.
    cur = to.starts_with('/') ? to : Join(Dir(cur), to);
  }
  return Fail(PathError("open", path, ELOOP).With(ELOOP));
}

Result<bool> CreateNew(const std::string& path, std::string_view data, mode_t mode) {
  // Flushed before it becomes visible: an identity file must not turn up empty after a crash.
  auto tmp = writeTemp(path, data, mode, nullptr);
  if (const int* e = std::get_if<int>(&tmp)) return Fail(PathError("write", path, *e).With(*e));
  const std::string& name = std::get<std::string>(tmp);
  // link() publishes the complete file atomically and fails with EEXIST when another process
  // got there first.
  int err = link(name.c_str(), path.c_str()) == 0 ? 0 : errno;
  // The temporary name is removed whether or not link succeeded; on success the content lives on
  // under path.
  unlink(name.c_str());
  // EEXIST leaves the existing file as it was and returns false, not an error.
  if (err == EEXIST) return false;
  if (err != 0) return Fail(PathError("link", path, err).With(err));
  if (auto s = SyncDir(Dir(path)); !s) return Fail(s.error());
  return true;
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  // Working on the resolved target makes rename replace the file rather than the link, and puts
  // the temporary file in the target's directory.
  auto target = ResolveLinks(path);
  if (!target) return Fail(target.error());
  struct stat st {};
  bool existed = stat(target->c_str(), &st) == 0;
  // An existing file's permission bits, including the set-ID and sticky bits, take the place of
  // the mode argument.
  if (existed) mode = st.st_mode & 07777;
  auto tmp = writeTemp(*target, data, mode, existed ? &st : nullptr);
  if (const int* e = std::get_if<int>(&tmp)) return Fail(PathError("write", path, *e).With(*e));
  const std::string& name = std::get<std::string>(tmp);
  // rename replaces the target atomically; on failure the temporary file is removed and the error
  // names the path as the caller gave it.
  if (rename(name.c_str(), target->c_str()) != 0) {
    int err = errno;
    unlink(name.c_str());
    return Fail(PathError("rename", path, err).With(err));
  }
  // The new name is durable only once the directory has been flushed.
  return SyncDir(Dir(*target));
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  // Something other than a directory at the path gives ENOTDIR.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR).With(ENOTDIR));
  }
  std::string parent = Dir(path);
  // Parents are created first, recursively; the recursion stops at "." for relative paths and at
  // "/" for absolute ones. Example: a/b/c creates a, then a/b, then a/b/c.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is tolerated, so a directory created concurrently by another process still counts as
  // success.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", path, errno).With(errno));
  }
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status Remove(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  // On Linux, unlinking a directory fails with EISDIR; rmdir then removes it only if it is empty.
  if (errno == EISDIR && (rmdir(path.c_str()) == 0 || errno == ENOENT)) return Ok();
  return Fail(PathError("remove", path, errno).With(errno));
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  // Leading slashes of name are dropped, so Join("/a", "/b") gives "/a/b" rather than a doubled
  // slash.
  out.append(str::TrimLeft(name, "/"));
  return out;
}

std::string Dir(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  std::string_view d = path.substr(0, pos);
  // Slashes before the last component are trimmed: "/a//b" gives "/a", and "//b" trims to empty,
  // which becomes "/".
  d = str::TrimRight(d, "/");
  return d.empty() ? "/" : std::string(d);
}

std::string Base(std::string_view path) {
  // Trailing slashes are ignored: "/a/b/" gives "b", and a path of slashes only gives "/".
  path = str::TrimRight(path, "/");
  if (path.empty()) return "/";
  auto pos = path.find_last_of('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::optional<std::string> Abs(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  char buf[PATH_MAX];
  // A relative path is joined to the current directory; nothing is returned when getcwd fails.
  if (getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return Join(buf, path);
}

std::optional<std::string> ExecutablePath() {
  {
    std::lock_guard lock(g_exe_mu);
    // While an override is set it is returned as given, without reading /proc.
    if (g_exe_overridden) return g_exe_override;
  }
  char buf[PATH_MAX];
  // One byte of the buffer is left spare, and a result of 0 or less yields nothing.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, size_t(n));
}

std::optional<std::string> ExecutablePathResolved() {
  auto p = ExecutablePath();
  if (!p) return p;
  char buf[PATH_MAX];
  // When realpath fails, the unresolved path is returned.
  if (realpath(p->c_str(), buf) == nullptr) return p;
  return std::string(buf);
}

void SetExecutablePathForTest(std::optional<std::string> path) {
  std::lock_guard lock(g_exe_mu);
  g_exe_overridden = true;
  g_exe_override = std::move(path);
}

void ResetExecutablePathForTest() {
  std::lock_guard lock(g_exe_mu);
  g_exe_overridden = false;
  g_exe_override.reset();
}

}  // namespace vorna::fs
