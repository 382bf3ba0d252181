/*
 * Runs the local admin login flow. DecodeFields pulls string fields out of JSON bodies, and each
 * password handler consults the per-source throttle before it reads the body. Setup and
 * ChangePassword hold change_mu_ across their check-then-store of the sealed password.
 * Authenticated checks a session against the trimmed sealed text stored at that moment. GateReply
 * and Middleware refuse every other /api/ path until a password exists and the request carries a
 * valid session.
 */
#include "pkg/webadmin/auth.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/webadmin/password.h"

namespace vorna::webadmin {
namespace {

using httpd::Request;
using httpd::Response;
using httpd::WriteJSON;
using Json = nlohmann::json;

constexpr std::string_view kBadJSON = "无效 JSON";

// The string fields of a JSON object body. A body that is not a JSON object (or null), or a
// listed field that is neither a string nor null, does not decode. Unknown fields are ignored.
std::optional<std::map<std::string, std::string>> DecodeFields(
    const std::string& body, const std::vector<std::string_view>& names) {
  // Parsing without exceptions marks bad input as discarded, so an empty or malformed body gets
  // the bad-JSON reply instead of throwing.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto name : names) {
    std::string key(name);
    // Every listed name ends up in the result, as "" when it is missing or null, so callers can
    // index without checks. A JSON null body therefore decodes to all-empty fields.
    out[key] = "";
    if (!j.is_object()) continue;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    // One listed field of another type, such as a numeric password, rejects the whole body.
    if (!it->is_string()) return std::nullopt;
    out[key] = it->get<std::string>();
  }
  return out;
}

void Failure(Response& resp, std::string_view text) {
  WriteJSON(resp, {{"ok", false}, {"error", text}});
}

}  // namespace

bool IsOpenAuthPath(std::string_view path) {
  return path == "/api/local/auth/login" || path == "/api/local/auth/setup" ||
         path == "/api/local/auth/logout" || path == "/api/local/auth/status";
}

Auth::Auth(PasswordProvider& passwords, SessionStore& sessions, std::string key_label, Clock& clock)
    : passwords_(passwords),
      sessions_(sessions),
      key_label_(std::move(key_label)),
      throttle_(clock) {}

void Auth::SetSetupCode(std::string code, std::function<void()> used) {
  std::lock_guard lock(change_mu_);
  setup_code_ = std::move(code);
  code_used_ = std::move(used);
}

bool Auth::HasPasswordNow() { return HasPassword(passwords_.GetPasswordEnc()); }

bool Auth::Authenticated(const Request& req) {
  return sessions_.Valid(req, str::TrimSpace(passwords_.GetPasswordEnc()));
}

void Auth::StatusJSON(const Request& req, Response& resp) {
  bool set = HasPasswordNow();
  bool authenticated = set && Authenticated(req);
  Json out = {{"need_setup", !set}, {"authenticated", authenticated}};
  // Only a remote caller is told it needs the code, because setups from loopback skip the code
  // check.
  if (!set && !IsLoopbackSource(req.remote_addr)) out["need_setup_code"] = true;
  WriteJSON(resp, out);
}

void Auth::Setup(const Request& req, Response& resp) {
  if (!httpd::RequireMethod(req, resp, "POST")) return;
  // The throttle comes before the lock and the body, so a refused source gets 429 without waiting
  // on a running change or having its body parsed.
  auto attempt = throttle_.Begin(req.remote_addr);
  if (auto wait = attempt.refused()) return WriteThrottled(resp, *wait);
  std::lock_guard lock(change_mu_);
  // This is checked under change_mu_, so of several racing first setups only the first stores a
  // password; the others get this error.
  if (HasPasswordNow()) return Failure(resp, "管理密码已设置，请登录");
  auto fields = DecodeFields(req.body, {"password", "setup_code"});
  if (!fields) return Failure(resp, kBadJSON);
  if (!IsLoopbackSource(req.remote_addr) &&
      !SetupCodeMatches((*fields)["setup_code"], setup_code_)) {
    // Only a wrong code counts as a failure. A password that SealPassword refuses, for example one
    // that is too short, does not count.
    attempt.Failed();
    return Failure(resp, "安装码错误");
  }
  auto sealed = SealPassword((*fields)["password"], key_label_);
  if (!sealed) return Failure(resp, sealed.error().text());
  if (auto st = passwords_.SetPasswordEnc(*sealed); !st) return Failure(resp, st.error().text());
  setup_code_.clear();
  // exchange empties code_used_ before calling it, so the callback runs at most once and is not
  // kept afterwards.
  if (code_used_) std::exchange(code_used_, {})();
  attempt.Succeeded();
  // The session is tied to the trimmed sealed text, the same form Authenticated reads back from
  // the provider.
  if (!sessions_.Create(resp, str::TrimSpace(*sealed))) return Failure(resp, "会话创建失败");
  WriteJSON(resp, {{"ok", true}});
}

