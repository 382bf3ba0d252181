/*
 * Exercises Auth end to end through a real HTTP server built like the daemon's. It uses an
 * in-memory password provider and a fake clock that drives session lifetimes and the throttle.
 * Handlers are also called directly wherever a non-loopback source or exact concurrency must be
 * controlled. Further tests cover the session store's idle and absolute lifetimes and its janitor,
 * the setup-code file, and the Host/Origin screen.
 */
#include "pkg/webadmin/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/httpd/server.h"
#include "pkg/httpd/static_files.h"
#include "pkg/httpd/test_client.h"
#include "pkg/webadmin/password.h"

namespace vorna::webadmin {
namespace {

using httpd::testing::Conn;
using httpd::testing::Reply;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The key label used to seal and verify in every test; VerifyPassword with it reads what the
// provider stored.
constexpr std::string_view kLabel = "abcdefghijklmnopqrstuvwxyz";
// Gate bodies are compared as whole strings. Keys come out in sorted order, because nlohmann's
// default object is a sorted map, and each reply ends in a newline.
const std::string kNeedSetup =
    "{\"error\":\"请先设置 Web 管理密码\",\"need_setup\":true,\"ok\":false}\n";
const std::string kNeedLogin = "{\"error\":\"未登录\",\"need_login\":true,\"ok\":false}\n";
// The header Logout sends to clear the cookie, whether or not a session came with the request.
const std::string kClearCookie = "vorna_web_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

// Keeps the password in memory. It trims on store as the PasswordProvider contract asks and counts
// every save. After FailSaves it still keeps the text but reports the error.
class MemProvider : public PasswordProvider {
 public:
  std::string GetPasswordEnc() override {
    std::lock_guard lock(mu_);
    return sealed_;
  }
  Status SetPasswordEnc(std::string_view sealed) override {
    std::lock_guard lock(mu_);
    sealed_ = std::string(str::TrimSpace(sealed));
    ++saves_;
    if (fail_save_) return Failf("保存配置失败: disk full");
    return Ok();
  }
  void FailSaves() {
    std::lock_guard lock(mu_);
    fail_save_ = true;
  }
  int saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  std::mutex mu_;
  std::string sealed_;
  bool fail_save_ = false;
  int saves_ = 0;
};

// Returns the "name=value" part of the session cookie without its attributes, ready to send back
// as a Cookie header; returns empty when none was set.
std::string SessionCookie(const Reply& r) {
  for (const auto& c : r.HeaderValues("Set-Cookie")) {
    if (c.starts_with("vorna_web_session=")) return c.substr(0, c.find(';'));
  }
  return {};
}

// The web server as the daemon assembles it: gate outermost, then the API headers, then routes
// with the page files as fallback.
class AuthServer : public ::testing::Test {
 protected:
  AuthServer()
      : clock_(SysTime{} + std::chrono::hours(1000)),
        sessions_(std::chrono::hours(24), clock_),
        auth_(passwords_, sessions_, std::string(kLabel), clock_) {
    auth_.Register(router_);
    router_.Handle("/api/local/status", [](const httpd::Request&, httpd::Response& r) {
      httpd::WriteJSON(r, {{"connected", false}});
    });
    router_.SetFallback(httpd::FileServer(files_));
    auto api_headers = [](httpd::Handler next) {
      return [next](const httpd::Request& q, httpd::Response& r) {
        if (q.path.starts_with("/api/")) r.SetHeader("Cache-Control", "no-store");
        next(q, r);
      };
    };
    server_ = std::make_unique<httpd::Server>(
        httpd::Chain(router_.AsHandler(),
                     {[this](httpd::Handler n) { return auth_.Middleware(n); }, api_headers}));
    // Port 0 lets the system pick a free port, which Address() then reports.
    EXPECT_TRUE(server_->Listen("127.0.0.1:0"));
    server_->Start();
  }
  // The server stops here, before any member is destroyed, so no request thread still uses auth_
  // or the store.
  ~AuthServer() override { server_->Stop(); }

  Reply Do(std::string_view method, std::string_view target, std::string_view body = {},
           const std::string& cookie = {}) {
    httpd::Fields h;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return httpd::testing::Fetch(server_->Address(), method, target, body, h);
  }
  static nlohmann::json J(const Reply& r) { return nlohmann::json::parse(r.body); }
  static nlohmann::json J(const httpd::Response& r) { return nlohmann::json::parse(r.body); }

  // Sets the first password and returns the session cookie it came with.
  std::string SetUp(std::string_view password) {
    auto r = Do("POST", "/api/local/auth/setup", nlohmann::json{{"password", password}}.dump());
    EXPECT_EQ(J(r), (nlohmann::json{{"ok", true}})) << r.body;
    return SessionCookie(r);
  }

