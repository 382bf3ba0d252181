// The local API as the web server assembles it (NewWebUIForTest): every route's method, gate,
// body errors, reply shapes and texts, the Host/Origin screen, the setup code, and the body
// limits decided from the header. The client is real (lab control server over loopback, data
// plane in memory); systemd is a fake runner.
#include "daemon/web/webui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "daemon/config/config.h"
#include "daemon/core/client.h"
#include "daemon/dataplane/dataplane_linux.h"
#include "daemon/testing/test_util.h"
#include "pkg/appdata/appdata.h"
#include "pkg/base/fs.h"
#include "pkg/base/log.h"
#include "pkg/httpd/server.h"
#include "pkg/httpd/test_client.h"
#include "pkg/official/official.h"
#include "pkg/webadmin/guard.h"
#include "pkg/wg/fake_control.h"
#include "testbed/control/control_server.h"

namespace vorna::daemon {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Remote address of a loopback caller; Login sets the first password from here with no setup code,
// which a kLan caller has to supply.
constexpr std::string_view kLocal = "127.0.0.1:40000";
// A LAN caller's address; from here the setup route demands the code the daemon wrote into the
// configuration folder.
constexpr std::string_view kLan = "10.201.0.12:40000";

// Builds, in a fresh temporary folder, a real Client against an in-process lab control server, a
// Daemon, an updater and a ServiceManager whose commands go to exec_, then the WebUI over them
// with nothing listening.
class WebAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // conf holds client.yaml and the setup code file; units and run/systemd/system are the folders
    // the ServiceManager is given for unit files.
    ASSERT_TRUE(fs::MkdirAll(dir_ / "conf", 0700));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "units", 0755));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "run/systemd/system", 0755));
    ASSERT_TRUE(fs::MkdirAll(dir_ / "bin", 0755));
    // The two tools only have to exist as executables in the bin folder that getenv reports as
    // PATH, so the runner and control candidates are found there.
    for (const char* p : {"systemd-run", "systemctl"}) {
      ASSERT_TRUE(fs::WriteFile(dir_ / (std::string("bin/") + p), "#!/bin/sh\n", 0755));
    }
    ASSERT_TRUE(fs::WriteFile(dir_ / "bin/vorna-client-linux", "", 0755));
    // fs now reports this empty file as the running executable.
    fs::SetExecutablePathForTest(dir_ / "bin/vorna-client-linux");
    // Clears appdata state so nothing from an earlier test carries over.
    appdata::ResetForTest();
    testbed::ControlServerOptions so;
    so.control_listen = "";
    // Feedback posts and update files of the lab server stay inside the test folder.
    so.feedback_dir = dir_ / "feedback";
    so.update_dir = dir_ / "update";
    // A fixed public key for the lab server's centre; the tests never check its value.
    wg::Key centre;
    centre.bytes.fill(0xC0);
    so.center_pub = centre.ToBase64();
    so.center_endpoint = "127.0.0.1:51820";
    auto srv = testbed::ControlServer::Start(so);
    ASSERT_TRUE(srv) << srv.error().text();
    server_ = std::move(*srv);
    // The official prefix makes the token pass the format check; the settings test shows a token
    // without it being refused.
    token_ = std::string(official::NetworkTokenPrefix()) + "webapi0123456789";
    cfg_path_ = dir_ / "conf/client.yaml";
    // Custom mode against the lab server, auto_connect off so nothing joins until /connect is
    // posted, and vorna.lan as the one extra name the Host screen accepts.
    ASSERT_TRUE(fs::WriteFile(cfg_path_,
                              fmt::format("api_mode: custom\nserver_url: {}\nnetwork_token: {}\n"
                                          "sn: SN-WEB\nauto_connect: false\nui_listen: "
                                          "127.0.0.1:17890\nui_allowed_hosts:\n  - vorna.lan\n",
                                          server_->BaseURL(), token_),
                              0600));
    // The client runs on the in-memory dataplane with readiness always met and no underlay
    // dialing; bind_listen always fails with a stun error and no public IPv4 is found.
    auto made = Client::NewClient(
        cfg_path_,
        ClientEnv{.sys_class_net = dir_ / "net",
                  .host = &dp_,
                  .exec = &exec_,
                  .signal_watcher = false,
                  .readiness = [] { return Ok(); },
                  .underlay_dial = false,
                  .bind_listen =
                      [](std::string_view, std::string_view, std::string_view, sdwan::Duration) {
                        return sdwan::ListenMapping{.error = Errorf("stun: 无服务器")};
                      },
                  .first_public_ipv4 = [] { return std::string(); }});
    ASSERT_TRUE(made) << made.error().text();
    client_ = std::move(*made);
    // The Daemon holds a reference to *client_, which is why TearDown drops it before the client.
    daemon_ = std::make_unique<Daemon>(*client_);
    AutoUpdaterOptions uo;
    uo.CurrentVersion = std::string(kVersion);
    uo.ServerURL = server_->BaseURL();
    uo.config_dir = dir_ / "conf";
    // Update work targets dir_/bin/x rather than the test binary, and exit fails the test if any
    // update tries to end the process.
    uo.executable_path = [this] { return std::optional<std::string>(dir_ / "bin/x"); };
    uo.exit = [] { ADD_FAILURE() << "an update must not end the test"; };
    updater_ = NewAutoUpdater(uo);
    // euid 0 and the temporary unit folders let install and enable run here; getenv answers only
    // PATH, every other variable reads as empty.
    service_ = std::make_unique<ServiceManager>(ServiceEnv{
        .exec = &exec_,
        .clock = &clock_,
        .unit_dir = dir_ / "units",
        .systemd_run_dir = dir_ / "run/systemd/system",
        .runner_candidates = {"systemd-run"},
        .control_candidates = {"systemctl"},
        .system_config_dir = dir_ / "etc-vorna",
        .getenv =
            [this](const char* n) {
              return std::string(n) == "PATH" ? dir_ / "bin" : std::string();
            },
        .euid = [] { return uid_t{0}; },
        .config_dir = [this] { return dir_ / "conf"; },
        .default_config_path = [this] { return cfg_path_; },
    });
    // Every systemctl is-active and is-enabled query answers active and enabled.
    exec_.On({"systemctl", "is-active"}, ExecResult{.output = "active\n"});
    exec_.On({"systemctl", "is-enabled"}, ExecResult{.output = "enabled\n"});
    // files_ replaces the embedded page, and open_url records "program arg" instead of starting
    // anything.
    auto ui = NewWebUIForTest(
        WebUIEnv{.daemon = *daemon_,
                 .client = *client_,
                 .updater = updater_.get(),
                 .service = service_.get(),
                 .files = &files_,
                 .open_url = [this](const std::string& prog, const std::string& arg) {
                   // opened_ is read by the test under the same lock, so the hook can run on any
                   // thread.
                   std::lock_guard l(mu_);
                   opened_.push_back(prog + " " + arg);
                 }});
    ASSERT_TRUE(ui) << ui.error().text();
    ui_ = std::move(*ui);
  }
  // The WebUI goes first because its destruction waits for the update tasks it started and it must
  // not outlive the daemon, client or updater; the daemon goes before the client it refers to.
  void TearDown() override {
    ui_.reset();
    updater_.reset();
    daemon_.reset();
    client_.reset();
  }

  // Calls the handler chain directly, as the server would after parsing, so Admit and the body
  // limits never apply here; the default Host matches ui_listen in client.yaml.
  httpd::Response Call(std::string_view method, std::string_view target, std::string body = {},
                       std::string_view cookie = {}, std::string_view remote = kLocal,
                       std::string_view host = "127.0.0.1:17890") {
    httpd::Request q;
    q.method = std::string(method);
    q.target = std::string(target);
    // The target splits at the first '?': "/api/local/ping?ip=" gives path "/api/local/ping" and
    // raw query "ip=".
    auto qm = target.find('?');
    q.path = std::string(target.substr(0, qm));
    if (qm != std::string_view::npos) {
      q.raw_query = std::string(target.substr(qm + 1));
      q.query = httpd::ParseQuery(q.raw_query);
    }
    // An empty host sends no Host header at all, which the screen refuses with 421.
    if (!host.empty()) q.headers.emplace_back("Host", std::string(host));
    if (!cookie.empty()) q.headers.emplace_back("Cookie", std::string(cookie));
    q.body = std::move(body);
    q.remote_addr = std::string(remote);
    httpd::Response r;
    ui_->Handler()(q, r);
    return r;
  }
  // Throws on a body that is not JSON, such as the plain-text 405 reply, so it is used only where
  // JSON is expected.
  static json J(const httpd::Response& r) { return json::parse(r.body); }

  // Sets the first password from loopback; returns the session cookie.
  std::string Login() {
    // Setup succeeds only while no password exists; afterwards it answers not ok and login with
    // the same password takes over.
    auto r = Call("POST", "/api/local/auth/setup", R"({"password":"secret-1"})");
    if (J(r)["ok"] != true) {
      r = Call("POST", "/api/local/auth/login", R"({"password":"secret-1"})");
    }
    EXPECT_EQ(J(r)["ok"], true) << r.body;
    // Keeps only name=value, cutting at the first ';', which is all a Cookie header carries.
    std::string c = r.Header("Set-Cookie");
    return c.substr(0, c.find(';'));
  }

  testing::TempDir dir_;
  // Clearing these variables leaves client.yaml as the only source of the server, token and
  // serial.
  testing::ScopedEnv no_cfg_{"VORNA_CONFIG", std::nullopt};
  testing::ScopedEnv no_url_{"VORNA_SERVER_URL", std::nullopt};
  testing::ScopedEnv no_tok_{"VORNA_NETWORK_TOKEN", std::nullopt};
  testing::ScopedEnv no_sn_{"VORNA_SN", std::nullopt};
  // Points the configuration folder at conf, where the test later reads the setup code file.
  testing::ScopedEnv cfg_dir_{"VORNA_CONFIG_DIR", dir_ / "conf"};
  std::unique_ptr<testbed::ControlServer> server_;
  std::string token_, cfg_path_;
  FakeExecRunner exec_;
  // Starts the fake clock 1000 hours after the epoch.
  FakeClock clock_{SysTime{} + std::chrono::hours(1000)};
  wg::FakeControl ctl_;
  // Kernel backend over exec_ and ctl_, so interface work is recorded rather than applied to the
  // host.
  HostNet hostnet_{exec_, ForwardHooks{}, dir_ / "proc-sys"};
  Dataplane dp_{DataplaneEnv{.backend = wg::Backend::kKernel,
                             .exec = exec_,
                             .control = ctl_,
                             .hostnet = hostnet_,
                             .clock = RealClock()}};
  std::unique_ptr<Client> client_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<AutoUpdater> updater_;
  std::unique_ptr<ServiceManager> service_;
  // No favicon: its route answers 204.
  httpd::FileTree files_ = {{"index.html", "<html>main</html>"},
                            {"login.html", "<html>login</html>"}};
  std::unique_ptr<WebUI> ui_;
  // Guards opened_, the list the open_url hook appends to.
  std::mutex mu_;
  std::vector<std::string> opened_;
};

