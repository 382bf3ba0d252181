/*
 * Keeps administrator login sessions in a map from random token to expiry times and the sealed
 * password the session is bound to. Create stores a session and sets the cookie. Valid checks it
 * and slides its idle expiry. KeepOnly and Destroy remove sessions. A janitor thread started by
 * the constructor calls Sweep periodically until Stop. The map, the token source and the cookie
 * name are shared state guarded by mu_. The clock decides expiry, while the janitor's interval
 * runs on real time.
 */
#include "pkg/webadmin/session_store.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <condition_variable>

#include "pkg/base/thread_name.h"

namespace vorna::webadmin {
namespace {

constexpr size_t kTokenBytes = 24;

Result<std::string> RandomToken() {
  unsigned char raw[kTokenBytes];
  if (RAND_bytes(raw, int(sizeof raw)) != 1) return Failf("读取随机数失败");
  std::string out;
  out.reserve(2 * kTokenBytes);
  // 24 bytes become 48 lower-case hex characters.
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Truncates toward zero, so 24 hours becomes 86400 for the cookie's Max-Age.
int64_t WholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// Port 8080 gives "vorna_web_session_8080".
std::string SessionCookieName(int port) { return fmt::format("{}_{}", kSessionCookie, port); }

void SessionStore::SetPort(int port) {
  std::lock_guard lock(mu_);
  cookie_name_ = SessionCookieName(port);
}

std::string SessionStore::CookieName() {
  std::lock_guard lock(mu_);
  return cookie_name_;
}

// A zero or negative ttl or max_age is replaced by its default. The janitor starts last, after
// every member it uses exists.
SessionStore::SessionStore(Duration ttl, Clock& clock, Duration janitor_every, Duration max_age)
    : ttl_(ttl <= Duration::zero() ? Duration(defaultTTL) : ttl),
      max_age_(max_age <= Duration::zero() ? Duration(kMaxSessionAge) : max_age),
      clock_(clock),
      token_source_(RandomToken) {
  janitor_ = std::jthread([this, janitor_every](std::stop_token stop) {
    SetThreadName("vorna-sessions");
    // Real time, not `clock_`: a fake clock in tests must not make this loop spin.
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      std::unique_lock lock(m);
      // The predicate is always false, so the wait returns only after janitor_every or when a stop
      // is requested. m and cv exist only to make this wait possible.
      cv.wait_for(lock, stop, janitor_every, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      Sweep();
    }
  });
}

SessionStore::~SessionStore() { Stop(); }

void SessionStore::Stop() {
  if (janitor_.joinable()) {
    janitor_.request_stop();
    janitor_.join();
  }
}

Result<std::string> SessionStore::Create(httpd::Response& resp, std::string_view password_enc) {
  // The source and cookie name are copied under the lock, and the source is called without it, so
  // drawing random bytes does not block other requests.
  TokenSource source;
  std::string name;
  {
    std::lock_guard lock(mu_);
    source = token_source_;
    name = cookie_name_;
  }
  auto token = source();
  if (!token) return Fail(token.error());
  {
    std::lock_guard lock(mu_);
    SysTime now = clock_.Now();
    // An equal token replaces the existing entry.
    sessions_[*token] = Session{now + ttl_, now + max_age_, std::string(password_enc)};
  }
  resp.AddCookie({.name = name,
                  .value = *token,
                  .path = "/",
                  .max_age = WholeSeconds(ttl_),
                  .http_only = true,
                  .same_site = "Lax"});
  return token;
}

bool SessionStore::Valid(const httpd::Request& req, std::string_view password_enc) {
  std::lock_guard lock(mu_);
  auto token = req.Cookie(cookie_name_);
  if (!token || token->empty()) return false;
  auto it = sessions_.find(*token);
  if (it == sessions_.end()) return false;
  SysTime now = clock_.Now();
  Session& s = it->second;
  // A session whose binding differs from the current sealed password is erased just like an
  // expired one.
  if (s.expiry < now || s.ends < now || s.bound != password_enc) {
    sessions_.erase(it);
    return false;
  }
  // Renewal never passes the absolute end. With a 24 h ttl and a 24 h max_age, a session checked
  // 10 h after creation keeps an expiry of creation + 24 h.
  s.expiry = std::min(now + ttl_, s.ends);
  return true;
}

void SessionStore::KeepOnly(const httpd::Request& req, std::string_view password_enc) {
  std::lock_guard lock(mu_);
  auto token = req.Cookie(cookie_name_);
  // Without a session cookie, every session is erased. Otherwise at most the request's own session
  // remains, and it is then rebound.
  std::erase_if(sessions_, [&](const auto& kv) { return !token || kv.first != *token; });
  if (auto it = sessions_.begin(); it != sessions_.end()) it->second.bound = password_enc;
}

void SessionStore::Destroy(httpd::Response& resp, const httpd::Request& req) {
  // CookieName takes mu_ itself, so the erase below locks separately.
  std::string name = CookieName();
  if (auto token = req.Cookie(name); token && !token->empty()) {
    std::lock_guard lock(mu_);
    sessions_.erase(*token);
  }
  resp.AddCookie({.name = name,
                  .value = "",
                  .path = "/",
                  .max_age = 0,
                  .http_only = true,
                  .same_site = "Lax"});
}

void SessionStore::Sweep() {
  std::lock_guard lock(mu_);
  SysTime now = clock_.Now();
  // Uses the same time rule as Valid but does not check the binding, which Valid checks on use.
  std::erase_if(sessions_,
                [&](const auto& kv) { return kv.second.expiry < now || kv.second.ends < now; });
}

size_t SessionStore::Size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void SessionStore::SetTokenSourceForTest(TokenSource source) {
  std::lock_guard lock(mu_);
  token_source_ = std::move(source);
}

std::unique_ptr<SessionStore> NewSessionStore(Duration lifetime) {
  return std::make_unique<SessionStore>(lifetime);
}

}  // namespace vorna::webadmin