  FakeClock clock_;
  MemProvider passwords_;
  SessionStore sessions_;
  Auth auth_;
  httpd::FileTree files_ = {{"login.html", "<html>login</html>"}, {"index.html", "<html/>"}};
  httpd::Router router_;
  std::unique_ptr<httpd::Server> server_;
};

TEST_F(AuthServer, GateBeforeAndAfterSetup) {
  // Before setup a made-up cookie makes no difference; the gate answers need_setup.
  auto gated = Do("GET", "/api/local/status", {}, "vorna_web_session=deadbeef");
  EXPECT_EQ(gated.status, 401);
  EXPECT_EQ(gated.body, kNeedSetup);
  EXPECT_EQ(gated.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(gated.Header("Cache-Control"), "");  // written before the API header filter
  // Page files are outside /api/ and pass the gate, so the login page loads before any password
  // exists.
  EXPECT_EQ(Do("GET", "/login.html").status, 200);
  EXPECT_EQ(Do("GET", "/").status, 200);
  auto st = Do("GET", "/api/local/auth/status", {}, "vorna_web_session=deadbeef");
  EXPECT_EQ(st.body, "{\"authenticated\":false,\"need_setup\":true}\n");
  EXPECT_EQ(st.Header("Cache-Control"), "no-store");
  // Login before setup answers need_setup and returns before the throttle.
  auto login = Do("POST", "/api/local/auth/login", "{\"password\":\"whatever\"}");
  EXPECT_EQ(login.body, "{\"error\":\"请先设置管理密码\",\"need_setup\":true,\"ok\":false}\n");

  // Setup: the cookie as browsers must get it, and it opens the API.
  auto r = Do("POST", "/api/local/auth/setup", "{\"password\":\"  secret-1  \"}");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  ASSERT_EQ(r.HeaderValues("Set-Cookie").size(), 1u);
  // The token is 48 hex characters, and Max-Age matches the store's 24-hour lifetime.
  EXPECT_THAT(r.HeaderValues("Set-Cookie")[0],
              MatchesRegex("vorna_web_session=[0-9a-f]{48}; Path=/; Max-Age=86400; HttpOnly; "
                           "SameSite=Lax"));
  std::string cookie = SessionCookie(r);
  auto ok = Do("GET", "/api/local/status", {}, cookie);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Do("GET", "/api/local/auth/status", {}, cookie).body,
            "{\"authenticated\":true,\"need_setup\":false}\n");

  auto anon = Do("GET", "/api/local/status");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, kNeedLogin);
  // A well-formed but unknown token is refused like no cookie at all.
  EXPECT_EQ(Do("GET", "/api/local/status", {}, "vorna_web_session=" + std::string(48, 'a')).body,
            kNeedLogin);
  EXPECT_EQ(Do("GET", "/login.html").status, 200);
  // Unknown API paths are gated too, not answered as files.
  EXPECT_EQ(Do("GET", "/api/nothing").status, 401);

  // A second setup changes nothing.
  auto again = Do("POST", "/api/local/auth/setup", "{\"password\":\"other-pass\"}");
  EXPECT_EQ(J(again)["error"], "管理密码已设置，请登录");
  EXPECT_TRUE(again.HeaderValues("Set-Cookie").empty());
  EXPECT_TRUE(VerifyPassword("secret-1", passwords_.GetPasswordEnc(), kLabel));
}

// The rows run in order against one fresh store. Each refused body stores nothing, and only the
// last row is accepted, which the single save confirms.
TEST_F(AuthServer, SetupRules) {
  struct Case {
    std::string body;
    std::string error;  // "" = accepted
  };
  // Password length counts bytes: five ASCII letters fail, while two three-byte UTF-8 characters
  // make six and pass. A missing field meets the empty-password rule; a number, an array or an
  // empty body fails to decode.
  const Case cases[] = {
      {"{\"password\":\"abcde\"}", "管理密码至少 6 位"},
      {"{\"password\":\"   \"}", "管理密码不能为空"},
      {"{}", "管理密码不能为空"},
      {"not json", "无效 JSON"},
      {"", "无效 JSON"},
      {"{\"password\":123456}", "无效 JSON"},
      {"[\"abcdef\"]", "无效 JSON"},
      {"{\"password\":\"中文\"}", ""},  // six bytes
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/local/auth/setup", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.body, "{\"ok\":true}\n") << c.body;
    } else {
      EXPECT_EQ(J(r), (nlohmann::json{{"ok", false}, {"error", c.error}})) << c.body;
      EXPECT_TRUE(r.HeaderValues("Set-Cookie").empty()) << c.body;
    }
  }
  EXPECT_EQ(passwords_.saves(), 1);
  EXPECT_TRUE(VerifyPassword("中文", passwords_.GetPasswordEnc(), kLabel));
}

// A wrong method gets a plain-text 405 before the throttle or the body are looked at. The change
// route needs a session to get past the gate, so the test sets one up first.
TEST_F(AuthServer, MethodsOtherThanPostAre405) {
  for (auto path : {"/api/local/auth/setup", "/api/local/auth/login"}) {
    auto r = Do("GET", path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, "method not allowed") << path;
  }
  std::string cookie = SetUp("secret-1");
  auto r = Do("PUT", "/api/local/auth/password", "{}", cookie);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "method not allowed");
}

