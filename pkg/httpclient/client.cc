#include "pkg/httpclient/client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace vorna::httpclient {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with curl's write callback for one transfer.
struct Transfer {
  CURL* curl = nullptr;
  const StreamSink* sink = nullptr;
  std::string* body = nullptr;  // Do: the whole body
  bool head_sent = false;
  bool aborted = false;

  void SendHead() {
    if (head_sent) return;
    head_sent = true;
    if (sink == nullptr || !sink->on_head) return;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t len = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) {
      len = -1;
    }
    sink->on_head(status, static_cast<int64_t>(len));
  }
};

size_t OnWrite(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  // The sink is caller code: an exception must not unwind through curl's C frames.
  try {
    if (t->body != nullptr) {
      t->body->append(data, n);
      return n;
    }
    t->SendHead();
    if (t->sink->on_chunk && !t->sink->on_chunk(std::string_view(data, n))) {
      t->aborted = true;
      return 0;
    }
  } catch (...) {
    t->aborted = true;
    return 0;
  }
  return n;
}

Result<long> Perform(const Request& req, std::chrono::milliseconds timeout, Transfer& t) {
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Failf("curl 初始化失败");
  CURL* c = curl.get();
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l != nullptr) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  for (const auto& [name, value] : req.headers) add_header(name + ": " + value);

  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    // Large bodies would otherwise wait for a "100 Continue" that small servers never send.
    add_header("Expect:");
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  if (t.aborted) return Failf("aborted");
  if (rc != CURLE_OK) {
    return Fail(Error(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc)));
  }
  t.SendHead();  // an empty body never reached the write callback
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) { GlobalInit(); }

Result<Response> Client::Do(const Request& req) const {
  Response resp;
  Transfer t;
  t.body = &resp.body;
  auto status = Perform(req, timeout_, t);
  if (!status) return Fail(std::move(status.error()));
  resp.status = *status;
  return resp;
}

Result<long> Client::Stream(const Request& req, const StreamSink& sink) const {
  Transfer t;
  t.sink = &sink;
  return Perform(req, timeout_, t);
}

}  // namespace vorna::httpclient
