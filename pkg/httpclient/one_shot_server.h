// Test helper: a loopback HTTP server for replies that real servers seldom give (bodies without a
// length, broken envelopes, silence, a body that stalls half way). It accepts one connection,
// reads one request (the header and a Content-Length body), writes the fixed reply bytes, then,
// when a gate is given, waits for it before writing the rest, and closes. Every wait is bounded
// (about 20 s) and ends when the server is destroyed, so a broken client cannot hang a test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace vorna::httpclient {

struct OneShotOptions {
  std::string rest;  // written after `gate` opens (or right away without a gate)
  std::atomic<bool>* gate = nullptr;
  bool silent = false;  // read the request, never answer
};

class OneShotServer {
 public:
  // A complete HTTP/1.1 reply with a JSON body and its length.
  static std::string JSONReply(int status, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  explicit OneShotServer(std::string reply, OneShotOptions opts = {})
      : reply_(std::move(reply)), opts_(std::move(opts)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(fd_, 4) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
      thread_ = std::thread([this] { Serve(); });
    }
  }
  ~OneShotServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  // Port 0 (nothing listens) when the socket could not be set up.
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request as received; read it after the client's call returned.
  std::string request() const { return request_; }

 private:
  bool WaitReadable(int fd) {
    for (int i = 0; i < 400 && !stop_; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  static void WriteAll(int c, const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void Serve() {
    if (!WaitReadable(fd_)) return;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    size_t want = std::string::npos;
    while (WaitReadable(c)) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
      size_t head = request_.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        size_t cl = request_.find("Content-Length: ");
        want = head + 4 + (cl < head ? std::stoul(request_.substr(cl + 16)) : 0);
      }
      if (request_.size() >= want) break;
    }
    if (opts_.silent) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      close(c);
      return;
    }
    WriteAll(c, reply_);
    if (opts_.gate != nullptr) {
      for (int i = 0; i < 2000 && !stop_ && !*opts_.gate; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    WriteAll(c, opts_.rest);
    close(c);
  }

  std::string reply_;
  OneShotOptions opts_;
  std::string request_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vorna::httpclient
