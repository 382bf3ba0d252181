// Everything a browser (or anybody who reaches the port) sends that our own code reads: query
// texts, cookies, paths for the page files, and the JSON bodies of the login handlers. None of it
// may crash, and every handler reply must stay one JSON value that cannot be read as markup.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/httpd/http.h"
#include "pkg/httpd/static_files.h"
#include "pkg/webadmin/auth.h"
#include "pkg/webadmin/password.h"

namespace {

using namespace vorna;

constexpr std::string_view kLabel = "fuzz-label-0123456789abcde";

class Provider : public webadmin::PasswordProvider {
 public:
  std::string GetPasswordEnc() override { return sealed; }
  Status SetPasswordEnc(std::string_view s) override {
    sealed = std::string(s);
    return Ok();
  }
  std::string sealed;
};

void Check(const httpd::Response& r) {
  if (r.status == 405) return;
  // 429: the login throttle, a JSON reply like the others plus Retry-After.
  if (r.status == 429 && r.Header("Retry-After").empty()) __builtin_trap();
  if ((r.status != 200 && r.status != 429) || r.body.empty() || r.body.back() != '\n') {
    __builtin_trap();
  }
  if (r.body.find_first_of("<>&") != std::string::npos) __builtin_trap();
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("ok")) __builtin_trap();
}

struct World {
  World() : sessions(std::chrono::hours(24)), auth(provider, sessions, std::string(kLabel)) {
    stored = *webadmin::SealPassword("fuzz-password", kLabel);
    Renew();
  }
  // A session made under the stored password; a change the fuzzer happened to get right ends
  // it, so the next input gets a fresh one.
  void Renew() {
    httpd::Request probe;
    probe.headers = {{"Cookie", cookie}};
    if (!cookie.empty() && sessions.Valid(probe, stored)) return;
    httpd::Response r;
    cookie = std::string(webadmin::kSessionCookie) + "=" + *sessions.Create(r, stored);
  }
  Provider provider;
  webadmin::SessionStore sessions;
  webadmin::Auth auth;
  std::string stored;
  std::string cookie;
  httpd::FileTree files = {{"index.html", "i"}, {"assets/a.js", "a"}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  std::string text(reinterpret_cast<const char*>(data), size);

  (void)httpd::ParseQuery(text);
  (void)httpd::ParseCookies(text);
  (void)httpd::PathUnescape(text);
  std::string encoded = httpd::EncodeJSON(nlohmann::json{{"k", text}});
  if (encoded.find_first_of("<>&") != std::string::npos) __builtin_trap();

  httpd::Request req;
  req.method = "POST";
  req.path = text;
  req.body = text;
  req.headers = {{"Cookie", text}};
  httpd::Response files;
  httpd::FileServer(w->files)(req, files);

  w->provider.sealed.clear();
  httpd::Response setup;
  w->auth.Setup(req, setup);
  Check(setup);

  w->provider.sealed = w->stored;
  httpd::Response login;
  w->auth.Login(req, login);
  Check(login);

  w->Renew();
  req.headers = {{"Cookie", w->cookie}};
  httpd::Response change;
  w->auth.ChangePassword(req, change);
  Check(change);
  return 0;
}
