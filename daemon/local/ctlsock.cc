/*
 * Serves and queries the local control socket. Start checks for an existing file at the path,
 * binds, restricts permissions and starts one thread that runs serve. serve waits on both the
 * listening socket and a wake eventfd, and answers each accepted connection in turn through
 * answer, which checks the caller's uid, reads one line and writes the handler's reply. Stop
 * signals the eventfd, joins the thread and only then removes the socket file, if it is still the
 * one that was made, and closes the descriptors. QueryControl is the client side: it connects,
 * writes one line and reads until the daemon closes.
 */
#include "daemon/local/ctlsock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/config/config.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/thread_name.h"

namespace vorna::daemon {
namespace {

// Both the size of the receive buffer and the point after which answer stops reading the request.
constexpr size_t kMaxRequest = 256;
// Upper bound on how much QueryControl collects before it stops reading.
constexpr size_t kMaxAnswer = 16 * 1024 * 1024;
constexpr std::string_view kSystemConfigDir = "/etc/vorna";

// The zero-initialised address keeps a terminating NUL, which is why the path must be strictly
// shorter than sun_path.
Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(a.sun_path)) {
    return Failf("控制套接字路径过长或为空: {}", path);
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Splits the duration into seconds and microseconds for both directions; for example 1500 ms
// becomes 1 s and 500000 µs. A failing setsockopt is not reported.
void setTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{.tv_sec = static_cast<time_t>(t.count() / 1000),
             .tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Loops over partial sends and retries after EINTR. MSG_NOSIGNAL turns a closed peer into a false
// return rather than a SIGPIPE. A send that returns 0 also counts as failure.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether a daemon answers on the socket file at `path`.
bool someoneListens(const sockaddr_un& a) {
  // A stale socket file left by a dead daemon refuses connections, so a successful connect means a
  // live daemon is listening.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string ControlSocketPath() {
  if (const char* v = std::getenv("VORNA_CONTROL_SOCKET"); v != nullptr && *v != '\0') return v;
  std::string dir = ConfigDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == kSystemConfigDir) return std::string(kSystemControlSocket);
  return fs::Join(dir, "vorna.sock");
}

Result<std::unique_ptr<ControlServer>> ControlServer::Start(const std::string& path,
                                                            Handler handler) {
  auto addr = unixAddr(path);
  if (!addr) return Fail(addr.error());
  const std::string dir = fs::Dir(path);
  // The socket's own directory is made private: the mode of a socket file alone is not honoured
  // everywhere, and the file is briefly open to others between bind and chmod.
  if (auto s = fs::MkdirAll(dir, 0700); !s)
    return Fail(Wrapf(s.error(), "控制套接字: {}", s.error()));
  // Only for the system socket, the directory is also set to 0700 explicitly.
  if (path == kSystemControlSocket) chmod(dir.c_str(), 0700);

  struct stat st {};
  // An existing path is refused if it is not a socket or if a daemon answers on it. Otherwise the
  // stale file is unlinked so that bind can create a new one.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Failf("控制套接字: {} 已存在且不是套接字", path);
    if (someoneListens(*addr)) return Failf("控制套接字: {} 已有守护进程在用", path);
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("控制套接字: socket: {}", std::strerror(errno));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    int e = errno;
    close(fd);
    return Failf("控制套接字: bind {}: {}", path, std::strerror(e));
  }
  // If chmod or listen fails, the file that bind just created is removed before returning the
  // error.
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
    int e = errno;
    close(fd);
    unlink(path.c_str());
    return Failf("控制套接字: {}: {}", path, std::strerror(e));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    unlink(path.c_str());
    return Failf("控制套接字: eventfd: {}", std::strerror(e));
  }
  // Start has already made the socket file when it reaches this point.
  std::unique_ptr<ControlServer> s(new ControlServer(path, fd, wake, std::move(handler)));
  // The device and inode of the new file are recorded so that Stop can later tell its own file
  // from a replacement made by a later daemon.
  if (stat(path.c_str(), &st) == 0) s->file_ = {st.st_dev, st.st_ino};
  // The thread holds a raw pointer to the server. This is sound only because the destructor calls
  // Stop, which joins the thread before the object goes away.
  s->thread_ = std::jthread([p = s.get()](std::stop_token st) {
    SetThreadName("vorna-ctlsock");
    p->serve(st);
  });
  return s;
}