TEST_F(AuthServer, LoginAndLogout) {
  SetUp("  secret-1 ");
  struct Case {
    std::string password;
    bool ok;
  };
  // The password was set with blanks around it, yet both the bare and the padded form log in,
  // while a case change or empty text does not.
  const Case cases[] = {{"secret-1", true},
                        {"  secret-1  ", true},
                        {"secret-2", false},
                        {"Secret-1", false},
                        {"", false}};
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/local/auth/login", nlohmann::json{{"password", c.password}}.dump());
    if (c.ok) {
      EXPECT_EQ(r.body, "{\"ok\":true}\n") << c.password;
      EXPECT_EQ(Do("GET", "/api/local/status", {}, SessionCookie(r)).status, 200);
    } else {
      EXPECT_EQ(r.body, "{\"error\":\"密码错误\",\"ok\":false}\n") << c.password;
      EXPECT_TRUE(r.HeaderValues("Set-Cookie").empty()) << c.password;
    }
  }
  // A truncated body is reported as bad JSON, not as a wrong password.
  EXPECT_EQ(J(Do("POST", "/api/local/auth/login", "{"))["error"], "无效 JSON");

  auto in = Do("POST", "/api/local/auth/login", "{\"password\":\"secret-1\"}");
  std::string cookie = SessionCookie(in);
  // Logout is sent as POST here and as GET below; it accepts any method.
  auto out = Do("POST", "/api/local/auth/logout", {}, cookie);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_THAT(out.HeaderValues("Set-Cookie"), ElementsAre(kClearCookie));
  EXPECT_EQ(Do("GET", "/api/local/status", {}, cookie).status, 401);
  // No cookie at all: still ok, still cleared.
  auto bare = Do("GET", "/api/local/auth/logout");
  EXPECT_EQ(bare.body, "{\"ok\":true}\n");
  EXPECT_THAT(bare.HeaderValues("Set-Cookie"), ElementsAre(kClearCookie));
}

// Walks a change through its refusals. It then shows that the other session ends, and that any
// rewrite of the stored text, even the same password sealed again, ends every session.
TEST_F(AuthServer, ChangePassword) {
  std::string cookie = SetUp("secret-1");
  std::string other =
      SessionCookie(Do("POST", "/api/local/auth/login", "{\"password\":\"secret-1\"}"));
  auto change = [&](std::string_view old_pw, std::string_view new_pw) {
    return J(Do("POST", "/api/local/auth/password",
                nlohmann::json{{"old_password", old_pw}, {"new_password", new_pw}}.dump(), cookie));
  };
  EXPECT_EQ(change("wrong-one", "secret-2")["error"], "原密码错误");
  // The old password is right here, so this attempt counts as a success; only the short new
  // password is refused.
  EXPECT_EQ(change("secret-1", "short")["error"], "管理密码至少 6 位");
  EXPECT_EQ(J(Do("POST", "/api/local/auth/password", "x", cookie))["error"], "无效 JSON");
  EXPECT_TRUE(VerifyPassword("secret-1", passwords_.GetPasswordEnc(), kLabel));
  EXPECT_EQ(change("secret-1", "secret-2"), (nlohmann::json{{"ok", true}}));
  EXPECT_TRUE(VerifyPassword("secret-2", passwords_.GetPasswordEnc(), kLabel));
  EXPECT_FALSE(VerifyPassword("secret-1", passwords_.GetPasswordEnc(), kLabel));
  // The session that made the change stays; every other one ends.
  EXPECT_EQ(Do("GET", "/api/local/status", {}, cookie).status, 200);
  EXPECT_EQ(Do("GET", "/api/local/status", {}, other).body, kNeedLogin);
  EXPECT_EQ(sessions_.Size(), 1u);
  // So does every session when the stored password changes elsewhere (the command line writes
  // the file, the daemon reads it again).
  std::string fresh =
      SessionCookie(Do("POST", "/api/local/auth/login", "{\"password\":\"secret-2\"}"));
  ASSERT_EQ(Do("GET", "/api/local/status", {}, fresh).status, 200);
  // The new text is written straight to the provider, so the gate then compares each session with
  // it.
  passwords_.SetPasswordEnc(*SealPassword("secret-3", kLabel));
  EXPECT_EQ(Do("GET", "/api/local/status", {}, cookie).body, kNeedLogin);
  EXPECT_EQ(Do("GET", "/api/local/status", {}, fresh).body, kNeedLogin);
  // Setting the same password again is a change as well.
  fresh = SessionCookie(Do("POST", "/api/local/auth/login", "{\"password\":\"secret-3\"}"));
  passwords_.SetPasswordEnc(*SealPassword("secret-3", kLabel));
  EXPECT_EQ(Do("GET", "/api/local/status", {}, fresh).body, kNeedLogin);
  // Without a session the gate answers first; called directly the handler says so itself.
  EXPECT_EQ(Do("POST", "/api/local/auth/password", "{}").body, kNeedLogin);
  // A direct call has no gate in front of it, so the handler's own session check replies ok:false
  // without need_login.
  httpd::Request q;
  q.method = "POST";
  q.path = "/api/local/auth/password";
  httpd::Response r;
  auth_.ChangePassword(q, r);
  EXPECT_EQ(r.body, "{\"error\":\"未登录\",\"ok\":false}\n");
}

