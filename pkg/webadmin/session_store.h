// Browser sessions of the web administration, held in memory only (a restart logs everybody
// out).
//
// A session is a random token (24 bytes from OpenSSL's generator, 48 lower-case hex characters)
// carried in the session cookie. Its server-side idle lifetime slides: every successful check
// pushes the expiry to now + lifetime. It also ends `max_age` after it was made however much it is
// used, so a copied cookie does not stay good for ever (the default equals the cookie's Max-Age:
// a browser has dropped the cookie by then anyway). A janitor thread drops expired sessions every
// 10 minutes so that abandoned logins do not pile up.
//
// Each session is bound to the sealed password it was made under: once the stored password is
// another, the session is over, whichever way the password was changed.
//
// Thread-safe: every method may be called from any request thread; one mutex guards the map, and
// Valid looks up, tests and renews under it as one step. The store owns its janitor thread and
// joins it in Stop (or the destructor).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/httpd/http.h"

namespace vorna::webadmin {

inline constexpr std::string_view kSessionCookie = "vorna_web_session";
// The cookie of the listener on `port`: "vorna_web_session_<port>". Browsers send a host's cookies
// to every port of it, so one shared name would let two listeners on one host overwrite each
// other's session.
std::string SessionCookieName(int port);
inline constexpr std::chrono::hours defaultTTL{24};
inline constexpr std::chrono::hours kMaxSessionAge{24};

class SessionStore {
 public:
  // A new session token; the default draws 24 bytes from OpenSSL and hex-encodes them.
  using TokenSource = std::function<Result<std::string>()>;

  // `ttl` <= 0 means defaultTTL. Expiry is judged on `clock`; the janitor sweeps every
  // `janitor_every` of real time.
  explicit SessionStore(Duration ttl, Clock& clock = RealClock(),
                        Duration janitor_every = std::chrono::minutes(10),
                        Duration max_age = kMaxSessionAge);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Makes a session bound to `password_enc` and sets its cookie on `resp` (Path "/", HttpOnly,
  // SameSite Lax, Max-Age = lifetime in seconds). A random-source failure returns the error and
  // records nothing.
  Result<std::string> Create(httpd::Response& resp, std::string_view password_enc = {});
  // Whether the request's first session cookie names a live session bound to `password_enc`;
  // renews it. An expired (or otherwise bound) session is deleted.
  bool Valid(const httpd::Request& req, std::string_view password_enc = {});
  // Ends every session but the request's own, which is bound to `password_enc` from now on.
  void KeepOnly(const httpd::Request& req, std::string_view password_enc);
  // Names the cookie after the listener's port (SessionCookieName) instead of kSessionCookie.
  void SetPort(int port);
  std::string CookieName();
  // Forgets the request's session, if any, and always sets the clearing cookie.
  void Destroy(httpd::Response& resp, const httpd::Request& req);
  // Deletes every expired session (what the janitor does on each wake-up).
  void Sweep();
  // Stops the janitor; the store keeps working without it. Idempotent.
  void Stop();

  Duration ttl() const { return ttl_; }
  Duration max_age() const { return max_age_; }
  size_t Size();
  void SetTokenSourceForTest(TokenSource source);

 private:
  struct Session {
    SysTime expiry;     // idle end, slides
    SysTime ends;       // absolute end
    std::string bound;  // the sealed password it was made under
  };
  const Duration ttl_;
  const Duration max_age_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;  // guarded by mu_
  TokenSource token_source_;                              // guarded by mu_
  std::string cookie_name_{kSessionCookie};               // guarded by mu_
  std::jthread janitor_;
};

// The store the web server uses: sessions of `lifetime` on the real clock, janitor running.
std::unique_ptr<SessionStore> NewSessionStore(Duration lifetime);

}  // namespace vorna::webadmin
