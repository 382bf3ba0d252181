// Small blocking HTTP client over libcurl for the daemon's calls to the control server (update
// check and download, feedback, free space). Every request has a whole-request time-out; the
// proxy comes from the environment (http_proxy / https_proxy / no_proxy, as curl reads them);
// TLS verifies against the system roots, or against the bundle named by SSL_CERT_FILE when set.
// No authentication headers are ever added. A Client is immutable after construction and may be
// used from several threads at once (each call has its own curl handle). libcurl itself is loaded
// at the first request; when it cannot be loaded, every request fails with an error naming it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::httpclient {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>>
      headers;       // e.g. {"Content-Type", "application/json"}
  std::string body;  // sent for POST
  // Redirects to follow (to http or https only); 0 answers the redirect itself. Downloads whose
  // published address forwards to a mirror need a few; nothing else does.
  int max_redirects = 0;
};

struct Response {
  long status = 0;
  std::string body;
};

// Streaming: `on_head` is called once before the first body byte with the status and the announced
// length (-1 when unknown); `on_chunk` receives the body piece by piece and returns false to abort
// (the call then fails with "aborted"; a sink that needs its own error text keeps it itself).
struct StreamSink {
  std::function<void(long status, int64_t content_length)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
};

// The shared library the client loads (the soname of libcurl's ABI 4).
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout, std::string curl_library = kCurlLibrary);

  // Whole body in memory. A transport failure (refused, time-out, TLS, DNS) is an error whose text
  // is curl's description; any HTTP status is a success with that status.
  Result<Response> Do(const Request& req) const;

  // Body handed to `sink`; answers the HTTP status. Transport failures and aborts are errors.
  Result<long> Stream(const Request& req, const StreamSink& sink) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  std::string curl_library_;
};

}  // namespace vorna::httpclient