TEST_F(AuthServer, SaveAndSessionFailuresAreReported) {
  // A failing token source makes session creation fail after the password was already stored.
  // Setup therefore reports the session error.
  sessions_.SetTokenSourceForTest([]() -> Result<std::string> { return Failf("读取随机数失败"); });
  auto r = Do("POST", "/api/local/auth/setup", "{\"password\":\"secret-1\"}");
  EXPECT_EQ(J(r)["error"], "会话创建失败");
  EXPECT_TRUE(r.HeaderValues("Set-Cookie").empty());
  // Login also gets as far as creating a session, which shows the setup before it did store the
  // password.
  EXPECT_EQ(J(Do("POST", "/api/local/auth/login", "{\"password\":\"secret-1\"}"))["error"],
            "会话创建失败");
  EXPECT_EQ(sessions_.Size(), 0u);

  // With a fixed token the next login works. After that, a failing save reaches the user as its
  // own text.
  sessions_.SetTokenSourceForTest([] { return Result<std::string>(std::string(48, 'c')); });
  std::string cookie =
      SessionCookie(Do("POST", "/api/local/auth/login", "{\"password\":\"secret-1\"}"));
  passwords_.FailSaves();
  auto change = Do("POST", "/api/local/auth/password",
                   "{\"old_password\":\"secret-1\",\"new_password\":\"secret-2\"}", cookie);
  EXPECT_EQ(J(change)["error"], "保存配置失败: disk full");
}

TEST_F(AuthServer, SessionsSlideAndExpireOnTheClock) {
  std::string cookie = SetUp("secret-1");
  // Used every hour: valid up to its 24th hour, and not a second past it however busy.
  for (int h = 0; h < 24; ++h) {
    ASSERT_EQ(Do("GET", "/api/local/status", {}, cookie).status, 200) << "hour " << h;
    clock_.Advance(std::chrono::hours(1));
  }
  // Exactly 24 hours after setup the session still passes; the bound is inclusive.
  EXPECT_EQ(Do("GET", "/api/local/status", {}, cookie).status, 200);  // exactly at the end
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Do("GET", "/api/local/status", {}, cookie).body, kNeedLogin);
  EXPECT_EQ(sessions_.Size(), 0u);

  // An expired session is refused and removed by the check itself.
  std::string idle =
      SessionCookie(Do("POST", "/api/local/auth/login", "{\"password\":\"secret-1\"}"));
  // Idle past its lifetime, the session shows as unauthenticated even on the open status path, and
  // that check alone drops it from the store.
  clock_.Advance(std::chrono::hours(24) + std::chrono::seconds(1));
  EXPECT_EQ(Do("GET", "/api/local/auth/status", {}, idle).body,
            "{\"authenticated\":false,\"need_setup\":false}\n");
  EXPECT_EQ(sessions_.Size(), 0u);
}

// With an idle lifetime shorter than the absolute one, both hold.
TEST(SessionStoreTest, IdleAndAbsoluteLifetimes) {
  FakeClock clock(SysTime{});
  SessionStore store(std::chrono::hours(1), clock, std::chrono::hours(1), std::chrono::hours(5));
  httpd::Response r1, r2;
  auto busy = store.Create(r1, "v1.x"), idle = store.Create(r2, "v1.x");
  ASSERT_TRUE(busy && idle);
  auto with = [](const std::string& token) {
    httpd::Request q;
    q.headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + token);
    return q;
  };
  // Checking a session against another sealed text refuses it and removes it, so the same token
  // then fails even with the right text.
  EXPECT_FALSE(store.Valid(with(*busy), "v1.y"));  // another password: over, and forgotten
  EXPECT_FALSE(store.Valid(with(*busy), "v1.x"));
  busy = store.Create(r1, "v1.x");
  // Used every 30 minutes, this session never sits idle for an hour and lives exactly 5 hours; one
  // second more ends it.
  for (int i = 0; i < 10; ++i) {
    clock.Advance(std::chrono::minutes(30));
    EXPECT_TRUE(store.Valid(with(*busy), "v1.x")) << i;
  }
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(store.Valid(with(*busy), "v1.x"));
  store.Sweep();
  // The idle session, never used, was past its hour, so Sweep removed it.
  EXPECT_EQ(store.Size(), 0u);  // the idle one went after its first hour
  EXPECT_FALSE(store.Valid(with(*idle), "v1.x"));
}

