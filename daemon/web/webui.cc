/*
 * Serves the local administration web interface: JSON endpoints under /api/local/ over the daemon
 * and local client, plus the embedded page files. Each request passes the Host/Origin screen, then
 * the authentication middleware, then the router, after which API replies get no-store and pages
 * get the content security policy. build assembles Impl in a fixed order (files, service check,
 * Auth with its key label, allowed hosts, routes, setup code). StartWebUI then runs Serve on its
 * own thread, which relistens with growing backoff whenever listening fails or the server stops.
 * Long update work runs on background task threads that the destructor joins after stopping the
 * server thread.
 */
#include "daemon/web/webui.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <thread>

#include "daemon/config/config.h"
#include "daemon/web/frontend_fs.h"
#include "pkg/base/build_config.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/thread_name.h"
#include "pkg/httpd/server.h"
#include "pkg/joinqr/joinqr.h"
#include "pkg/official/official.h"
#include "pkg/peerremark/peerremark.h"
#include "pkg/sdwan/levels.h"
#include "pkg/signal/conn.h"
#include "pkg/webadmin/auth.h"
#include "pkg/webadmin/guard.h"
#include "pkg/webadmin/password.h"
#include "pkg/webadmin/session_store.h"

namespace vorna::daemon {
namespace {

using nlohmann::json;

// Bodies: small for everything but an authenticated feedback post (screenshots as Base64).
constexpr size_t kSmallBodyBytes = 64 * 1024;
// Also the server-wide body ceiling set in Serve; Admit lowers each request to 64 KiB unless it is
// an authenticated feedback POST, so 32 MiB (33,554,432 bytes) is reachable only there.
constexpr size_t kFeedbackBodyBytes = 32 * 1024 * 1024;

// The pages' policy. Vue's global build compiles the in-page templates at run time (eval);
// the Tailwind browser build writes its generated style sheet into a <style> element. Scripts come
// only from this origin (no inline script), nothing may frame the pages, and the page talks only
// to its own origin. Images: the join code arrives as a data: URL, pasted screenshots as blob:.
constexpr std::string_view kPageCSP =
    "default-src 'none'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// Sent as force_update_msg only while the view reports force_update; otherwise that field is an
// empty string.
constexpr std::string_view kForceUpdateMsg =
    "当前客户端版本过低或已被管控端封禁，请升级到最新版本后再组网";

// Adapts the local client to the password interface Auth expects, forwarding both calls unchanged;
// it holds a reference, so the client must outlive the Impl that owns this adapter.
class ClientPasswords : public webadmin::PasswordProvider {
 public:
  explicit ClientPasswords(LocalClient& c) : c_(c) {}
  std::string GetPasswordEnc() override { return c_.GetPasswordEnc(); }
  Status SetPasswordEnc(std::string_view sealed) override { return c_.SetPasswordEnc(sealed); }