ControlServer::ControlServer(std::string path, int fd, int wake_fd, Handler handler)
    : path_(std::move(path)), fd_(fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

ControlServer::~ControlServer() { Stop(); }

void ControlServer::Stop() {
  // A negative fd_ marks a server that has already stopped, which makes repeated calls do nothing.
  if (fd_ < 0) return;
  thread_.request_stop();
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  // The thread is joined before the descriptors are closed, so serve never polls or accepts on a
  // closed descriptor.
  if (thread_.joinable()) thread_.join();
  // Only our own socket file goes: a later daemon may have replaced it meanwhile.
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0 && std::pair{st.st_dev, st.st_ino} == file_) {
    unlink(path_.c_str());
  }
  close(fd_);
  close(wake_fd_);
  fd_ = wake_fd_ = -1;
}

void ControlServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN}, {.fd = wake_fd_, .events = POLLIN}};
    // Waits with no timeout; only a connection, the wake eventfd or an error ends the wait.
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logWarn("控制套接字 poll 失败: {}", std::strerror(errno));
      return;
    }
    // Wake-up is checked before the listening socket, so connections still pending at stop are not
    // answered.
    if (fds[1].revents != 0 || stop.stop_requested()) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop polls again.
    if (conn < 0) continue;
    // Connections are handled one at a time, so a slow caller delays the next one by up to the I/O
    // timeout per read or write.
    answer(conn);
    close(conn);
  }
}

void ControlServer::answer(int conn) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // Only uid 0 or the daemon's own effective uid is served. Any other caller, or a failed
  // credential query, gets the connection closed with no reply, which QueryControl reports as no
  // answer.
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != 0 && cred.uid != geteuid())) {
    return;  // closed without an answer
  }
  setTimeouts(conn, kControlIOTimeout);
  std::string req;
  char buf[kMaxRequest];
  // Reads until a newline arrives or at least kMaxRequest bytes are held. Because each recv can
  // add up to kMaxRequest bytes, up to 511 bytes may be collected. A timeout or EOF ends the read
  // with whatever has arrived.
  while (req.find('\n') == std::string::npos && req.size() < kMaxRequest) {
    ssize_t n = recv(conn, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  // Anything after the first newline is dropped. A request with no newline is passed on whole
  // after trimming.
  if (size_t nl = req.find('\n'); nl != std::string::npos) req.resize(nl);
  std::string reply = handler_(str::TrimSpace(req));
  // A newline is added when missing, so every reply ends in exactly one line terminator.
  if (!reply.ends_with('\n')) reply += '\n';
  (void)writeAll(conn, reply);
}

Result<std::string> QueryControl(const std::string& path, std::string_view request,
                                 std::chrono::milliseconds timeout) {
  auto addr = unixAddr(path);
  if (!addr) return Fail(addr.error());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  // Timeouts are set before connect, so they cover the later write and each recv.
  setTimeouts(fd, timeout);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    int e = errno;
    close(fd);
    // The errno is attached to the error so that callers can tell a missing daemon from a
    // permission failure.
    return Fail(Errorf("connect {}: {}", path, std::strerror(e)).With(e));
  }
  std::string line(request);
  line += '\n';
  if (!writeAll(fd, line)) {
    int e = errno;
    close(fd);
    return Fail(Errorf("write {}: {}", path, std::strerror(e)).With(e));
  }
  std::string out;
  char buf[8192];
  // The daemon closes after answering, so EOF marks the end of the answer. The 16 MiB cap stops
  // collection even without EOF.
  while (out.size() < kMaxAnswer) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return Fail(Errorf("read {}: {}", path, std::strerror(e)).With(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // An empty answer means the daemon closed without replying, for example after refusing the
  // caller's uid.
  if (out.empty()) return Failf("read {}: 守护进程未应答", path);
  return out;
}

}  // namespace vorna::daemon