// Six setups are sent at once from loopback. change_mu_ lets exactly one store a password, and the
// others find it already set.
TEST_F(AuthServer, RacingSetupsStoreOnePassword) {
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 6; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      return Do("POST", "/api/local/auth/setup",
                nlohmann::json{{"password", "secret-" + std::to_string(i)}}.dump());
    }));
  }
  int winners = 0;
  for (auto& f : replies) winners += J(f.get())["ok"].get<bool>() ? 1 : 0;
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(passwords_.saves(), 1);
}

// Builds a request with a chosen remote address, so rules that depend on the source can be tested
// without real clients.
httpd::Request From(std::string_view remote, std::string_view method, std::string_view path,
                    std::string_view body = {}) {
  httpd::Request q;
  q.method = std::string(method);
  q.path = std::string(path);
  q.body = std::string(body);
  q.remote_addr = std::string(remote);
  return q;
}

// First setup from any address but loopback needs the one-time setup code.
TEST_F(AuthServer, SetupFromOtherAddressesNeedsTheCode) {
  // Handlers are called directly because Do always connects from loopback, and these cases need a
  // remote address.
  auto call = [&](std::string_view remote, std::string_view path, std::string_view body) {
    httpd::Response r;
    auto q = From(remote, "POST", path, body);
    if (path.ends_with("/status")) {
      auth_.StatusJSON(q, r);
    } else {
      auth_.Setup(q, r);
    }
    return r;
  };
  EXPECT_EQ(call("10.201.0.11:40000", "/api/local/auth/status", "").body,
            "{\"authenticated\":false,\"need_setup\":true,\"need_setup_code\":true}\n");
  // Any 127.x address and ::1 count as loopback, whatever the port.
  for (auto loopback : {"127.0.0.1:5000", "[::1]:5000", "127.8.9.1:1"}) {
    EXPECT_EQ(call(loopback, "/api/local/auth/status", "").body,
              "{\"authenticated\":false,\"need_setup\":true}\n")
        << loopback;
  }
  const std::string wrong = "{\"error\":\"安装码错误\",\"ok\":false}\n";
  // With no code set on the Auth, a missing, empty or made-up code is refused alike.
  for (auto body :
       {"{\"password\":\"secret-1\"}", "{\"password\":\"secret-1\",\"setup_code\":\"\"}",
        "{\"password\":\"secret-1\",\"setup_code\":\"nope-nope\"}"}) {
    auto r = call("10.201.0.11:40000", "/api/local/auth/setup", body);
    EXPECT_EQ(r.body, wrong) << body;
    EXPECT_TRUE(r.HeaderValues("Set-Cookie").empty());
  }
  EXPECT_EQ(
      call("[2001:db8::5]:40000", "/api/local/auth/setup", "{\"password\":\"secret-1\"}").body,
      wrong);
  // None of the refused setups reached the provider.
  EXPECT_EQ(passwords_.saves(), 0);

  // With the daemon's code (any case, blanks and dashes aside) the setup goes through, once.
  auto code = NewSetupCode();
  ASSERT_TRUE(code);
  EXPECT_THAT(*code, MatchesRegex("[A-HJ-NP-Z2-9]{5}-[A-HJ-NP-Z2-9]{5}"));
  EXPECT_NE(*code, *NewSetupCode());
  int used = 0;
  auth_.SetSetupCode(*code, [&] { ++used; });
  // The code still matches when lower-cased, padded, and with a blank in place of its dash.
  std::string typed = " " + str::ToLower(code->substr(0, 5)) + " " + code->substr(6) + " ";
  auto r = call("10.201.0.11:40000", "/api/local/auth/setup",
                nlohmann::json{{"password", "secret-1"}, {"setup_code", typed}}.dump());
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_THAT(r.Header("Set-Cookie"), MatchesRegex("vorna_web_session=[0-9a-f]{48};.*"));
  EXPECT_EQ(used, 1);
  EXPECT_TRUE(VerifyPassword("secret-1", passwords_.GetPasswordEnc(), kLabel));
  // Once a password is set, even the right code only gets the already-set error.
  EXPECT_EQ(
      J(call("10.201.0.11:40000", "/api/local/auth/setup",
             nlohmann::json{{"password", "secret-2"}, {"setup_code", *code}}.dump()))["error"],
      "管理密码已设置，请登录");
}

// Uses a setup-code file in a temporary directory. A missing file reads as empty, the status line
// shows the code only while no password is set, and an empty or shortened code never matches.
TEST(SetupCode, FileAndStatusLine) {
  std::string dir = ::testing::TempDir() + "setup_code_test";
  RemoveSetupCode(dir);
  EXPECT_EQ(ReadSetupCode(dir), "");
  EXPECT_EQ(SetupCodeStatusLine(dir, ""), "");
  ASSERT_TRUE(WriteSetupCode(dir, "ABCDE-FGHJK"));
  EXPECT_EQ(ReadSetupCode(dir), "ABCDE-FGHJK");
  EXPECT_EQ(SetupCodeStatusLine(dir, ""), "ui_setup_code: ABCDE-FGHJK\n");
  EXPECT_EQ(SetupCodeStatusLine(dir, "v1.a.b.c"), "");  // dead once a password is set
  RemoveSetupCode(dir);
  EXPECT_EQ(SetupCodeStatusLine(dir, ""), "");
  EXPECT_FALSE(SetupCodeMatches("", ""));
  EXPECT_FALSE(SetupCodeMatches("ABCDE-FGHJ", "ABCDE-FGHJK"));
}