// Every route behind the gate; /api/local/nothing is no route at all, yet still answers 401, so
// the gate decides before routing.
const std::vector<std::string> kGatedRoutes = {
    "/api/local/status",     "/api/local/connect",       "/api/local/disconnect",
    "/api/local/peers",      "/api/local/config",        "/api/local/settings",
    "/api/local/apply_free", "/api/local/join_qr",       "/api/local/feedback",
    "/api/local/open_url",   "/api/local/service",       "/api/local/server_config",
    "/api/local/remarks",    "/api/local/ping",          "/api/local/bypass",
    "/api/local/update",     "/api/local/auth/password", "/api/local/nothing"};

TEST_F(WebAPI, GateMethodsAndBodyErrors) {
  // Before the first password every gated route says so; afterwards, without a session, 401.
  for (const auto& path : kGatedRoutes) {
    // No password exists yet, so the reply is compared byte for byte, key order and trailing
    // newline included.
    auto r = Call("GET", path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, "{\"error\":\"请先设置 Web 管理密码\",\"need_setup\":true,\"ok\":false}\n")
        << path;
  }
  // From here a password exists; the loop below still sends no cookie, so every route should ask
  // for a login.
  std::string cookie = Login();
  for (const auto& path : kGatedRoutes) {
    for (auto method : {"GET", "POST"}) {
      auto r = Call(method, path, "{}");
      EXPECT_EQ(r.status, 401) << method << " " << path;
      EXPECT_EQ(J(r), (json{{"ok", false}, {"error", "未登录"}, {"need_login", true}})) << path;
      // The 401 replies set no Cache-Control, while each 200 JSON reply in RouteRepliesAndTexts
      // carries no-store.
      EXPECT_EQ(r.Header("Cache-Control"), "") << path;
    }
  }
  // Wrong methods: 405 in plain text.
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/local/connect"},
                                                        {"GET", "/api/local/disconnect"},
                                                        {"GET", "/api/local/settings"},
                                                        {"GET", "/api/local/apply_free"},
                                                        {"GET", "/api/local/join_qr"},
                                                        {"PUT", "/api/local/feedback"},
                                                        {"GET", "/api/local/open_url"},
                                                        {"DELETE", "/api/local/service"},
                                                        {"PUT", "/api/local/remarks"},
                                                        {"GET", "/api/local/auth/password"},
                                                        {"GET", "/api/local/auth/setup"},
                                                        {"GET", "/api/local/auth/login"}}) {
    // With the session cookie the gate passes, so the 405 comes from the route itself.
    auto r = Call(method, path, {}, cookie);
    EXPECT_EQ(r.status, 405) << method << " " << path;
    EXPECT_EQ(r.body, "method not allowed") << path;
  }
  // Bodies that do not decode: "无效 JSON" where the route says so, an empty body elsewhere.
  const json bad = {{"ok", false}, {"error", "无效 JSON"}};
  // Bad syntax, an array and a bare string all fail the same way on the routes that need a JSON
  // object.
  for (auto path : {"/api/local/settings", "/api/local/feedback", "/api/local/service",
                    "/api/local/remarks", "/api/local/auth/password"}) {
    for (auto body : {"{nope", "[1]", "\"text\""}) {
      EXPECT_EQ(J(Call("POST", path, body, cookie)), bad) << path << " " << body;
    }
  }
  // open_url treats an undecodable body like a missing kind, and update falls back to a check.
  EXPECT_EQ(J(Call("POST", "/api/local/open_url", "{nope", cookie)),
            (json{{"ok", false}, {"error", "未知链接"}}));
  EXPECT_EQ(J(Call("POST", "/api/local/update", "{nope", cookie)),
            (json{{"ok", true}, {"message", "已触发升级检查"}, {"action", "check"}}));
  // An unknown service action gets an error listing the supported actions.
  EXPECT_EQ(J(Call("POST", "/api/local/service", R"({"action":"bogus"})", cookie)),
            (json{{"ok", false}, {"error", "未知 action，支持 install/disable/restart"}}));
}