void Auth::Login(const Request& req, Response& resp) {
  if (!httpd::RequireMethod(req, resp, "POST")) return;
  std::string sealed = passwords_.GetPasswordEnc();
  // With no password set this returns before the throttle, so no attempt is counted.
  if (!HasPassword(sealed)) {
    return WriteJSON(resp, {{"ok", false}, {"error", "请先设置管理密码"}, {"need_setup", true}});
  }
  auto attempt = throttle_.Begin(req.remote_addr);
  if (auto wait = attempt.refused()) return WriteThrottled(resp, *wait);
  auto fields = DecodeFields(req.body, {"password"});
  if (!fields) return Failure(resp, kBadJSON);
  if (!VerifyPassword((*fields)["password"], sealed, key_label_)) {
    attempt.Failed();
    return Failure(resp, "密码错误");
  }
  attempt.Succeeded();
  if (!sessions_.Create(resp, str::TrimSpace(sealed))) return Failure(resp, "会话创建失败");
  WriteJSON(resp, {{"ok", true}});
}

void Auth::Logout(const Request& req, Response& resp) {
  sessions_.Destroy(resp, req);
  WriteJSON(resp, {{"ok", true}});
}

void Auth::ChangePassword(const Request& req, Response& resp) {
  if (!httpd::RequireMethod(req, resp, "POST")) return;
  // The session is checked before the throttle. A direct call without a session is refused without
  // counting an attempt.
  if (!Authenticated(req)) return Failure(resp, "未登录");
  // A session alone must not allow guessing the password: the old one counts like a login.
  auto attempt = throttle_.Begin(req.remote_addr);
  if (auto wait = attempt.refused()) return WriteThrottled(resp, *wait);
  auto fields = DecodeFields(req.body, {"old_password", "new_password"});
  if (!fields) return Failure(resp, kBadJSON);
  std::lock_guard lock(change_mu_);
  // Verify and store run under one lock, so a second racing change checks its old password against
  // what the first one stored.
  if (!VerifyPassword((*fields)["old_password"], passwords_.GetPasswordEnc(), key_label_)) {
    attempt.Failed();
    return Failure(resp, "原密码错误");
  }
  // A correct old password counts as a success even if the new password is then refused.
  attempt.Succeeded();
  auto sealed = SealPassword((*fields)["new_password"], key_label_);
  if (!sealed) return Failure(resp, sealed.error().text());
  if (auto st = passwords_.SetPasswordEnc(*sealed); !st) return Failure(resp, st.error().text());
  // A change is how a suspected compromise is answered: every other session ends. The one that
  // made it has just shown the old password and stays, so the page does not bounce its user.
  sessions_.KeepOnly(req, str::TrimSpace(*sealed));
  WriteJSON(resp, {{"ok", true}});
}

std::optional<Response> Auth::GateReply(const Request& req) {
  // Paths outside /api/, such as the page files, and the four open auth paths pass without a
  // session. /api/local/auth/password is not open, so the gate answers an anonymous change before
  // the handler runs.
  if (!req.path.starts_with("/api/") || IsOpenAuthPath(req.path)) return std::nullopt;
  Response resp;
  // While no password exists, every gated API path answers need_setup, whatever cookie the request
  // brings.
  if (!HasPasswordNow()) {
    httpd::WriteJSONStatus(
        resp, 401, {{"ok", false}, {"error", "请先设置 Web 管理密码"}, {"need_setup", true}});
    return resp;
  }
  if (!Authenticated(req)) {
    httpd::WriteJSONStatus(resp, 401, {{"ok", false}, {"error", "未登录"}, {"need_login", true}});
    return resp;
  }
  return std::nullopt;
}

httpd::Handler Auth::Middleware(httpd::Handler next) {
  return [this, next = std::move(next)](const Request& req, Response& resp) {
    if (auto refused = GateReply(req)) {
      // The gate's reply replaces anything already in resp, and next is never called, so no inner
      // filter adds its headers.
      resp = std::move(*refused);
      return;
    }
    next(req, resp);
  };
}

void Auth::Register(httpd::Router& router) {
  router.Handle("/api/local/auth/status",
                [this](const Request& q, Response& r) { StatusJSON(q, r); });
  router.Handle("/api/local/auth/setup", [this](const Request& q, Response& r) { Setup(q, r); });
  router.Handle("/api/local/auth/login", [this](const Request& q, Response& r) { Login(q, r); });
  router.Handle("/api/local/auth/logout", [this](const Request& q, Response& r) { Logout(q, r); });
  router.Handle("/api/local/auth/password",
                [this](const Request& q, Response& r) { ChangePassword(q, r); });
}

}  // namespace vorna::webadmin