// Five wrong passwords from one address within the window, then 429 with Retry-After.
TEST_F(AuthServer, LoginFailuresAreThrottledPerSource) {
  // Login is called directly to choose the remote address. The port changes between calls, yet the
  // block carries over, so the count follows the host.
  SetUp("secret-1");
  auto login = [&](std::string_view remote, std::string_view pw) {
    httpd::Response r;
    auth_.Login(
        From(remote, "POST", "/api/local/auth/login", nlohmann::json{{"password", pw}}.dump()), r);
    return r;
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(nlohmann::json::parse(login("10.0.0.7:1", "bad-pass").body)["error"], "密码错误");
  }
  auto blocked = login("10.0.0.7:2", "secret-1");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_NE(blocked.Header("Retry-After"), "");
  EXPECT_FALSE(nlohmann::json::parse(blocked.body)["ok"].get<bool>());
  EXPECT_TRUE(blocked.HeaderValues("Set-Cookie").empty());
  // Another address is not affected.
  EXPECT_EQ(login("10.0.0.8:1", "secret-1").body, "{\"ok\":true}\n");
  EXPECT_EQ(blocked.Header("Retry-After"), "60");

  // After the wait one more failure blocks again for twice as long; a success forgets it all.
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(J(login("10.0.0.7:3", "bad-pass"))["error"], "密码错误");
  EXPECT_EQ(login("10.0.0.7:3", "secret-1").Header("Retry-After"), "120");
  clock_.Advance(std::chrono::seconds(121));
  // After the doubled wait the right password gets in and clears the record, so one new failure no
  // longer blocks.
  EXPECT_EQ(login("10.0.0.7:4", "secret-1").body, "{\"ok\":true}\n");
  EXPECT_EQ(J(login("10.0.0.7:4", "bad-pass"))["error"], "密码错误");
  EXPECT_EQ(login("10.0.0.7:4", "secret-1").status, 200);

  // Failures spread over many addresses reach the global cap; loopback still gets in.
  clock_.Advance(std::chrono::minutes(16));
  // Each of fifty sources fails once, which keeps every source under its own limit; together they
  // hit the cap that refuses a fresh address but not loopback.
  for (int i = 0; i < 50; ++i) login("10.1." + std::to_string(i) + ".1:1", "bad-pass");
  EXPECT_EQ(login("10.2.0.1:1", "secret-1").status, 429);
  EXPECT_EQ(login("127.0.0.1:1", "secret-1").status, 200);
}