TEST_F(WebAPI, RouteRepliesAndTexts) {
  std::string cookie = Login();
  // Checks status 200 and both JSON headers on every reply it returns parsed.
  auto ok = [&](std::string_view method, std::string_view target, std::string body = {}) {
    auto r = Call(method, target, std::move(body), cookie);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << target;
    return J(r);
  };
  auto st = ok("GET", "/api/local/status");
  EXPECT_EQ(st["is_connected"], false);
  EXPECT_EQ(st["sn"], "SN-WEB");
  EXPECT_EQ(st["version"], std::string(kVersion));
  auto cfg = ok("GET", "/api/local/config");
  EXPECT_EQ(cfg["network_token"], token_);
  EXPECT_EQ(cfg["network_token_prefix"], std::string(official::NetworkTokenPrefix()));
  EXPECT_EQ(cfg["token_ready"], true);
  // Not connected and with nothing configured, both lists are empty arrays.
  EXPECT_EQ(ok("GET", "/api/local/peers"), json::array());
  EXPECT_EQ(ok("GET", "/api/local/bypass"), json::array());
  auto sc = ok("POST", "/api/local/server_config");
  ASSERT_TRUE(sc["data"].is_object());
  // 100 comes back even though client.yaml sets no qos value.
  EXPECT_EQ(sc["data"]["qos_bandwidth_mbps"], 100);
  EXPECT_EQ(sc["data"]["network_token"], token_);
  // One-shot ping: an empty or invalid address, and none answers here.
  for (auto t : {"/api/local/ping", "/api/local/ping?ip=", "/api/local/ping?ip=not-an-ip",
                 "/api/local/ping?ip=10.9.0.77"}) {
    // -1 stands for no latency, whether the address is missing, malformed or silent.
    EXPECT_EQ(ok("GET", t), (json{{"latency", -1}})) << t;
  }

  // Open link: kinds are trimmed and lower-cased; others are refused and start nothing.
  EXPECT_EQ(ok("POST", "/api/local/open_url", R"({"kind":"buy"})"), (json{{"ok", true}}));
  // " SELF " is trimmed and lower-cased before matching, so it is accepted.
  EXPECT_EQ(ok("POST", "/api/local/open_url", R"({"kind":" SELF "})"), (json{{"ok", true}}));
  EXPECT_EQ(ok("POST", "/api/local/open_url", R"({"kind":"evil"})"),
            (json{{"ok", false}, {"error", "未知链接"}}));
  // An empty body is refused like an unknown kind and starts nothing.
  EXPECT_EQ(ok("POST", "/api/local/open_url", ""), (json{{"ok", false}, {"error", "未知链接"}}));
  {
    std::lock_guard l(mu_);
    // Only the two accepted kinds reached the hook, in call order.
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_THAT(opened_[0],
                ::testing::MatchesRegex("xdg-open https?://[^ ]+/privateNetwork#buytoken"));
    EXPECT_THAT(opened_[1], ::testing::EndsWith("/privateNetwork#Self-hosted"));
  }

  // Settings: numbers must be whole and fit; a changed listen address needs a restart.
  const json bad = {{"ok", false}, {"error", "无效 JSON"}};
  // Posts a full settings form; update lets each test's extra keys replace the defaults.
  auto settings = [&](const json& extra) {
    json b = {{"api_mode", "custom"}, {"server_url", server_->BaseURL()},
              {"network_token", ""},  {"auto_connect", false},
              {"ui_listen", ""},      {"auto_install_service", false}};
    b.update(extra);
    return ok("POST", "/api/local/settings", b.dump());
  };
  // Non-whole numbers, strings, booleans, arrays, objects and integers beyond the 32-bit range all
  // fail decoding, before any other field is looked at.
  for (auto mtu : {"1e300", "-1e300", "1.5", "\"1380\"", "3000000000", "-3000000000", "true",
                   "[1380]", "{}", "18446744073709551615"}) {
    std::string body = R"({"api_mode":"custom","mtu":)" + std::string(mtu) + "}";
    EXPECT_EQ(ok("POST", "/api/local/settings", body), bad) << mtu;
  }
  // 1400 is stored; 9000 is refused against the 8920 limit and leaves 1400 in place; null clears
  // the setting back to 1380.
  EXPECT_EQ(settings({{"mtu", 1400}}), (json{{"ok", true}, {"need_restart", false}}));
  EXPECT_EQ(ok("GET", "/api/local/config")["mtu"], 1400);
  EXPECT_EQ(settings({{"mtu", 9000}}), (json{{"ok", false}, {"error", "MTU 不能大于 8920"}}));
  EXPECT_EQ(ok("GET", "/api/local/config")["mtu"], 1400);
  EXPECT_EQ(settings({{"mtu", nullptr}}), (json{{"ok", true}, {"need_restart", false}}));
  EXPECT_EQ(ok("GET", "/api/local/config")["mtu"], 1380);
  EXPECT_EQ(settings({{"ui_listen", " 0.0.0.0:17891 "}}),
            (json{{"ok", true}, {"need_restart", true}}));
  // A token without the official prefix fails the format check.
  auto tok_err = settings({{"network_token", "nope-0123456789abcdef"}});
  EXPECT_EQ(tok_err["ok"], false);
  EXPECT_THAT(tok_err["error"].get<std::string>(), HasSubstr("network_token 格式无效"));

  // Remarks round trip; join code from the configuration when the token is empty.
  EXPECT_EQ(ok("POST", "/api/local/remarks", R"({"key":"peer-1","remark":"备注"})"),
            (json{{"ok", true}}));
  EXPECT_EQ(ok("GET", "/api/local/remarks"), (json{{"peer-1", "备注"}}));
  // The token is blank after trimming, so the payload carries the configured token.
  auto qr = ok("POST", "/api/local/join_qr", R"({"api_mode":"official","token":" "})");
  EXPECT_EQ(qr["ok"], true);
  EXPECT_EQ(json::parse(qr["payload"].get<std::string>())["token"], token_);
  EXPECT_THAT(qr["png_base64"].get<std::string>(), StartsWith("iVBORw0KGgo"));

  // Feedback: submit, list, one by id (trimmed), an unknown id.
  auto id = ok(
      "POST", "/api/local/feedback",
      R"({"category":"bug","title":"标题","description":"d","images_b64":[],"include_logs":false})");
  ASSERT_EQ(id["ok"], true) << id.dump();
  std::string fid = id["id"].get<std::string>();
  auto mine = ok("GET", "/api/local/feedback?mine=1");
  EXPECT_EQ(mine["ok"], true);
  EXPECT_TRUE(mine["items"].is_array());
  // The id is padded with an encoded space on each side and still matches after decoding and
  // trimming.
  auto one = ok("GET", "/api/local/feedback?id=%20" + fid + "%20");
  EXPECT_EQ(one["ok"], true) << one.dump();
  EXPECT_EQ(one["data"]["title"], "标题");
  auto none = ok("GET", "/api/local/feedback?id=no-such-id");
  EXPECT_EQ(none["ok"], false);
  EXPECT_FALSE(none["error"].get<std::string>().empty());

  // Free space: the maker's server cannot be reached here; the error comes back as text.
  auto free = ok("POST", "/api/local/apply_free");

  EXPECT_EQ(free["ok"], false);
  EXPECT_FALSE(free["error"].get<std::string>().empty());

  // Service: status, enable (blanks and case aside) installs and enables the unit.
  auto svc = ok("GET", "/api/local/service");
  EXPECT_TRUE(svc.contains("supported") && svc.contains("installed")) << svc.dump();
  // " Enable " is trimmed and case-folded; the unit file appears in the units folder and some
  // recorded command line contains enable.
  auto en = ok("POST", "/api/local/service", R"({"action":" Enable "})");
  EXPECT_EQ(en["ok"], true) << en.dump();
  EXPECT_TRUE(en["status"].is_object());
  EXPECT_TRUE(fs::Exists(dir_ / "units/vorna-client.service"));
  auto lines = exec_.CallLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("enable") != std::string::npos;
  })) << ::testing::PrintToString(lines);

  // Update: apply starts in the background, the reply does not wait; progress otherwise.
  EXPECT_EQ(ok("POST", "/api/local/update", R"({"action":" apply "})"),
            (json{{"ok", true}, {"started", true}, {"action", "apply"}}));
  auto prog = ok("GET", "/api/local/update");
  EXPECT_TRUE(prog.contains("phase")) << prog.dump();

  // Connect joins the lab server in the background; disconnect answers at once.
  auto con = ok("POST", "/api/local/connect");
  EXPECT_EQ(con["ok"], true);
  EXPECT_TRUE(con["status"].is_string());
  for (int i = 0; i < 200 && ok("GET", "/api/local/status")["connecting"] == true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto joined = ok("GET", "/api/local/status");
  EXPECT_EQ(joined["is_connected"], true) << joined.dump();
  // Once joined, a repeated connect reports the assigned address as its status.
  EXPECT_EQ(ok("POST", "/api/local/connect")["status"], joined["assigned_ip"]);
  EXPECT_EQ(ok("POST", "/api/local/disconnect"), (json{{"ok", true}}));

  // Pages: open without a session, with the page policy; the favicon is 204 without a file.
  auto page = Call("GET", "/login.html");
  // No cookie is sent: pages pass the gate, and the page policy header comes with them.
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.Header("Content-Security-Policy"), HasSubstr("script-src 'self'"));
  EXPECT_THAT(page.Header("Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"));
  // No inline script: the script directive allows this origin and Vue's template compiler only.
  std::string csp = page.Header("Content-Security-Policy");
  // Takes the text from "script-src" up to the next ';', here "script-src 'self' 'unsafe-eval'".
  std::string script = csp.substr(csp.find("script-src"));
  EXPECT_EQ(script.substr(0, script.find(';')), "script-src 'self' 'unsafe-eval'");
  auto fav = Call("GET", "/favicon.ico");
  EXPECT_EQ(fav.status, 204);
  EXPECT_EQ(fav.body, "");
}

