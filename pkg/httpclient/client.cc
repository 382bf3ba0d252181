#include "pkg/httpclient/client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace vorna::httpclient {
namespace {

// libcurl is opened at the first request, not at start: its dependency tree (TLS stacks, Kerberos,
// LDAP, IDN) runs constructors and maps megabytes a daemon that never updates or sends feedback
// would keep resident for nothing.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

template <typename F>
bool Bind(void* lib, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (fn == nullptr && missing.empty()) missing = name;
  return fn != nullptr;
}

// One load per library name for the life of the process (a loaded library is never closed: its
// global state is initialised once). A failure is not cached, so an installed library is picked up
// by the next request.
Result<const Curl*> LoadCurl(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Curl>> loaded;
  std::lock_guard lock(mu);
  if (auto it = loaded.find(name); it != loaded.end()) return it->second.get();

  void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Failf("无法加载 {}（HTTP 请求需要 libcurl）: {}", name, why != nullptr ? why : "?");
  }
  auto api = std::make_unique<Curl>();
  std::string missing;
  Bind(lib, "curl_global_init", api->global_init, missing);
  Bind(lib, "curl_easy_init", api->easy_init, missing);
  Bind(lib, "curl_easy_cleanup", api->easy_cleanup, missing);
  Bind(lib, "curl_easy_setopt", api->easy_setopt, missing);
  Bind(lib, "curl_easy_getinfo", api->easy_getinfo, missing);
  Bind(lib, "curl_easy_perform", api->easy_perform, missing);
  Bind(lib, "curl_easy_strerror", api->easy_strerror, missing);
  Bind(lib, "curl_slist_append", api->slist_append, missing);
  Bind(lib, "curl_slist_free_all", api->slist_free_all, missing);
  if (!missing.empty()) {
    dlclose(lib);
    return Failf("{} 不是可用的 libcurl: 缺少 {}", name, missing);
  }
  if (api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    // Kept open: a half-initialised library must not be unloaded under its own atexit handlers.
    return Failf("curl 初始化失败");
  }
  return loaded.emplace(name, std::move(api)).first->second.get();
}

struct EasyDeleter {
  const Curl* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
  const Curl* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

// State shared with curl's write callback for one transfer.
struct Transfer {
  const Curl* api = nullptr;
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
    api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t len = -1;
    if (api->easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) {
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

Result<long> Perform(const std::string& library, const Request& req,
                     std::chrono::milliseconds timeout, Transfer& t) {
  auto loaded = LoadCurl(library);
  if (!loaded) return Fail(std::move(loaded.error()));
  const Curl& api = **loaded;
  std::unique_ptr<CURL, EasyDeleter> curl(api.easy_init(), EasyDeleter{&api});
  if (!curl) return Failf("curl 初始化失败");
  CURL* c = curl.get();
  t.api = &api;
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {};

  api.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.max_redirects > 0) {
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    api.easy_setopt(c, CURLOPT_CAINFO, ca);
  }
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnWrite);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);

  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&api});
  auto add_header = [&](const std::string& line) {
    curl_slist* l = api.slist_append(headers.get(), line.c_str());
    if (l != nullptr) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  for (const auto& [name, value] : req.headers) add_header(name + ": " + value);

  if (req.method == "POST") {
    api.easy_setopt(c, CURLOPT_POST, 1L);
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    api.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    // Large bodies would otherwise wait for a "100 Continue" that small servers never send.
    add_header("Expect:");
  } else if (req.method != "GET") {
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (headers) api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = api.easy_perform(c);
  if (t.aborted) return Failf("aborted");
  if (rc != CURLE_OK) {
    return Fail(Error(errbuf[0] != '\0' ? std::string(errbuf) : api.easy_strerror(rc)));
  }
  t.SendHead();  // an empty body never reached the write callback
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

Client::Client(std::chrono::milliseconds timeout, std::string curl_library)
    : timeout_(timeout), curl_library_(std::move(curl_library)) {}

Result<Response> Client::Do(const Request& req) const {
  Response resp;
  Transfer t;
  t.body = &resp.body;
  auto status = Perform(curl_library_, req, timeout_, t);
  if (!status) return Fail(std::move(status.error()));
  resp.status = *status;
  return resp;
}

Result<long> Client::Stream(const Request& req, const StreamSink& sink) const {
  Transfer t;
  t.sink = &sink;
  return Perform(curl_library_, req, timeout_, t);
}

}  // namespace vorna::httpclient