// A burst of wrong attempts from one source, all sent at once, gets no more checks than the
// limit allows, and the wait it earns is that of one burst, not one doubling per attempt.
TEST_F(AuthServer, ConcurrentWrongAttemptsStayWithinTheLimit) {
  constexpr int kBurst = 30;
  std::string cookie = SetUp("secret-1");
  // Starts kBurst calls on their own threads and holds each one until all are running, so they
  // reach the handlers as nearly together as possible.
  auto burst = [&](auto&& one) {
    std::vector<std::future<Reply>> replies;
    std::atomic<int> ready = 0;
    for (int i = 0; i < kBurst; ++i) {
      replies.push_back(std::async(std::launch::async, [&] {
        ++ready;
        while (ready.load() < kBurst) std::this_thread::yield();
        return one();
      }));
    }
    std::vector<Reply> out;
    for (auto& f : replies) out.push_back(f.get());
    return out;
  };
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string wrong;  // the reply that shows a password (or code) was checked
  };
  std::vector<Case> cases = {
      {"login", "/api/local/auth/login", "{\"password\":\"bad-pass\"}", "密码错误"},
      {"change", "/api/local/auth/password",
       "{\"old_password\":\"bad-pass\",\"new_password\":\"secret-2\"}", "原密码错误"},
  };
  // Each route twice: over real connections from 127.0.0.1 all opened at once, and on the Auth
  // directly from as many threads (the server's own pacing cannot hide a race there).
  auto direct = [&](const Case& c) {
    // Direct calls from loopback carry the session cookie, so ChangePassword passes its session
    // check and reaches the throttle.
    auto q = From("127.0.0.1:1", "POST", c.path, c.body);
    q.headers.emplace_back("Cookie", cookie);
    httpd::Response r;
    if (c.name == "login") {
      auth_.Login(q, r);
    } else {
      auth_.ChangePassword(q, r);
    }
    Reply out;
    out.status = r.status;
    out.body = r.body;
    out.headers = r.headers;
    return out;
  };
  // Four rounds cover login and change, first over connections and then on threads. After each
  // round the source waits out its block and logs in again for a fresh cookie.
  for (int round = 0; round < 4; ++round) {
    const auto& c = cases[round % 2];
    SCOPED_TRACE(c.name + (round < 2 ? " over connections" : " on threads"));
    auto replies = round < 2 ? burst([&] { return Do("POST", c.path, c.body, cookie); })
                             : burst([&] { return direct(c); });
    int checked = 0, throttled = 0;
    for (const auto& r : replies) {
      if (r.status == 429) {
        ++throttled;
        EXPECT_NE(r.Header("Retry-After"), "");
      } else if (J(r)["error"] == c.wrong) {
        ++checked;
      }
    }
    std::printf("%s %s: %d of %d checked, %d throttled\n", c.name.c_str(),
                round < 2 ? "connections" : "threads", checked, kBurst, throttled);
    // However the threads interleave, at most five reach the password check, and every other call
    // gets 429.
    EXPECT_LE(checked, 5);
    EXPECT_EQ(checked + throttled, kBurst);
    // Both routes share the source's count: the burst earned one first wait.
    auto after = Do("POST", "/api/local/auth/login", "{\"password\":\"secret-1\"}");
    // A right password from the same source is still blocked, and its wait is the first one, 60
    // seconds.
    EXPECT_EQ(after.status, 429);
    EXPECT_EQ(after.Header("Retry-After"), "60");
    clock_.Advance(std::chrono::seconds(61));
    cookie = SessionCookie(Do("POST", "/api/local/auth/login", "{\"password\":\"secret-1\"}"));
    ASSERT_NE(cookie, "");
  }

  // Setups from another host with wrong codes, called on the Auth directly from many threads.
  passwords_.SetPasswordEnc("");
  auth_.SetSetupCode("AAAAA-BBBBB");
  auto setups = burst([&] {
    httpd::Response r;
    auth_.Setup(From("10.9.0.1:1", "POST", "/api/local/auth/setup",
                     "{\"password\":\"secret-1\",\"setup_code\":\"nope-nope\"}"),
                r);
    Reply out;
    out.status = r.status;
    out.body = r.body;
    return out;
  });
  int checked = 0;
  // Status 200 here means the wrong-code reply, since Failure answers with 200; a refused call
  // gets 429.
  for (const auto& r : setups) checked += r.status == 200 ? 1 : 0;
  std::printf("setup threads: %d of %d checked\n", checked, kBurst);
  EXPECT_LE(checked, 5);
  httpd::Response r;
  auth_.Setup(From("10.9.0.1:2", "POST", "/api/local/auth/setup", "{\"password\":\"secret-1\"}"),
              r);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("Retry-After"), "60");
  // Past the limit the next burst gets one check, and one doubling.
  clock_.Advance(std::chrono::seconds(61));
  checked = 0;
  for (const auto& reply : burst([&] {
         httpd::Response one;
         auth_.Setup(From("10.9.0.1:3", "POST", "/api/local/auth/setup",
                          "{\"password\":\"secret-1\",\"setup_code\":\"nope-nope\"}"),
                     one);
         Reply out;
         out.status = one.status;
         return out;
       })) {
    checked += reply.status == 200 ? 1 : 0;
  }
  // Having reached the limit once, the source gets a single check in the next burst, and that
  // failure doubles the wait.
  EXPECT_EQ(checked, 1);
  httpd::Response again;
  // Even an empty body gets the doubled wait, because the throttle is consulted before the body.
  auth_.Setup(From("10.9.0.1:4", "POST", "/api/local/auth/setup", "{}"), again);
  EXPECT_EQ(again.Header("Retry-After"), "120");
}

