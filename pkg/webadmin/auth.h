// Access control of the local web administration: one administrator password per installation
// (sealed, see password.h) and browser sessions (session_store.h).
//
// Auth knows nothing of the overlay network: it reaches the stored password only through a
// PasswordProvider, and it serves these routes once mounted (Register):
//   /api/local/auth/status    any method  {"authenticated", "need_setup"} (+ "need_setup_code")
//   /api/local/auth/setup     POST        first password, starts a session; from any address
//                                         but loopback it also needs the setup code
//   /api/local/auth/login     POST        starts a session
//   /api/local/auth/logout    any method  ends the session, clears the cookie
//   /api/local/auth/password  POST        changes the password (session required)
// and Middleware guards every other "/api/" path. Replies are JSON with status 200 except the
// gate's 401 replies and the plain-text 405 "method not allowed".
//
// Wrong passwords (at login and as the old one of a change) and setup codes count toward a
// per-source throttle (guard.h): past it, login, setup and the change answer 429 with
// Retry-After before looking at the body.
//
// Thread-safe: handlers run concurrently on request threads. Setup and password changes are
// serialised among themselves, so two racing first-time setups cannot both store a password.
// The provider, the store and the Auth must outlive the server that calls the handlers.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/httpd/http.h"
#include "pkg/webadmin/guard.h"
#include "pkg/webadmin/session_store.h"

namespace vorna::webadmin {

// Where the sealed password lives (the daemon: ui_password_enc of its configuration).
class PasswordProvider {
 public:
  virtual ~PasswordProvider() = default;
  // The sealed text; empty when none is set.
  virtual std::string GetPasswordEnc() = 0;
  // Stores a new sealed text (trimmed) and saves it; the returned error's text is shown to the
  // user as is.
  virtual Status SetPasswordEnc(std::string_view sealed) = 0;
};

class Auth {
 public:
  // `key_label` is the installation's label (LoadOrCreateKeyLabel) used to seal and open.
  // The throttle's windows run on `clock`.
  Auth(PasswordProvider& passwords, SessionStore& sessions, std::string key_label,
       Clock& clock = RealClock());
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  void StatusJSON(const httpd::Request& req, httpd::Response& resp);
  void Setup(const httpd::Request& req, httpd::Response& resp);
  void Login(const httpd::Request& req, httpd::Response& resp);
  void Logout(const httpd::Request& req, httpd::Response& resp);
  void ChangePassword(const httpd::Request& req, httpd::Response& resp);

  // The access gate, to be placed outermost.
  httpd::Handler Middleware(httpd::Handler next);
  // The gate's 401 reply for this request, nullopt when it may pass (the session is renewed).
  std::optional<httpd::Response> GateReply(const httpd::Request& req);
  // Whether the request carries a live session made under the password stored now (renews it).
  bool Authenticated(const httpd::Request& req);

  // The code a first setup from another host must bring; "" (the default) means such a setup is
  // never accepted. `used` runs once a setup succeeded (the code is dead from then on).
  void SetSetupCode(std::string code, std::function<void()> used = {});
  // Mounts the five handlers above on their /api/local/auth/ paths.
  void Register(httpd::Router& router);

  PasswordProvider& Passwords() { return passwords_; }
  SessionStore& Sessions() { return sessions_; }

 private:
  bool HasPasswordNow();

  PasswordProvider& passwords_;
  SessionStore& sessions_;
  const std::string key_label_;
  std::mutex change_mu_;             // serialises Setup and ChangePassword
  std::string setup_code_;           // guarded by change_mu_
  std::function<void()> code_used_;  // guarded by change_mu_
  LoginThrottle throttle_;
};

// True for the paths the gate lets through without a session.
bool IsOpenAuthPath(std::string_view path);

}  // namespace vorna::webadmin
