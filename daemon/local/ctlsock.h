// The local control socket: a Unix stream socket through which `status` asks the running daemon
// for its live view. Only root (or the daemon's own user) may use it: the socket is made in a
// directory of mode 0700 and has mode 0600, and every caller's credentials are checked again
// (SO_PEERCRED). It is not the web API and has no password.
//
// Protocol: the caller writes one request line ("live"), the daemon answers one JSON object and
// closes. An unknown request answers {"error": "unknown request"}.
//
// Threads: ControlServer runs one thread that accepts and answers one caller at a time, each
// bounded by kControlIOTimeout; Stop (or the destructor) ends it. QueryControl may be called from
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pkg/base/error.h"

namespace vorna::daemon {

inline constexpr std::chrono::milliseconds kControlIOTimeout{3000};
inline constexpr std::string_view kControlLiveRequest = "live";
inline constexpr std::string_view kSystemControlSocket = "/run/vorna/vorna.sock";

// VORNA_CONTROL_SOCKET when set; else /run/vorna/vorna.sock for the system configuration
// directory (/etc/vorna); else vorna.sock inside the configuration directory, so that daemons
// with configuration directories of their own (a lab, a test) never answer for each other.
std::string ControlSocketPath();

class ControlServer {
 public:
  // Answers one request line; runs on the server's thread.
  using Handler = std::function<std::string(std::string_view request)>;

  // Binds the socket at `path` (a stale socket file left by a dead daemon is replaced; one that a
  // live daemon answers on is refused) and starts answering.
  static Result<std::unique_ptr<ControlServer>> Start(const std::string& path, Handler handler);
  ~ControlServer();  // Stop()
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Ends the thread, closes the socket and removes its file. Idempotent.
  void Stop();
  const std::string& Path() const { return path_; }

 private:
  ControlServer(std::string path, int fd, int wake_fd, Handler handler);
  void serve(std::stop_token stop);
  void answer(int conn);

  std::string path_;
  int fd_ = -1;
  int wake_fd_ = -1;                // eventfd that ends the accept wait
  std::pair<dev_t, ino_t> file_{};  // the socket file we made
  Handler handler_;
  std::jthread thread_;
};

// Sends one request to the daemon at `path` and returns its answer. Errors: no daemon listens
// (the file is missing or nobody accepts), no permission, or no answer within `timeout`.
Result<std::string> QueryControl(const std::string& path, std::string_view request,
                                 std::chrono::milliseconds timeout = kControlIOTimeout);

}  // namespace vorna::daemon