 private:
  LocalClient& c_;
};

// The body as a JSON object; nullopt when it does not decode to one.
std::optional<json> BodyObject(const httpd::Request& req) {
  // The third argument turns off exceptions, so malformed input yields a discarded value instead
  // of throwing; a valid array or string still fails the object check.
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Absent keys and values of any other type both read as empty, so {"title": 5} behaves like a
// missing title.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Only a real JSON boolean counts; the string "true" or the number 1 gives def.
bool Bool(const json& j, const char* key, bool def = false) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

// A whole number that fits an int; absent or null gives `def`. A fraction, a number out of range
// or any other type does not decode (nullopt), as a typed decoder would refuse it.
std::optional<int> Int(const json& j, const char* key, int def = 0) {
  // Traced: {"mtu": 1420} gives 1420, {} or {"mtu": null} gives def, 3000000000 exceeds the int
  // maximum and gives nullopt, and 1420.5 or "1420" fall through both checks to nullopt.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<int>::max())) return std::nullopt;
    return int(v);
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    return int(v);
  }
  return std::nullopt;
}

// Failures are reported in the JSON body as ok=false with the error text; callers return right
// after writing it.
void Fail(httpd::Response& resp, std::string_view err) {
  httpd::WriteJSON(resp, json{{"ok", false}, {"error", err}});
}

void BadJSON(httpd::Response& resp) { Fail(resp, "无效 JSON"); }

// localtime_r fills a caller-owned tm, so concurrent requests share no static buffer; 9:05:03
// local time prints as 09:05:03.
std::string LocalClock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// is_connected is derived from having an assigned address; signalling state appears under both key
// spellings, and the TURN keys and derp_error are filled with fixed empty or zero values.
json StatusMap(Daemon& d, const ClientView& v) {
  json m = {{"is_connected", !v.address.empty()},
            {"sig_connected", v.signalling_connected},
            {"sigConnected", v.signalling_connected},
            {"assigned_ip", v.address},
            {"public_key", v.public_key},
            {"updated_at", LocalClock()},
            {"rx_bytes", v.rx_bytes},
            {"tx_bytes", v.tx_bytes},
            {"last_handshake_unix", v.last_handshake},
            {"connecting", d.IsConnecting()},
            {"last_error", d.LastError()},
            {"version", kVersion},
            {"traffic_mode", v.traffic_mode},
            {"derp_active_addr", v.relay_tls},
            {"derp_error", ""},
            {"derp_udp_ready", v.udp_relay_ready},
            {"turn_active_server", ""},
            {"turn_relayed_endpoint", ""},
            {"turn_error", ""},
            {"turn_configured", 0},
            {"stun_mapped_endpoint", v.listen_mapped},
            {"punch_mapped_endpoint", v.listen_mapped},
            {"nat_type", v.nat_type},
            {"sn", v.sn},
            {"token_ready", v.token_ready},
            {"force_update", v.force_update},
            {"force_update_msg", v.force_update ? std::string(kForceUpdateMsg) : std::string()}};
  // The readable handshake age is added only for a positive timestamp, so before any handshake the
  // key is absent rather than empty.
  if (v.last_handshake > 0) {
    m["last_handshake"] = sdwan::HandshakeAgeText(v.last_handshake, v.now);
  }
  return m;
}

// A QoS bandwidth of zero or less is reported as 100, so 0 shows 100 and 50 shows 50; every field
// sits under a data key.
json ServerConfigMap(const ClientView& v) {
  return json{{"data",
               {{"subnet_cidr", v.subnet_cidr},
                {"qos_bandwidth_mbps", v.qos_mbps > 0 ? v.qos_mbps : 100},
                {"gateway_ip", ""},
                {"network_token", v.network_token},
                {"server_url", v.server_url},
                {"derp_active_addr", v.relay_tls},
                {"derp_error", ""},
                {"derp_udp_ready", v.udp_relay_ready},
                {"stun_mapped_endpoint", v.listen_mapped},
                {"nat_type", v.nat_type},
                {"turn_relayed_endpoint", ""},
                {"turn_active_server", ""},
                {"turn_error", ""},
                {"turn_configured", 0}}}};
}

// Owns the state behind one WebUI; auth stays null until build creates it, so Routes, SetupCode
// and Admit may only run after that.
struct WebUI::Impl {
  // Sessions last 24 hours, and peer remarks are kept in peer_remarks.json in the configuration
  // folder.
  explicit Impl(WebUIEnv e)
      : env(std::move(e)),
        passwords(env.client),
        sessions(std::chrono::hours(24)),
        remarks((std::filesystem::path(ConfigDir()) / "peer_remarks.json").string()) {}

  WebUIEnv env;
  ClientPasswords passwords;
  webadmin::SessionStore sessions;
  std::unique_ptr<webadmin::Auth> auth;
  peerremark::Store remarks;
  httpd::Router router;
  httpd::Handler handler;
  std::vector<std::string> allowed_hosts;
  std::jthread serving;

  // What the server decides from a request's header alone: the Host/Origin screen, the access
  // gate, and how much body the request may send.
  httpd::Admission Admit(const httpd::Request& head) {
    // A bad Host or Origin is refused before the auth gate is consulted, and only a request past
    // both gets a body limit.
    httpd::Admission a;
    if (auto refused = webadmin::ScreenHostOrigin(head, allowed_hosts)) {
      a.reply = std::move(refused);
      return a;
    }
    if (auto refused = auth->GateReply(head)) {
      a.reply = std::move(refused);
      return a;
    }
    // Example: an authenticated POST to /api/local/feedback may send up to 32 MiB; the same POST
    // without a session, or any other request, is held to 64 KiB.
    bool big =
        head.method == "POST" && head.path == "/api/local/feedback" && auth->Authenticated(head);
    a.max_body_bytes = big ? kFeedbackBodyBytes : kSmallBodyBytes;
    return a;
  }
  void SetupCode();