TEST_F(WebAPI, HostOriginAndSetupCode) {
  // A rebinding Host is refused before anything else; listed names and IP literals pass.
  for (auto host : {"evil.example:17890", "", "127.0.0.1.nip.io"}) {
    auto r = Call("GET", "/api/local/auth/status", {}, {}, kLocal, host);
    EXPECT_EQ(r.status, 421) << host;
    EXPECT_EQ(J(r)["ok"], false);
  }
  // A listed name matches case-insensitively with a port; localhost and IP literals pass, even an
  // address other than the listen one.
  for (auto host : {"VORNA.lan:17890", "localhost", "[::1]:17890", "10.201.0.12:17890"}) {
    EXPECT_EQ(Call("GET", "/api/local/auth/status", {}, {}, kLocal, host).status, 200) << host;
  }

  // The daemon made a code at start and keeps it where `status` reads it.
  std::string code = webadmin::ReadSetupCode(dir_ / "conf");
  // Two groups of five from A-Z and 2-9, kept in a file only its owner can read or write.
  ASSERT_THAT(code, ::testing::MatchesRegex("[A-Z2-9]{5}-[A-Z2-9]{5}"));
  EXPECT_EQ(testing::FileMode(dir_ / "conf/.vorna_setup_code"), 0600u);
  EXPECT_EQ(webadmin::SetupCodeStatusLine(dir_ / "conf", ""), "ui_setup_code: " + code + "\n");
  // From a LAN address the status also asks for the setup code.
  EXPECT_EQ(J(Call("GET", "/api/local/auth/status", {}, {}, kLan, "10.201.0.11:17890")),
            (json{{"authenticated", false}, {"need_setup", true}, {"need_setup_code", true}}));
  // Builds the request by hand because Call takes no Origin; it always comes from kLan with a LAN
  // Host.
  auto setup = [&](const json& body, std::string_view origin = {}) {
    httpd::Request q;
    q.method = "POST";
    q.path = "/api/local/auth/setup";
    q.headers = {{"Host", "10.201.0.11:17890"}};
    if (!origin.empty()) q.headers.emplace_back("Origin", std::string(origin));
    q.body = body.dump();
    q.remote_addr = std::string(kLan);
    httpd::Response r;
    ui_->Handler()(q, r);
    return r;
  };
  // Without the code the LAN setup is refused.
  EXPECT_EQ(J(setup({{"password", "secret-1"}})), (json{{"ok", false}, {"error", "安装码错误"}}));
  // A cross-site form post is refused even with the right code.
  auto xsite = setup({{"password", "secret-1"}, {"setup_code", code}}, "http://evil.example");
  // An Origin other than the Host is refused with 403 before the code is checked.
  EXPECT_EQ(xsite.status, 403);
  // An Origin matching the Host passes with the right code.
  auto r = setup({{"password", "secret-1"}, {"setup_code", code}}, "http://10.201.0.11:17890");
  EXPECT_EQ(J(r), (json{{"ok", true}}));
  EXPECT_EQ(webadmin::ReadSetupCode(dir_ / "conf"), "");  // dead with the first password
  // After the first password, need_setup is false and the setup code flag is gone.
  EXPECT_EQ(J(Call("GET", "/api/local/auth/status", {}, {}, kLan, "10.201.0.11:17890")),
            (json{{"authenticated", false}, {"need_setup", false}}));
}

