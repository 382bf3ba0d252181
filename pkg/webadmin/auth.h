// Access control of the local web administration: one administrator password per installation
// (sealed, see password.h) and browser sessions (session_store.h).
//
// Auth knows nothing of the overlay network: it reaches the stored password only through a
// PasswordProvider, and it serves these routes once mounted (Register):
//   /api/local/auth/status    any method  {"authenticated", "need_setup"}
//   /api/local/auth/setup     POST        first password, starts a session
//   /api/local/auth/login     POST        starts a session
//   /api/local/auth/logout    any method  ends the session, clears the cookie
//   /api/local/auth/password  POST        changes the password (session required)
// and Middleware guards every other "/api/" path. Replies are JSON with status 200 except the
// gate's 401 replies and the plain-text 405 "method not allowed".
//
// Thread-safe: handlers run concurrently on request threads. Setup and password changes are
// serialised among themselves, so two racing first-time setups cannot both store a password.
// The provider, the store and the Auth must outlive the server that calls the handlers.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/httpd/http.h"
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
  Auth(PasswordProvider& passwords, SessionStore& sessions, std::string key_label);
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  void StatusJSON(const httpd::Request& req, httpd::Response& resp);
  void Setup(const httpd::Request& req, httpd::Response& resp);
  void Login(const httpd::Request& req, httpd::Response& resp);
  void Logout(const httpd::Request& req, httpd::Response& resp);
  void ChangePassword(const httpd::Request& req, httpd::Response& resp);

  // The access gate, to be placed outermost.
  httpd::Handler Middleware(httpd::Handler next);
  // Mounts the five handlers above on their /api/local/auth/ paths.
  void Register(httpd::Router& router);

  PasswordProvider& Passwords() { return passwords_; }
  SessionStore& Sessions() { return sessions_; }

 private:
  bool HasPasswordNow();

  PasswordProvider& passwords_;
  SessionStore& sessions_;
  const std::string key_label_;
  std::mutex change_mu_;  // serialises Setup and ChangePassword
};

// True for the paths the gate lets through without a session.
bool IsOpenAuthPath(std::string_view path);

}  // namespace vorna::webadmin