  // Background tasks started by handlers (update check/apply); finished ones are joined when the
  // next one starts, the rest at destruction.
  struct Task {
    // Shared with the thread, which sets it only after fn returns, so a true flag means joining
    // will not block.
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mu;
  std::vector<Task> tasks;
  // Pruning and adding happen under tasks_mu, the same lock the destructor takes when it collects
  // the list.
  void Background(std::function<void()> fn) {
    std::lock_guard l(tasks_mu);
    std::erase_if(tasks, [](Task& t) { return t.done->load(); });  // jthread joins on erase
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back(Task{done, std::jthread([fn = std::move(fn), done] {
                           SetThreadName("vorna-webtask");
                           fn();
                           done->store(true);
                         })});
  }

  ServiceManager& Service() { return *env.service; }
  void Routes();
  void Serve(std::string listen, bool had_password, std::stop_token stop);
};

// Registers every endpoint and then builds handler by layering wrappers around the router; auth
// must already exist. The lambdas capture this Impl, the daemon and the client by reference, so
// those must outlive handler.
void WebUI::Impl::Routes() {
  Daemon& d = env.daemon;
  LocalClient& c = env.client;
  auth->Register(router);

  router.Handle("/api/local/status", [&](const httpd::Request&, httpd::Response& r) {
    httpd::WriteJSON(r, StatusMap(d, c.View(ViewParts::kWithoutPeers)));
  });
  router.Handle("/api/local/connect", [&](const httpd::Request& q, httpd::Response& r) {
    // Connecting changes state, so any method but POST is refused; without a returned status
    // string the reply says connecting.
    if (!httpd::RequireMethod(q, r, "POST")) return;
    auto res = d.RequestConnect();
    httpd::WriteJSON(r, json{{"ok", true}, {"status", res ? *res : std::string("connecting")}});
  });
  router.Handle("/api/local/disconnect", [&](const httpd::Request& q, httpd::Response& r) {
    if (!httpd::RequireMethod(q, r, "POST")) return;
    if (Status st = d.RequestDisconnect(); !st) return Fail(r, st.error().text());
    httpd::WriteJSON(r, json{{"ok", true}});
  });
  router.Handle("/api/local/peers", [&](const httpd::Request&, httpd::Response& r) {
    httpd::WriteJSON(r, ToJson(c.View(ViewParts::kAll).peers));
  });
  router.Handle("/api/local/config", [&](const httpd::Request&, httpd::Response& r) {
    httpd::WriteJSON(r, c.LocalConfigMap());
  });
  router.Handle("/api/local/settings", [&](const httpd::Request& q, httpd::Response& r) {
    if (!httpd::RequireMethod(q, r, "POST")) return;
    std::optional<json> b = BodyObject(q);
    if (!b) return BadJSON(r);
    // mtu is the only field whose bad type rejects the whole request; an absent mtu reaches
    // UpdateSettings as 0.
    std::optional<int> mtu = Int(*b, "mtu");
    if (!mtu) return BadJSON(r);
    // Connection state and the old listen address are read before the update, so the reconnect and
    // need_restart below compare against the values in effect before this request.
    bool was_connected = c.IsConnected();
    std::string old_listen = c.ConfigCopy().ui_listen;
    std::optional<bool> auto_install;
    // Passed as nullopt when absent or not a boolean, distinct from an explicit false.
    if (auto it = b->find("auto_install_service"); it != b->end() && it->is_boolean()) {
      auto_install = it->get<bool>();
    }
    Status st =
        c.UpdateSettings(Str(*b, "api_mode"), Str(*b, "server_url"), Str(*b, "network_token"), *mtu,
                         Bool(*b, "auto_connect"), Str(*b, "ui_listen"), auto_install);
    if (!st) return Fail(r, st.error().text());
    d.setLastError("");
    d.wakeUp();
    // A live connection is cycled: disconnect always, reconnect only when a token is ready, so
    // clearing the token leaves the client disconnected.
    if (was_connected) {
      (void)d.RequestDisconnect();
      if (c.TokenReady()) (void)d.RequestConnect();
    }
    // need_restart compares the trimmed new value with the stored one: a stored :8080 and a new "
    // :9090 " gives true, while an empty ui_listen never asks for a restart.
    std::string nl(str::TrimSpace(Str(*b, "ui_listen")));
    httpd::WriteJSON(r, json{{"ok", true}, {"need_restart", !nl.empty() && nl != old_listen}});
  });
  router.Handle("/api/local/apply_free", [&](const httpd::Request& q, httpd::Response& r) {
    if (!httpd::RequireMethod(q, r, "POST")) return;
    auto tok = c.ApplyFreeSpace();
    if (!tok) return Fail(r, tok.error().text());
    d.setLastError("");
    d.wakeUp();
    httpd::WriteJSON(r, json{{"ok", true}, {"token", *tok}});
  });
  router.Handle("/api/local/join_qr", [&](const httpd::Request& q, httpd::Response& r) {
    if (!httpd::RequireMethod(q, r, "POST")) return;
    json b = BodyObject(q).value_or(json::object());
    std::string mode = Str(b, "api_mode"), url = Str(b, "server_url"), tok = Str(b, "token");
    // A blank token takes mode, URL and token all from the saved configuration; a given token is
    // used with whatever mode and URL the body sent, even empty ones.
    if (str::TrimSpace(tok).empty()) {
      ClientConfig cfg = c.ConfigCopy();
      mode = cfg.api_mode;
      url = cfg.server_url;
      tok = cfg.network_token;
    }
    auto code = joinqr::BuildPNGBase64(mode, url, tok);
    if (!code) return Fail(r, code.error().text());
    httpd::WriteJSON(
        r, json{{"ok", true}, {"payload", code->payload}, {"png_base64", code->png_base64}});
  });
  router.Handle("/api/local/feedback", [&](const httpd::Request& q, httpd::Response& r) {
    // GET with mine=1 lists the caller's feedback; any other GET fetches one item by its trimmed
    // id.
    if (q.method == "GET") {
      if (q.Query("mine") == "1") {
        auto items = c.ListMyFeedbacks();
        if (!items) return Fail(r, items.error().text());
        return httpd::WriteJSON(r, json{{"ok", true}, {"items", *items}});
      }
      auto data = c.GetFeedback(std::string(str::TrimSpace(q.Query("id"))));
      if (!data) return Fail(r, data.error().text());
      return httpd::WriteJSON(r, json{{"ok", true}, {"data", *data}});
    }
    if (!httpd::RequireMethod(q, r, "POST")) return;
    std::optional<json> b = BodyObject(q);
    if (!b) return BadJSON(r);
    std::optional<std::vector<std::string>> images;
    // images stays nullopt when images_b64 is absent or not an array, but an empty array gives an
    // empty list; non-string entries are dropped.
    if (auto it = b->find("images_b64"); it != b->end() && it->is_array()) {
      images.emplace();
      for (const auto& v : *it) {
        if (v.is_string()) images->push_back(v.get<std::string>());
      }
    }
    auto id = c.SubmitFeedback(Str(*b, "category"), Str(*b, "title"), Str(*b, "description"),
                               Bool(*b, "include_logs"), images);
    if (!id) return Fail(r, id.error().text());
    httpd::WriteJSON(r, json{{"ok", true}, {"id", *id}});
  });
  router.Handle("/api/local/open_url", [&](const httpd::Request& q, httpd::Response& r) {
    if (!httpd::RequireMethod(q, r, "POST")) return;
    json b = BodyObject(q).value_or(json::object());
    // Only kind buy or self, after trimming and lowercasing, maps to a page fragment; anything
    // else fails. Trailing slashes are stripped from the host so the path joins with exactly one
    // slash.
    std::string kind = str::ToLower(str::TrimSpace(Str(b, "kind")));
    std::string frag;
    if (kind == "buy") frag = "buytoken";
    if (kind == "self") frag = "Self-hosted";
    if (frag.empty()) return Fail(r, "未知链接");
    std::string host(str::TrimSpace(build::kMakerHost));
    while (!host.empty() && host.back() == '/') host.pop_back();
    std::string url = host + "/privateNetwork#" + frag;
    // A supplied open_url callback replaces starting xdg-open as a detached process; the reply is
    // ok either way.
    if (env.open_url) {
      env.open_url("xdg-open", url);
    } else {
      (void)StartDetached("xdg-open", {url});
    }
    httpd::WriteJSON(r, json{{"ok", true}});
  });
  router.Handle("/api/local/service", [&](const httpd::Request& q, httpd::Response& r) {
    if (q.method == "GET") return httpd::WriteJSON(r, Service().ServiceStatusMap());
    if (!httpd::RequireMethod(q, r, "POST")) return;
    std::optional<json> b = BodyObject(q);
    if (!b) return BadJSON(r);
    std::string action = str::ToLower(str::TrimSpace(Str(*b, "action")));
    Status st = Ok();
    // install and enable are the same action, registering the service with this client's config
    // path; an unknown action is refused before the service manager is touched.
    if (action == "install" || action == "enable") {
      st = Service().InstallAndEnableService(c.ConfigPath());
    } else if (action == "disable") {
      st = Service().DisableService();
    } else if (action == "restart") {
      st = Service().RestartService();
    } else {
      return Fail(r, "未知 action，支持 install/disable/restart");
    }
    if (!st) return Fail(r, st.error().text());
    // On success the reply carries the service status read after the action.
    httpd::WriteJSON(r, json{{"ok", true}, {"status", Service().ServiceStatusMap()}});
  });
  router.Handle("/api/local/server_config", [&](const httpd::Request&, httpd::Response& r) {
    httpd::WriteJSON(r, ServerConfigMap(c.View(ViewParts::kWithoutPeers)));
  });
  router.Handle("/api/local/remarks", [&](const httpd::Request& q, httpd::Response& r) {
    if (q.method == "GET") {
      json m = json::object();
      // Remarks are reread through loadRemarks on each GET and copied into a JSON object with the
      // same keys.
      for (const auto& [k, v] : remarks.loadRemarks()) m[k] = v;
      return httpd::WriteJSON(r, m);
    }
    if (!httpd::RequireMethod(q, r, "POST")) return;
    std::optional<json> b = BodyObject(q);
    if (!b) return BadJSON(r);
    if (Status st = remarks.setPeerRemark(Str(*b, "key"), Str(*b, "remark")); !st) {
      return Fail(r, st.error().text());
    }
    httpd::WriteJSON(r, json{{"ok", true}});
  });
  router.Handle("/api/local/ping", [&](const httpd::Request& q, httpd::Response& r) {
    httpd::WriteJSON(r, json{{"latency", c.PingOverlay(q.Query("ip"))}});
  });
  router.Handle("/api/local/bypass", [](const httpd::Request&, httpd::Response& r) {
    // Answers an empty JSON array for every method.
    httpd::WriteJSON(r, json::array());
  });
  router.Handle("/api/local/update", [&](const httpd::Request& q, httpd::Response& r) {
    AutoUpdater* up = env.updater;
    // Any POST needs the updater; action apply starts ApplyManual, any other or missing action
    // starts a check, both as background tasks so the reply returns at once.
    if (q.method == "POST") {
      if (up == nullptr) return Fail(r, "升级器未就绪");
      json b = BodyObject(q).value_or(json::object());
      if (str::TrimSpace(Str(b, "action")) == "apply") {
        Background([up] { (void)up->ApplyManual(); });
        return httpd::WriteJSON(r, json{{"ok", true}, {"started", true}, {"action", "apply"}});
      }
      Background([up] { up->InspectOnce(); });
      return httpd::WriteJSON(
          r, json{{"ok", true}, {"message", "已触发升级检查"}, {"action", "check"}});
    }
    // Any non-POST reports progress, a default-constructed UpdateProgress when there is no
    // updater.
    UpdateProgress p = up != nullptr ? up->Progress() : UpdateProgress{};
    httpd::WriteJSON(r, json::parse(ToJson(p).dump()));
  });
  // build sets env.files before Routes runs, so it is not null here; the favicon gets its own
  // handler and every unmatched path falls to the file server.
  const httpd::FileTree* files = env.files;
  router.Handle("/favicon.ico", httpd::FaviconHandler(*files));
  router.SetFallback(httpd::FileServer(*files));

  // Headers are set after the inner handler runs, so they apply to whatever the router wrote:
  // /api/ paths get Cache-Control no-store, and everything else, pages and assets, the content
  // security policy.
  httpd::Handler api_headers = [inner = router.AsHandler()](const httpd::Request& q,
                                                            httpd::Response& r) {
    inner(q, r);
    if (q.path.starts_with("/api/")) {
      r.SetHeader("Cache-Control", "no-store");
    } else {
      r.SetHeader("Content-Security-Policy", kPageCSP);
    }
  };
  // The auth middleware wraps the header layer, so the header layer runs only for requests the
  // middleware passes on.
  httpd::Handler gated = auth->Middleware(std::move(api_headers));
  // The Host/Origin screen is repeated here so the handler refuses bad hosts even when called
  // without Admit, as through Handler().
  handler = [this, gated = std::move(gated)](const httpd::Request& q, httpd::Response& r) {
    if (auto refused = webadmin::ScreenHostOrigin(q, allowed_hosts)) {
      r = std::move(*refused);
      return;
    }
    gated(q, r);
  };
}

// While no password is set, a first setup from another host needs a code that only someone who
// can read this host's log or run `status` knows. It dies with the first password.
void WebUI::Impl::SetupCode() {
  std::string dir = ConfigDir();
  // With a password already set, any leftover code file is removed and no code is issued.
  if (webadmin::HasPassword(env.client.GetPasswordEnc())) {
    webadmin::RemoveSetupCode(dir);
    return;
  }
  auto code = webadmin::NewSetupCode();
  // A generation failure is folded into the same Status as a write failure, so both take the
  // logging path below and leave Auth without a setup code.
  Status st = code ? webadmin::WriteSetupCode(dir, *code) : Status(Fail(code.error()));
  if (!st) {
    logErr("Web 管理安装码生成失败: {}（首次设置管理密码只能在本机进行）", st.error());
    return;
  }
  logInfo(
      "Web 管理安装码: {}（从本机以外的地址首次设置管理密码时填写；`vorna-client-linux status` "
      "也会显示；设置密码后作废）",
      *code);
  // The callback captures dir by value because it may run long after this method returns.
  auth->SetSetupCode(*code, [dir] { webadmin::RemoveSetupCode(dir); });
}

void WebUI::Impl::Serve(std::string listen, bool had_password, std::stop_token stop) {
  // Each pass builds a fresh server; backoff starts at 2 s and grows only across failed listens.
  Duration backoff = std::chrono::seconds(2);
  while (!stop.stop_requested()) {
    httpd::ServerOptions opts;
    opts.admit = [this](const httpd::Request& head) { return Admit(head); };
    opts.max_body_bytes = kFeedbackBodyBytes;
    httpd::Server server(handler, opts);
    Status st = httpd::listenWebRetry(server, listen, 10, std::chrono::milliseconds(500),
                                      RealClock(), stop);
    if (!st) {
      // A failure caused by stopping ends the loop without logging.
      if (stop.stop_requested()) return;
      logErr("监听 Web UI {} 失败: {}（组网继续，退避后重试）", listen, st.error());
      if (!RealClock().SleepFor(signal::Jitter(backoff), stop)) return;
      // Failed listens sleep about 2, 4, 8, 16 and 32 seconds, then 60 each time, all jittered;
      // the less-than branch only lifts a backoff below 2 s back to 2 s.
      backoff = backoff < std::chrono::seconds(2)
                    ? Duration(std::chrono::seconds(2))
                    : std::min<Duration>(backoff * 2, std::chrono::seconds(60));
      continue;
    }
    // The cookie carries the port actually bound, so that two listeners on one host (two
    // installations, or a test instance beside the service) keep their sessions apart.
    if (std::string addr = server.Address(); addr.rfind(':') != std::string::npos) {
      // Example: an address ending in :8080 yields digits 8080 and port 8080; rfind takes the last
      // colon, so a bracketed IPv6 address also yields its port, and an unparsable tail leaves the
      // session port unchanged.
      int port = 0;
      std::string_view digits = std::string_view(addr).substr(addr.rfind(':') + 1);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec == std::errc()) {
        sessions.SetPort(port);
      }
    }
    logInfo(
        "Web UI: 配置 {} 实际监听 {}  "
        "管理密码已设置={}（未设置则首次打开须初始化；默认勿对公网暴露）",
        listen, server.Address(), had_password);
    // Wait blocks until stop is requested or the server ends; Stop runs in both cases before the
    // loop decides whether to relisten.
    server.Start();
    Status served = server.Wait(stop);
    server.Stop();
    if (stop.stop_requested()) return;
    logErr("Web UI 退出: {}，退避后重听",
           served ? std::string("listener closed") : served.error().text());
    // After a server that did run exits, the wait is about 2 s, and the next failed listen starts
    // its backoff at 4 s.
    if (!RealClock().SleepFor(signal::Jitter(std::chrono::seconds(2)), stop)) return;
    backoff = std::chrono::seconds(4);
  }
}

// The serving thread is stopped and joined first, so it starts no more background tasks. The task
// list is then taken under the lock and joined after the lock is released, each jthread joining as
// the vector clears.
WebUI::~WebUI() {
  // A WebUI without impl_ has nothing to stop.
  if (!impl_) return;
  if (impl_->serving.joinable()) {
    impl_->serving.request_stop();
    impl_->serving.join();
  }
  std::vector<Impl::Task> tasks;
  {
    std::lock_guard l(impl_->tasks_mu);
    tasks.swap(impl_->tasks);
  }
  tasks.clear();  // joins
}

// Requires impl_, which both factory functions below set before returning a WebUI.
const httpd::Handler& WebUI::Handler() const { return impl_->handler; }

httpd::Admission WebUI::Admit(const httpd::Request& head) const { return impl_->Admit(head); }

namespace {

// Steps run in a fixed order: Auth needs the sessions and passwords inside Impl, Routes needs
// auth, and SetupCode hands its code to auth. On failure impl may already be set, but both callers
// drop it with the error.
Status build(WebUIEnv env, std::unique_ptr<WebUI::Impl>& impl) {
  if (env.files == nullptr) {
    // Function-local static: the sub-tree is built once per process under the language's
    // thread-safe initialization and outlives every WebUI pointing at it.
    static const httpd::FileTree kTree = httpd::SubTree(frontendFS(), "frontend");
    if (kTree.empty()) return std::unexpected(Errorf("embed frontend: {}", "frontend 目录为空"));
    env.files = &kTree;
  }
  // The service manager is the program's, made for its configuration folders.
  if (env.service == nullptr) return std::unexpected(Errorf("web: {}", "没有服务管理"));
  impl = std::make_unique<WebUI::Impl>(std::move(env));
  auto label = webadmin::LoadOrCreateKeyLabel(ConfigDir());
  if (!label) return std::unexpected(label.error());
  impl->auth = std::make_unique<webadmin::Auth>(impl->passwords, impl->sessions, *label);
  // Allowed hosts are trimmed and blank entries dropped, so " a " becomes "a" and "  " is ignored.
  for (const auto& h : impl->env.client.ConfigCopy().ui_allowed_hosts) {
    if (!str::TrimSpace(h).empty()) impl->allowed_hosts.emplace_back(str::TrimSpace(h));
  }
  impl->Routes();
  impl->SetupCode();
  return Ok();
}

}  // namespace

// Builds routes and setup code but starts no thread, so Handler() and Admit can be called
// directly; the destructor skips joining since serving is not joinable.
Result<std::unique_ptr<WebUI>> NewWebUIForTest(WebUIEnv env) {
  std::unique_ptr<WebUI::Impl> impl;
  if (auto st = build(std::move(env), impl); !st) return std::unexpected(st.error());
  auto ui = std::unique_ptr<WebUI>(new WebUI());
  ui->impl_ = std::move(impl);
  return ui;
}

Result<std::unique_ptr<WebUI>> StartWebUI(WebUIEnv env, std::string_view listen) {
  std::string l(str::TrimSpace(listen));
  // An empty, off or disabled listen value is success with a null pointer, not an error; callers
  // must check for null.
  if (l.empty() || l == "off" || l == "disabled") {
    logInfo("Web UI 已关闭（ui_listen={}）", l);
    return nullptr;
  }
  std::unique_ptr<WebUI::Impl> impl;
  if (auto st = build(std::move(env), impl); !st) return std::unexpected(st.error());
  // Read once before serving starts and used only in the listening log line.
  bool had_password = webadmin::HasPassword(impl->env.client.GetPasswordEnc());
  auto ui = std::unique_ptr<WebUI>(new WebUI());
  // The thread gets a raw pointer; ui owns impl before the thread starts, and ~WebUI joins the
  // thread before impl_ is destroyed, so p stays valid for the thread's life.
  WebUI::Impl* p = impl.get();
  ui->impl_ = std::move(impl);
  p->serving = std::jthread([p, l, had_password](std::stop_token stop) {
    SetThreadName("vorna-web");
    p->Serve(l, had_password, stop);
  });
  return ui;
}

}  // namespace vorna::daemon