// The limits are decided on the header alone, on a real server with the WebUI's admission.
TEST_F(WebAPI, BodyLimitsBeforeAuthentication) {
  std::string cookie = Login();
  httpd::ServerOptions o;
  // Admission comes from the WebUI; the server's own cap is 32 MiB, the largest the WebUI admits.
  o.admit = [this](const httpd::Request& head) { return ui_->Admit(head); };
  o.max_body_bytes = 32 * 1024 * 1024;
  httpd::Server srv(ui_->Handler(), o);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  srv.Start();
  // Sends raw request bytes on a new connection and returns the reply read within 10 seconds.
  auto raw = [&](std::string head) {
    httpd::testing::Conn c(srv.Address());
    return c.Raw(head, std::chrono::seconds(10));
  };
  // 33 MiB, above every limit.
  const std::string huge = std::to_string(33 * 1024 * 1024);
  const std::string host = "Host: 127.0.0.1:17890\r\n";
  // Without a session: the gate answers before any body byte, and login bodies are small.
  EXPECT_THAT(
      raw("POST /api/local/feedback HTTP/1.1\r\n" + host + "Content-Length: " + huge + "\r\n\r\n"),
      StartsWith("HTTP/1.1 401"));
  // 65537 is 64 KiB plus one, just over the limit on every body but an authenticated feedback
  // post.
  EXPECT_THAT(
      raw("POST /api/local/auth/login HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n"),
      StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(raw("GET /api/local/status HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
              StartsWith("HTTP/1.1 421"));
  // With a session only the feedback post may be large (and never above 32 MiB).
  std::string c = "Cookie: " + cookie + "\r\n";
  // A session alone does not lift the 64 KiB limit on other routes.
  EXPECT_THAT(
      raw("POST /api/local/settings HTTP/1.1\r\n" + host + c + "Content-Length: 65537\r\n\r\n"),
      StartsWith("HTTP/1.1 413"));
  // An authenticated feedback post is still refused above 32 MiB.
  EXPECT_THAT(raw("POST /api/local/feedback HTTP/1.1\r\n" + host + c + "Content-Length: " + huge +
                  "\r\n\r\n"),
              StartsWith("HTTP/1.1 413"));
  // "{}" followed by spaces is valid JSON of 200 KiB, above 64 KiB and below 32 MiB; Connection:
  // close lets the reply end the read.
  std::string body(200 * 1024, ' ');
  body.replace(0, 2, "{}");
  auto r = raw("POST /api/local/feedback HTTP/1.1\r\n" + host + c +
               "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
  EXPECT_THAT(r, StartsWith("HTTP/1.1 200"));
  srv.Stop();
}

// The list is decoded and encoded again unchanged; a single string becomes a one-entry list, an
// absent key an empty list, a default config encodes no key, and a mapping fails to decode.
TEST(WebConfig, AllowedHostsListIsReadAndKept) {
  auto cfg = DecodeConfig("ui_allowed_hosts:\n  - vorna.lan\n  - box.home\n");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->ui_allowed_hosts, (std::vector<std::string>{"vorna.lan", "box.home"}));
  auto again = DecodeConfig(EncodeConfig(*cfg));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ui_allowed_hosts, cfg->ui_allowed_hosts);
  EXPECT_EQ(DecodeConfig("ui_allowed_hosts: one.lan\n")->ui_allowed_hosts,
            (std::vector<std::string>{"one.lan"}));
  EXPECT_TRUE(DecodeConfig("mtu: 1380\n")->ui_allowed_hosts.empty());
  EXPECT_EQ(EncodeConfig(ClientConfig{}).find("ui_allowed_hosts"), std::string::npos);
  EXPECT_FALSE(DecodeConfig("ui_allowed_hosts: {a: b}\n"));
}

}  // namespace
}  // namespace vorna::daemon
