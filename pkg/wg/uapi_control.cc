#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "pkg/base/fs.h"
#include "pkg/base/strings.h"
#include "pkg/wg/control.h"
#include "pkg/wg/uapi_codec.h"

namespace vorna::wg {

namespace {

constexpr auto kTimeout = std::chrono::seconds(5);
// A dump of a very large device stays far below this; it only bounds a runaway peer.
constexpr size_t kMaxAnswer = 64 << 20;

// Interface names come from our own configuration, but they are joined into a path: keep them to
// what the kernel accepts as a name, which also keeps them inside the socket directory.
bool ValidIfname(const std::string& name) {
  if (name.empty() || name.size() >= 16 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0' || c == ' ' || c == '\n' || c == '\t' || c == ':') return false;
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

UapiControl::UapiControl(std::string socket_dir) : socket_dir_(std::move(socket_dir)) {}

std::string UapiControl::SocketPath(const std::string& name) const {
  return fs::Join(socket_dir_, name + ".sock");
}

Result<std::string> UapiControl::Exchange(const std::string& name, const std::string& request) {
  if (!ValidIfname(name))
    return Fail(Errorf("接口名无效: {}", str::Quote(name)).With(OpenFailure{}));
  std::string path = SocketPath(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Errorf("uapi: 套接字路径过长: {}", path).With(OpenFailure{}));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return Fail(Errorf("uapi: 创建套接字失败: {}", fs::ErrnoText(errno)).With(OpenFailure{}));
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    int e = errno;
    // No socket means wireguard-go does not serve this interface: to callers that is a missing
    // device, the same answer the kernel gives.
    if (e == ENOENT || e == ECONNREFUSED) {
      return Fail(Errorf("uapi: {}: no such device ({} 不可用)", name, path).With(ENODEV));
    }
    return Fail(Errorf("uapi: 连接 {} 失败: {}", path, fs::ErrnoText(e)).With(e));
  }
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  auto wait = [&](short events) -> Status {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failf("uapi: {} 应答超时", name);
    pollfd p{.fd = fd.get(), .events = events, .revents = 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r == 0) return Failf("uapi: {} 应答超时", name);
    if (r < 0 && errno != EINTR) return Failf("uapi: poll: {}", fs::ErrnoText(errno));
    return Ok();
  };
  size_t sent = 0;
  while (sent < request.size()) {
    if (Status st = wait(POLLOUT); !st) return Fail(st.error());
    ssize_t n =
        send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Failf("uapi: 写入 {} 失败: {}", path, fs::ErrnoText(errno));
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[8192];
  while (!uapi::AnswerComplete(answer)) {
    if (Status st = wait(POLLIN); !st) return Fail(st.error());
    ssize_t n = recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Failf("uapi: 读取 {} 失败: {}", path, fs::ErrnoText(errno));
    }
    if (n == 0) break;  // the decoder reports the missing end
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswer) return Failf("uapi: {} 应答过长", name);
  }
  return answer;
}

Result<Device> UapiControl::GetDevice(const std::string& name) {
  Result<std::string> answer = Exchange(name, uapi::EncodeGet());
  if (!answer) return Fail(answer.error());
  return uapi::DecodeGet(*answer, name);
}

Status UapiControl::ConfigureDevice(const std::string& name, const Config& config) {
  // wireguard-go applies a request whole while it holds the device's lock, reads included, and
  // each request here has its own time-out: ten thousand peers go as several requests, none of
  // which keeps the device (or this call) waiting long. The key and the port go with the first.
  const size_t n = config.peers.size();
  size_t at = 0;
  do {
    Config part{.replace_peers = at == 0 && config.replace_peers};
    if (at == 0) {
      part.private_key = config.private_key;
      part.listen_port = config.listen_port;
    }
    const size_t end = std::min(n, at + kPeersPerRequest);
    part.peers.assign(config.peers.begin() + static_cast<ptrdiff_t>(at),
                      config.peers.begin() + static_cast<ptrdiff_t>(end));
    Result<std::string> answer = Exchange(name, uapi::EncodeSet(part));
    if (!answer) return Fail(answer.error());
    if (Status st = uapi::DecodeSet(*answer); !st) return st;
    at = end;
  } while (at < n);
  return Ok();
}

std::string_view BackendName(Backend b) { return b == Backend::kKernel ? "kernel" : "userspace"; }

std::unique_ptr<Control> NewControl(Backend backend) {
  if (backend == Backend::kKernel) return std::make_unique<KernelControl>();
  return std::make_unique<UapiControl>();
}

}  // namespace vorna::wg