// A browser sends a host's cookies to every port of it. Two listeners on one host, each naming
// its cookie after its port, keep both logins in one cookie jar.
TEST_F(AuthServer, TwoListenersOnOneHostKeepTheirSessions) {
  auto port_of = [](const std::string& addr) {
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  };
  SetUp("secret-1");
  // Naming each store's cookie after its own server's port gives the two listeners different
  // cookie names.
  sessions_.SetPort(port_of(server_->Address()));
  MemProvider other_passwords;
  SessionStore other_sessions(std::chrono::hours(24), clock_);
  Auth other_auth(other_passwords, other_sessions, std::string(kLabel), clock_);
  httpd::Router other_router;
  other_auth.Register(other_router);
  httpd::Server other(httpd::Chain(other_router.AsHandler(),
                                   {[&](httpd::Handler n) { return other_auth.Middleware(n); }}));
  ASSERT_TRUE(other.Listen("127.0.0.1:0"));
  other.Start();
  other_sessions.SetPort(port_of(other.Address()));
  EXPECT_NE(sessions_.CookieName(), other_sessions.CookieName());

  // Acts as one browser: every request sends all cookies of the host, and each Set-Cookie updates
  // the jar entry of that name.
  std::map<std::string, std::string> jar;  // the browser's cookies of 127.0.0.1, by name
  auto send = [&](const std::string& address, std::string_view path, std::string_view body) {
    std::string header;
    for (const auto& [k, v] : jar) header += (header.empty() ? "" : "; ") + k + "=" + v;
    httpd::Fields h;
    if (!header.empty()) h.emplace_back("Cookie", header);
    auto r = httpd::testing::Fetch(address, "POST", path, body, h);
    for (const auto& c : r.HeaderValues("Set-Cookie")) {
      auto eq = c.find('='), semi = c.find(';');
      EXPECT_THAT(c, ::testing::HasSubstr("; HttpOnly; SameSite=Lax"));
      // Keeps the value between '=' and ';'. The empty value a logout sends overwrites the entry
      // instead of removing it.
      jar[c.substr(0, eq)] = c.substr(eq + 1, semi - eq - 1);
    }
    return r;
  };
  const std::string login = "{\"password\":\"secret-1\"}";
  ASSERT_EQ(J(send(server_->Address(), "/api/local/auth/login", login)),
            (nlohmann::json{{"ok", true}}));
  // The second listener has its own provider, so this is its first setup, made from loopback.
  ASSERT_EQ(J(send(other.Address(), "/api/local/auth/setup", login)),
            (nlohmann::json{{"ok", true}}));
  // Two names in the jar show that neither listener's cookie overwrote the other's.
  EXPECT_EQ(jar.size(), 2u);
  for (const auto& addr : {server_->Address(), other.Address()}) {
    EXPECT_EQ(J(send(addr, "/api/local/auth/status", "")),
              (nlohmann::json{{"authenticated", true}, {"need_setup", false}}))
        << addr;
  }
  // Logging out of one leaves the other.
  send(other.Address(), "/api/local/auth/logout", "");
  EXPECT_EQ(J(send(server_->Address(), "/api/local/auth/status", ""))["authenticated"], true);
  EXPECT_EQ(J(send(other.Address(), "/api/local/auth/status", ""))["authenticated"], false);
  other.Stop();
}

// Hosts given as an IP address, as localhost in any case or with a trailing dot, or as a listed
// name in any case pass; any other host, or none, gets 421. A POST whose Origin names another host
// or port, or "null", gets 403, while a GET ignores Origin. Refusals carry an ok:false JSON body.
TEST(HostOrigin, Screen) {
  struct Case {
    std::string method, host, origin;
    int want;  // 0: passes
  };
  const Case cases[] = {
      {"GET", "10.201.0.11:17890", "", 0},
      {"GET", "127.0.0.1", "", 0},
      {"GET", "[::1]:17890", "", 0},
      {"GET", "LocalHost:17890", "", 0},
      {"GET", "localhost.", "", 0},
      {"GET", "vorna.lan:17890", "", 0},  // listed
      {"GET", "evil.example:17890", "", 421},
      {"GET", "", "", 421},
      {"GET", "10.201.0.11.evil.example", "", 421},
      {"POST", "10.201.0.11:17890", "", 0},
      {"POST", "10.201.0.11:17890", "http://10.201.0.11:17890", 0},
      {"POST", "[::1]:17890", "http://[::1]:17890", 0},
      {"POST", "10.201.0.11", "http://10.201.0.11", 0},
      {"POST", "10.201.0.11:17890", "http://evil.example", 403},
      {"POST", "10.201.0.11:17890", "http://10.201.0.11:8080", 403},
      {"POST", "10.201.0.11:17890", "null", 403},
      {"GET", "10.201.0.11:17890", "http://evil.example", 0},  // reads are same-origin bound
  };
  for (const auto& c : cases) {
    httpd::Request q;
    q.method = c.method;
    if (!c.host.empty()) q.headers.emplace_back("Host", c.host);
    if (!c.origin.empty()) q.headers.emplace_back("Origin", c.origin);
    auto r = ScreenHostOrigin(q, {"Vorna.LAN"});
    EXPECT_EQ(r ? r->status : 0, c.want) << c.method << " " << c.host << " " << c.origin;
    if (r) {
      EXPECT_EQ(nlohmann::json::parse(r->body)["ok"], false);
    }
  }
}

// A zero lifetime falls back to 24 hours, which the cookie's Max-Age shows.
TEST(SessionStoreTest, DefaultsAndJanitor) {
  FakeClock clock(SysTime{});
  SessionStore store(Duration::zero(), clock, std::chrono::milliseconds(1));
  EXPECT_EQ(store.ttl(), Duration(std::chrono::hours(24)));
  httpd::Response r;
  ASSERT_TRUE(store.Create(r));
  EXPECT_THAT(r.Header("Set-Cookie"), ::testing::HasSubstr("Max-Age=86400"));
  // The fake clock moves the session past its lifetime. Nothing calls Valid, so only the janitor's
  // sweep, running on real time, can remove it.
  clock.Advance(std::chrono::hours(25));
  // The janitor runs on real time; wait (bounded) for its sweep.
  for (int i = 0; i < 5000 && store.Size() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(store.Size(), 0u);
  store.Stop();
  // Calling Stop a second time is allowed.
  store.Stop();
}

}  // namespace
}  // namespace vorna::webadmin
